/*
 * Decides which texts are accepted as links and brings them into one form, and takes ed2k and
 * magnet links apart or builds them. checkAndProcessRawUrl is the main road: it strips a file URL,
 * then tries a local torrent path, an ed2k link, a magnet link and last an ordinary URL, and a
 * null string means refusal. The ed2k and magnet code cuts prefixes by fixed lengths, 13 and 20
 * characters, which must change together with the prefix constants. Nothing here keeps state.
 */
#include "core/LKURLUtil.h"

#include "core/LKCommonUtil.h"
#include "core/LKHttpSettings.h"
#include "platform/LKLog.h"
#include "platform/Base32.h"
#include "platform/Bencode.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>
#include <cctype>

namespace {
bool startsWithCI(const QString& s, const char* prefix)
{
    return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

QString pathExtension(const QString& path)
{
    // Only the last path part is searched, so a point in a folder name doesn't count. A leading
    // point starts no extension either: ".torrent" has none, "a.tar.gz" has "gz".
    const QString last = path.section(QLatin1Char('/'), -1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? last.mid(dot + 1) : QString();
}

// Percent-decoding as UTF-8; null when an escape is malformed or the bytes are not UTF-8.
QString percentDecodeStrict(const QString& text)
{
    QByteArray out;
    const QByteArray in = text.toUtf8();
    // Works on bytes, as one character may take several escapes: "%C3%A9" becomes two bytes that
    // only together decode to one letter.
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // An escape cut off at the end, such as "%4", is refused here before its digits are
            // read. The casts to uchar matter because isxdigit must not get a negative value.
            if (i + 2 >= in.size() || !isxdigit(uchar(in[i + 1])) || !isxdigit(uchar(in[i + 2])))
                return QString();
            const int v = in.mid(i + 1, 2).toInt(nullptr, 16);
            out += char(v);
            i += 2;
        } else {
            out += in[i];
        }
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString result = decoder.decode(out);
    if (decoder.hasError())
        return QString();
    return result;
}

// As strict as the platform's URL parser: a text with characters from 128 up is no URL until they
// are encoded.
QUrl parseUrl(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 128)
            return QUrl();
    return QUrl(text, QUrl::StrictMode);
}

bool hasScheme(const QUrl& url)
{
    return url.isValid() && !url.scheme().isEmpty();
}
} // namespace

bool LKURLUtil::hasEd2kPrefix(const QString& text)
{
    return startsWithCI(text, kEd2kPrefix);
}

bool LKURLUtil::isLocalTorrentFile(const QString& path)
{
    return pathExtension(path).compare(QLatin1String("torrent"), Qt::CaseInsensitive) == 0 && QFileInfo(path).isFile();
}

QString LKURLUtil::percentDecode(const QString& text)
{
    return percentDecodeStrict(text);
}

QString LKURLUtil::urlEncode(const QString& text)
{
    QString out;
    const QByteArray utf8 = text.toUtf8();
    for (unsigned char c : utf8) {
        // These are the characters a URL may hold unescaped anywhere. Slashes, colons and
        // ampersands are encoded too, so this suits one part of a link, not a whole link.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
            out += QLatin1Char(char(c));
        else
            out += QString::asprintf("%%%02X", c);
    }
    return out;
}

QString LKURLUtil::removeFileProtocol(const QString& text)
{
    QString rest;
    if (text.startsWith(QLatin1String("file:///")))
        rest = text.mid(7);
    else if (text.startsWith(QLatin1String("file://localhost/")))
        rest = text.mid(16);
    else
        return text;
    return percentDecodeStrict(rest);
}

