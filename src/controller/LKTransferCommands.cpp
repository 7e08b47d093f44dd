// The controller's commands on transfers: start, pause, resume, remove, open, download again, and the
// top buttons' states.
#include "controller/LKTransferCommands.h"

#include "controller/LKCentralController.h" // OpenMode, isSpecialLink
#include "controller/LKCentralControllerSupport.h"
#include "controller/LKTransferList.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKP2PAgent.h"
#include "core/LKPathUtil.h"
#include "core/LKStringUtil.h"
#include "core/LKSpeedGovernor.h"
#include "core/LKTransferOperator.h"
#include "core/LKURLUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "remote/LKRemoteProtocol.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace K = LKDefaultsKey;
using namespace LKControllerSupport;

LKTransferCommands::LKTransferCommands(LKTransferList& list, LKControllerWork& work, LKRemoteProtocol& remote, LKSpeedGovernor& governor,
                                 Owner& owner)
    : list_(list), work_(work), remote_(remote), governor_(governor), owner_(owner)
{
}

// ---------------------------------------------------------------- the intake

void LKTransferCommands::addNewTasksInOrder(const LKAddRequest& request)
{
    {
        std::lock_guard g(intakeLock_);
        intake_.push_back(request);
        if (intakeRunning_)
            return;
        intakeRunning_ = true;
    }
    work_.performInBackground([this] {
        for (;;) {
            LKAddRequest next;
            {
                std::lock_guard g(intakeLock_);
                if (intake_.empty()) {
                    intakeRunning_ = false;
                    return;
                }
                next = std::move(intake_.front());
                intake_.pop_front();
            }
            owner_.addNewTasks(next);
        }
    });
}

// ---------------------------------------------------------------- queue and commands

bool LKTransferCommands::checkConcurrentTask(const TaskPtr& task)
{
    const int limit = LKAppUtil::maxConcurrentTransfers();
    std::lock_guard<std::recursive_mutex> g(list_.lock());
    // the running ones of the list but this one
    const LKTransferIndex& index = list_.index();
    const LKTransferIndex::Counts c = index.counts(task.get());
    int count = c.all(TaskStatusActive) + c.all(TaskStatusPrepare);
    // a P2P file the core has no source for holds no slot: later transfers do not wait behind it
    if (c.p2p(TaskStatusActive) > 0)
        for (const Task* t : index.unfinished())
            if (t != task.get() && t->isP2P() && t->withoutSource() && t->status() == TaskStatusActive && !t->isDeleted())
                --count;
    return count > 0 && count >= limit; // so a limit of 0 or below acts as 1
}

