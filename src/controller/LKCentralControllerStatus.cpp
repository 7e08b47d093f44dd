// The controller's observation of its transfers (status and concurrency changes) and the HTTP
// operator's delegate calls.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerSupport.h"
#include "core/LKAppUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKSpeedGovernor.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"

#include <QFileInfo>

namespace K = LKDefaultsKey;
using namespace LKControllerSupport;

// ---------------------------------------------------------------- observation

void LKCentralController::observeATask(const TaskPtr& task)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> g(observedLock_);
    if (observed_.contains(task.get()))
        return;
    std::weak_ptr<Task> weak = task;
    Observation o;
    o.status = task->addKeyObserver(QString::fromLatin1(Task::kStatus),
        [this, weak](const QString&, const QVariant& oldValue, const QVariant& newValue) {
            if (TaskPtr t = weak.lock())
                handleStatusChange(t, oldValue, newValue);
        });
    o.name = task->addKeyObserver(QString::fromLatin1(Task::kName),
        [this, weak](const QString&, const QVariant& oldValue, const QVariant& newValue) {
            if (TaskPtr t = weak.lock())
                handleNameChange(t, oldValue, newValue);
        });
    if (task->isP2P()) {
        o.rate = task->addKeyObserver(QString::fromLatin1(Task::kRate),
            [this, weak](const QString&, const QVariant&, const QVariant&) {
                if (TaskPtr t = weak.lock(); t && !t->isDeleted())
                    postTaskMessage(LKMessageChannel::msgUpdateSingleTask, t, false);
            });
    }
    observed_.insert(task.get(), o);
}

void LKCentralController::unObserveATask(const TaskPtr& task)
{
    if (!task)
        return;
    Observation o;
    {
        std::lock_guard<std::mutex> g(observedLock_);
        if (!observed_.contains(task.get()))
            return;
        o = observed_.take(task.get());
    }
    task->removeKeyObserver(o.status);
    task->removeKeyObserver(o.name);
    if (o.rate)
        task->removeKeyObserver(o.rate);
}

bool LKCentralController::isObserved(const TaskPtr& task)
{
    std::lock_guard<std::mutex> g(observedLock_);
    return observed_.contains(task.get());
}

void LKCentralController::handleMaxConcurrentChange(const QVariant& oldValue, const QVariant& newValue)
{
    if (ignoreMaxConcurrent_)
        return;
    const std::optional<qint64> n = asNumber(newValue);
    const std::optional<qint64> o = asNumber(oldValue);
    if (n && *n >= 10) {
        if (*n > 10) {
            ignoreMaxConcurrent_ = true;
            Defaults::standard().setInteger(10, K::MaxConcurrentTasks);
            ignoreMaxConcurrent_ = false;
        }
        if (o && *o < 10)
            continueWaitingQueue(int(10 - *o));
        return;
    }
    if (n && o && *n > *o)
        continueWaitingQueue(int(*n - *o));
}

