// The controller's observation of its transfers and its reactions to what happens to them: each
// report only queues the reaction, which runs on the controller's queue.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "controller/LKCentralControllerSupport.h"
#include "controller/LKControllerRemote.h"
#include "controller/LKTransferCommands.h"
#include "core/LKAppUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKLinkIntake.h"
#include "core/LKMessageChannel.h"
#include "core/LKSpeedGovernor.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/MainThread.h"
#include "platform/SerialQueue.h"
#include "remote/LKRemoteProtocol.h"

#include <QFileInfo>
#include <QThreadPool>

namespace K = LKDefaultsKey;
using namespace LKControllerSupport;

// ---------------------------------------------------------------- the queue

void LKCentralController::react(std::function<void()> reaction)
{
    reactions_->post(std::move(reaction));
}

bool LKCentralController::isReactionThread() const
{
    return reactions_->isCurrent();
}

LKHTTPOperatorDelegate* LKCentralController::httpEvents() const
{
    return events_.get();
}

LKP2PAgentEvents* LKCentralController::p2pEvents() const
{
    return events_.get();
}

LKRemoteDownloadAgentEvents* LKCentralController::remoteEvents() const
{
    return events_.get();
}

bool LKCentralController::waitForReactions(std::chrono::milliseconds bound)
{
    // Reactions start background work, whose status changes queue more reactions: wait until a
    // round finds both idle.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !reactions_->waitUntilIdle(left))
            return false;
        const int msLeft = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (msLeft <= 0 || !pool_->waitForDone(msLeft))
            return false;
        if (reactions_->waitUntilIdle(std::chrono::milliseconds(0)) && pool_->activeThreadCount() == 0)
            return true;
    }
}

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
            const std::optional<qint64> sn = asNumber(newValue);
            const std::optional<qint64> so = asNumber(oldValue);
            // A finish or a failure comes as its own event from whoever set it.
            if (!sn || !so || *sn == *so || *sn == TaskStatusFinished || isError(*sn))
                return;
            if (TaskPtr t = weak.lock()) {
                // In the store before anyone hears of it, on the thread that made it: a pause (or
                // a wait, a resume) is what the next start goes by, even after a kill right now.
                if (!t->isDeleted())
                    list_.saveNow();
                react([this, t, o = *so, s = *sn] { handleStatusChange(t, o, s); });
            }
        });
    if (task->isP2P()) {
        o.rate = task->addKeyObserver(QString::fromLatin1(Task::kRate),
            [this, weak](const QString&, const QVariant&, const QVariant&) {
                if (TaskPtr t = weak.lock())
                    react([this, t] {
                        if (!t->isDeleted())
                            LKMessageChannel::toWindow().updateSingleTask(t);
                    });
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
    if (o.rate)
        task->removeKeyObserver(o.rate);
}

bool LKCentralController::isObserved(const TaskPtr& task)
{
    std::lock_guard<std::mutex> g(observedLock_);
    return observed_.contains(task.get());
}

// ---------------------------------------------------------------- reactions

void LKCentralController::handleMaxConcurrentChange(const QVariant& oldValue, const QVariant& newValue)
{
    const std::optional<qint64> n = asNumber(newValue);
    const std::optional<qint64> o = asNumber(oldValue);
    if (n && *n >= 10) {
        if (*n > 10) {
            // seen by the observer on this thread, which then queues nothing
            ignoreMaxConcurrent_ = true;
            Defaults::standard().setInteger(10, K::MaxConcurrentTasks);
            ignoreMaxConcurrent_ = false;
        }
        if (o && *o < 10)
            commands_->continueWaitingQueue(int(10 - *o));
        return;
    }
    if (n && o && *n > *o)
        commands_->continueWaitingQueue(int(*n - *o));
}

void LKCentralController::updateTopButtonsAfterQueued()
{
    // Each refresh walks every record: in a burst of short transfers it ran at every change.
    if (topButtonsQueued_.exchange(true))
        return;
    react([this] {
        topButtonsQueued_.store(false);
        commands_->bgUpdateTopButtonsStatus();
    });
}

void LKCentralController::statusChangeFirstStep(const TaskPtr& task)
{
    task->updateSizes(true);
    updateTopButtonsAfterQueued();
    list_.saveSoon();
}

void LKCentralController::handleStatusChange(const TaskPtr& task, qint64 o, qint64 s)
{
    if (task->isDeleted())
        return;
    statusChangeFirstStep(task);
    if (s == TaskStatusInit && o == TaskStatusFinished) {
        // Posted from this one queue, the window takes it before anything later about the task.
        LKMessageChannel::toWindow().updateSingleTask(task);
        if (task->isRemote())
            remote_->protocol().taskStatusChangedForRemote(task);
        return;
    }
    statusChangeLastStep(task, s);
}

void LKCentralController::handleTransferFailed(const TaskPtr& task, const LKError& error)
{
    if (task->isDeleted())
        return;
    statusChangeFirstStep(task);
    const qint64 s = task->status();
    QString text = tr("%1 transfer was interrupted by an error.").arg(task->name());
    if (!error.text().isEmpty())
        text += QLatin1Char(' ') + error.text();
    notify(text, false, QString());
    LKMessageChannel::toWindow().updateSingleTask(task);
    if (!task->name().isEmpty()) {
        const QString temp = tempPathOf(task);
        const QFileInfo fi(temp);
        if (fi.exists() && fi.isFile() && fi.size() < 1)
            deletePath(task, temp);
    }
    statusChangeLastStep(task, isError(s) ? s : qint64(TaskStatusError));
}

void LKCentralController::handleTransferReachedLocalNetwork(const TaskPtr& task, const LKError& error)
{
    if (task->isDeleted())
        return;
    const QString link = task->urlString();
    consoleLog(QStringLiteral("%1: %2 It waits in the new-transfer window.").arg(task->name(), error.text()));
    // Nothing of it came from there: the record and its empty file go, and the link is offered.
    dropOperator(task->uiid());
    commands_->bgRemoveTask(task, false, 1);
    NotificationCenter::defaultCenter().post(QLatin1String(kOfferInNewTransferWindow), link);
}

void LKCentralController::handleTransferNeedsLogin(const TaskPtr& task)
{
    if (task->isDeleted())
        return;
    statusChangeFirstStep(task);
    // No notice: the login window says what the transfer waits for. Its status is in the store
    // before the window opens, which may stay open for a long while.
    list_.saveNow();
    // A login wait frees no slot and starts nothing.
    MainThread::run([this, task] { showAuthenticationDialogInMainThread(task); }, false);
    if (task->isRemote())
        remote_->protocol().taskStatusChangedForRemote(task);
}

void LKCentralController::handleTransferFinished(const TaskPtr& task)
{
    if (task->isDeleted())
        return;
    statusChangeFirstStep(task);
    Defaults& d = Defaults::standard();
    if (task->isP2P()) {
        task->setPath(d.stringForKey(K::P2PDownloadPath));
        task->setFinishOn(Clock::now());
        list_.saveNow();
    }
    if (!d.boolForKey(K::MuteAudibleNotification))
        playCompletionSound();
    notify(tr("%1 Transfer Completed.").arg(task->name()), false, task->fullPath());
    LKMessageChannel::toWindow().taskFinishedAndUpdateDockTile();

    const QString link = task->urlString();
    if (link == LKAppUtil::p2pModuleURL()) {
        governor_->endTask(task);
        performInBackground([this, task] { p2p_->extract(task); });
        LKMessageChannel::toWindow().removeTransferFromUI(task);
        return;
    }
    if (link == LKAppUtil::safariExtensionInstallerURL() || link == LKAppUtil::pluginInstallerURL()) {
        governor_->endTask(task);
        openPath(task->fullPath());
        LKMessageChannel::toWindow().removeTransferFromUI(task);
        return;
    }
    if (d.boolForKey(K::OpenOnComplete))
        commands_->bgOpenTask(task, OpenModeDefault);
    if (task->isHttpTorrentFile() && LKAppUtil::p2pIsOn()) {
        // The core goes to the trackers of a .torrent that a link from the desktop brought: one on
        // this machine or its network waits in the new-transfer window for the user.
        if (task->fromDesktop() && !LKLinkIntake::allOutsideNow(LKLinkIntake::torrentTrackerHosts(task->fullPath()))) {
            NotificationCenter::defaultCenter().post(QLatin1String(kOfferInNewTransferWindow), task->fullPath());
            statusChangeLastStep(task, TaskStatusFinished);
            return;
        }
        governor_->endTask(task);
        addTaskWithStringUrl({.links = task->fullPath()}, {.replace = task->uiid(), .isRemote = task->isRemote()});
        return;
    }
    statusChangeLastStep(task, TaskStatusFinished);
}

void LKCentralController::statusChangeLastStep(const TaskPtr& task, qint64 s)
{
    if (s == TaskStatusPause || s == TaskStatusFinished || isError(s)) {
        commands_->continueWaitingQueue(1);
        if (!task->isP2P())
            commands_->adjustSpeedLimitConditionWithNewTaskStarted(false);
    }
    if (!task->isP2P()) {
        if (s == TaskStatusActive)
            governor_->updateTask(task);
        else
            governor_->endTask(task);
    }
    if (s == TaskStatusActive || s == TaskStatusFinished)
        LKMessageChannel::toWindow().updateTransfersVisibility(task);
    else
        LKMessageChannel::toWindow().updateSingleTask(task);
    if (task->isRemote())
        remote_->protocol().taskStatusChangedForRemote(task);
}

void LKCentralController::handleNameChange(const TaskPtr& task)
{
    if (task->isDeleted())
        return;
    list_.saveNow();
    if (task->isRemote())
        remote_->protocol().taskStatusChangedForRemote(task);
    LKMessageChannel::toWindow().updateSingleTask(task);
}

// ---------------------------------------------------------------- the controller's own finishes and failures

void LKCentralController::finishTransfer(const TaskPtr& task)
{
    task->setStatus(TaskStatusFinished);
    events_->transferFinished(task);
}

void LKCentralController::failTransfer(const TaskPtr& task, qint64 status, const LKError& error)
{
    task->setLastError(error);
    task->setStatus(status);
    events_->transferFailed(task, error);
}