void LKTransferCommands::bgStartTask(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    // The list lock spans the limit test and the start: two starts cannot both pass the test.
    std::lock_guard<std::recursive_mutex> listLock(list_.lock());
    if (!task->isP2P() && task->status() == TaskStatusActive) {
        if (!task->shouldResumeAfterPause())
            return;
        task->setShouldResumeAfterPause(false);
    }
    if (checkConcurrentTask(task)) {
        task->setStatus(TaskStatusInQueue);
        // Stored before it is shown: after a crash a queued transfer is still one to start.
        list_.saveNow();
        task->updateSizes(true);
        LKMessageChannel::toWindow().updateSingleTask(task);
        return;
    }
    std::lock_guard<std::recursive_mutex> startLock(startLock_);
    if (!task->isP2P()) {
        const qint64 s = task->status();
        if (s == TaskStatusInit || s == TaskStatusInQueue || isError(s))
            task->setStatus(TaskStatusPrepare);
        const QString uiid = task->uiid();
        std::shared_ptr<LKTransferOperator> op = owner_.operatorFor(uiid);
        if (op && (!op->isFinished() || op->isPausing())) {
            task->setStatus(TaskStatusActive);
            op->setResumeAfterPausing(true);
            return;
        }
        const qint64 s2 = task->status();
        if (s2 == TaskStatusPause || s2 == TaskStatusActiveAtLastQuit)
            task->setStatus(TaskStatusPrepare);
        std::shared_ptr<LKTransferOperator> fresh = owner_.makeOperator(task);
        if (!fresh)
            return;
        // The start is in the store before the transfer runs: a crash from now on finds it one
        // to resume, never one that was never started.
        list_.saveNow();
        owner_.setOperator(uiid, fresh);
        fresh->start();
        adjustSpeedLimitConditionWithNewTaskStarted(true);
        return;
    }

    std::shared_ptr<LKP2PAgent> agent = p2p_->p2pAgent();
    if (task->status() != TaskStatusActiveAtLastQuit) {
        if (!LKAppUtil::p2pIsOn()) {
            Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
            p2p_->startCore();
            return;
        }
        if (agent && agent->mlnetConnected()) {
            if (task->willStartOnMlnetConnected()) {
                if (task->isEd2k()) {
                    agent->resetMLDonkeyTaskStatus(task->p2pTaskHash());
                    agent->addTask(task->uri(), true);
                }
            } else if (!agent->pauseOrResumeTask(task->p2pTaskHash(), true)) {
                // the core lacks it (a restart may have lost it): handed again as it came
                work_.performInBackground([p2p = p2p_, task] { p2p->handOverToCore(task); });
            }
            task->setRate(0);
            task->setStatus(TaskStatusActive);
            return;
        }
        task->setWillStartOnMlnetConnected(true);
        p2p_->startCore();
        return;
    }
    if (agent && agent->mlnetConnected()) {
        task->setStatus(TaskStatusActive);
        return;
    }
    task->setWillStartOnMlnetConnected(true);
    if (!agent)
        p2p_->startCore();
}

void LKTransferCommands::bgPauseTask(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    const qint64 s = task->status();
    if (s != TaskStatusActive && s != TaskStatusPrepare && s != TaskStatusInit && s != TaskStatusInQueue)
        return;
    task->setRate(0);
    if (!task->isP2P()) {
        if (std::shared_ptr<LKTransferOperator> op = owner_.operatorFor(task->uiid())) {
            if (s == TaskStatusActive || s == TaskStatusPrepare)
                op->pauseTask();
        } else if (s == TaskStatusPrepare) {
            task->setStatus(TaskStatusInit);
        } else if (s == TaskStatusActive || s == TaskStatusInQueue) {
            task->setStatus(TaskStatusPause);
        }
        adjustSpeedLimitConditionWithNewTaskStarted(false);
        return;
    }
    task->setWillStartOnMlnetConnected(false);
    if (std::shared_ptr<LKP2PAgent> agent = p2p_->p2pAgent())
        agent->pauseOrResumeTask(task->p2pTaskHash(), false);
    task->setStatus(TaskStatusPause);
}

void LKTransferCommands::bgPauseAllTasks(const QStringList& onlyUiids)
{
    // No controller lock is held here: a pause waits for the transfer's workers, whose status
    // changes take the list lock. The blocked queue keeps the freed slots from filling meanwhile.
    dontContinueQueue_ = true;
    consoleLog(QStringLiteral("sync dont continue queue: %1").arg(1));
    for (const TaskPtr& t : list_.copy()) {
        const qint64 s = t->status();
        if (t->isDeleted() || (!onlyUiids.isEmpty() && !onlyUiids.contains(t->uiid())))
            continue;
        if (s == TaskStatusActive || s == TaskStatusInQueue || s == TaskStatusPrepare)
            bgPauseTask(t);
    }
    // The queue opens again after the reactions to these pauses, which are queued before.
    work_.react([this] {
        if (!work_.terminated())
            dontContinueQueue_ = false;
        bgUpdateTopButtonsStatus();
    });
}