void LKCentralController::handleStatusChange(const TaskPtr& task, const QVariant& oldValue, const QVariant& newValue)
{
    const std::optional<qint64> sn = asNumber(newValue);
    const std::optional<qint64> so = asNumber(oldValue);
    if (!sn || !so || *sn == *so || task->isDeleted())
        return;
    const qint64 s = *sn;
    const qint64 o = *so;

    task->updateSizes(true);
    bgUpdateTopButtonsStatus();
    if (cda_)
        cda_->saveToPersistentStoreInNextWake();

    if (s == TaskStatusInit && o == TaskStatusFinished) {
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, task, true);
        if (task->isRemote())
            taskStatusChangedForRemote(task);
        return;
    }
    if (isError(s)) {
        QString text = tr("%1 transfer was interrupted by an error.").arg(task->name());
        {
            std::lock_guard<std::mutex> g(httpOpsLock_);
            const QString cause = failureCauses_.take(task->uiid());
            if (!cause.isEmpty())
                text += QLatin1Char(' ') + cause;
        }
        notify(text, false, QString());
        if (s == TaskStatusFTPLoginNeeded || s == TaskStatusHTTPLoginNeeded) {
            MainThread::run([this, task] { showAuthenticationDialogInMainThread(task); }, false);
            if (task->isRemote())
                taskStatusChangedForRemote(task);
            return;
        }
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, task, false);
        if (!task->name().isEmpty()) {
            const QString temp = tempPathOf(task);
            const QFileInfo fi(temp);
            if (fi.exists() && fi.isFile() && fi.size() < 1)
                deletePath(task, temp);
        }
        commonTail(task, s);
        return;
    }
    if (s == TaskStatusFinished) {
        Defaults& d = Defaults::standard();
        if (task->isP2P()) {
            task->setPath(d.stringForKey(K::P2PDownloadPath));
            task->setFinishOn(Clock::now());
            if (cda_)
                cda_->saveToPersistentStoreImmediately();
        }
        if (!d.boolForKey(K::MuteAudibleNotification))
            playCompletionSound();
        notify(tr("%1 Transfer Completed.").arg(task->name()), false, task->fullPath());
        QVariantMap dock;
        dock.insert(QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgTaskFinishedAndUpdateDockTile));
        postMessage(dock, false);
        dropOperator(task->uiid());

        const QString link = task->urlString();
        if (link == LKAppUtil::p2pModuleURL()) {
            sg_->endTask(task);
            performInBackground([this, task] { extract(task); });
            postTaskMessage(LKMessageChannel::msgRemoveTransferFromUI, task, false);
            return;
        }
        if (link == LKAppUtil::safariExtensionInstallerURL() || link == LKAppUtil::pluginInstallerURL()) {
            sg_->endTask(task);
            openPath(task->fullPath());
            postTaskMessage(LKMessageChannel::msgRemoveTransferFromUI, task, false);
            return;
        }
        if (d.boolForKey(K::OpenOnComplete))
            bgOpenTask(task, OpenModeDefault);
        if (task->isHttpTorrentFile() && LKAppUtil::p2pIsOn()) {
            sg_->endTask(task);
            addTaskWithStringUrl(task->fullPath(), QString(), QString(), QString(), false, task->uiid(),
                                 task->isRemote(), std::nullopt);
            return;
        }
    }
    commonTail(task, s);
}

void LKCentralController::commonTail(const TaskPtr& task, qint64 s)
{
    if (s == TaskStatusPause || s == TaskStatusFinished || isError(s)) {
        continueWaitingQueue(1);
        if (!task->isP2P())
            adjustSpeedLimitConditionWithNewTaskStarted(false);
    }
    if (!task->isP2P()) {
        if (s == TaskStatusActive)
            sg_->updateTask(task);
        else
            sg_->endTask(task);
    }
    if (s == TaskStatusActive || s == TaskStatusFinished)
        postTaskMessage(LKMessageChannel::msgUpdateTransfersVisibility, task, false);
    else
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, task, false);
    if (task->isRemote())
        taskStatusChangedForRemote(task);
}

// ---------------------------------------------------------------- the HTTP operator's delegate calls

void LKCentralController::addToSpeedGovernor()
{
    sg_->newThreadStarts();
}

void LKCentralController::removeFromSpeedGovernor()
{
    sg_->existingThreadEnds();
}

void LKCentralController::restartTask(const TaskPtr& task)
{
    if (!task)
        return;
    task->setStatus(TaskStatusPrepare);
    dropOperator(task->uiid());
    performInBackground([this, task] { bgStartTask(task); });
}

void LKCentralController::pausingOperatorFinished(const QString& uiid)
{
    dropOperator(uiid);
}

void LKCentralController::transferFailed(const TaskPtr& task, const QString& cause)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> g(httpOpsLock_);
    failureCauses_.insert(task->uiid(), cause);
}
