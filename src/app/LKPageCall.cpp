/*
 * Writes a page call as script text in a single growing string. The constructor puts down the
 * function name and the opening of a JSON.parse literal, the value methods append JSON already
 * escaped for that literal, and script() or textScript() closes it and uses the builder up. Commas
 * are worked out from the last character written, so the calls must come in document order with
 * each begin matched by its end. argumentsOf() runs the escaping backwards to get the arguments
 * out again.
 */
#include "LKPageCall.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>

namespace {
constexpr QLatin1String kOpen(".apply(null,JSON.parse('[");
constexpr QLatin1String kClose("]'))");

void hex4(QString& out, char16_t c)
{
    static const char digits[] = "0123456789abcdef";
    const char16_t text[4] = {char16_t(digits[(c >> 12) & 0xf]), char16_t(digits[(c >> 8) & 0xf]),
                              char16_t(digits[(c >> 4) & 0xf]), char16_t(digits[c & 0xf])};
    out.append(reinterpret_cast<const QChar*>(text), 4);
}
} // namespace

LKPageCall::LKPageCall(QStringView function, qsizetype sizeHint)
{
    out_.reserve(function.size() + kOpen.size() + sizeHint + kClose.size() + 64);
    out_.append(function);
    out_.append(kOpen);
    // kOpen ends with that bracket, hence the minus one. textScript() cuts the JSON text out from
    // here.
    argsAt_ = out_.size() - 1; // the arguments' opening bracket
}

// A value or key needs a comma unless it is the first in its container or follows a key's colon.
// Text ending in a bracket or colon can't mislead this, as a string's closing quote is by then the
// last character. out_ is never empty here, since the constructor leaves it ending in a bracket.
void LKPageCall::separate()
{
    const QChar last = out_.back();
    if (last != QLatin1Char('[') && last != QLatin1Char('{') && last != QLatin1Char(':'))
        out_.append(QLatin1Char(','));
}

LKPageCall& LKPageCall::beginObject()
{
    separate();
    out_.append(QLatin1Char('{'));
    return *this;
}

LKPageCall& LKPageCall::endObject()
{
    out_.append(QLatin1Char('}'));
    return *this;
}

LKPageCall& LKPageCall::beginArray()
{
    separate();
    out_.append(QLatin1Char('['));
    return *this;
}

LKPageCall& LKPageCall::endArray()
{
    out_.append(QLatin1Char(']'));
    return *this;
}

LKPageCall& LKPageCall::key(QStringView name)
{
    separate();
    quote();
    escaped(name);
    quote();
    out_.append(QLatin1Char(':'));
    return *this;
}

LKPageCall& LKPageCall::key(QLatin1StringView name)
{
    // This overload skips escaped(), so the name must hold nothing that JSON or the single-quoted
    // literal would need escaped. Q_ASSERT does nothing in a release build.
    Q_ASSERT(std::all_of(name.begin(), name.end(), [](char c) { return c != '"' && c != '\\' && uchar(c) >= 0x20; }));
    separate();
    quote();
    out_.append(name);
    out_.append(QLatin1String("\":"));
    return *this;
}

LKPageCall& LKPageCall::string(QStringView text)
{
    separate();
    quote();
    escaped(text);
    quote();
    return *this;
}

LKPageCall& LKPageCall::boolean(bool value)
{
    separate();
    out_.append(value ? QLatin1String("true") : QLatin1String("false"));
    return *this;
}

LKPageCall& LKPageCall::number(double value)
{
    separate();
    if (!std::isfinite(value)) {
        out_.append(QLatin1String("null"));
        return *this;
    }
    if (value == 0)
        value = 0; // no "-0"
    // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
    // result of to_chars needs no error check.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr; // shortest text that reads back the same
    out_.append(QLatin1String(text, end - text));
    return *this;
}

LKPageCall& LKPageCall::integer(qint64 value)
{
    separate();
    // The longest value, -9223372036854775808, takes 20 characters.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out_.append(QLatin1String(text, end - text));
    return *this;
}

LKPageCall& LKPageCall::json(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return boolean(value.toBool());
    case QJsonValue::Double: {
        // toInteger() hands back this default when the number is not whole or doesn't fit: 3.0 is
        // written as 3 by integer(), 2.5 goes to number(). A value equal to the default also goes
        // to number(), which still writes it correctly.
        constexpr qint64 notWhole = std::numeric_limits<qint64>::min();
        const qint64 whole = value.toInteger(notWhole);
        return whole != notWhole ? integer(whole) : number(value.toDouble());
    }
    case QJsonValue::String:
        return string(value.toString());
    case QJsonValue::Array: {
        beginArray();
        for (const QJsonValue& v : value.toArray())
            json(v);
        return endArray();
    }
    case QJsonValue::Object: {
        beginObject();
        const QJsonObject o = value.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            key(it.key());
            json(it.value());
        }
        return endObject();
    }
    // Null and undefined; leaving undefined out would shift the arguments after it.
    default:
        separate();
        out_.append(QLatin1String("null"));
        return *this;
    }
}

