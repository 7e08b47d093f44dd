#pragma once
// Which texts are links the program downloads, and their one normal form; ed2k link parts,
// percent-encoding, file URLs, and the magnet link of a .torrent file.
#include <QString>
#include <QStringList>

class LKURLUtil {
public:
    static constexpr const char* kEd2kPrefix = "ed2k://|file|";
    static constexpr const char* kMagnetPrefix = "magnet:?xt=urn:btih:";

    // The normalised link, or a null string when the text is not an accepted link.
    static QString checkAndProcessRawUrl(const QString& text);
    static QString getEd2kComponent(const QString& link, int index, bool toLower);
    static bool hasEd2kPrefix(const QString& text);
    static bool isLocalTorrentFile(const QString& path);
    static QString urlEncode(const QString& text);
    // Percent-decoding as UTF-8; a null string when an escape is malformed or the bytes are not UTF-8.
    static QString percentDecode(const QString& text);
    static QString removeFileProtocol(const QString& text);
    static QString makeMagnetURLFromTorrentFile(const QString& path);
    // The same for .torrent data already read.
    static QString makeMagnetURLFromTorrentData(const QByteArray& data);
    // The lower-case base32 info-hash of a magnet link (a 40-digit hex hash is converted), or "".
    static QString magnetInfoHash(const QString& link);
    // Whether the engine hands the link to the video-page helper (yt-dlp) rather than fetching it;
    // for a link reached by a redirection, the YouTube patterns only.
    static bool isVideoPage(const QString& link, bool redirected);
    // The link without its user name, password and query, for logs.
    static QString redactedForLog(const QString& link);
};

// The console line for a link the add road refuses ("illegal URL:" and the link), without the
// link's user name, password and query, which may carry secrets.
void consoleLogIllegalURL(const QString& link);
