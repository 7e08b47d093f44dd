#include "LKCentralControllerModel.h"

#include "core/LKCentralController.h"

#include <mutex>

void LKCentralControllerModel::initAfterMainWindowDidLoad() { cc_.initAfterMainWindowDidLoad(); }

std::vector<TaskPtr> LKCentralControllerModel::taskList() { return cc_.taskListCopy(); }

std::vector<TaskPtr> LKCentralControllerModel::resultList()
{
    std::lock_guard<std::recursive_mutex> lock(cc_.taskListLock());
    return cc_.resultList();
}

std::vector<LKRemoteRecord> LKCentralControllerModel::remoteList() { return {}; }

QString LKCentralControllerModel::hostName(const QString& serial)
{
    return cc_.hostList().value(serial).toMap().value(QStringLiteral("hostname")).toString();
}

std::optional<LKRemoteRecord> LKCentralControllerModel::remoteRecordFromMessage(const QVariant& value)
{
    if (value.canConvert<LKRemoteRecord>())
        return value.value<LKRemoteRecord>();
    return std::nullopt;
}

void LKCentralControllerModel::bgStartTask(const TaskPtr& task)
{
    cc_.performInBackground([this, task] { cc_.bgStartTask(task); });
}

void LKCentralControllerModel::bgPauseTask(const TaskPtr& task)
{
    cc_.performInBackground([this, task] { cc_.bgPauseTask(task); });
}

void LKCentralControllerModel::bgOpenTask(const TaskPtr& task, int mode)
{
    cc_.performInBackground([this, task, mode] { cc_.bgOpenTask(task, mode); });
}

void LKCentralControllerModel::bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue)
{
    cc_.performInBackground([this, task, removeData, allowContinueQueue] { cc_.bgRemoveTask(task, removeData, allowContinueQueue); });
}

void LKCentralControllerModel::bgRemoveAll(bool onlyFinished)
{
    cc_.performInBackground([this, onlyFinished] { cc_.bgRemoveAll(onlyFinished); });
}

void LKCentralControllerModel::bgRedownloadTask(const TaskPtr& task)
{
    cc_.performInBackground([this, task] { cc_.bgRedownloadTask(task); });
}

void LKCentralControllerModel::bgRenameTask(const TaskPtr& task, const QString& newName)
{
    cc_.performInBackground([this, task, newName] { cc_.bgRenameTask(task, newName); });
}

void LKCentralControllerModel::bgUpdateTopButtonsStatus()
{
    cc_.performInBackground([this] { cc_.bgUpdateTopButtonsStatus(); });
}

void LKCentralControllerModel::withControllerLock(const std::function<void()>& work)
{
    std::lock_guard<std::recursive_mutex> lock(cc_.taskListLock());
    work();
}

void LKCentralControllerModel::setDontContinueQueue(bool v) { cc_.setDontContinueQueue(v); }
bool LKCentralControllerModel::dontContinueQueue() { return cc_.dontContinueQueue(); }

void LKCentralControllerModel::pauseStartRemoveRemoteTask(const QString& remoteUiid, const QString& action)
{
    cc_.pauseStartRemoveRemoteTask(remoteUiid, action);
}

void LKCentralControllerModel::pauseStartAllRemoteTasks(bool start) { cc_.pauseStartAllRemoteTasks(start); }
QString LKCentralControllerModel::getRemoteURL(const QString& digest) { return cc_.getRemoteURL(digest); }
void LKCentralControllerModel::setMlnetUpgradeDialogResult(qint64 answer) { cc_.setMlnetUpgradeDialogResult(answer); }
bool LKCentralControllerModel::mlnetIsRunning() { return cc_.mlnetIsRunning(); }
void LKCentralControllerModel::stopMlnetSearch() { cc_.stopMlnetSearch(); }
QString LKCentralControllerModel::waitingToSearch() { return cc_.waitingToSearch(); }
bool LKCentralControllerModel::finishedCountGreaterThanZero(bool remote) { return cc_.finishedCountGreaterThanZero(remote); }
bool LKCentralControllerModel::transferCountGreaterThanZero(bool remote) { return cc_.transferCountGreaterThanZero(remote); }
