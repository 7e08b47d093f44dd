// The controller's events, turned into changes of the main window.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKTopButton.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "remote/LKRemoteTask.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// the controller's events

void LKMainWindowController::taskFinishedAndUpdateDockTile()
{
    ++dockCounter_;
    updateDockTile();
}

void LKMainWindowController::removeAllFinishedWithResult(const QStringList& removedUiids)
{
    // Ids are removed from the page one call at a time; empty ones are skipped and an empty list
    // does nothing.
    for (const QString& id : removedUiids)
        if (!id.isEmpty())
            webview_->call(QStringLiteral("removeTransfer"), QJsonArray{id});
}

void LKMainWindowController::updateSingleTask(const TaskPtr& task)
{
    updateSingleTransfer(task, false);
}

void LKMainWindowController::showEmptySearchResultList(const QString& reason)
{
    showEmptyList(reason);
}

void LKMainWindowController::MLNETLivingDying(bool living)
{
    mlnetTurnedOnOrOff(living);
}

void LKMainWindowController::openTaskFailed(const TaskPtr& task)
{
    fileNotFoundWhenOpenTask(task);
}

void LKMainWindowController::removeTransferFromUI(const TaskPtr& task)
{
    // A null task is dropped here, before removeTransfer is reached.
    if (task)
        removeTransfer(task, true, 1);
}

void LKMainWindowController::askP2PModuleUpgrade()
{
    // The controller is tested after the question has been answered, and the answer goes nowhere
    // if there is none.
    const int answer = alert(tr2("P2P module needs update, download now?"), tr2("OK"), tr2("Cancel"));
    if (cc_)
        cc_->setMlnetUpgradeDialogResult(answer);
}

// Brings the two buttons, the dock tile and the sleep check in line with one set of flags. The
// buttons follow the remote or the local pair, depending on the panel shown; the dock tile follows
// the local flags on every panel.
void LKMainWindowController::updateTopButtonStatuses(const LKTopButtonStatuses& s)
{
    // Reads the stored values before they are replaced just below, so the order matters. The
    // refresh is skipped only if both flags changed: from false and true, a step to true and false
    // skips it, but a step to true and true does not.
    if (!(s.localResumable != resumeAllEnabled_ && s.localPausable != pauseAllEnabled_))
        updateTransfersVisibility(nullptr);
    resumeAllEnabled_ = panel_ == PanelRemote ? s.remoteStartable : s.localResumable;
    pauseAllEnabled_ = panel_ == PanelRemote ? s.remotePausable : s.localPausable;
    resumeAllButton_->setEnabled(resumeAllEnabled_);
    pauseAllButton_->setEnabled(pauseAllEnabled_);
    if (defaults().boolForKey(QLatin1String(K::ShowDockMetre))) {
        // Hidden is the opposite of busy, so finding the two equal means the tile has to be
        // flipped.
        if (dockTile_.progressHidden == s.localBusy)
            dockTile_.progressHidden = !s.localBusy;
        // With everything paused, the progress is summed over the live paused tasks. Tasks of
        // unknown size are left out, since they would add downloaded bytes with nothing in the
        // total to set against them.
        if (!dockTile_.progressHidden && s.localAllPaused && cc_) {
            qint64 done = 0, total = 0;
            for (const TaskPtr& t : cc_->taskList()) {
                if (isLive(t) && t->status() == TaskStatusPause && t->filesize() > 0) {
                    done += t->downloaded();
                    total += t->filesize();
                }
            }
            // Sums of 50 and 200 give 5000 / 200 = 25; dividing first would give 0. A total of 0
            // leaves the earlier percentage in place.
            if (total > 0)
                dockTile_.percentage = done * 100 / total;
        }
        // While the progress is hidden, the paused mark keeps its last value.
        if (!dockTile_.progressHidden)
            dockTile_.paused = s.localAllPaused;
        if (dockTileChanged)
            dockTileChanged(dockTile_);
    }
    if (recheckSleepPrevention)
        recheckSleepPrevention();
}

QString LKMainWindowController::remoteUiid(const QString& serial, const QString& url)
{
    return LKRemoteTask::remoteUiid(serial, url);
}