void LKTransferCommands::bgResumeAllTasks(const QStringList& onlyUiids)
{
    int httpStarted = 0;
    const bool p2pOn = LKAppUtil::p2pIsOn();
    for (const TaskPtr& t : list_.copy()) {
        const qint64 s = t->status();
        if (t->isDeleted() || (!onlyUiids.isEmpty() && !onlyUiids.contains(t->uiid())))
            continue;
        if (s != TaskStatusInit && s != TaskStatusPause && s != TaskStatusActiveAtLastQuit && !isError(s))
            continue;
        if (!t->isP2P()) {
            if (httpStarted >= LKAppUtil::maxConcurrentTransfers()) {
                t->setStatus(TaskStatusInQueue);
                continue;
            }
            ++httpStarted;
        } else if (!p2pOn) {
            continue;
        }
        bgStartTask(t);
    }
    bgUpdateTopButtonsStatus();
}

void LKTransferCommands::bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue)
{
    if (!task || task->isDeleted())
        return;
    const qint64 s0 = task->status();
    if (s0 == TaskStatusActive || s0 == TaskStatusPrepare)
        removeData = false; // a running transfer's data never goes to the Trash
    owner_.unObserveATask(task);
    if (task->isRemote()) {
        remote_.dropLocalToRemoteTask(task->urlString());
        remote_.publishRemoteTransfersToCloud();
    }
    governor_.endTask(task);

    QString path = task->fullPath();
    const QString hash = task->p2pTaskHash();
    const qint64 status = task->status();
    const bool bt = task->isTorrent();
    auto continueAfter = [&] {
        bgUpdateTopButtonsStatus();
        if (!list_.copy().empty())
            continueWaitingQueue(allowContinueQueue);
    };

    if (task->isP2P()) {
        if (!QFileInfo::exists(path))
            path = Defaults::standard().stringForKey(K::P2PDownloadPath) + QLatin1Char('/') + LKPathUtil::safeFileName(task->name());
    } else {
        std::shared_ptr<LKTransferOperator> op = owner_.operatorFor(task->uiid());
        if (op && op->isPausing()) {
            owner_.removeFromList(task);
            op->removeTask();
            owner_.dropOperator(task->uiid());
            continueAfter();
            return;
        }
        if (op) {
            if (status == TaskStatusActive || status == TaskStatusPrepare)
                op->removeTask();
            owner_.dropOperator(task->uiid());
        } else if (!task->name().isEmpty()) {
            owner_.deletePath(task, tempPathOf(task));
        }
    }
    if (!task->name().isEmpty() && !LKCentralController::isSpecialLink(task->urlString()) && !owner_.trashTaskPath(task, path, removeData)) {
        // The data stays where it is, and so does its record: the user decides what comes next.
        owner_.observeATask(task);
        LKMessageChannel::toWindow().transferAdded(task, {}, false);
        owner_.notify(tr("\"%1\" could not be moved to the Trash; the transfer stays in the list.").arg(task->name()), true);
        continueAfter();
        return;
    }

    owner_.removeFromList(task);

    const bool trashOnRemove = Defaults::standard().boolForKey(K::TrashFileOnRemove);
    if (!(status == TaskStatusFinished && !trashOnRemove)) {
        if (std::shared_ptr<LKP2PAgent> agent = p2p_->p2pAgent(); agent && task->isP2P())
            agent->removeTask(hash);
        if (status != TaskStatusFinished && bt) {
            const QString torrent = p2p_->torrentPathByHash(hash);
            if (!torrent.isEmpty())
                QFile::remove(torrent);
        }
    }
    if (bt)
        QFile::remove(p2p_->keptTorrentPath(hash));
    continueAfter();
}

void LKTransferCommands::bgRemoveAll(bool onlyFinished)
{
    const bool removeData = Defaults::standard().boolForKey(K::TrashFileOnRemove);
    removeAllWithData(onlyFinished, removeData);
}

void LKTransferCommands::removeAllWithData(bool onlyFinished, bool removeData)
{
    const std::vector<TaskPtr> list = list_.copy();
    QStringList removed;
    removalsBatched = true;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const TaskPtr& t = *it;
        if (t->isDeleted() || (onlyFinished && t->status() != TaskStatusFinished))
            continue;
        bgRemoveTask(t, removeData, 0);
        if (t->isDeleted() || !list_.withUiid(t->uiid()))
            removed << t->uiid();
    }
    removalsBatched = false;
    list_.saveNow();
    LKMessageChannel::toWindow().removeAllFinishedWithResult(removed);
}

