#pragma once
// Class operations shared by the program's parts: .torrent files (read, info-hash), links taken
// from pasted texts, the shared modal alert, a bar's clipping path and the recently used words.
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QStringList>

struct AlertAccessory;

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
