// The main window's dispatcher: the controller's messages, turned into changes of the window.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKTopButton.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKPathUtil.h"
#include "remote/LKRemoteTask.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// the dispatcher

namespace {
// One message of the controller as its handler reads it.
struct Message {
    // Only a reference to the notification's own map is kept, so a Message is valid just for the
    // handler call it is built for; a handler that puts work off has to copy the values it needs
    // first.
    const QVariantMap& info;
    QVariant value(const char* key) const { return info.value(QLatin1String(key)); }
    TaskPtr task() const { return taskFromVariant(value(MC::kTask)); }
};
using Handler = void (*)(LKMainWindowController& w, const Message& m);
} // namespace

// Looks up the name under kMsg in a table built once, on the first call, and shared by later ones.
// The lambdas capture nothing, because only such a lambda converts to the plain function pointer
// Handler; the window therefore comes in as the parameter w. A new message needs one more entry
// here, written the same way.
void LKMainWindowController::centralControllerToMainThread(const Notification& n)
{
    using W = LKMainWindowController;
    // Each message the window acts on, with what it does; any other message is ignored.
    static const QHash<QString, Handler> handlers = {
        {QLatin1String(MC::msgTaskFinishedAndUpdateDockTile),
         [](W& w, const Message&) {
             // Counted first, so the new number is in place when updateDockTile runs.
             ++w.dockCounter_;
             w.updateDockTile();
         }},
        {QLatin1String(MC::msgRemoveAllFinishedWithResult),
         [](W& w, const Message& m) {
             // The ids arrive as one string joined by colons, so an id cannot hold a colon itself.
             // "a:b:" splits into "a", "b" and an empty part, and an empty result gives a single
             // empty part; the test below drops both.
             for (const QString& id : m.value(MC::kRemoveAllResult).toString().split(QLatin1Char(':')))
                 if (!id.isEmpty())
                     w.webview_->call(QStringLiteral("removeTransfer"), QJsonArray{id});
         }},
        {QLatin1String(MC::msgUpdateSingleTask), [](W& w, const Message& m) { w.updateSingleTransfer(m.task(), false); }},
        {QLatin1String(MC::msgRefreshSearchResultList),
         [](W& w, const Message& m) { w.refreshSearchResultList(m.value(MC::kSearchFinished).toBool()); }},
        {QLatin1String(MC::msgShowEmptySearchResultList),
         [](W& w, const Message& m) { w.showEmptyList(m.value(MC::kSearchEndReason).toString()); }},
        {QLatin1String(MC::msgMLNETLivingDying),
         [](W& w, const Message& m) { w.mlnetTurnedOnOrOff(m.value(MC::kMlnetLivingDying).toBool()); }},
        {QLatin1String(MC::msgUpdateTransfersVisibility), [](W& w, const Message& m) { w.updateTransfersVisibility(m.task()); }},
        {QLatin1String(MC::msgOpenTaskFailed), [](W& w, const Message& m) { w.fileNotFoundWhenOpenTask(m.task()); }},
        {QLatin1String(MC::msgAskP2PModuleUpgrade), [](W& w, const Message&) { w.askP2PModuleUpgrade(); }},
        {QLatin1String(MC::msgRemoveTransferFromUI),
         [](W& w, const Message& m) {
             if (const TaskPtr task = m.task())
                 w.removeTransfer(task, true, 1);
         }},
        {QLatin1String(MC::msgUpdateTopButtonStatuses),
         [](W& w, const Message& m) { w.updateTopButtonStatuses(m.value(MC::kNewStatuses).toList()); }},
        {QLatin1String(MC::msgRemoteTransferAdded), [](W& w, const Message& m) { w.remoteTransferAdded(m.info); }},
        {QLatin1String(MC::msgTransferAdded), [](W& w, const Message& m) { w.transferAdded(m.info); }},
    };
    // For a name that is not in the table, value() returns a null pointer, which the test below
    // turns into doing nothing.
    const Handler handler = handlers.value(n.userInfo.value(QLatin1String(MC::kMsg)).toString());
    if (handler)
        handler(*this, Message{n.userInfo});
}

