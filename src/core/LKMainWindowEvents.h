#pragma once
// What the controller tells the main window, one call per event. The controller never calls the
// window directly: it calls LKMessageChannel::toWindow() (or toWindowAndWait()), which queues the
// call for the main thread, where the window (the one implementation besides the channel's own
// poster and the tests' recorders) handles it. Task values are the live records, not copies.
#include "core/Task.h"

#include <QString>
#include <QStringList>

// The title bar's and the dock tile's six states, as the queue works them out.
struct LKTopButtonStatuses {
    bool localResumable = false;  // a local transfer can be resumed
    bool localPausable = false;   // a local transfer can be paused
    bool localBusy = false;       // a local transfer is in status 1, 2, 4 or 7
    bool localAllPaused = false;  // all of those are paused
    bool remoteStartable = false; // a remote transfer can be started
    bool remotePausable = false;  // a remote transfer can be paused
    bool operator==(const LKTopButtonStatuses&) const = default;
};

// One requester record of the remote list as the window reads it: the fields of a remote
// transfer record, copied under the controller's remote lock.
struct LKRemoteRecord {
    qint64 filesize = 0;
    double creationTS = 0;
    double finishTS = 0;
    QString status;  // "active", "pause", "finished", "queue", "error", "x-init", "x-rejected", "x-missing", "unknown"
    QString URL;
    QString name;
    QString dhsn;    // the download host's serial
    QString iconPath;
    QString origin;
};

class LKMainWindowEvents {
public:
    virtual ~LKMainWindowEvents() = default;

    // The transfer's state, name or rate changed: redraw its item, creating it when missing.
    virtual void updateSingleTask(const TaskPtr& task) = 0;
    // A transfer was added. replaceUiid: the transfer this one replaces (a finished .torrent
    // download become its P2P transfer), empty for none; useOldCreationTime: it kept an older
    // creation time, so it does not belong at the top.
    virtual void transferAdded(const TaskPtr& task, const QString& replaceUiid, bool useOldCreationTime) = 0;
    // The transfer changed between running and finished (none: the whole list).
    virtual void updateTransfersVisibility(const TaskPtr& task) = 0;
    // Remove the item and the transfer with its data, continuing the queue.
    virtual void removeTransferFromUI(const TaskPtr& task) = 0;
    // One more finished transfer: count it on the dock badge.
    virtual void taskFinishedAndUpdateDockTile() = 0;
    // Opening a finished transfer found its file gone.
    virtual void openTaskFailed(const TaskPtr& task) = 0;
    // The ids of the transfers a remove-all removed, in the order of removal.
    virtual void removeAllFinishedWithResult(const QStringList& removedUiids) = 0;
    virtual void updateTopButtonStatuses(const LKTopButtonStatuses& statuses) = 0;
    // New search hits; searchFinished: the search is over.
    virtual void refreshSearchResultList(bool searchFinished) = 0;
    // The search ended without hits; reason: why, when it ended without asking.
    virtual void showEmptySearchResultList(const QString& reason) = 0;
    // The P2P core became usable (true) or was stopped (false).
    virtual void MLNETLivingDying(bool living) = 0;
    // Ask whether to download the new P2P module; the answer goes to the controller before the
    // call returns (always posted waiting).
    virtual void askP2PModuleUpgrade() = 0;
    // A remote transfer was requested from the host of that display name.
    virtual void remoteTransferAdded(const LKRemoteRecord& record, const QString& hostName) = 0;
};
