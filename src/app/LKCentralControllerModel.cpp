/*
 * Passes the main window's calls on to the central controller and its three parts: the commands,
 * the remote protocol and the p2p side. Calls that return a value, and a few short ones that set
 * or stop something, run directly on the caller's thread. The other commands are wrapped in a
 * closure and go through inBackground, so they return before the work is done and report nothing
 * back to the caller. No result is cached here, so each question is put to the controller anew.
 */
#include "LKCentralControllerModel.h"

#include "controller/LKCentralController.h"
#include "controller/LKControllerRemote.h"
#include "controller/LKTransferCommands.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteTask.h"

// The single way from here to the controller's pool. Work may run after the calling method has
// returned, so closures must capture their arguments by value; a captured reference to a parameter
// would dangle. They also capture this, so the model has to outlive the work it has queued.
void LKCentralControllerModel::inBackground(std::function<void()> work)
{
    cc_.performInBackground(std::move(work));
}

void LKCentralControllerModel::initAfterMainWindowDidLoad()
{
    cc_.initAfterMainWindowDidLoad();
}

std::vector<TaskPtr> LKCentralControllerModel::taskList()
{
    return cc_.taskListCopy();
}

std::vector<TaskPtr> LKCentralControllerModel::tasksWithUiids(const QStringList& uiids)
{
    return cc_.tasksWithUiids(uiids);
}

bool LKCentralControllerModel::anyTransferActive()
{
    return cc_.hasActiveTransfer();
}

// Search results come from the p2p side and are a list apart from the one taskList returns.
std::vector<TaskPtr> LKCentralControllerModel::resultList()
{
    return cc_.p2p().resultListCopy();
}

// Takes the plain record out of each remote task, in the protocol's order, so that the window does
// not handle LKRemoteTask objects. No remote tasks give an empty vector.
std::vector<LKRemoteRecord> LKCentralControllerModel::remoteList()
{
    std::vector<LKRemoteRecord> out;
    for (const LKRemoteTask& r : cc_.remote().protocol().remoteRecords())
        out.push_back(r.record());
    return out;
}

QString LKCentralControllerModel::hostName(const QString& serial)
{
    return cc_.remote().protocol().remoteHostName(serial);
}

// The closure holds its own copy of the TaskPtr, so the caller may drop or reassign its pointer
// straight after the call.
void LKCentralControllerModel::bgStartTask(const TaskPtr& task)
{
    inBackground([this, task] { cc_.commands().bgStartTask(task); });
}

void LKCentralControllerModel::bgPauseAllTasks(const QStringList& onlyUiids)
{
    inBackground([this, onlyUiids] { cc_.commands().bgPauseAllTasks(onlyUiids); });
}

void LKCentralControllerModel::bgResumeAllTasks(const QStringList& onlyUiids)
{
    inBackground([this, onlyUiids] { cc_.commands().bgResumeAllTasks(onlyUiids); });
}

void LKCentralControllerModel::bgPauseTask(const TaskPtr& task)
{
    inBackground([this, task] { cc_.commands().bgPauseTask(task); });
}

void LKCentralControllerModel::bgOpenTask(const TaskPtr& task, int mode)
{
    inBackground([this, task, mode] { cc_.commands().bgOpenTask(task, mode); });
}

void LKCentralControllerModel::bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue)
{
    inBackground([this, task, removeData, allowContinueQueue] { cc_.commands().bgRemoveTask(task, removeData, allowContinueQueue); });
}

void LKCentralControllerModel::bgRemoveAll(bool onlyFinished)
{
    inBackground([this, onlyFinished] { cc_.commands().bgRemoveAll(onlyFinished); });
}

void LKCentralControllerModel::bgRedownloadTask(const TaskPtr& task)
{
    inBackground([this, task] { cc_.commands().bgRedownloadTask(task); });
}

void LKCentralControllerModel::bgRenameTask(const TaskPtr& task, const QString& newName)
{
    inBackground([this, task, newName] { cc_.commands().bgRenameTask(task, newName); });
}

void LKCentralControllerModel::bgUpdateTopButtonsStatus()
{
    inBackground([this] { cc_.commands().bgUpdateTopButtonsStatus(); });
}

void LKCentralControllerModel::bgAddNewTasks(const QString& link)
{
    // Just the links field is named; the other fields of the request keep their defaults. This
    // goes to the controller itself, not to commands().
    inBackground([this, link] { cc_.bgAddNewTasks({.links = link}); });
}

// Set directly and not queued, so the flag has been handed over before a command that the caller
// queues next can start.
void LKCentralControllerModel::setDontContinueQueue(bool v)
{
    cc_.commands().setDontContinueQueue(v);
}

bool LKCentralControllerModel::dontContinueQueue()
{
    return cc_.commands().dontContinueQueue();
}

void LKCentralControllerModel::pauseStartRemoveRemoteTask(const QString& remoteUiid, LKRemoteProtocol::RemoteAction action)
{
    inBackground([this, remoteUiid, action] { cc_.remote().protocol().pauseStartRemoveRemoteTask(remoteUiid, action); });
}

void LKCentralControllerModel::pauseStartAllRemoteTasks(bool start)
{
    inBackground([this, start] { cc_.remote().protocol().pauseStartAllRemoteTasks(start); });
}

// Runs on the caller's thread, as the address is the return value; the remote commands above go to
// the pool.
QString LKCentralControllerModel::getRemoteURL(const QString& digest)
{
    return cc_.remote().protocol().getRemoteURL(digest);
}

void LKCentralControllerModel::setMlnetUpgradeDialogResult(qint64 answer)
{
    cc_.p2p().setMlnetUpgradeDialogResult(answer);
}

bool LKCentralControllerModel::mlnetIsRunning()
{
    return cc_.p2p().mlnetIsRunning();
}

void LKCentralControllerModel::bgDonkeySearch(const QString& keywords, qint64 min, qint64 max, const QString& type)
{
    // The keywords become a list of one entry: "red apple" is passed on as a single string and is
    // not split into two words here.
    inBackground([this, keywords, min, max, type] { cc_.p2p().bgDonkeySearch(QStringList{keywords}, min, max, type); });
}

// Called directly, so that stopping does not have to wait in the pool behind other work.
void LKCentralControllerModel::stopMlnetSearch()
{
    cc_.p2p().stopMlnetSearch();
}

QString LKCentralControllerModel::waitingToSearch()
{
    return cc_.p2p().waitingToSearch();
}

// The answer holds for the moment of the call: a removal queued shortly before, by bgRemoveAll for
// example, may not have run yet.
bool LKCentralControllerModel::finishedCountGreaterThanZero(bool remote)
{
    return cc_.commands().finishedCountGreaterThanZero(remote);
}

bool LKCentralControllerModel::transferCountGreaterThanZero(bool remote)
{
    return cc_.commands().transferCountGreaterThanZero(remote);
}
