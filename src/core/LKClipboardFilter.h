#pragma once
// Which copied text to offer when the program becomes active: links only, each text once a run,
// never what was on the clipboard at start-up, never a link that is a transfer already, and no
// web page or text file.
#include <QString>
#include <QStringList>
#include <functional>

class LKClipboardFilter {
public:
    using IsTransfer = std::function<bool(const QString& link)>;

    // processed: the clipboard's accepted links joined by "\n" (obtainProcessedUrlsFromPasteboard).
    // Answers the text to offer, or a null string.
    QString filteredContent(const QString& processed, const IsTransfer& isTransfer);
    const QStringList& history() const { return historyUrls_; }

private:
    bool dontShowPasteAtStartup_ = true;
    QStringList historyUrls_; // exact texts seen, for the whole run
};
