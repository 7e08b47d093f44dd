#include "LKCentralControllerModel.h"

#include "controller/LKCentralController.h"
#include "remote/LKRemoteTask.h"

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

std::vector<TaskPtr> LKCentralControllerModel::resultList()
{
    return cc_.resultListCopy();
}

std::vector<LKRemoteRecord> LKCentralControllerModel::remoteList()
{
    std::vector<LKRemoteRecord> out;
    for (const LKRemoteTask& r : cc_.remoteRecords())
        out.push_back(LKRemoteRecord{r.filesize, r.creationTS, r.finishTS, r.status, r.URL, r.name, r.dhsn, r.iconPath,
                                     r.origin});
    return out;
}

QString LKCentralControllerModel::hostName(const QString& serial)
{
    return cc_.remoteHostName(serial);
}

std::optional<LKRemoteRecord> LKCentralControllerModel::remoteRecordFromMessage(const QVariant& value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap m = value.toMap();
    if (m.value(QStringLiteral("URL")).toString().isEmpty() || m.value(QStringLiteral("dhsn")).toString().isEmpty())
        return std::nullopt;
    LKRemoteRecord r;
    r.filesize = m.value(QStringLiteral("filesize")).toLongLong();
    r.creationTS = m.value(QStringLiteral("creationTS")).toDouble();
    r.finishTS = m.value(QStringLiteral("finishTS")).toDouble();
    r.status = m.value(QStringLiteral("status")).toString();
    r.URL = m.value(QStringLiteral("URL")).toString();
    r.name = m.value(QStringLiteral("name")).toString();
    r.dhsn = m.value(QStringLiteral("dhsn")).toString();
    r.iconPath = m.value(QStringLiteral("iconPath")).toString();
    r.origin = m.value(QStringLiteral("origin")).toString();
    return r;
}

void LKCentralControllerModel::bgStartTask(const TaskPtr& task)
{
    inBackground([this, task] { cc_.bgStartTask(task); });
}

void LKCentralControllerModel::bgPauseAllTasks(const QStringList& onlyUiids)
{
    inBackground([this, onlyUiids] { cc_.bgPauseAllTasks(onlyUiids); });
}

void LKCentralControllerModel::bgResumeAllTasks(const QStringList& onlyUiids)
{
    inBackground([this, onlyUiids] { cc_.bgResumeAllTasks(onlyUiids); });
}

void LKCentralControllerModel::bgPauseTask(const TaskPtr& task)
{
    inBackground([this, task] { cc_.bgPauseTask(task); });
}

void LKCentralControllerModel::bgOpenTask(const TaskPtr& task, int mode)
{
    inBackground([this, task, mode] { cc_.bgOpenTask(task, mode); });
}

void LKCentralControllerModel::bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue)
{
    inBackground([this, task, removeData, allowContinueQueue] { cc_.bgRemoveTask(task, removeData, allowContinueQueue); });
}

void LKCentralControllerModel::bgRemoveAll(bool onlyFinished)
{
    inBackground([this, onlyFinished] { cc_.bgRemoveAll(onlyFinished); });
}

void LKCentralControllerModel::bgRedownloadTask(const TaskPtr& task)
{
    inBackground([this, task] { cc_.bgRedownloadTask(task); });
}

void LKCentralControllerModel::bgRenameTask(const TaskPtr& task, const QString& newName)
{
    inBackground([this, task, newName] { cc_.bgRenameTask(task, newName); });
}

void LKCentralControllerModel::bgUpdateTopButtonsStatus()
{
    inBackground([this] { cc_.bgUpdateTopButtonsStatus(); });
}

void LKCentralControllerModel::bgAddNewTasks(const QString& link)
{
    inBackground([this, link] { cc_.bgAddNewTasks(link); });
}

void LKCentralControllerModel::setDontContinueQueue(bool v)
{
    cc_.setDontContinueQueue(v);
}

bool LKCentralControllerModel::dontContinueQueue()
{
    return cc_.dontContinueQueue();
}

void LKCentralControllerModel::pauseStartRemoveRemoteTask(const QString& remoteUiid, const QString& action)
{
    inBackground([this, remoteUiid, action] { cc_.pauseStartRemoveRemoteTask(remoteUiid, action); });
}

void LKCentralControllerModel::pauseStartAllRemoteTasks(bool start)
{
    inBackground([this, start] { cc_.pauseStartAllRemoteTasks(start); });
}

QString LKCentralControllerModel::getRemoteURL(const QString& digest)
{
    return cc_.getRemoteURL(digest);
}

void LKCentralControllerModel::setMlnetUpgradeDialogResult(qint64 answer)
{
    cc_.setMlnetUpgradeDialogResult(answer);
}

bool LKCentralControllerModel::mlnetIsRunning()
{
    return cc_.mlnetIsRunning();
}

void LKCentralControllerModel::bgDonkeySearch(const QString& keywords, qint64 min, qint64 max, const QString& type)
{
    inBackground([this, keywords, min, max, type] { cc_.bgDonkeySearch(QStringList{keywords}, min, max, type); });
}

void LKCentralControllerModel::stopMlnetSearch()
{
    cc_.stopMlnetSearch();
}

QString LKCentralControllerModel::waitingToSearch()
{
    return cc_.waitingToSearch();
}

bool LKCentralControllerModel::finishedCountGreaterThanZero(bool remote)
{
    return cc_.finishedCountGreaterThanZero(remote);
}

bool LKCentralControllerModel::transferCountGreaterThanZero(bool remote)
{
    return cc_.transferCountGreaterThanZero(remote);
}
