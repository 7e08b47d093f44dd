// The controller's remote half: requester and download-host roles over the shared cloud folder.
// The operations are in place for the notifications the controller registers; remote download
// fills them in.
#include "core/LKCentralController.h"

void LKCentralController::remoteCtrl(const Notification&) {}
void LKCentralController::remoteEvent(const Notification&) {}
void LKCentralController::remoteHostDisconnected(const Notification&) {}
void LKCentralController::remoteSPLinked(const QVariant&) {}
void LKCentralController::iCloudTurnedOff(const Notification&) {}
void LKCentralController::publishRemoteTransfersToCloud() {}
void LKCentralController::remoteStartRefresh(const Notification&) {}
void LKCentralController::remoteUnlinked() {}
void LKCentralController::loadLocalToRemoteTasks() {}
void LKCentralController::updateRemoteToLocalTasks() {}
void LKCentralController::saveRemoteToLocalTasks() {}
void LKCentralController::closeRemoteAgent() {}
void LKCentralController::addRemoteTransferWithURL(const QString&, const QString&) {}
void LKCentralController::bgAddRemoteTorrent(const QString&, const QString&) {}
void LKCentralController::taskStatusChangedForRemote(const TaskPtr&) {}
// Sets the remote flag on the task itself and changes no list; a null task is ignored.
void LKCentralController::addExistingTaskToRemoteList(const TaskPtr& task)
{
    if (task)
        task->setIsRemote(true);
}

// The answer holds for the moment of the call: once the lock is released, another thread may drop
// the url. The mutex is recursive, so a thread that already holds remoteLock_ can call this and
// keep the answer valid while it acts on it.
bool LKCentralController::hasLocalToRemoteTask(const QString& url)
{
    std::lock_guard<std::recursive_mutex> g(remoteLock_);
    return localToRemoteTasks_.contains(url);
}

// Uses the same lock as hasLocalToRemoteTask(), so a check on another thread runs either before or
// after the removal, not during it.
void LKCentralController::dropLocalToRemoteTask(const QString& url)
{
    std::lock_guard<std::recursive_mutex> g(remoteLock_);
    localToRemoteTasks_.remove(url);
}

// Reports both buttons as off. Either pointer may be null when the caller wants just one of the
// states.
void LKCentralController::getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable)
{
    if (startable)
        *startable = false;
    if (pausable)
        *pausable = false;
}

void LKCentralController::pauseStartAllRemoteTasks(bool) {}
void LKCentralController::pauseStartRemoveRemoteTask(const QString&, const QString&) {}
// The result is a null string whatever the argument, so callers must accept an empty URL.
QString LKCentralController::getRemoteURL(const QString&) { return QString(); }
QVariantMap LKCentralController::getRemoteTask(const QString&) { return QVariantMap(); }
bool LKCentralController::remoteFinishedCountGreaterThanZero() { return false; }