void LKMainWindowController::askP2PModuleUpgrade()
{
    // The answer is taken before the controller is looked at; without a controller it is dropped.
    const int answer = alert(tr2("P2P module needs update, download now?"), tr2("OK"), tr2("Cancel"));
    if (cc_)
        cc_->setMlnetUpgradeDialogResult(answer);
}

// The flags are known by position alone: 0 and 1 are resume and pause for the local lists, 4 and 5
// the same for the remote panel, 2 shows the dock progress and 3 marks it paused. A list shorter
// than six changes nothing, and entries past the sixth are not read.
void LKMainWindowController::updateTopButtonStatuses(const QVariantList& statuses)
{
    if (statuses.size() < 6)
        return;
    bool s[6];
    for (int i = 0; i < 6; ++i)
        s[i] = statuses.at(i).toBool();
    // Compares with the values of the previous update, so it has to run before they are
    // overwritten below. The refresh is left out only when both flags differ: with true and false
    // stored, false and true skip it, while true and true run it.
    if (!(s[0] != resumeAllEnabled_ && s[1] != pauseAllEnabled_))
        updateTransfersVisibility(nullptr);
    resumeAllEnabled_ = panel_ == PanelRemote ? s[4] : s[0];
    pauseAllEnabled_ = panel_ == PanelRemote ? s[5] : s[1];
    resumeAllButton_->setEnabled(resumeAllEnabled_);
    pauseAllButton_->setEnabled(pauseAllEnabled_);
    if (defaults().boolForKey(QLatin1String(K::ShowDockMetre))) {
        // progressHidden is the opposite of flag 2, so equal values mean the tile is out of step.
        if (dockTile_.progressHidden == s[2])
            dockTile_.progressHidden = !s[2];
        // While paused, the percentage is worked out here from the paused tasks of known size,
        // weighted by size: 30 of 100 and 50 of 300 bytes give 80 * 100 / 400 = 20.
        if (!dockTile_.progressHidden && s[3] && cc_) {
            qint64 done = 0, total = 0;
            for (const TaskPtr& t : cc_->taskList()) {
                if (isLive(t) && t->status() == TaskStatusPause && t->filesize() > 0) {
                    done += t->downloaded();
                    total += t->filesize();
                }
            }
            // With no paused task of known size the last percentage stays, and the division by
            // zero is avoided. Multiplying first keeps the integer division from cutting the
            // fraction to 0.
            if (total > 0)
                dockTile_.percentage = done * 100 / total;
        }
        if (!dockTile_.progressHidden)
            dockTile_.paused = s[3];
        if (dockTileChanged)
            dockTileChanged(dockTile_);
    }
    // Outside the dock block, so it also runs when the dock metre is switched off.
    if (recheckSleepPrevention)
        recheckSleepPrevention();
}

QString LKMainWindowController::remoteUiid(const QString& serial, const QString& url)
{
    return LKRemoteTask::remoteUiid(serial, url);
}