void LKTransferCommands::clearAllAfterConfirmation()
{
    if (list_.copy().empty())
        return;
    // Any web page can open this link: the user decides, and the files always stay.
    const bool yes = owner_.confirm(tr("Remove every transfer from the list?"),
                             tr("A web page asked Larkspan to clear its list. Downloaded files are kept."),
                             tr("Remove All"), tr("Cancel"));
    if (yes)
        removeAllWithData(false, false);
}

void LKTransferCommands::bgRenameTask(const TaskPtr& task, const QString& newName)
{
    if (!task || task->isDeleted())
        return;
    if (!renameRefusal(newName).isEmpty())
        return;
    const QString clean = LKPathUtil::safeFileName(newName);
    const QString oldName = task->name();
    if (clean.isEmpty() || clean == oldName)
        return;
    task->setName(clean);
    if (oldName.isEmpty())
        return; // a first name moves nothing
    // The file follows (and may number the name, or give the old one back) before the change
    // is announced.
    const qint64 s = task->status();
    if (s == TaskStatusFinished) {
        owner_.renameFinishedTransfer(task, oldName, clean);
    } else if (!task->isP2P()) {
        owner_.renameUnfinishedTransfer(task, oldName, clean);
    } else if (s == TaskStatusActive) {
        if (std::shared_ptr<LKP2PAgent> agent = p2p_->p2pAgent())
            agent->renameTask(task->p2pTaskHash(), task->name());
    }
    // The name the files carry now is stored before it is shown or anything else follows.
    list_.saveNow();
    owner_.nameChanged(task);
}

QString LKTransferCommands::renameRefusal(const QString& newName)
{
    const QString name = LKStringUtil::cleanText(newName).trimmed();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    for (QChar c : stem)
        if (c != QLatin1Char('.') && !c.isSpace())
            return QString();
    return tr(kNameWithoutStem);
}

void LKTransferCommands::bgOpenTask(const TaskPtr& task, int mode)
{
    if (!task || task->isDeleted())
        return;
    Defaults& d = Defaults::standard();
    const QString p2pFolder = d.stringForKey(K::P2PDownloadPath);
    const qint64 s = task->status();
    if (s != TaskStatusFinished) {
        if (isError(s))
            return;
        if (task->isP2P()) {
            owner_.openPath(p2pFolder);
            return;
        }
        QString path = task->fullPath();
        if (!QFileInfo::exists(path))
            path = tempPathOf(task);
        const QFileInfo fi(path);
        if (fi.exists()) {
            if (fi.isDir())
                openDocument(path);
            else
                owner_.revealPath(path);
            return;
        }
        const QString first = d.stringForKey(K::HttpDownloadPath);
        owner_.openPath(!first.isEmpty() && QFileInfo(first).isDir() ? first : d.stringForKey(K::HttpDownloadPath2));
        return;
    }
    QString path = task->fullPath();
    if (!QFileInfo::exists(path))
        path = p2pFolder + QLatin1Char('/') + LKPathUtil::safeFileName(task->name());
    if (!QFileInfo::exists(path)) {
        LKMessageChannel::toWindow().openTaskFailed(task);
        return;
    }
    if ((d.boolForKey(K::OpenInFinder) && mode == OpenModeDefault) || mode == OpenModeReveal)
        owner_.revealPath(path);
    else
        openDocument(path);
}

void LKTransferCommands::openDocument(const QString& path)
{
    QString p = path;
    p.remove(QStringLiteral("file://localhost"));
    owner_.openPath(p);
}

