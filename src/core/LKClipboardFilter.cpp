/*
 * Decides which clipboard text is worth offering as links. The first call only records what it is
 * given; later calls drop empty or already recorded texts, then transfers and page links. Text
 * refused by those last tests stays out of the history, so it is judged afresh next time.
 */
#include "core/LKClipboardFilter.h"

#include "core/LKURLUtil.h"

#include <QUrl>

namespace {
bool isPageOrTextFile(const QString& link)
{
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    const QString last = url.path().section(QLatin1Char('/'), -1);
    return last.contains(QLatin1String(".txt")) || last.contains(QLatin1String(".htm"));
}
} // namespace

QString LKClipboardFilter::filteredContent(const QString& processed, const IsTransfer& isTransfer)
{
    if (dontShowPasteAtStartup_) {
        // What was copied before the program started is not the user's request to it.
        dontShowPasteAtStartup_ = false;
        if (!processed.isEmpty())
            historyUrls_.append(processed);
        return QString();
    }
    if (processed.isEmpty() || historyUrls_.contains(processed))
        return QString();
    // Among several links, the first alone decides for the whole text.
    if (processed.contains(QLatin1Char('\n'))) {
        const QString first = LKURLUtil::checkAndProcessRawUrl(processed.section(QLatin1Char('\n'), 0, 0));
        if (first.isEmpty() || (isTransfer && isTransfer(first)))
            return QString();
    } else {
        if ((isTransfer && isTransfer(processed)) || isPageOrTextFile(processed))
            return QString();
    }
    historyUrls_.append(processed);
    return processed;
}