// Each character as JSON has it in a string, then as the single-quoted literal holds that JSON
// text: a quote of the text takes two backslashes, a backslash four, a control character its JSON
// escape with the backslash doubled, an apostrophe the literal's own escape. A lone half of a
// surrogate pair goes in as its JSON escape, so the page gets the same code unit; U+2028 and
// U+2029 are escaped in the literal, where an older engine takes them for line ends.
void LKPageCall::escaped(QStringView text)
{
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    qsizetype run = 0; // start of the characters that go in as they are
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && p[i + 1] >= 0xdc00 && p[i + 1] <= 0xdfff) {
            ++i; // a whole pair goes in as it is
            continue;
        }
        const bool special = c < 0x20 || c == u'"' || c == u'\'' || c == u'\\' || c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c <= 0xdfff);
        if (!special)
            continue;
        // Flushes the plain characters before this one in one append; run then starts after it.
        out_.append(reinterpret_cast<const QChar*>(p + run), i - run);
        run = i + 1;
        // Two layers are undone in the page: a line feed is written as \\n, the literal makes it
        // \n, and JSON.parse makes it a line feed.
        switch (c) {
        case u'"': out_.append(QLatin1String("\\\\\"")); break;
        case u'\'': out_.append(QLatin1String("\\'")); break;
        case u'\\': out_.append(QLatin1String("\\\\\\\\")); break;
        case u'\b': out_.append(QLatin1String("\\\\b")); break;
        case u'\f': out_.append(QLatin1String("\\\\f")); break;
        case u'\n': out_.append(QLatin1String("\\\\n")); break;
        case u'\r': out_.append(QLatin1String("\\\\r")); break;
        case u'\t': out_.append(QLatin1String("\\\\t")); break;
        case 0x2028:
        case 0x2029:
            // One backslash only: the literal itself turns this into the character, which JSON
            // allows unescaped in a string.
            out_.append(QLatin1String("\\u"));
            hex4(out_, c);
            break;
        default: // control characters and lone surrogates
            out_.append(QLatin1String("\\\\u"));
            hex4(out_, c);
        }
    }
    // The rest after the last escape, or the whole text when nothing needed one.
    out_.append(reinterpret_cast<const QChar*>(p + run), n - run);
}

QString LKPageCall::script(QStringView andThen) &&
{
    out_.reserve(out_.size() + kClose.size() + andThen.size());
    out_.append(kClose);
    out_.append(andThen);
    return std::move(out_);
}

// Reuses the JSON text but not the function name given to the constructor. With function f and the
// argument 1 it gives f('[1]'); more goes in right after the literal, so it must bring its own
// comma, as ,2 does in f('[1]',2).
QString LKPageCall::textScript(QStringView function, QStringView more) &&
{
    out_.append(QLatin1Char(']'));
    QString text;
    text.reserve(function.size() + out_.size() - argsAt_ + more.size() + 8);
    text.append(function);
    text.append(QLatin1String("('"));
    text.append(QStringView(out_).mid(argsAt_));
    text.append(QLatin1Char('\''));
    text.append(more);
    text.append(QLatin1Char(')'));
    out_.clear();
    return text;
}

// Each element of args becomes one argument of the function, because apply() spreads the outer
// array.
QString LKPageCall::callText(QStringView function, const QJsonArray& args)
{
    LKPageCall call(function);
    for (const QJsonValue& v : args)
        call.json(v);
    return std::move(call).script();
}

QJsonArray LKPageCall::argumentsOf(const QString& script)
{
    // A text without this form, such as one from textScript(), yields an empty array.
    const qsizetype from = script.indexOf(kOpen);
    const qsizetype to = script.lastIndexOf(kClose);
    if (from < 0 || to < from)
        return {};
    // the literal's own escapes undone gives the JSON text the page parses
    QString text = QStringLiteral("[");
    for (qsizetype i = from + kOpen.size(); i < to; ++i) {
        QChar c = script.at(i);
        if (c == QLatin1Char('\\') && i + 1 < to) {
            c = script.at(++i);
            if (c == QLatin1Char('u') && i + 4 < to) {
                c = QChar(char16_t(script.mid(i + 1, 4).toUShort(nullptr, 16)));
                i += 4;
            }
        }
        text.append(c);
    }
    text.append(QLatin1Char(']'));
    return QJsonDocument::fromJson(text.toUtf8()).array();
}