void LKTransferCommands::bgRedownloadTask(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    task->resetFolder();
    if (task->isP2P()) {
        QString source;
        const QString link = task->urlString();
        if (task->isEd2k() || link.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix)))
            source = link;
        else
            source = p2p_->torrentPathByHash(task->p2pTaskHash());
        if (source.isEmpty()) {
            owner_.notify(tr("Can't find original torrent seed file. Unable to redownload."), false);
            return;
        }
        if (!task->name().isEmpty())
            owner_.trashOldData(task, task->fullPath());
        if (!source.startsWith(LKPathUtil::applicationSupportDirectory()))
            if (std::shared_ptr<LKP2PAgent> agent = p2p_->p2pAgent())
                agent->removeTask(task->p2pTaskHash());
        owner_.unObserveATask(task);
        const RefTime created = task->createdOn();
        owner_.removeFromList(task);
        owner_.addTaskWithStringUrl(source, created);
        return;
    }
    task->setDownloaded(0);
    task->setStatus(TaskStatusInit);
    task->setFilesize(-2);
    if (!task->name().isEmpty())
        owner_.trashOldData(task, task->fullPath());
    bgStartTask(task);
}

LKTopButtonStatuses LKTransferCommands::topButtonStates()
{
    const bool p2pOn = LKAppUtil::p2pIsOn();
    // Asked at every status change: read from the list's counts, never from a walk over it.
    const LKTransferIndex::Counts c = list_.index().counts();
    // P2P transfers count only while P2P is on
    auto n = [&](qint64 s) { return c.other(s) + (p2pOn ? c.p2p(s) : 0); };
    const int failed = c.otherFailed() + (p2pOn ? c.p2pFailed() : 0);
    const bool resumable = n(TaskStatusInit) + n(TaskStatusPause) + failed > 0;
    const bool pausable = n(TaskStatusActive) + n(TaskStatusPrepare) + n(TaskStatusInQueue) + n(TaskStatusActiveAtLastQuit) > 0;
    const int runningNotPaused = n(TaskStatusActive) + n(TaskStatusPrepare) + n(TaskStatusActiveAtLastQuit);
    const bool anyRunning = runningNotPaused + n(TaskStatusPause) > 0;
    const bool allPaused = runningNotPaused == 0;
    bool remoteStart = false, remotePause = false;
    remote_.getTopButtonStatesForRemoteTransfers(&remoteStart, &remotePause);
    return {resumable, pausable, anyRunning, allPaused, remoteStart, remotePause};
}

void LKTransferCommands::bgUpdateTopButtonsStatus()
{
    LKMessageChannel::toWindow().updateTopButtonStatuses(topButtonStates());
}

void LKTransferCommands::continueWaitingQueue(int n)
{
    consoleLog(QStringLiteral("sync dont continue queue2: %1").arg(dontContinueQueue_ ? 1 : 0));
    if (dontContinueQueue_ || n < 1)
        return;
    for (int i = 0; i < n; ++i) {
        // Finding the next one and starting it are one step under the list lock. The quit blocks
        // the queue under that lock, so a pass that was under way when it came starts nothing more.
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        if (dontContinueQueue_)
            return;
        // the one waiting longest, the first of the list among equal times
        if (Task* next = list_.index().firstWaiting())
            bgStartTask(next->shared_from_this());
    }
}

void LKTransferCommands::adjustSpeedLimitConditionWithNewTaskStarted(bool started)
{
    std::shared_ptr<LKP2PAgent> agent = p2p_->p2pAgent();
    const qint64 s = LKAppUtil::overallDownloadLimitKbps();
    if (!s || !agent)
        return;
    if (started)
        agent->setRateLimitKbps(s / 2, false);
    else if (governor_.runningHttpTasksCount() <= 1)
        agent->setRateLimitKbps(s, false);
}

bool LKTransferCommands::finishedCountGreaterThanZero(bool remote)
{
    if (remote)
        return remote_.remoteFinishedCountGreaterThanZero();
    for (const TaskPtr& t : list_.copy())
        if (!t->isDeleted() && t->status() == TaskStatusFinished)
            return true;
    return false;
}

bool LKTransferCommands::transferCountGreaterThanZero(bool remote)
{
    if (remote)
        return remote_.hasRequests();
    return !list_.copy().empty();
}
