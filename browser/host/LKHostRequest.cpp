/*
 * Parses one JSON message into a Request, or into a refusal with its reason, and builds the JSON
 * answers. checkRequest moves a Parser forward through the text, decodes each value straight into
 * the field its key names, and judges links, name and agent only after the whole object has been
 * read. The first failure ends the work, since the parser's single cursor never goes back. Text is
 * stored only as well-formed UTF-8: raw bytes pass utf8Length, and escapes are encoded by
 * appendUtf8.
 */
#include "LKHostRequest.h"

#include <cstdint>

namespace lkhost {
namespace {

// Encodes one code point without checking it: escape() has already ruled out lone surrogates, and
// a pair can't exceed U+10FFFF. U+20AC takes the three-byte branch and gives e2 82 ac.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// One UTF-8 sequence at s[i]: its length, or 0 when it is not a well-formed one (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t utf8Length(std::string_view s, size_t i)
{
    // Past the end this reads as 0, which is no continuation byte, so a sequence cut off by the
    // end of the text fails without a separate length check.
    const auto at = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : uint8_t(0); };
    const auto cont = [&](size_t k) { return (at(k) & 0xc0) == 0x80; };
    const uint8_t c = at(0);
    if (c < 0x80)
        return 1;
    // c0 and c1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf)
        return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // The second byte's range does the narrowing: after e0 a value below a0 would be overlong,
        // and after ed one above 9f would be a surrogate (ed a0 80 is U+D800).
        const uint8_t lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        // Likewise, after f0 a value below 90 would be overlong, and after f4 one above 8f would
        // pass U+10FFFF.
        const uint8_t lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// A forward cursor over text it does not own, so the text must outlive the parser. A failed take()
// skips blanks at most and another token can be tried; a failed string() stops partway, and the
// caller must give up.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    void space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool take(char c)
    {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool atString()
    {
        space();
        return i_ < s_.size() && s_[i_] == '"';
    }
    bool atEnd()
    {
        space();
        return i_ == s_.size();
    }

    // A JSON string at the current place (after atString), decoded, at most limit bytes.
    bool string(std::string& out, size_t limit)
    {
        // Skips the opening quote unchecked, which is why atString() must have just returned true.
        ++i_;
        while (i_ < s_.size()) {
            // Tested before the closing quote is looked at, so the limit is exact: with 64, a key
            // of 64 bytes passes and one of 65 is refused. The text never grows more than one
            // character past the limit.
            if (out.size() > limit)
                return false;
            const uint8_t c = uint8_t(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // JSON allows control characters only as escapes. Those decode normally here and are
            // left for hasControl to refuse.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!escape(out))
                    return false;
                continue;
            }
            const size_t n = utf8Length(s_, i_);
            if (n == 0)
                return false;
            out.append(s_.substr(i_, n));
            i_ += n;
        }
        return false;
    }

private:
    // Reads exactly four hex digits in either case, so "20AC" gives 0x20ac. The one length check
    // at the top covers all four reads.
    bool hex4(uint32_t& v)
    {
        if (i_ + 4 > s_.size())
            return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= uint32_t(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Starts on the backslash and, on success, leaves the cursor just past the whole escape, both
    // halves of a surrogate pair included.
    bool escape(std::string& out)
    {
        if (++i_ >= s_.size())
            return false;
        const char c = s_[i_++];
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        uint32_t cp;
        // A low surrogate is valid only as the second half of a pair, so one that comes first is
        // refused.
        if (!hex4(cp) || (cp >= 0xdc00 && cp <= 0xdfff))
            return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                return false;
            i_ += 2;
            if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
                return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        appendUtf8(out, cp);
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xc2\x80" to "\xc2\x9f" in UTF-8).
bool hasControl(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // In well-formed UTF-8 c2 is always a lead byte, so this can't match the middle of another
        // character. A no-break space (c2 a0) passes.
        if (c == 0xc2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 && uint8_t(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// Folds only the ASCII capitals of text, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// A link of one of the schemes with something where its host goes, and no blank in it.
bool isLink(std::string_view text, std::initializer_list<std::string_view> schemes)
{
    // Looking for the space alone is enough, as checkRequest has refused tabs and line breaks as
    // control characters before it comes here.
    if (text.find(' ') != std::string_view::npos)
        return false;
    for (std::string_view scheme : schemes) {
        if (!startsWithNoCase(text, scheme))
            continue;
        const std::string_view rest = text.substr(scheme.size());
        return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
    }
    return false;
}

// The reason must not be empty, because serve() takes an empty error for success.
Checked refused(std::string why)
{
    return Checked{std::nullopt, std::move(why)};
}

} // namespace

Checked checkRequest(std::string_view json)
{
    if (json.size() > kMaxRequestBytes)
        return refused("the message is too long");
    Parser p(json);
    if (!p.take('{'))
        return refused("the message is not a JSON object");
    Request r;
    bool seenUrl = false, seenCookie = false, seenReferrer = false, seenName = false, seenAgent = false;
    if (!p.take('}')) {
        // A comma must be followed by another key, so {"url":"x",} is refused.
        do {
            std::string key;
            if (!p.atString() || !p.string(key, 64))
                return refused("the message is not a JSON object");
            if (!p.take(':'))
                return refused("the message is not a JSON object");
            std::string* field = nullptr;
            bool* seen = nullptr;
            if (key == "url")
                field = &r.url, seen = &seenUrl;
            else if (key == "cookie")
                field = &r.cookie, seen = &seenCookie;
            else if (key == "referrer")
                field = &r.referrer, seen = &seenReferrer;
            else if (key == "name")
                field = &r.name, seen = &seenName;
            else if (key == "userAgent")
                field = &r.userAgent, seen = &seenAgent;
            else
                return refused("unknown field \"" + (hasControl(key) ? std::string("?") : key) + "\"");
            // Goes by the flag, not the content, so a repeat after an empty value is caught too.
            // Without it string(), which appends, would join both values.
            if (*seen)
                return refused("the field \"" + key + "\" is given twice");
            *seen = true;
            if (!p.atString())
                return refused("the field \"" + key + "\" is not text");
            if (!p.string(*field, kMaxFieldBytes))
                return refused("the field \"" + key + "\" is not well-formed text or is too long");
            if (hasControl(*field))
                return refused("the field \"" + key + "\" holds a control character");
        } while (p.take(','));
        if (!p.take('}'))
            return refused("the message is not a JSON object");
    }
    if (!p.atEnd())
        return refused("the message has more than one JSON object");
    // An empty link counts as a missing one. The optional fields may be absent or empty alike.
    if (!seenUrl || r.url.empty())
        return refused("the message has no link");
    if (!isLink(r.url, {"http://", "https://", "ftp://"}))
        return refused("Larkspan takes only http, https and ftp links");
    if (!r.referrer.empty() && !isLink(r.referrer, {"http://", "https://"}))
        return refused("the referrer is not an http or https page");
    // The length is in bytes, not characters. "." and ".." name folders, and a "/" would make the
    // name a path.
    if (r.name.size() > kMaxNameBytes || r.name.find('/') != std::string::npos || r.name == "." || r.name == "..")
        return refused("the name is not a file name");
    if (r.userAgent.size() > kMaxAgentBytes)
        return refused("the User-Agent is too long");
    return Checked{std::move(r), std::string()};
}

std::string answer(bool ok, std::string_view error)
{
    if (ok)
        return "{\"ok\":true}";
    std::string out = "{\"ok\":false,\"error\":\"";
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : error) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out + "\"}";
}

} // namespace lkhost
