/*
 * Shared helpers for alerts, a rounded clipping path, recent-word lists, torrent hashes and link
 * extraction. The recent lists are kept in two files, one for searches and one for filters; each
 * push reads the file, changes the list and writes it back whole. Torrent hashing goes from a
 * size-limited read through decoding to a digest of the info dictionary. Clipboard text passes
 * through the same line-by-line link check as texts given directly.
 */
#include "core/LKCommonUtil.h"

#include "core/LKPathUtil.h"
#include "core/LKURLUtil.h"
#include "platform/AlertPresenter.h"
#include "platform/Base32.h"
#include "platform/Bencode.h"
#include "platform/LKLog.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QSaveFile>

int LKCommonUtil::showAlert(const QString& text, const QString& title, const QString& leftButton,
                            const QString& middleButton, const QString& rightButton, AlertAccessory* aview)
{
    AlertRequest request{text, title, leftButton, middleButton, rightButton, aview};
    return AlertPresenter::present(request);
}

QPainterPath LKCommonUtil::clippingPathWithRect(const QRectF& rect, qreal cornerRadius)
{
    // The radius is held between zero and half the shorter side, so the arcs cannot overlap: a 100
    // by 20 rectangle with radius 30 gets 10.
    const qreal r = qBound<qreal>(0, cornerRadius, qMin(rect.width(), rect.height()) / 2);
    QPainterPath path;
    path.moveTo(rect.bottomLeft());
    path.lineTo(rect.bottomRight());
    if (r <= 0) {
        path.lineTo(rect.topRight());
        path.lineTo(rect.topLeft());
    } else {
        const qreal d = 2 * r;
        path.lineTo(rect.right(), rect.top() + r);
        // Qt measures angles counter-clockwise from three o'clock, so this arc climbs from the
        // right edge to the top and the next runs down to the left edge. The bottom corners stay
        // square.
        path.arcTo(QRectF(rect.right() - d, rect.top(), d, d), 0, 90);
        path.arcTo(QRectF(rect.left(), rect.top(), d, d), 90, 90);
    }
    path.closeSubpath();
    return path;
}

namespace {
QString recentFile(bool search)
{
    return search ? LKPathUtil::searchRecentFile() : LKPathUtil::filterRecentFile();
}

void writeRecent(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Replaced whole, so a crash keeps the old list rather than none.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        consoleLog(QStringLiteral("recent words not written: %1").arg(file.errorString()));
}
} // namespace

QStringList LKCommonUtil::recentItems(bool search)
{
    QFile file(recentFile(search));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    // Splitting an empty string would give one empty item, so a cleared file needs its own answer.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void LKCommonUtil::pushRecentItem(const QString& word, QStringList& list, const QString& path)
{
    // One word is one line of the file.
    QString w = word;
    // A line break left inside the word would come back as separate items on the next read.
    w.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Room is made before the new word goes in front, so the oldest entries fall off and the list
    // ends within the limit.
    while (list.size() >= kMaxRecentItems)
        list.removeLast();
    list.prepend(w);
    const QString text = list.join(QLatin1Char('\n'));
    if (!text.isEmpty())
        writeRecent(path, text);
}

void LKCommonUtil::pushRecentSearch(const QString& word)
{
    QStringList list = recentItems(true);
    pushRecentItem(word, list, recentFile(true));
}

void LKCommonUtil::pushRecentFilter(const QString& word)
{
    QStringList list = recentItems(false);
    pushRecentItem(word, list, recentFile(false));
}

void LKCommonUtil::clearRecent(bool search)
{
    // Clearing leaves an empty file, which recentItems reads as an empty list.
    writeRecent(recentFile(search), QString());
}

QByteArray LKCommonUtil::readTorrentFile(const QString& path)
{
    QFile f(path);
    // An oversized file gives the same empty result as an unreadable one; the read below is capped
    // too, in case the file grows after this check.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxTorrentFileBytes)
        return QByteArray();
    return f.read(kMaxTorrentFileBytes);
}

QString LKCommonUtil::getHashOfTorrentWithPath(const QString& path)
{
    const QByteArray data = readTorrentFile(path);
    if (data.isEmpty())
        return QString();
    return getHashOfTorrentWithData(data);
}

QString LKCommonUtil::getHashOfTorrentWithData(const QByteArray& data)
{
    auto root = Bencode::decode(data);
    if (!root) {
        consoleLog(root.error().withContext(QStringLiteral("torrent data does not decode")));
        return QString();
    }
    const BValue* info = root->find("info");
    if (!info || !info->isDict())
        return QString();
    // Peers hash the bytes as the file has them, whatever their key order.
    const QByteArray raw = data.mid(info->rawOffset(), info->rawLength());
    // The 20-byte SHA-1 digest is returned as Base32 text, not hex.
    return Base32::encode(QCryptographicHash::hash(raw, QCryptographicHash::Sha1), true, false);
}

QString LKCommonUtil::obtainProcessedUrlsFromTexts(const QStringList& texts)
{
    QString out;
    auto take = [&](const QString& t) {
        const QString link = LKURLUtil::checkAndProcessRawUrl(t);
        if (!link.isEmpty())
            out += link + QLatin1Char('\n');
    };
    for (const QString& text : texts) {
        // One text may carry several links, so each line is checked separately and rejected lines
        // leave no gap in the result.
        if (text.contains(QLatin1Char('\n'))) {
            for (const QString& line : text.split(QLatin1Char('\n')))
                take(line);
        } else {
            take(text);
        }
    }
    // Every accepted link added its own line break; the last is dropped, so two links give "a\nb".
    if (out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

QString LKCommonUtil::obtainProcessedUrlsFromPasteboard()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The clipboard needs a GUI application; under a plain QCoreApplication the cast fails and the
    // answer is empty.
    if (!app)
        return QString(QLatin1String(""));
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    QStringList texts;
    if (mime && mime->hasText())
        texts << mime->text();
    return obtainProcessedUrlsFromTexts(texts);
}
