#pragma once
// Which texts are links the program downloads, and their one normal form; ed2k link parts,
// percent-encoding, file URLs, and the magnet link of a .torrent file.
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QStringList>

struct AlertAccessory;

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
    // The link without its user name, password and query, for logs.
    static QString redactedForLog(const QString& link);
};

class LKCommonUtil {
public:
    // A .torrent file is metadata: anything larger is not read at all.
    static constexpr qint64 kMaxTorrentFileBytes = 64 * 1024 * 1024;
    // The bytes of a .torrent file; empty when it can't be read or is larger than the bound.
    static QByteArray readTorrentFile(const QString& path);
    static QString getHashOfTorrentWithPath(const QString& path);
    // SHA-1 of the "info" value's bytes exactly as they stand in the data, as 32 lower-case
    // base32 characters; a null string without an "info" dictionary.
    static QString getHashOfTorrentWithData(const QByteArray& data);
    // Accepted links of the given pasteboard texts, joined by "\n".
    static QString obtainProcessedUrlsFromTexts(const QStringList& texts);
    static QString obtainProcessedUrlsFromPasteboard();

    // The shared modal alert (buttons right, middle, left; answers an AlertResult). See
    // platform/AlertPresenter.h; callable from any thread, shown on the main thread.
    static int showAlert(const QString& text, const QString& title, const QString& leftButton,
                         const QString& middleButton, const QString& rightButton,
                         AlertAccessory* aview = nullptr);
    // The outline of a bar background with rounded top corners and square bottom ones (Qt
    // coordinates: the top is rect.top()).
    static QPainterPath clippingPathWithRect(const QRectF& rect, qreal cornerRadius);

    // Recently used words, newest first, at most kMaxRecentItems: the P2P search words
    // ("searchRecent") and the list filter words ("filterRecent").
    static constexpr int kMaxRecentItems = 20;
    static QStringList recentItems(bool search);
    static QStringList recentSearch() { return recentItems(true); }
    static QStringList recentFilter() { return recentItems(false); }
    static void pushRecentItem(const QString& word, QStringList& list, const QString& path);
    static void pushRecentSearch(const QString& word);
    static void pushRecentFilter(const QString& word);
    static void clearRecent(bool search);
};

// The console line for a link the add road refuses ("illegal URL:" and the link), without the
// link's user name, password and query, which may carry secrets.
void consoleLogIllegalURL(const QString& link);
