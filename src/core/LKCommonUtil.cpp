// The alert, clipping and recent-words operations of LKCommonUtil.
#include "core/LKURLUtil.h"

#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "platform/AlertPresenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

int LKCommonUtil::showAlert(const QString& text, const QString& title, const QString& leftButton,
                            const QString& middleButton, const QString& rightButton, AlertAccessory* aview)
{
    AlertRequest request{text, title, leftButton, middleButton, rightButton, aview};
    return AlertPresenter::present(request);
}

QPainterPath LKCommonUtil::clippingPathWithRect(const QRectF& rect, qreal cornerRadius)
{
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
        debugLog("recent words not written: %s", qPrintable(file.errorString()));
}
} // namespace

QStringList LKCommonUtil::recentItems(bool search)
{
    QFile file(recentFile(search));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void LKCommonUtil::pushRecentItem(const QString& word, QStringList& list, const QString& path)
{
    // One word is one line of the file.
    QString w = word;
    w.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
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
    writeRecent(recentFile(search), QString());
}