void LKMainWindowController::remoteTransferAdded(const QVariantMap& message)
{
    if (!cc_)
        return;
    // Empty when the controller can make no record of the message; neither the page nor the panel
    // is touched then.
    const std::optional<LKRemoteRecord> r = cc_->remoteRecordFromMessage(message.value(QLatin1String(MC::kTask)));
    if (!r)
        return;
    const QString id = remoteUiid(r->dhsn, r->URL);
    // A record without a name is listed under its URL.
    const QString name = r->name.isEmpty() ? r->URL : r->name;
    // the page adds the item only when it has none with this id
    cloudView_->call(QStringLiteral("addNewRemoteTransfer"),
                     QJsonArray{id, r->status, name, r->iconPath, r->dhsn,
                                message.value(QLatin1String(MC::kDHName)).toString()});
    cloudView_->call(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
    if (panel_ != PanelRemote)
        switchToPanel(PanelRemote);
}

void LKMainWindowController::transferAdded(const QVariantMap& message)
{
    const TaskPtr t = taskFromVariant(message.value(QLatin1String(MC::kTask)));
    // Comes first because all the routes below use the task without testing it again.
    if (!isLive(t))
        return;
    // the first transfer is there: the first-run hint has done its work
    if (QWidget* hint = findChild<QLabel*>(QStringLiteral("virginNewTransVC")))
        hint->close();
    // A replacement wins over kUseOldCreationTime. Both routes return early and so skip the panel
    // switch at the end.
    const QString replace = message.value(QLatin1String(MC::kReplaceTask)).toString();
    if (!replace.isEmpty()) {
        replaceTorrentTransfer(t, replace);
        return;
    }
    if (message.value(QLatin1String(MC::kUseOldCreationTime)).toInt() == 1) {
        wholeListClearAndReload();
        return;
    }
    if (panel_ == PanelAll || panel_ == PanelDownloading) {
        const QString text = search_->text();
        // An empty search matches every name; otherwise case is ignored, so "ubu" lets
        // "Ubuntu.iso" in. A task that does not match gets no new item.
        if (text.isEmpty() || t->name().contains(text, Qt::CaseInsensitive)) {
            if (!isVisible())
                wholeListClearAndReload();
            else
                webview_->call(QStringLiteral("addNewTransfer"),
                               QJsonArray{t->uiid(), QStringLiteral("transfer-state-") + t->statusString(), t->name(),
                                          t->iconPath(), t->typeString(), t->createdOn()});
            // an item made while the list was rebuilt is only refreshed
            updateTransfersVisibility(t);
        } else {
            updateTransfersVisibility(t);
        }
    } else {
        updateTransfersVisibility(t);
    }
    // Tested last: the panel check above still saw the remote panel, so no single item was added
    // for this task before the switch.
    if (panel_ == PanelRemote)
        switchToPanel(PanelAll);
}

// The result decides whether the old task's file is removed along with its record. Equal size
// stands for a whole copy: 8 KB present of a 20 KB file gives false, and the file stays.
bool LKMainWindowController::torrentHandedOver(const TaskPtr& oldTask) const
{
    // The P2P side has the metadata once the core's incoming folder holds a whole copy of the file.
    const QFileInfo original(oldTask->fullPath());
    if (!original.isFile())
        return true; // nothing left to keep
    const QFileInfo copy(QDir(LKPathUtil::mlnetTorrentsFolder()).filePath(QStringLiteral("incoming/") + original.fileName()));
    return copy.isFile() && copy.size() == original.size();
}

void LKMainWindowController::replaceTorrentTransfer(const TaskPtr& added, const QString& oldUiid)
{
    if (!isVisible()) {
        wholeListClearAndReload();
    } else {
        webview_->call(QStringLiteral("replaceTorrentFileWithP2PTransfer"),
                       QJsonArray{oldUiid, added->uiid(), added->name(), added->iconPath(), QString()});
        updateSingleTransfer(added, true);
    }
    // The old task is only picked out in the loop; its removal starts once the walk over the list
    // is over.
    TaskPtr old;
    if (cc_)
        for (const TaskPtr& t : cc_->taskList())
            if (t && t->uiid() == oldUiid)
                old = t;
    // If the added task itself carries the replaced id, it can be the one found, and it must not
    // be removed.
    if (!old || old == added || !cc_)
        return;
    // the .torrent file goes only once the P2P side has its own copy; otherwise only the record
    cc_->bgRemoveTask(old, torrentHandedOver(old), 0);
}

void LKMainWindowController::mlnetTurnedOnOrOff(bool on)
{
    if (on) {
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("unhidden")});
        turnOnUpload_ = true;
    } else {
        // The search is stopped before its flag is cleared, and both come before the controls are
        // updated below.
        if (cc_)
            cc_->stopMlnetSearch();
        searchSpinning_ = false; // the stopped search sends nothing more
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("hidden")});
    }
    updateControlsForSearchPanel(true);
    wholeListClearAndReload();
    updateTransfersVisibility(nullptr);
}

void LKMainWindowController::updateIconForTaskToMainThread(const QString& uiid)
{
    // Looked up by id at the time of the call, so a task that is gone by then is skipped.
    const TaskPtr t = obtainTask(uiid);
    if (t)
        webview_->call(QStringLiteral("flipIcon"), QJsonArray{uiid, t->iconPath()});
}