QString LKURLUtil::checkAndProcessRawUrl(const QString& raw)
{
    QString text = removeFileProtocol(raw.trimmed());
    if (text.isNull())
        return QString();

    // Anything starting with a slash is settled here, as an existing torrent file or a refusal,
    // and never reaches the URL parser.
    if (text.startsWith(QLatin1Char('/'))) {
        const QFileInfo fi(text);
        if (fi.exists() && !fi.isDir() && pathExtension(raw) == QLatin1String("torrent"))
            return text;
        return QString();
    }

    if (hasEd2kPrefix(text)) {
        // After the prefix the fields are name, size and hash. The hash is checked for its length
        // of 32 only, and the prefix is written back in lower case. This comes before the encoding
        // of blanks, so a file name keeps them.
        const QStringList parts = text.mid(13).split(QLatin1Char('|'));
        if (parts.size() >= 3 && parts.at(2).size() == 32)
            return QLatin1String(kEd2kPrefix) + text.mid(13);
        return QString();
    }

    // Characters that a link can't hold as they stand are percent-encoded.
    if (text.contains(QLatin1Char('<')) || text.contains(QLatin1Char('>')) || text.contains(QLatin1Char(' '))) {
        text.replace(QLatin1Char('<'), QLatin1String("%3C"));
        text.replace(QLatin1Char('>'), QLatin1String("%3E"));
        text.replace(QLatin1Char(' '), QLatin1String("%20"));
    }

    // More than 20 characters means that something follows the prefix. That rest stays as it is;
    // the prefix becomes lower case.
    if (text.size() > 20 && startsWithCI(text, kMagnetPrefix))
        return QLatin1String(kMagnetPrefix) + text.mid(20);

    QUrl url = parseUrl(text);
    if (!hasScheme(url) && text.startsWith(QLatin1String("www.")) && text.size() >= 5) {
        text = QStringLiteral("http://") + text;
        url = parseUrl(text);
    }
    if (!hasScheme(url)) {
        // characters from 128 up, each code point as its UTF-8 escapes
        QString encoded;
        bool replaced = false;
        // Whole code points are taken because half of a surrogate pair has no UTF-8 form of its
        // own.
        for (char32_t cp : text.toUcs4()) {
            const QString ch = QString::fromUcs4(&cp, 1);
            if (cp >= 128) {
                encoded += urlEncode(ch);
                replaced = true;
            } else {
                encoded += ch;
            }
        }
        if (replaced) {
            text = encoded;
            url = parseUrl(text);
        }
        if (!hasScheme(url))
            return QString();
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp"))
        return text;
    return QString();
}

QString LKURLUtil::getEd2kComponent(const QString& link, int index, bool toLower)
{
    if (!hasEd2kPrefix(link) || index < 0)
        return QString();
    const QStringList parts = link.mid(13).split(QLatin1Char('|'));
    // Index 0 is the name, 1 the size and 2 the hash; an index past the last field gives null.
    if (parts.size() <= index)
        return QString();
    return toLower ? parts.at(index).toLower() : parts.at(index);
}

QString LKURLUtil::magnetInfoHash(const QString& link)
{
    if (!link.startsWith(QLatin1String(kMagnetPrefix), Qt::CaseInsensitive))
        return QString();
    QString hash = link.mid(20).section(QLatin1Char('&'), 0, 0).toLower();
    if (hash.size() == 40) {
        const QByteArray bytes = QByteArray::fromHex(hash.toLatin1());
        // fromHex skips characters that aren't hex digits, so 40 characters give 20 bytes only if
        // all are digits. Those 160 bits make 32 base32 characters. Other hashes come back in
        // lower case, unchecked.
        if (bytes.size() == 20)
            hash = Base32::encode(bytes, true, false);
    }
    return hash;
}

QString LKURLUtil::makeMagnetURLFromTorrentData(const QByteArray& data)
{
    const QString hash = LKCommonUtil::getHashOfTorrentWithData(data);
    if (hash.isEmpty())
        return QString();
    auto root = Bencode::decode(data);
    QString out = QLatin1String(kMagnetPrefix) + hash;
    if (const BValue* tiers = root ? root->find("announce-list") : nullptr; tiers && tiers->isList()) {
        long n = 0;
        for (const BValue& tier : tiers->toList()) {
            // Only the first tracker of each tier is taken. The number counts skipped tiers too:
            // if tier 0 is unusable, the first parameter is "&tr.1=".
            if (tier.isList() && !tier.toList().empty() && tier.toList().front().isBytes())
                out += QStringLiteral("&tr.%1=%2").arg(n).arg(QString::fromUtf8(tier.toList().front().toBytes()));
            ++n;
        }
    }
    const BValue* info = root ? root->find("info") : nullptr;
    const BValue* files = info ? info->find("files") : nullptr;
    // Task::handleUrlSet searches a magnet link for this exact text to mark a download of several
    // files, so the two must stay the same.
    if (files && files->isList() && !files->toList().empty())
        out += QLatin1String("&x.multifiles=true");
    return out;
}

QString LKURLUtil::makeMagnetURLFromTorrentFile(const QString& path)
{
    const QByteArray data = LKCommonUtil::readTorrentFile(path);
    // Failure gives an empty string that isn't null, unlike makeMagnetURLFromTorrentData.
    if (data.isEmpty())
        return QString(QLatin1String(""));
    const QString m = makeMagnetURLFromTorrentData(data);
    return m.isNull() ? QString(QLatin1String("")) : m;
}

bool LKURLUtil::isVideoPage(const QString& link, bool redirected)
{
    using namespace LKHttpSettings;
    const auto has = [&link](const QString& s) { return link.contains(s, Qt::CaseInsensitive); };
    const QString yt = QLatin1String(kYouTubeHost);
    if (has(QStringLiteral("//%1/").arg(QLatin1String(kYouTubeShortHost))) || has(QStringLiteral(".%1/watch?").arg(yt)))
        return true;
    // What follows applies only to a link given directly, among it the YouTube pattern without a
    // subdomain.
    if (redirected)
        return false;
    return has(QStringLiteral("://%1/watch?").arg(yt)) || has(QStringLiteral(".%1/v_show").arg(QLatin1String(kYoukuHost)))
        || has(QStringLiteral("%1/video/").arg(QLatin1String(kDailymotionHost)));
}

QString LKURLUtil::redactedForLog(const QString& link)
{
    QUrl url(link);
    // A text without a scheme is cut by hand, at the first question mark and then after the last
    // at sign: "me@host/a?k=1" gives "host/a".
    if (!url.isValid() || url.scheme().isEmpty())
        return link.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('@'), -1);
    url.setUserInfo(QString());
    url.setQuery(QString());
    url.setFragment(QString());
    return url.toString();
}

void consoleLogIllegalURL(const QString& link)
{
    consoleLog(QStringLiteral("illegal URL:") + LKURLUtil::redactedForLog(link));
}
