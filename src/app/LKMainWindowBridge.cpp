// The main window as the page bridge's delegate: the commands the pages send.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "controller/LKTransferCommands.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrl>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// the bridge's delegate

void LKMainWindowController::pauseResumeOpenTaskWithUIID(const QString& uiid)
{
    // On the search panel the id names a hit, not a transfer in the list, so opening it means
    // downloading it.
    if (panel_ == PanelSearch) {
        if (const TaskPtr hit = obtainTask(uiid))
            addSearchResult(hit);
        return;
    }
    pauseResumeOpen(uiid);
}

void LKMainWindowController::removeTaskWithUIID(const QString& uiid)
{
    // The stored TrashFileOnRemove setting decides whether the data goes along with the list
    // entry. An unknown id is ignored.
    if (const TaskPtr t = obtainTask(uiid))
        removeTransfer(t, defaults().boolForKey(QLatin1String(K::TrashFileOnRemove)), 1);
}

void LKMainWindowController::removeRemoteTaskWithUIID(const QString& uiid)
{
    // The item leaves the page first, without waiting for the controller's answer.
    cloudView_->call(QStringLiteral("removeTransfer"), QJsonArray{uiid});
    if (cc_)
        cc_->pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Disconnect);
}

void LKMainWindowController::pauseResumeRemoteTaskWithUIID(const QString& uiid)
{
    if (cc_)
        cc_->pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Toggle);
}

void LKMainWindowController::shareTaskWithParameter(const QString& parameter)
{
    // the position is the last word: the id before it may hold blanks
    const qsizetype blank = parameter.lastIndexOf(QLatin1Char(' '));
    // "ab cd 120.6" gives the id "ab cd" and the position 120. A position that is no number reads
    // as 0.
    if (blank < 0)
        return;
    Q_EMIT shareRequested(parameter.left(blank), int(parameter.mid(blank + 1).toDouble()));
}

// An empty result tells the caller that the name was refused. An empty request falls back to the
// file name in the transfer's address, then to its current name.
QString LKMainWindowController::cleanedNewName(const TaskPtr& t, const QString& requested)
{
    QString name = requested;
    if (name.isEmpty())
        name = t->httpURL().fileName();
    if (name.isEmpty())
        return t->name(); // nothing to go by: the name stays
    if (!LKTransferCommands::renameRefusal(name).isEmpty())
        return QString();
    // The refusal test above sees the name as it was typed, before this call can change it. A
    // result of ".profile" then becomes "_.profile".
    name = LKPathUtil::safeFileName(name);
    if (name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    if (name.isEmpty())
        name = t->name();
    return name;
}

void LKMainWindowController::renameTaskWithUIID(const QString& uiid, const QString& newName)
{
    const TaskPtr t = obtainTask(uiid);
    if (!isLive(t)) {
        // The page gets its answer even without a live transfer, with null in place of the name.
        webview_->call(QStringLiteral("finishRename"), QJsonArray{uiid, QJsonValue()});
        return;
    }
    const QString name = cleanedNewName(t, newName);
    if (name.isEmpty()) {
        // the field stays open with the old name and says why
        webview_->call(QStringLiteral("refuseRename"), QJsonArray{uiid, t->name(), LKTransferCommands::renameRefusal(newName)});
        return;
    }
    // An unchanged name is not sent to the controller; the item is only refreshed.
    if (name == t->name()) {
        webview_->call(QStringLiteral("finishRename"), QJsonArray{uiid, t->name()});
        updateSingleTransfer(t, true);
        return;
    }
    // The page shows the new name before the controller has been asked to carry out the rename.
    webview_->call(QStringLiteral("finishRename"), QJsonArray{uiid, name});
    if (cc_)
        cc_->bgRenameTask(t, name);
}

void LKMainWindowController::learnMore()
{
    const QString page = defaults().stringForKey(QLatin1String(K::RemoteHelpPageURL));
    // Both values are filled in by one call, so percent sequences inside the page address are not
    // taken for placeholders.
    if (openUrl && !page.isEmpty())
        openUrl(QUrl(QStringLiteral("%1?ver=%2").arg(page, QCoreApplication::applicationVersion())));
}

void LKMainWindowController::connectRemote()
{
    if (openPreferencePane)
        openPreferencePane(2);
}