void LKMainWindowController::remoteTransferAdded(const LKRemoteRecord& r, const QString& hostName)
{
    if (!cc_)
        return;
    // The id is made from the host's serial and the URL, so the same URL on two hosts is passed on
    // with different serials.
    const QString id = remoteUiid(r.dhsn, r.URL);
    const QString name = r.name.isEmpty() ? r.URL : r.name;
    // the page adds the item only when it has none with this id
    cloudView_->call(QStringLiteral("addNewRemoteTransfer"), QJsonArray{id, r.status, name, r.iconPath, r.dhsn, hostName});
    cloudView_->call(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
    // The item is handed to the remote page first; the panel is changed only if another one is
    // showing.
    if (panel_ != PanelRemote)
        switchToPanel(PanelRemote);
}

// Takes one of three routes: swap an old item for the new task, reload the whole list, or add a
// single item. The first two return early, so only the third can reach the panel switch at the
// end.
void LKMainWindowController::transferAdded(const TaskPtr& t, const QString& replace, bool useOldCreationTime)
{
    if (!isLive(t))
        return;
    // the first transfer is there: the first-run hint has done its work
    if (QWidget* hint = findChild<QLabel*>(QStringLiteral("virginNewTransVC")))
        hint->close();
    if (!replace.isEmpty()) {
        replaceTorrentTransfer(t, replace);
        return;
    }
    if (useOldCreationTime) {
        wholeListClearAndReload();
        return;
    }
    if (panel_ == PanelAll || panel_ == PanelDownloading) {
        const QString text = search_->text();
        // The search text also filters new tasks: with "iso" typed, "Disk.ISO" is added, while
        // "song.mp3" only has the visibility refreshed.
        if (text.isEmpty() || t->name().contains(text, Qt::CaseInsensitive)) {
            // A window that is not visible gets a full reload instead of a single item.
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
    // Leaves the remote panel so that the new local transfer can be seen.
    if (panel_ == PanelRemote)
        switchToPanel(PanelAll);
}

bool LKMainWindowController::torrentHandedOver(const TaskPtr& oldTask) const
{
    // The P2P side has the metadata once the core's incoming folder holds a whole copy of the file.
    const QFileInfo original(oldTask->fullPath());
    // Also true for a path that is not a regular file, such as a folder.
    if (!original.isFile())
        return true; // nothing left to keep
    const QFileInfo copy(QDir(LKPathUtil::mlnetTorrentsFolder()).filePath(QStringLiteral("incoming/") + original.fileName()));
    return copy.isFile() && copy.size() == original.size();
}

// Changes the page first and removes the old task from the controller afterwards. The page's part
// is done even without a controller or when no task has the old id; only the removal is left out
// then.
void LKMainWindowController::replaceTorrentTransfer(const TaskPtr& added, const QString& oldUiid)
{
    if (!isVisible()) {
        wholeListClearAndReload();
    } else {
        webview_->call(QStringLiteral("replaceTorrentFileWithP2PTransfer"),
                       QJsonArray{oldUiid, added->uiid(), added->name(), added->iconPath(), QString()});
        updateSingleTransfer(added, true);
    }
    TaskPtr old;
    if (cc_)
        for (const TaskPtr& t : cc_->taskList())
            if (t && t->uiid() == oldUiid)
                old = t;
    // Guards against removing the task just added, which happens to be the match if it has the
    // same id as the old one.
    if (!old || old == added || !cc_)
        return;
    // the .torrent file goes only once the P2P side has its own copy; otherwise only the record
    cc_->bgRemoveTask(old, torrentHandedOver(old), 0);
}

// Only the rate display, the upload flag and the running search depend on the direction; the
// controls, the list and the visibility are renewed either way, in that order.
void LKMainWindowController::mlnetTurnedOnOrOff(bool on)
{
    if (on) {
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("unhidden")});
        turnOnUpload_ = true;
    } else {
        // Without a controller there is no search to stop, but the spinning flag is still cleared.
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
    // An id with no task behind it leaves the page as it is.
    const TaskPtr t = obtainTask(uiid);
    if (t)
        webview_->call(QStringLiteral("flipIcon"), QJsonArray{uiid, t->iconPath()});
}
