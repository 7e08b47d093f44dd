/*
 * Owns the list of transfers and drives each from being added to being finished, failed or
 * removed, through HTTP operators or the P2P core. Commands such as bgStartTask change a task's
 * status; the observer set by observeATask passes the change to handleStatusChange, which saves,
 * tells the UI and lets a waiting transfer take a freed slot. tasksLock_ guards the list,
 * httpOpsLock_ the operators and mlnetLock_ the P2P agent. The constructor loads the store,
 * initAfterMainWindowDidLoad resumes earlier transfers, and appWillTerminate pauses and saves
 * before the destructor runs.
 */
#include "core/LKCentralController.h"

#include "core/LKAppUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKImageUtil.h"
#include "core/LKLog.h"
#include "core/LKMessageChannel.h"
#include "core/LKPingUser.h"
#include "core/LKSecurityUtil.h"
#include "core/LKP2PAgent.h"
#include "core/LKPathUtil.h"
#include "core/LKSpeedGovernor.h"
#include "core/LKTransferOperator.h"
#include "core/LKURLUtil.h"
#include "http/LKHttpOperator.h"
#include "platform/AlertPresenter.h"
#include "platform/CrashCapture.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/OperationQueue.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <thread>

namespace K = LKDefaultsKey;

namespace {
QString tr(const char* text)
{
    return QCoreApplication::translate("LKCentralController", text);
}

// Unfinished HTTP data lies beside the final path under this extension.
QString tempPathOf(const TaskPtr& t)
{
    // For a.iso in /d this is /d/a.iso, a dot and the extension. Without a name it would not
    // denote a file of the transfer, so bgRemoveTask and handleStatusChange test the name before
    // they delete by this path.
    return t->fullPath() + QLatin1Char('.') + QLatin1String(LKHttpOperator::kTempExtension);
}

bool p2pSwitchOn()
{
    const qint64 mode = Defaults::standard().integerForKey(K::P2PSwitch);
    return mode == P2PModeLocal || mode == P2PModeRemote;
}

bool isError(qint64 s)
{
    // Error statuses are all the values from TaskStatusError upwards, the two login-needed ones
    // included. A new status that is not an error must therefore get a smaller value.
    return s >= TaskStatusError;
}

std::optional<qint64> asNumber(const QVariant& v)
{
    // Observers deliver plain variants, so a missing, null or non-numeric value has to be told
    // apart from a real 0, which is itself a possible status or limit.
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

// The depth of name handling on this thread: a rename made by the handler itself is not handled again.
thread_local int tl_nameHandlerDepth = 0;

// The HTTP engine's operator as the controller drives it.
class HttpTransferOperator : public LKTransferOperator {
public:
    // The queue is borrowed: the controller owns it as httpQ_ and must keep it alive for as long
    // as start() can still be called.
    HttpTransferOperator(std::shared_ptr<LKHttpOperator> op, OperationQueue* queue) : op_(std::move(op)), queue_(queue) {}
    // Only hands the operation to the queue and returns; the transfer itself runs later, on the
    // queue's side.
    void start() override { queue_->addOperation(op_); }
    bool isFinished() const override { return op_->isFinished(); }
    bool isPausing() const override { return op_->isPausing(); }
    void setResumeAfterPausing(bool v) override { op_->setResumeAfterPausing(v); }
    void pauseTask() override { op_->pauseTask(); }
    void removeTask() override { op_->removeTask(op_->tempFilename()); }
    void detachDelegate() override { op_->detachDelegate(); }

private:
    std::shared_ptr<LKHttpOperator> op_;
    OperationQueue* queue_;
};
} // namespace

// ---------------------------------------------------------------- construction

LKCentralController::LKCentralController() : LKCentralController(Options()) {}

LKCentralController::LKCentralController(Options options) : options_(std::move(options))
{
    mlnetStarting_ = false;
    restartCount_ = 0;

    // A store that cannot be opened gives null and the program runs on with an empty list. That is
    // why cda_ is tested before each use in the rest of this code.
    cda_ = LKCoreDataAgent::create(options_.storePath);
    if (cda_)
        tasks_ = cda_->loadFetchedManagedObject();
    else
        consoleLog(QStringLiteral("the transfer store cannot be opened; starting with an empty list"));

    httpQ_ = std::make_unique<OperationQueue>();
    sg_ = std::make_unique<LKSpeedGovernor>(options_.startSpeedGovernorLoop);
    pool_ = std::make_unique<QThreadPool>();
    // At least four threads, whatever the option says: 2 gives 4, and 8 stays 8.
    pool_->setMaxThreadCount(std::max(4, options_.backgroundThreads));

    hosts_ = Defaults::standard().dictionaryForKey(QString::fromLatin1(K::RemoteHosts));

    // The host's table is read back before anything can publish it; the handlers are registered
    // before the remote agent starts, as it reports from its own thread at once.
    loadLocalToRemoteTasks();
    registerNotifications();
    remoteSPLinked(Defaults::standard().stringForKey(K::RemoteDownloadSP));
    updateRemoteToLocalTasks();
}

LKCentralController::~LKCentralController()
{
    // The sources of calls into this object are closed first: the remote agent, the notifications,
    // then the P2P agent, and after them the observers. Only then do the loops stop and the
    // operators go, so nothing new arrives while the members are being taken down.
    closeRemoteAgent();
    registrations_.clear();
    // the agent reports into the fields below: it ends first
    if (std::shared_ptr<LKP2PAgent> agent = setP2PAgent(nullptr))
        agent->shutDown();
    if (maxConcurrentObserver_)
        Defaults::standard().removeObserver(maxConcurrentObserver_);
    for (const TaskPtr& t : taskListCopy())
        unObserveATask(t);
    shutDownLoops();
    // The operators call nothing on this object from here on, and their probes are cancelled; one
    // that still hasn't returned after the bound is left to the end of the process.
    detachOperators();
    // Cancelling only asks; the count is polled every 20 ms until the operations have gone or
    // kOperatorQueueBound has passed.
    if (httpQ_) {
        httpQ_->cancelAllOperations();
        const auto deadline = std::chrono::steady_clock::now() + kOperatorQueueBound;
        while (httpQ_->operationCount() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (httpQ_->operationCount() > 0) {
            // The queue is given up on purpose and not destroyed, because operations still running
            // belong to it. The process end reclaims it.
            consoleLog(QStringLiteral("quitting with %1 transfer operations still running").arg(httpQ_->operationCount()));
            (void)httpQ_.release();
        }
    }
    {
        std::lock_guard<std::mutex> g(httpOpsLock_);
        httpOps_.clear();
    }
}

void LKCentralController::shutDownLoops()
{
    // Background work goes first, as it may still use the governor and the store, which are
    // stopped after it. Both appWillTerminate and the destructor come through here, so each step
    // has to bear being run a second time.
    if (pool_)
        pool_->waitForDone();
    if (sg_)
        sg_->stop();
    if (cda_)
        cda_->stop();
}

void LKCentralController::registerNotifications()
{
    auto on = [this](const char* name, std::function<void(const Notification&)> fn, const QVariant& filter = {}) {
        // Each registration lives in registrations_ and its handler captures this, so the
        // destructor clears the vector before the fields that the handlers use are gone.
        registrations_.emplace_back(QString::fromLatin1(name), std::move(fn), filter);
    };
    on(kP2PTorrentInfoObtained, [this](const Notification& n) { handleTorrentInfo(n); });
    on(kP2PNewSearchResultFound, [this](const Notification& n) { handleNewSearchResult(n); });
    on(kP2PMLNETSearchReady, [this](const Notification& n) { handleMLNETSearchReady(n); });
    on(kP2PMLNETFeedTaskReady, [this](const Notification& n) { handleMLNETFeedTaskReady(n); });
    on(kP2PMLNETConnected, [this](const Notification& n) { handleMLNETConnected(n); });
    on(kPrefStartMlnet, [this](const Notification& n) { startMLNETCore(n.object); });
    on(kMainUpdateSpeedLimitValues, [this](const Notification& n) { handleSpeedLimitValueChanges(n); });
    on(kP2PRestartMLNET, [this](const Notification& n) { restartMLNET(n); });
    on(kPrefKillMlnet, [this](const Notification& n) { killMLNET(n.object); });
    on(kRdUpdateCtrlMsg, [this](const Notification& n) { remoteCtrl(n); });
    // Two notifications share remoteEvent; each registration passes its own name as the filter
    // argument, which the other registrations leave empty.
    on(kRdUpdateHostInfo, [this](const Notification& n) { remoteEvent(n); }, QString::fromLatin1(kRdUpdateHostInfo));
    on(kRdUpdateTaskInfo, [this](const Notification& n) { remoteEvent(n); }, QString::fromLatin1(kRdUpdateTaskInfo));
    on(kRdDHDisconnected, [this](const Notification& n) { remoteHostDisconnected(n); });
    on(kRdDropboxLinked, [this](const Notification& n) { remoteSPLinked(n.object); });
    on(kRdICloudLinked, [this](const Notification& n) { remoteSPLinked(n.object); });
    on(kUiICloudTurnedOff, [this](const Notification& n) { iCloudTurnedOff(n); });
    on(kRdRepublishList, [this](const Notification&) { publishRemoteTransfersToCloud(); });
    on(kRdStartRefreshRemote, [this](const Notification& n) { remoteStartRefresh(n); });
    on(kUiShowDockMetreIfApplicable, [this](const Notification&) { bgUpdateTopButtonsStatus(); });
    on(kUiRemoteDownloadUnlinked, [this](const Notification&) { remoteUnlinked(); });
    on(kUiMlnetToRemoteFailed, [this](const Notification& n) { remoteMlnetFailed(n); });
}

int LKCentralController::registeredNotificationCount() const
{
    return int(registrations_.size());
}

// ---------------------------------------------------------------- small helpers

bool LKCentralController::p2pIsOn() const
{
    return p2pSwitchOn();
}

void LKCentralController::postTaskMessage(const char* name, const TaskPtr& task, bool wait)
{
    QVariantMap m;
    m.insert(QStringLiteral("msg"), QString::fromLatin1(name));
    // The message carries the task itself, not a copy of its values, so a receiver reads the state
    // at the time of delivery, which may be newer than at the time of posting.
    m.insert(QStringLiteral("task"), QVariant::fromValue(task));
    postMessage(m, wait);
}

void LKCentralController::postMessage(const QVariantMap& message, bool wait)
{
    LKMessageChannel::postMessageToMainThread(message, wait);
}

std::shared_ptr<LKP2PAgent> LKCentralController::p2pAgent() const
{
    // The caller gets its own shared reference, so the agent stays alive through the call even if
    // setP2PAgent swaps it out meanwhile. Callers fetch it once, test it for null and use that one
    // pointer.
    std::lock_guard<std::mutex> g(mlnetLock_);
    return mlnet_;
}

std::shared_ptr<LKP2PAgent> LKCentralController::setP2PAgent(std::shared_ptr<LKP2PAgent> agent)
{
    std::lock_guard<std::mutex> g(mlnetLock_);
    std::swap(mlnet_, agent);
    return agent; // the one replaced, released by the caller outside the lock
}

void LKCentralController::setP2PAgentForTesting(std::shared_ptr<LKP2PAgent> agent)
{
    setP2PAgent(std::move(agent));
}

std::shared_ptr<LKTransferOperator> LKCentralController::operatorFor(const QString& uiid)
{
    std::lock_guard<std::mutex> g(httpOpsLock_);
    return httpOps_.value(uiid);
}

void LKCentralController::setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op)
{
    std::lock_guard<std::mutex> g(httpOpsLock_);
    httpOps_.insert(uiid, std::move(op));
}

void LKCentralController::dropOperator(const QString& uiid)
{
    std::shared_ptr<LKTransferOperator> gone;
    {
        std::lock_guard<std::mutex> g(httpOpsLock_);
        // The pointer is moved out under the lock, and gone, declared in the outer scope, releases
        // it after the inner scope has given the lock back.
        gone = httpOps_.take(uiid);
    }
    // released outside the lock: an operator's teardown may call back into the controller
}

bool LKCentralController::hasOperator(const QString& uiid)
{
    std::lock_guard<std::mutex> g(httpOpsLock_);
    return httpOps_.contains(uiid);
}

std::shared_ptr<LKTransferOperator> LKCentralController::makeOperator(const TaskPtr& task)
{
    // A factory in the options replaces the HTTP engine's operator. It may return null, which
    // bgStartTask checks before it registers or starts anything.
    std::shared_ptr<LKTransferOperator> op = options_.makeHttpOperator
        ? options_.makeHttpOperator(task, this)
        : std::make_shared<HttpTransferOperator>(LKHttpOperator::initWithTask(task, this), httpQ_.get());
    std::lock_guard<std::mutex> g(httpOpsLock_);
    std::erase_if(madeOps_, [](const std::weak_ptr<LKTransferOperator>& w) { return w.expired(); });
    // madeOps_ also remembers operators that dropOperator has already taken out of httpOps_ but
    // that something else still holds, so detachOperators can reach them. Weak references keep
    // none of them alive, and expired ones are pruned on each call.
    madeOps_.push_back(op);
    return op;
}

void LKCentralController::detachOperators()
{
    std::vector<std::shared_ptr<LKTransferOperator>> ops;
    {
        std::lock_guard<std::mutex> g(httpOpsLock_);
        // Operators still alive are turned into strong references here, so that none can vanish
        // between leaving the lock and the detachDelegate call below.
        for (const auto& w : madeOps_)
            if (auto op = w.lock())
                ops.push_back(std::move(op));
        madeOps_.clear();
    }
    // outside the lock: a call under way may need it
    for (const auto& op : ops)
        op->detachDelegate();
}

void LKCentralController::removeFromList(const TaskPtr& task)
{
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        // Out of the list first, then deleted from its context: a reader that copies the list
        // after this point no longer meets the record. One that copied it earlier still holds the
        // object, which is why loops over a copy test isDeleted().
        tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
    }
    if (task->context())
        task->context()->deleteObject(task);
    if (cda_)
        cda_->saveToPersistentStoreInNextWake();
}

bool LKCentralController::isSpecialLink(const QString& link)
{
    // The program's own downloads: they start even when the user starts transfers by hand, and
    // their files are not moved to the Trash when their record is removed.
    return link == LKAppUtil::p2pModuleURL() || link == LKAppUtil::safariExtensionInstallerURL()
        || link == LKAppUtil::pluginInstallerURL();
}

// A path the controller may trash, delete or move for this transfer: strictly inside the folder
// it belongs to, never the folder itself.
bool LKCentralController::pathIsInsideTaskFolder(const TaskPtr& task, const QString& path)
{
    if (path.isEmpty())
        return false;
    // The path's parent must be the transfer's folder or the P2P folder itself. With /d as the
    // folder, /d/a.iso goes on to the final test, while /d/sub/a.iso fails because its parent is
    // /d/sub.
    const QString folder = QFileInfo(path).absolutePath();
    const QString taskFolder = task->folder();
    const QString p2pFolder = Defaults::standard().stringForKey(K::P2PDownloadPath);
    for (const QString& f : {taskFolder, p2pFolder}) {
        if (!f.isEmpty() && QDir(f).absolutePath() == QDir(folder).absolutePath())
            return LKPathUtil::isStrictlyInside(path, f);
    }
    return false;
}

bool LKCentralController::moveToTrash(const QString& path)
{
    if (options_.moveToTrash)
        return options_.moveToTrash(path);
    return Workspace::moveToTrash(path);
}

void LKCentralController::deletePath(const TaskPtr& task, const QString& path)
{
    if (!pathIsInsideTaskFolder(task, path))
        return;
    const QFileInfo fi(path);
    // A link to a folder is removed as a link, so the contents of the folder it points at stay.
    if (fi.isDir() && !fi.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// ---------------------------------------------------------------- life cycle

void LKCentralController::initAfterMainWindowDidLoad()
{
    Defaults& d = Defaults::standard();

    // The crash check comes first: after an early crash nothing may start or even be seen
    // running before the records are paused.
    const QString exception = d.stringForKey(K::LKException);
    const double crashAt = d.doubleForKey(K::LKExceptionTimestamp);
    const double since = d.doubleForKey(K::LKExceptionSince);
    // LKExceptionSince was written when this method last ran, so the difference is how long that
    // run lasted before the crash. Started at 1000 and crashed at 1003 gives 3 seconds, an early
    // crash; crashed at 1060 it is not, and transfers resume as usual.
    const bool earlyCrash = !exception.isEmpty() && crashAt - since <= 5.0;
    // The stored exception is cleared and the new start time written before anything resumes, so
    // that a crash in this run is measured from now and an old one is not counted twice.
    d.setString(QString(), K::LKException);
    d.setDouble(Clock::now(), K::LKExceptionSince);

    // Held to the end of the method, so other threads see the list only once it is settled.
    // bgStartTask and checkConcurrentTask lock it again on this thread, which needs the mutex to
    // be recursive.
    std::lock_guard<std::recursive_mutex> listLock(tasksLock_);
    // Backwards, because erasing entry i shifts only the entries behind it, which have already
    // been looked at.
    for (int i = int(tasks_.size()) - 1; i >= 0; --i) {
        const TaskPtr& t = tasks_[size_t(i)];
        if (!t || t->isDeleted() || t->urlString().isEmpty())
            tasks_.erase(tasks_.begin() + i);
    }
    auto resumable = [](qint64 s) {
        return s == TaskStatusActiveAtLastQuit || s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusInQueue;
    };
    const bool p2pOn = p2pIsOn();
    if (earlyCrash) {
        // A paused record is not resumable, so the start loop below passes over it and the user
        // decides when to try again.
        for (const TaskPtr& t : tasks_)
            if (resumable(t->status()) && (!t->isP2P() || p2pOn))
                t->setStatus(TaskStatusPause);
    }

    // An HTTP record left in 1 or 4 has no operator now: it is one to resume, and must not take a
    // slot from the others before it runs again.
    for (const TaskPtr& t : tasks_) {
        // Runs after the crash step, so a record that step has paused is left alone. Without this
        // change checkConcurrentTask would count a record nobody is running: with a limit of 3,
        // three such leftovers would keep everything else queued.
        const qint64 s = t->status();
        if (!t->isP2P() && (s == TaskStatusActive || s == TaskStatusPrepare))
            t->setStatus(TaskStatusActiveAtLastQuit);
    }

    dontContinueQueue_ = false;
    // An id of 0 means no observer, so a second call of this method does not register another one.
    if (!maxConcurrentObserver_) {
        maxConcurrentObserver_ = d.addObserver(QString::fromLatin1(K::MaxConcurrentTasks),
            [this](const QString&, const QVariant& oldValue, const QVariant& newValue) {
                handleMaxConcurrentChange(oldValue, newValue);
            });
    }

    const QString p2pFolder = d.stringForKey(K::P2PDownloadPath);
    int started = 0;
    // The loop runs over a copy, so a change of tasks_ made on this thread during a start cannot
    // invalidate it.
    for (const TaskPtr& t : std::vector<TaskPtr>(tasks_)) {
        if (t->isDeleted())
            continue;
        t->setRate(0);
        if (hasLocalToRemoteTask(t->urlString()))
            t->setIsRemote(true);
        // Observed before any status is set below, so those changes pass through
        // handleStatusChange and are saved and shown like later ones.
        observeATask(t);

        // the name came from peers: only one plain file name may point into the folder
        if (t->status() != TaskStatusFinished && t->isP2P() && !t->name().isEmpty()
            && LKPathUtil::safeFileName(t->name()) == t->name()
            && QFileInfo::exists(p2pFolder + QLatin1Char('/') + t->name())) {
            t->setStatus(TaskStatusFinished);
            continue;
        }
        if (!resumable(t->status()))
            continue;
        if (t->isP2P() && !p2pOn)
            continue;
        // With a limit of 3 and five resumable records, the first three go to bgStartTask and the
        // other two wait as InQueue until continueWaitingQueue picks them. bgStartTask makes its
        // own slot test as well, so started counts attempts, not running transfers.
        if (started < LKAppUtil::maxConcurrentTransfers()) {
            t->setShouldResumeAfterPause(true);
            bgStartTask(t);
            ++started;
        } else {
            t->setStatus(TaskStatusInQueue);
        }
    }

    if (!mlnetIsRunning() && p2pOn && p2pDownloadFolderNotEmpty())
        startMLNETCore();
    bgUpdateTopButtonsStatus();
}

// True when an operator is still pausing, when the list holds two or more transfers of whatever
// status, or when its single one is an active HTTP transfer of more than 300000000 bytes.
bool LKCentralController::shouldShowQuittingIcon()
{
    std::vector<std::shared_ptr<LKTransferOperator>> ops;
    {
        std::lock_guard<std::mutex> g(httpOpsLock_);
        // Copied so that isPausing() is asked without httpOpsLock_ held, which an operator may
        // need to report back.
        ops = std::vector<std::shared_ptr<LKTransferOperator>>(httpOps_.cbegin(), httpOps_.cend());
    }
    for (const auto& op : ops)
        if (op && op->isPausing())
            return true;
    const std::vector<TaskPtr> list = taskListCopy();
    if (list.size() > 1)
        return true;
    for (const TaskPtr& t : list)
        if (!t->isDeleted() && !t->isP2P() && t->status() == TaskStatusActive && t->filesize() > 300000000)
            return true;
    return false;
}

void LKCentralController::appWillTerminate(const QVariant&, bool dontKillMLNET)
{
    if (terminated_)
        return;
    // Set before any work, so a second call returns at once instead of pausing and saving again.
    terminated_ = true;
    if (!dontKillMLNET)
        killMLNET(QString::fromLatin1(kAppWillTerminate));
    // Each pause below frees a slot; with this flag set, continueWaitingQueue does not fill it
    // with a transfer that would have to be stopped again.
    dontContinueQueue_ = true;
    // The main thread is busy quitting from here on: a handler that waits for it would never be
    // released, and the unobservation below waits for the handlers in flight, as the join at the
    // end waits for background commands. Later posts are dropped.
    LKMessageChannel::shutdown();

    std::vector<TaskPtr> collected;
    std::vector<std::thread> pausers;
    for (const TaskPtr& t : taskListCopy()) {
        if (t->isDeleted())
            continue;
        // Observation ends before the pause, so the status changes made while quitting neither
        // notify the user nor touch the queue. The final status is set by hand further down.
        unObserveATask(t);
        if (!t->isP2P() && t->status() == TaskStatusActive) {
            collected.push_back(t);
            if (auto op = operatorFor(t->uiid()))
                pausers.emplace_back([op] { op->pauseTask(); });
            else
                dropOperator(t->uiid());
        } else {
            dropOperator(t->uiid());
        }
    }

    // Bounded: an operator that never reports back must not keep the program from quitting.
    const auto deadline = std::chrono::steady_clock::now() + options_.pauseWaitBound;
    // An operator counts as done once pausingOperatorFinished has dropped it from httpOps_. The
    // loop looks every 100 ms and ends when none of the collected transfers has one left or the
    // bound is reached.
    for (;;) {
        bool left = false;
        for (const TaskPtr& t : collected)
            left = left || hasOperator(t->uiid());
        if (!left || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Not being late implies that the loop ended because no operator was left, so the joins below
    // wait only for pauseTask to return.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (late)
        detachOperators(); // a stuck pauser that ends later reports to nobody
    for (std::thread& th : pausers) {
        if (!late)
            th.join();
        else
            th.detach(); // its operator is stuck; the process ends around it
    }

    for (const TaskPtr& t : collected) {
        // A transfer that finished (or failed) while pausing keeps that status.
        const qint64 s = t->status();
        // Pause belongs here too: the status came from the pausing above, not from a wish of the
        // user. ActiveAtLastQuit is what initAfterMainWindowDidLoad looks for, so the transfer
        // goes on at the next start.
        if (s == TaskStatusActive || s == TaskStatusPause || s == TaskStatusPrepare)
            t->setStatus(TaskStatusActiveAtLastQuit);
    }

    // Saved after the statuses above are final; saving earlier would store these transfers as
    // paused or active.
    if (cda_)
        cda_->saveDataForAppQuit();
    saveRemoteToLocalTasks();
    closeRemoteAgent();
    LKImageUtil::cleanIconFolderEvery30Days();
    if (LKAppUtil::endUserDiagnosticEnabled()) {
        QDir tmp(LKPathUtil::tmpFolder());
        for (const QString& name : tmp.entryList(QDir::Files | QDir::Hidden))
            if (name.startsWith(QLatin1String("lksp.")) && name.endsWith(QLatin1String(".rbt.txt")))
                tmp.remove(name);
    }
    if (maxConcurrentObserver_) {
        Defaults::standard().removeObserver(maxConcurrentObserver_);
        // Zeroed so that the destructor does not remove the same observer again.
        maxConcurrentObserver_ = 0;
    }
    shutDownLoops();
}

// ---------------------------------------------------------------- background work and accessors

void LKCentralController::performInBackground(std::function<void()> work)
{
    // Work usually captures this. That holds because shutDownLoops waits for the pool before the
    // controller's fields are destroyed.
    pool_->start([work = std::move(work)] { CrashCapture::exceptionBoundary(work); });
}

void LKCentralController::waitForBackgroundWork()
{
    pool_->waitForDone();
}

std::vector<TaskPtr> LKCentralController::taskListCopy() const
{
    // Callers walk a copy without the lock, so they may call methods that lock or change the list.
    // The shared pointers keep the tasks alive, but a task can be deleted from the store
    // meanwhile, hence the isDeleted() tests in such loops.
    std::lock_guard<std::recursive_mutex> g(tasksLock_);
    return tasks_;
}

TaskPtr LKCentralController::taskWithUiid(const QString& uiid) const
{
    for (const TaskPtr& t : taskListCopy())
        if (t->uiid() == uiid)
            return t;
    return nullptr;
}

// ---------------------------------------------------------------- adding

void LKCentralController::bgAddNewTasks(const QVariant& argument)
{
    QString text, target, title, refer, cookie;
    bool later = false;
    bool hasTarget = false;
    // Three forms arrive here: a map with a target, whose links are under URLs and go to that
    // host; a map without one, describing a single link with its referer and cookies; and anything
    // else, read as plain text.
    if (argument.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = argument.toMap();
        if (m.contains(QStringLiteral("target"))) {
            hasTarget = true;
            text = m.value(QStringLiteral("URLs")).toString();
            target = m.value(QStringLiteral("target")).toString();
        } else {
            text = m.value(QStringLiteral("url")).toString();
            title = m.value(QStringLiteral("title")).toString();
            refer = m.value(QStringLiteral("refer")).toString();
            cookie = m.value(QStringLiteral("cookie")).toString();
            later = Defaults::toBool(m.value(QStringLiteral("later")));
        }
    } else {
        text = argument.toString();
    }
    // links addressed to this machine are added here
    if (hasTarget && target == LKAppUtil::serialNumber())
        hasTarget = false;

    // Only a single link keeps its title, referer, cookies and later flag; a text of several lines
    // is added line by line without them.
    if (!text.contains(QLatin1Char('\n'))) {
        if (hasTarget)
            addRemoteTransferWithURL(text, target);
        else
            addTaskWithStringUrl(text, title, refer, cookie, later, QString(), false, std::nullopt);
        return;
    }
    QStringList taken;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.size() < 7 || taken.contains(line))
            continue;
        if (hasTarget) {
            addRemoteTransferWithURL(line, target);
            taken << line;
        } else if (addTaskWithStringUrl(line)) {
            taken << line;
        }
    }
}


namespace {
// The core's copy of a .torrent, under a name that no other torrent holds in its folder (the
// core's copies are found again by info-hash, never by name); the same bytes already there are
// taken as they are. Empty, with the cause, when it cannot be made.
QString copyTorrentForCore(const QString& source, const QString& folder, QString* cause)
{
    // The name is reduced to a plain file name before it is joined to the folder, so a source path
    // cannot lead the copy elsewhere.
    const QString name = LKPathUtil::safeFileName(QFileInfo(source).fileName());
    QFile in(source);
    if (name.isEmpty() || !in.open(QIODevice::ReadOnly)) {
        *cause = QCoreApplication::translate("LKCentralController", "The file \"%1\" cannot be read: %2.")
                     .arg(source, name.isEmpty() ? QStringLiteral("no usable name") : in.errorString());
        return {};
    }
    const QByteArray bytes = in.readAll();
    if (!QDir().mkpath(folder)) {
        *cause = QCoreApplication::translate("LKCentralController", "The folder \"%1\" cannot be made.").arg(folder);
        return {};
    }
    const QFileInfo named(name);
    for (int n = 1; n <= 1000; ++n) {
        // The first try uses the name itself and the next ones count from 2: film.torrent,
        // film_2.torrent, up to film_1000.torrent. A name without a suffix becomes film_2.
        const QString candidate = n == 1 ? name
            : named.suffix().isEmpty() ? QStringLiteral("%1_%2").arg(name).arg(n)
                                       : QStringLiteral("%1_%2.%3").arg(named.completeBaseName()).arg(n).arg(named.suffix());
        const QString path = folder + QLatin1Char('/') + candidate;
        QFile there(path);
        if (there.exists()) {
            if (there.open(QIODevice::ReadOnly) && there.readAll() == bytes)
                return path;
            continue;
        }
        // QSaveFile puts the file under its name only on commit, so whoever reads the folder finds
        // the whole torrent or nothing, and a failed write leaves no partial copy for the next
        // attempt to stumble over.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
            *cause = QCoreApplication::translate("LKCentralController", "The copy \"%1\" cannot be written: %2.")
                         .arg(path, out.errorString());
            return {};
        }
        return path;
    }
    *cause = QCoreApplication::translate("LKCentralController", "The folder \"%1\" holds too many torrents named \"%2\".")
                 .arg(folder, name);
    return {};
}
} // namespace

bool LKCentralController::addTaskWithStringUrl(const QString& url)
{
    return addTaskWithStringUrl(url, QString(), QString(), QString(), false, QString(), false, std::nullopt);
}

bool LKCentralController::addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime)
{
    return addTaskWithStringUrl(url, QString(), QString(), QString(), false, QString(), false, useExistingCreationTime);
}

bool LKCentralController::addRemoteTaskWithStringUrl(const QString& url)
{
    return addTaskWithStringUrl(url, QString(), QString(), QString(), false, QString(), true, std::nullopt);
}

QString LKCentralController::hashOfLink(const QString& link)
{
    if (LKURLUtil::isLocalTorrentFile(link))
        return LKCommonUtil::getHashOfTorrentWithPath(link);
    if (LKURLUtil::hasEd2kPrefix(link))
        return LKURLUtil::getEd2kComponent(link, 2, true);
    if (link.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix), Qt::CaseInsensitive))
        return LKURLUtil::magnetInfoHash(link);
    // Other links, HTTP among them, have no hash, and findExisting then compares by URL alone.
    return QString();
}

TaskPtr LKCentralController::findExisting(const std::vector<TaskPtr>& list, const QString& url, const QString& hash)
{
    for (const TaskPtr& t : list) {
        if (!t || t->isDeleted())
            continue;
        if (t->isEqualToURL(url))
            return t;
        // The hash lets one torrent be recognised through different links, such as a magnet link
        // and a .torrent file. Letter case does not matter: AB12 equals ab12. An empty hash is not
        // compared, or transfers without one would all match each other.
        if (!hash.isEmpty() && t->isP2P() && t->p2pTaskHash().compare(hash, Qt::CaseInsensitive) == 0)
            return t;
    }
    return nullptr;
}

TaskPtr LKCentralController::checkExistenceWithURL(const QString& url) const
{
    return findExisting(taskListCopy(), url, hashOfLink(url));
}

// True means that the link has a record or joined the remote list, even if the record ends up
// paused, queued or failed; false means it was refused or is a duplicate. The second parameter has
// no name because its value is not used. A non-empty replace is the uiid of the HTTP download that
// fetched this .torrent.
bool LKCentralController::addTaskWithStringUrl(const QString& rawUrl, const QString&, const QString& refer,
                                               const QString& cookie, bool later, const QString& replace,
                                               bool isRemote, std::optional<RefTime> useExistingCreationTime)
{
    const QString url = LKURLUtil::checkAndProcessRawUrl(rawUrl);
    if (url.isNull()) {
        consoleLogIllegalURL(rawUrl);
        return false;
    }
    const bool localTorrent = LKURLUtil::isLocalTorrentFile(url);
    // read before the lock: a torrent file can be large
    const QString hash = hashOfLink(url);
    if (localTorrent && hash.isEmpty()) {
        // A file that yields no hash may still be listed under the same path. It then goes on to
        // the duplicate handling below instead of being called corrupted.
        TaskPtr dup = checkExistenceWithURL(url);
        if (!dup) {
            notify(tr("Corrupted .torrent file detected"), false, QString());
            return false;
        }
    }

    TaskPtr task;
    TaskPtr existing;
    {
        // The duplicate check, the creation and the append are one step: two threads adding the
        // same link make one transfer.
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        existing = findExisting(tasks_, url, hash);
        if (!existing) {
            task = Task::initWithURL(url, cda_ ? cda_->tasksManagedObjectContext() : nullptr);
            if (task) {
                task->setIsRemote(isRemote); // before any reader of the list can see it
                // Appended while still unobserved and without its creation time; the steps below
                // fill it in. Other threads can already find it as a duplicate, which is the point
                // of adding it under the same lock.
                tasks_.push_back(task);
            }
        }
    }
    if (existing) {
        // A repeated request for one of the program's own downloads is dropped without the
        // duplicate message.
        if (url == LKAppUtil::p2pModuleURL() || url == LKAppUtil::safariExtensionInstallerURL())
            return false;
        if (!isRemote) {
            // a link's password is never shown
            const QUrl shown(existing->urlString());
            const QString link = !existing->isP2P() && shown.isValid() ? shown.toString(QUrl::RemovePassword)
                                                                     : existing->urlString();
            notify(tr("Duplicate Transfer: %1\n[%2]").arg(existing->name(), link), true, QString());
            return false;
        }
        // A remote request for a link that is already here does not make a second transfer: the
        // existing one is added to the remote list and the request counts as done.
        addExistingTaskToRemoteList(existing);
        return true;
    }
    if (!task)
        return false;

    // Set before observeATask, so this first status does not run through handleStatusChange.
    task->setStatus(TaskStatusInit);
    // A transfer downloaded again passes its old creation time and so keeps its place in the
    // waiting queue, which goes by createdOn.
    task->setCreatedOn(useExistingCreationTime ? *useExistingCreationTime : Clock::now());
    if (!refer.isEmpty())
        task->setReferer(refer);
    if (!cookie.isEmpty())
        task->setCookies(cookie);
    if (cda_)
        cda_->saveToPersistentStoreImmediately();

    const Defaults& d = Defaults::standard();
    const bool manual = d.boolForKey(K::ManualStartDownload);
    const bool isP2PLink = LKURLUtil::hasEd2kPrefix(url) || localTorrent || url.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix));
    if (!isP2PLink) {
        // Observed before its first start, so a fast failure or a fast start is never missed.
        observeATask(task);
        postTaskMessage(LKMessageChannel::msgTransferAdded, task, false);
        // With manual start or the later flag the record stays at Init until the user starts it,
        // except for the program's own downloads.
        if ((!manual && !later) || isSpecialLink(task->urlString()))
            bgStartTask(task);
        bgUpdateTopButtonsStatus();
        return true;
    }

    observeATask(task);
    auto addedMessage = [&] {
        QVariantMap m;
        m.insert(QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgTransferAdded));
        m.insert(QStringLiteral("task"), QVariant::fromValue(task));
        m.insert(QStringLiteral("replaceTask"), replace);
        m.insert(QStringLiteral("useOldCreationTime"), useExistingCreationTime ? 1 : 0);
        postMessage(m, false);
    };
    // With P2P switched off the link is still recorded, but paused, so nothing is handed to the
    // core until the user starts it.
    if (!p2pIsOn()) {
        if (localTorrent)
            task->setIsLocalTorrentFile(false);
        addedMessage();
        task->setStatus(TaskStatusPause);
        return true;
    }
    if (later || manual) {
        addedMessage();
        task->setStatus(TaskStatusPause);
        return true;
    }
    // Asked before the torrent is copied: a transfer that has to wait costs no file work yet.
    if (checkConcurrentTask(task)) {
        task->setStatus(TaskStatusInQueue);
        task->updateSizes(true);
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, task, false);
        return true;
    }
    QString torrentCopy;
    if (localTorrent) {
        QString cause;
        torrentCopy = copyTorrentForCore(url, LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/incoming"), &cause);
        if (torrentCopy.isEmpty()) {
            consoleLog(QStringLiteral("the .torrent is not handed to the P2P core: %1").arg(cause));
            addedMessage();
            // The cause is stored before the status changes, because handleStatusChange takes it
            // from failureCauses_ while it handles the error status.
            transferFailed(task, cause);
            task->setStatus(TaskStatusError);
            return true;
        }
    }
    // A core that has not welcomed us yet takes nothing: the transfer waits for it like one
    // added before the core started.
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    // Read once into a variable, so that the two branches here and the one after the message agree
    // even if the core connects in between.
    const bool coreReady = agent && agent->mlnetConnected();
    if (coreReady) {
        task->setIsLocalTorrentFile(false);
        if (localTorrent && !torrentCopy.isEmpty())
            agent->startBTTaskWithLocalTorrentFile(torrentCopy);
    } else if (localTorrent) {
        task->setIsLocalTorrentFile(true);
    }
    if (!replace.isEmpty() && isRemote) {
        for (const TaskPtr& t : taskListCopy())
            if (t->uiid() == replace) {
                // The link of the replaced HTTP download is kept as the origin, since the new
                // transfer's own address is a local file.
                task->setOrigin(t->urlString());
                break;
            }
    }
    addedMessage();
    if (coreReady) {
        addP2PTaskPostProcess(task, url);
        return true;
    }
    // Prepare already counts as running in checkConcurrentTask, so a transfer waiting for the core
    // keeps its slot.
    task->setStatus(TaskStatusPrepare);
    task->setWillStartOnMlnetConnected(true);
    // A core that exists or is on its way up is not started a second time; the flag set above
    // marks the transfer as waiting for it.
    if (!agent && !mlnetStarting_)
        startMLNETCore();
    return true;
}

void LKCentralController::addP2PTaskPostProcess(const TaskPtr& task, const QString& url)
{
    if (!task || task->isDeleted())
        return;
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (agent)
        agent->resetMLDonkeyTaskStatus(task->p2pTaskHash());
    if (LKURLUtil::hasEd2kPrefix(url)) {
        if (agent)
            agent->addTask(url, true);
        task->setStatus(TaskStatusActive);
    } else if (url.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix))) {
        // A local torrent file reaches the core as a file, so its link is not added on top of it.
        if (!task->isLocalTorrentFile() && agent)
            agent->addTask(url, true);
        // A magnet transfer that was paused before this step stays paused; without the test it
        // would be shown as active again.
        if (task->status() != TaskStatusPause)
            task->setStatus(TaskStatusActive);
    }
}

// ---------------------------------------------------------------- queue and commands

bool LKCentralController::checkConcurrentTask(const TaskPtr& task)
{
    // Counts the other transfers, HTTP and P2P alike, that are Active or Prepare. With a limit of
    // 3, the third such transfer found gives true. The task itself is left out, so one that
    // already stands at Prepare does not block its own start.
    const int limit = LKAppUtil::maxConcurrentTransfers();
    std::lock_guard<std::recursive_mutex> g(tasksLock_);
    int count = 0;
    for (const TaskPtr& t : tasks_) {
        if (t == task || t->isDeleted())
            continue;
        const qint64 s = t->status();
        if (s == TaskStatusActive || s == TaskStatusPrepare) {
            if (++count >= limit)
                return true;
        }
    }
    return false; // so a limit of 0 or below acts as 1
}

// Starts or resumes a transfer, or queues it when the slots are taken. An HTTP transfer gets a
// fresh operator unless the old one still lives; a P2P transfer is a command to the core, or a
// note to start once the core connects. tasksLock_ is taken before startLock_, and code that needs
// both must keep that order.
void LKCentralController::bgStartTask(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    // The list lock spans the limit test and the start: two starts cannot both pass the test.
    std::lock_guard<std::recursive_mutex> listLock(tasksLock_);
    // An HTTP transfer that is already Active is started again only when shouldResumeAfterPause
    // was set. The flag is used up here, so the next call for an active transfer does nothing.
    if (!task->isP2P() && task->status() == TaskStatusActive) {
        if (!task->shouldResumeAfterPause())
            return;
        task->setShouldResumeAfterPause(false);
    }
    if (checkConcurrentTask(task)) {
        // Nothing is lost by queueing: continueWaitingQueue calls this method again for the
        // transfer when a slot is free.
        task->setStatus(TaskStatusInQueue);
        task->updateSizes(true);
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, task, false);
        return;
    }
    std::lock_guard<std::recursive_mutex> startLock(startLock_);
    if (!task->isP2P()) {
        const qint64 s = task->status();
        // Pause and ActiveAtLastQuit are not changed yet, because the branch below may find an
        // operator that is still alive and go straight to Active.
        if (s == TaskStatusInit || s == TaskStatusInQueue || isError(s))
            task->setStatus(TaskStatusPrepare);
        const QString uiid = task->uiid();
        std::shared_ptr<LKTransferOperator> op = operatorFor(uiid);
        // The earlier operator has not ended, for instance because its pause is still under way.
        // It is told to go on afterwards, since a second operator would work on the same temporary
        // file.
        if (op && (!op->isFinished() || op->isPausing())) {
            task->setStatus(TaskStatusActive);
            op->setResumeAfterPausing(true);
            return;
        }
        const qint64 s2 = task->status();
        if (s2 == TaskStatusPause || s2 == TaskStatusActiveAtLastQuit)
            task->setStatus(TaskStatusPrepare);
        std::shared_ptr<LKTransferOperator> fresh = makeOperator(task);
        if (!fresh)
            return;
        // Registered before it starts, so a transfer that ends at once finds its operator in the
        // map when dropOperator is called for it.
        setOperator(uiid, fresh);
        fresh->start();
        // The P2P core gives up part of the overall rate as soon as an HTTP transfer runs.
        adjustSpeedLimitConditionWithNewTaskStarted(true);
        return;
    }

    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    // A transfer that was active at the last quit takes the short way at the end: it gets no
    // resume or add command, only its status or the note to wait for the core.
    if (task->status() != TaskStatusActiveAtLastQuit) {
        if (!p2pIsOn()) {
            Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
            startMLNETCore();
            return;
        }
        if (agent && agent->mlnetConnected()) {
            // The flag marks a transfer that has been waiting for the core, so an ed2k link is
            // given to it anew. Otherwise the core is asked to resume what it has, and only if
            // that fails is the link added again.
            if (task->willStartOnMlnetConnected()) {
                if (task->isEd2k()) {
                    agent->resetMLDonkeyTaskStatus(task->p2pTaskHash());
                    agent->addTask(task->uri(), true);
                }
            } else if (!agent->pauseOrResumeTask(task->p2pTaskHash(), true)) {
                agent->addTask(task->uri(), true);
            }
            task->setRate(0);
            task->setStatus(TaskStatusActive);
            return;
        }
        // The core is not connected, so the transfer is marked to start later. Its status stays as
        // it is until then.
        task->setWillStartOnMlnetConnected(true);
        startMLNETCore();
        return;
    }
    if (agent && agent->mlnetConnected()) {
        task->setStatus(TaskStatusActive);
        return;
    }
    task->setWillStartOnMlnetConnected(true);
    if (!agent)
        startMLNETCore();
}

void LKCentralController::bgPauseTask(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    // Read once, so the branches below judge the status at the time of the call, although pausing
    // changes it. Any status outside these four has nothing to pause and is left alone.
    const qint64 s = task->status();
    if (s != TaskStatusActive && s != TaskStatusPrepare && s != TaskStatusInit && s != TaskStatusInQueue)
        return;
    task->setRate(0);
    if (!task->isP2P()) {
        if (std::shared_ptr<LKTransferOperator> op = operatorFor(task->uiid())) {
            // The operator is asked to pause and this method sets no status itself; a transfer
            // that finishes while it is being paused can thus keep its finished status.
            if (s == TaskStatusActive || s == TaskStatusPrepare)
                op->pauseTask();
        } else if (s == TaskStatusPrepare) {
            // Without an operator nothing has been transferred in this run, so a transfer in
            // preparation goes back to Init, while an active or queued one becomes Pause.
            task->setStatus(TaskStatusInit);
        } else if (s == TaskStatusActive || s == TaskStatusInQueue) {
            task->setStatus(TaskStatusPause);
        }
        adjustSpeedLimitConditionWithNewTaskStarted(false);
        return;
    }
    // Takes back the note that bgStartTask leaves for a core not yet connected, so that a paused
    // transfer is no longer marked to start.
    task->setWillStartOnMlnetConnected(false);
    if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
        agent->pauseOrResumeTask(task->p2pTaskHash(), false);
    task->setStatus(TaskStatusPause);
}

void LKCentralController::bgPauseAllTasks(const QStringList& onlyUiids)
{
    // No controller lock is held here: a pause waits for the transfer's workers, whose status
    // changes take the list lock. The blocked queue keeps the freed slots from filling meanwhile.
    dontContinueQueue_ = true;
    consoleLog(QStringLiteral("sync dont continue queue: %1").arg(1));
    for (const TaskPtr& t : taskListCopy()) {
        const qint64 s = t->status();
        // An empty list of uiids means every transfer; a filled one limits the command to those
        // named.
        if (t->isDeleted() || (!onlyUiids.isEmpty() && !onlyUiids.contains(t->uiid())))
            continue;
        if (s == TaskStatusActive || s == TaskStatusInQueue || s == TaskStatusPrepare)
            bgPauseTask(t);
    }
    // Released only after the whole loop. Had each pause been allowed to continue the queue, a
    // waiting transfer further down would have started just to be paused in its turn.
    dontContinueQueue_ = false;
    bgUpdateTopButtonsStatus();
}

void LKCentralController::bgResumeAllTasks(const QStringList& onlyUiids)
{
    int httpStarted = 0;
    const bool p2pOn = p2pIsOn();
    for (const TaskPtr& t : taskListCopy()) {
        const qint64 s = t->status();
        if (t->isDeleted() || (!onlyUiids.isEmpty() && !onlyUiids.contains(t->uiid())))
            continue;
        // Unstarted, paused, interrupted and failed transfers are resumed. Active, preparing,
        // queued and finished ones are passed over.
        if (s != TaskStatusInit && s != TaskStatusPause && s != TaskStatusActiveAtLastQuit && !isError(s))
            continue;
        if (!t->isP2P()) {
            // With a limit of 3 and five paused HTTP transfers, three are started and two set to
            // InQueue. P2P transfers are not counted here, but bgStartTask applies the common
            // limit to them as well.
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

// Takes a transfer off the list, with its data if asked. Removal happens in an order that can be
// undone: observers off, operator stopped, data to the Trash, and only then the record.
// allowContinueQueue is how many waiting transfers may start afterwards; 0 starts none.
void LKCentralController::bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue)
{
    if (!task || task->isDeleted())
        return;
    const qint64 s0 = task->status();
    if (s0 == TaskStatusActive || s0 == TaskStatusPrepare)
        removeData = false; // a running transfer's data never goes to the Trash
    unObserveATask(task);
    if (task->isRemote()) {
        dropLocalToRemoteTask(task->urlString());
        publishRemoteTransfersToCloud();
    }
    sg_->endTask(task);

    // Path, hash, status and kind are read now, because removeFromList deletes the record and the
    // steps after it still need them.
    QString path = task->fullPath();
    const QString hash = task->p2pTaskHash();
    const qint64 status = task->status();
    const bool bt = task->isTorrent();
    auto continueAfter = [&] {
        bgUpdateTopButtonsStatus();
        // An empty list has nothing waiting, so the queue is not asked.
        if (!taskListCopy().empty())
            continueWaitingQueue(allowContinueQueue);
    };

    if (task->isP2P()) {
        // A P2P transfer may have its data in the P2P folder although its own folder says
        // otherwise. The name came from outside, so it is reduced to a plain file name before it
        // is joined.
        if (!QFileInfo::exists(path))
            path = Defaults::standard().stringForKey(K::P2PDownloadPath) + QLatin1Char('/') + LKPathUtil::safeFileName(task->name());
    } else {
        std::shared_ptr<LKTransferOperator> op = operatorFor(task->uiid());
        if (op && op->isPausing()) {
            // An operator in the middle of a pause still has to finish it. The record leaves the
            // list first, then the operator is told to remove its data, and the Trash is not
            // involved.
            removeFromList(task);
            op->removeTask();
            dropOperator(task->uiid());
            continueAfter();
            return;
        }
        if (op) {
            if (status == TaskStatusActive || status == TaskStatusPrepare)
                op->removeTask();
            dropOperator(task->uiid());
        } else if (!task->name().isEmpty()) {
            // Nobody else is left to clean up, so the controller deletes the partial data itself.
            // An empty name gives no such path, which the condition above rules out.
            deletePath(task, tempPathOf(task));
        }
    }
    if (!task->name().isEmpty() && !isSpecialLink(task->urlString()) && !bgTrashTaskPath(task, path, removeData)) {
        // The data stays where it is, and so does its record: the user decides what comes next.
        observeATask(task);
        postTaskMessage(LKMessageChannel::msgTransferAdded, task, false);
        notify(tr("\"%1\" could not be moved to the Trash; the transfer stays in the list.").arg(task->name()), true, QString());
        continueAfter();
        return;
    }

    removeFromList(task);

    const bool trashOnRemove = Defaults::standard().boolForKey(K::TrashFileOnRemove);
    // A finished transfer stays known to the core when files are kept on removal. In the other
    // cases the core drops it, and an unfinished torrent also loses its stored .torrent file.
    if (!(status == TaskStatusFinished && !trashOnRemove)) {
        if (std::shared_ptr<LKP2PAgent> agent = p2pAgent(); agent && task->isP2P())
            agent->removeTask(hash);
        if (status != TaskStatusFinished && bt) {
            const QString torrent = torrentPathByHash(hash);
            if (!torrent.isEmpty())
                QFile::remove(torrent);
        }
    }
    continueAfter();
}

// True means that the removal may go on, which includes the cases where nothing was moved: no data
// asked for, no file there, or a path outside the transfer's folder. Only a failed move to the
// Trash gives false, and then bgRemoveTask keeps the record.
bool LKCentralController::bgTrashTaskPath(const TaskPtr& task, const QString& path, bool removeData)
{
    if (!removeData || !QFileInfo::exists(path))
        return true;
    if (!pathIsInsideTaskFolder(task, path)) {
        consoleLog(QStringLiteral("not moved to the Trash, outside the transfer's folder: %1").arg(path));
        return true;
    }
    if (moveToTrash(path))
        return true;
    consoleLog(QStringLiteral("moving to the Trash failed, the transfer is kept: %1").arg(path));
    return false;
}

void LKCentralController::bgRemoveAll(bool onlyFinished)
{
    const bool removeData = Defaults::standard().boolForKey(K::TrashFileOnRemove);
    removeAllWithData(onlyFinished, removeData);
}

void LKCentralController::removeAllWithData(bool onlyFinished, bool removeData)
{
    const std::vector<TaskPtr> list = taskListCopy();
    QStringList removed;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const TaskPtr& t = *it;
        if (t->isDeleted() || (onlyFinished && t->status() != TaskStatusFinished))
            continue;
        // A count of 0 keeps the queue still; otherwise removing a running transfer would start a
        // waiting one that this loop may be about to remove.
        bgRemoveTask(t, removeData, 0);
        // bgRemoveTask can keep a record whose data would not go to the Trash, so the uiid is
        // reported only when the transfer has really left the list.
        if (t->isDeleted() || !taskWithUiid(t->uiid()))
            removed << t->uiid();
    }
    QVariantMap m;
    m.insert(QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgRemoveAllFinishedWithResult));
    m.insert(QStringLiteral("removeAllResult"), removed.join(QLatin1Char(':')));
    postMessage(m, false);
}

void LKCentralController::clearAllAfterConfirmation()
{
    if (taskListCopy().empty())
        return;
    // Any web page can open this link: the user decides, and the files always stay.
    const bool yes = confirm(tr("Remove every transfer from the list?"),
                             tr("A web page asked Larkspan to clear its list. Downloaded files are kept."),
                             tr("Remove All"), tr("Cancel"));
    // The first false takes in transfers of every status, the second keeps their files.
    if (yes)
        removeAllWithData(false, false);
}

void LKCentralController::bgRenameTask(const TaskPtr& task, const QString& newName)
{
    if (!task || task->isDeleted())
        return;
    const QString clean = LKPathUtil::safeFileName(newName);
    if (clean.isEmpty() || clean == task->name())
        return;
    // Setting the name is all that happens here: the observer calls handleNameChange, which
    // renames the file on disk or tells the core, and puts the old name back if the move fails.
    task->setName(clean);
}

void LKCentralController::bgOpenTask(const TaskPtr& task, int mode)
{
    if (!task || task->isDeleted())
        return;
    Defaults& d = Defaults::standard();
    const QString p2pFolder = d.stringForKey(K::P2PDownloadPath);
    const qint64 s = task->status();
    // Not finished: a failed transfer opens nothing, a P2P one opens the P2P folder, and an HTTP
    // one shows its final or temporary file, or the download folder when neither exists yet.
    if (s != TaskStatusFinished) {
        if (isError(s))
            return;
        if (task->isP2P()) {
            openPath(p2pFolder);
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
                revealPath(path);
            return;
        }
        const QString first = d.stringForKey(K::HttpDownloadPath);
        // The first download folder is used only while it exists as a folder; otherwise the second
        // one is opened.
        openPath(!first.isEmpty() && QFileInfo(first).isDir() ? first : d.stringForKey(K::HttpDownloadPath2));
        return;
    }
    QString path = task->fullPath();
    if (!QFileInfo::exists(path))
        path = p2pFolder + QLatin1Char('/') + LKPathUtil::safeFileName(task->name());
    if (!QFileInfo::exists(path)) {
        postTaskMessage(LKMessageChannel::msgOpenTaskFailed, task, false);
        return;
    }
    // In the default mode the user's setting decides between showing and opening the file;
    // OpenModeReveal shows it whatever the setting says.
    if ((d.boolForKey(K::OpenInFinder) && mode == OpenModeDefault) || mode == OpenModeReveal)
        revealPath(path);
    else
        openDocument(path);
}

void LKCentralController::openDocument(const QString& path)
{
    QString p = path;
    p.remove(QStringLiteral("file://localhost"));
    openPath(p);
}

void LKCentralController::bgRedownloadTask(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    task->resetFolder();
    if (task->isP2P()) {
        QString source;
        const QString link = task->urlString();
        // An ed2k or magnet transfer can be added again from its link. One that came from a
        // .torrent file needs the stored copy, looked up by hash, and without that copy nothing is
        // changed.
        if (task->isEd2k() || link.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix)))
            source = link;
        else
            source = torrentPathByHash(task->p2pTaskHash());
        if (source.isEmpty()) {
            notify(tr("Can't find original torrent seed file. Unable to redownload."), false, QString());
            return;
        }
        if (!task->name().isEmpty())
            trashOldData(task, task->fullPath());
        if (!source.startsWith(LKPathUtil::applicationSupportDirectory()))
            if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
                agent->removeTask(task->p2pTaskHash());
        unObserveATask(task);
        // Taken before the record goes. The P2P path makes a new record, and passing the old time
        // on keeps its age and its place in the waiting queue.
        const RefTime created = task->createdOn();
        removeFromList(task);
        addTaskWithStringUrl(source, created);
        return;
    }
    task->setDownloaded(0);
    // An HTTP transfer keeps its record. Going from Finished to Init is the change
    // handleStatusChange answers with a mere refresh, and bgStartTask then moves Init on to
    // Prepare.
    task->setStatus(TaskStatusInit);
    task->setFilesize(-2);
    if (!task->name().isEmpty())
        trashOldData(task, task->fullPath());
    bgStartTask(task);
}

// The old data of a transfer downloaded again goes to the Trash, never straight away.
void LKCentralController::trashOldData(const TaskPtr& task, const QString& path)
{
    if (!QFileInfo::exists(path) || !pathIsInsideTaskFolder(task, path))
        return;
    moveToTrash(path);
}

QList<bool> LKCentralController::topButtonStates()
{
    const bool p2pOn = p2pIsOn();
    bool resumable = false, pausable = false, anyRunning = false, allPaused = true;
    for (const TaskPtr& t : taskListCopy()) {
        // P2P transfers do not count while P2P is off, since the buttons could do nothing for
        // them.
        if (t->isDeleted() || (t->isP2P() && !p2pOn))
            continue;
        const qint64 s = t->status();
        if (s == TaskStatusInit || s == TaskStatusPause || isError(s))
            resumable = true;
        if (s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusInQueue || s == TaskStatusActiveAtLastQuit)
            pausable = true;
        // allPaused starts as true and stays so when no transfer qualifies, so it says something
        // only together with anyRunning. One paused and one active transfer give resumable,
        // pausable and anyRunning true and allPaused false.
        if (s == TaskStatusActive || s == TaskStatusPause || s == TaskStatusPrepare || s == TaskStatusActiveAtLastQuit) {
            anyRunning = true;
            if (s != TaskStatusPause)
                allPaused = false;
        }
    }
    bool remoteStart = false, remotePause = false;
    getTopButtonStatesForRemoteTransfers(&remoteStart, &remotePause);
    // The order is fixed: bgUpdateTopButtonsStatus sends the list by position, without names.
    return {resumable, pausable, anyRunning, allPaused, remoteStart, remotePause};
}

void LKCentralController::bgUpdateTopButtonsStatus()
{
    QVariantList states;
    for (bool b : topButtonStates())
        states << QVariant(b);
    QVariantMap m;
    m.insert(QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgUpdateTopButtonStatuses));
    m.insert(QStringLiteral("newStatuses"), states);
    postMessage(m, false);
}

void LKCentralController::continueWaitingQueue(int n)
{
    consoleLog(QStringLiteral("sync dont continue queue2: %1").arg(dontContinueQueue_ ? 1 : 0));
    // Both quitting and bgPauseAllTasks set dontContinueQueue_, and nothing waiting may start
    // then. A count below 1 asks for nothing.
    if (dontContinueQueue_ || n < 1)
        return;
    for (int i = 0; i < n; ++i) {
        // Finding the next one and starting it are one step under the list lock.
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        TaskPtr next;
        for (const TaskPtr& t : tasks_) {
            if (t->isDeleted() || t->status() != TaskStatusInQueue)
                continue;
            // The oldest waiting transfer goes first: of creation times 100 and 50, the one at 50
            // is started. bgStartTask repeats the slot test, so asking for more starts than there
            // are free slots leaves the rest InQueue.
            if (!next || t->createdOn() < next->createdOn())
                next = t;
        }
        if (next)
            bgStartTask(next);
    }
}

void LKCentralController::adjustSpeedLimitConditionWithNewTaskStarted(bool started)
{
    const Defaults& d = Defaults::standard();
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!d.boolForKey(K::OverallDownloadLimit) || !agent)
        return;
    // The overall speed is shared with the P2P core: a setting of 200 gives the core 100 while
    // HTTP runs and 200 afterwards. Settings under 10 count as 10, so the core then gets 5 or 10.
    const qint64 s = std::max<qint64>(10, d.integerForKey(K::OverallDownloadSpeed));
    if (started)
        agent->setRateLimitKbps(s / 2, false);
    else if (sg_->runningHttpTasksCount() <= 1)
        agent->setRateLimitKbps(s, false);
}

bool LKCentralController::finishedCountGreaterThanZero(bool remote)
{
    if (remote)
        return remoteFinishedCountGreaterThanZero();
    for (const TaskPtr& t : taskListCopy())
        if (!t->isDeleted() && t->status() == TaskStatusFinished)
            return true;
    return false;
}

bool LKCentralController::transferCountGreaterThanZero(bool remote)
{
    if (remote) {
        std::lock_guard<std::recursive_mutex> g(remoteLock_);
        return !remoteToLocalTasks_.isEmpty();
    }
    return !taskListCopy().empty();
}

// ---------------------------------------------------------------- observation

void LKCentralController::observeATask(const TaskPtr& task)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> g(observedLock_);
    // At most one set of observers for a task: a second call returns here, and bgRemoveTask can
    // therefore call this again for a record it keeps.
    if (observed_.contains(task.get()))
        return;
    // The task keeps its observers, so a strong pointer inside them would keep the task alive for
    // good. A handler that finds the task gone does nothing.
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
    // The rate is watched for P2P transfers alone; for the others its id stays unset, and
    // unObserveATask skips it.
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
        // The ids are taken out under the lock but the observers are removed after it. Removal
        // waits for handlers in flight, and such a handler may itself need observedLock_, so
        // holding it here could block both.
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
        // The limit is capped at 10. Setting 25 writes 10 back, and the flag keeps that write from
        // being handled as a second change.
        if (*n > 10) {
            ignoreMaxConcurrent_ = true;
            Defaults::standard().setInteger(10, K::MaxConcurrentTasks);
            ignoreMaxConcurrent_ = false;
        }
        // From 4 to 25 the effective gain is 10 - 4 = 6, so up to six waiting transfers start;
        // from 3 to 5 it is two. A lowered limit stops nothing that is already running.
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
    // Setting a status to the value it already has is no change. Without this test, a repeated
    // error or finish would notify the user and continue the queue again.
    if (!sn || !so || *sn == *so || task->isDeleted())
        return;
    const qint64 s = *sn;
    const qint64 o = *so;

    task->updateSizes(true);
    bgUpdateTopButtonsStatus();
    if (cda_)
        cda_->saveToPersistentStoreInNextWake();

    // This change is made when a finished transfer is downloaded again. It frees no slot, so the
    // common end is skipped and only the display and the remote list are updated.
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
            // Taken out and not just read, so a later failure of the same transfer does not show
            // an old cause. transferFailed has to store the cause before the error status is set.
            const QString cause = failureCauses_.take(task->uiid());
            if (!cause.isEmpty())
                text += QLatin1Char(' ') + cause;
        }
        notify(text, false, QString());
        // A login request does not end the transfer yet. The dialog moves it to Init and then
        // either starts it or sets the plain error status, and that second change goes through the
        // common end.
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
            // An empty temporary file holds nothing to resume and is deleted; one with data stays,
            // so that a later start can use it.
            if (fi.exists() && fi.isFile() && fi.size() < 1)
                deletePath(task, temp);
        }
        commonTail(task, s);
        return;
    }
    if (s == TaskStatusFinished) {
        Defaults& d = Defaults::standard();
        if (task->isP2P()) {
            // The finished data lies in the P2P folder, so the path is pointed there before the
            // notice and the opening below use fullPath().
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
        // The P2P module is unpacked in the background and vanishes from the UI. The common end is
        // skipped in this branch, which is why the governor's entry is ended by hand.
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
        // A .torrent fetched over HTTP turns into a transfer of its own. The uiid passed along
        // names the download it replaces, and a remote download stays remote.
        if (task->isHttpTorrentFile() && p2pIsOn()) {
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
        // One transfer has ended or paused, so one waiting transfer may take its slot. Other
        // statuses free none.
        continueWaitingQueue(1);
        if (!task->isP2P())
            adjustSpeedLimitConditionWithNewTaskStarted(false);
    }
    // Only an active HTTP transfer is kept at the governor; any other status ends its entry there.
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

// A free name in folder: the name itself when nothing lies there, else the first numbered one.
static QString freeNameIn(const QString& folder, const QString& name, const QString& except = QString())
{
    auto taken = [&](const QString& n) {
        const QString p = folder + QLatin1Char('/') + n;
        // A name also counts as taken when only its temporary file exists, so an unfinished
        // download keeps the name it is going to need.
        return n != except && (QFileInfo::exists(p) || QFileInfo::exists(p + QLatin1Char('.') + QLatin1String(LKHttpOperator::kTempExtension)));
    };
    if (!taken(name))
        return name;
    const QFileInfo fi(name);
    // For a.tar.gz the base is a.tar and the extension gz, which gives a.tar (1).gz. For .profile
    // the base would be empty, so the whole name is used and the result is .profile (1).
    const QString base = fi.completeBaseName().isEmpty() ? name : fi.completeBaseName();
    const QString ext = fi.completeBaseName().isEmpty() ? QString() : fi.suffix();
    for (int i = 1; i < 10000; ++i) {
        const QString n = ext.isEmpty() ? QStringLiteral("%1 (%2)").arg(base).arg(i) : QStringLiteral("%1 (%2).%3").arg(base).arg(i).arg(ext);
        if (!taken(n))
            return n;
    }
    // Empty after 9999 numbered tries; both rename methods then put the old name back.
    return QString();
}

void LKCentralController::handleNameChange(const TaskPtr& task, const QVariant& oldValue, const QVariant& newValue)
{
    const QString oldName = oldValue.toString();
    const QString newName = newValue.toString();
    // A first name given to a transfer without one is not a rename: no file lies under an old name
    // yet. Deleted tasks and unchanged names stop here as well.
    if (oldValue.isNull() || !oldValue.isValid() || oldName.isEmpty() || oldName == newName || task->isDeleted())
        return;
    // a change made by this handler further up on this thread (a numbered name, the old name back)
    if (tl_nameHandlerDepth > 0)
        return;
    // Raised around the rename because those methods call setName, which brings this handler up
    // again on the same thread. The counter belongs to the thread, so renames on other threads are
    // still handled.
    ++tl_nameHandlerDepth;
    const qint64 s = task->status();
    if (s == TaskStatusFinished) {
        renameFinishedTransfer(task, oldName, newName);
    } else if (!task->isP2P()) {
        // While the HTTP engine itself changes the name without a move, the file must stay where
        // it is, and only the record and the display are updated.
        if (!LKHttpOperator::isRenamingWithoutMove())
            renameUnfinishedTransfer(task, oldName, newName);
    } else if (s == TaskStatusActive) {
        // For a P2P transfer the file belongs to the core, so the core is told the new name and
        // nothing is moved here.
        if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
            agent->renameTask(task->p2pTaskHash(), task->name());
    }
    --tl_nameHandlerDepth;

    if (cda_)
        cda_->saveToPersistentStoreImmediately();
    if (task->isRemote())
        taskStatusChangedForRemote(task);
    postTaskMessage(LKMessageChannel::msgUpdateSingleTask, task, false);
}

void LKCentralController::renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    const QString folder = task->folder();
    const QString oldPath = folder + QLatin1Char('/') + LKPathUtil::safeFileName(oldName);
    if (!QFileInfo::exists(oldPath) || !pathIsInsideTaskFolder(task, oldPath))
        return;
    // never onto another file: a taken name becomes the first free numbered one
    const QString target = freeNameIn(folder, LKPathUtil::safeFileName(newName));
    const QString targetPath = folder + QLatin1Char('/') + target;
    // The record must match the disk: when no free name is found or the move fails, the old name
    // goes back into the task, and the depth counter keeps that from being taken as another
    // rename.
    if (target.isEmpty() || !pathIsInsideTaskFolder(task, targetPath) || !QFile::rename(oldPath, targetPath)) {
        task->setName(oldName);
        return;
    }
    // The name on disk can differ from the one asked for, through a number or through
    // safeFileName: if b.iso is taken, the task ends up as b (1).iso.
    if (target != newName)
        task->setName(target);
}

void LKCentralController::renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    const QString folder = task->folder();
    const QString ext = QLatin1Char('.') + QLatin1String(LKHttpOperator::kTempExtension);
    const QString oldTemp = folder + QLatin1Char('/') + LKPathUtil::safeFileName(oldName) + ext;
    const QString target = freeNameIn(folder, LKPathUtil::safeFileName(newName));
    if (target.isEmpty()) {
        task->setName(oldName);
        return;
    }
    // The name is settled before the temporary file moves; if the move fails, the last step
    // returns to the old name.
    if (target != newName)
        task->setName(target);
    if (!QFileInfo::exists(oldTemp))
        return; // nothing written yet: the name alone changes
    const QString newTemp = folder + QLatin1Char('/') + target + ext;
    bool moved = false;
    // Both ends of the move must lie in the transfer's folder. renameFrom reports success by a
    // null result, whereas the replacement from the options returns true.
    if (pathIsInsideTaskFolder(task, oldTemp) && pathIsInsideTaskFolder(task, newTemp))
        moved = options_.renameTemporaryFile ? options_.renameTemporaryFile(oldName, target, task)
                                             : LKHttpOperator::renameFrom(oldName, target, task).isNull();
    if (!moved)
        task->setName(oldName);
}

void LKCentralController::showAuthenticationDialogInMainThread(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    // Leaves the login-needed status while the dialog is open. Asking for a login again later is
    // then a real change of status, which handleStatusChange would otherwise ignore.
    task->setStatus(TaskStatusInit);
    // The host that asked for the login: the one the link led to after redirects.
    const QString asking = task->redirectedTrueUrl().isEmpty() ? task->urlString() : task->redirectedTrueUrl();
    const QUrl askingUrl(asking);
    LoginAnswer a = askLogin(task, askingUrl.host());
    if (!a.ok) {
        task->setStatus(TaskStatusError);
        return;
    }
    // OK with both fields empty means an anonymous login.
    if (a.user.isEmpty() && a.password.isEmpty()) {
        a.user = QStringLiteral("anonymous");
        a.password = LKAppUtil::anonymousPassword();
    }
    if (!a.password.isEmpty()) {
        task->setUser(a.user);
        if (a.remember)
            savePassword(askingUrl, a.user, a.password);
        task->updateSessionPassword(a.password);
    }
    // The dialog runs on the main thread, while a start takes the list lock and may have to wait
    // for it, so it is moved to the pool.
    performInBackground([this, task] { bgStartTask(task); });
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
    // Prepare keeps the slot between dropping the old operator and the new start. The operator has
    // to go first, or bgStartTask would find it unfinished and ask it to resume instead of making
    // a new one.
    task->setStatus(TaskStatusPrepare);
    dropOperator(task->uiid());
    performInBackground([this, task] { bgStartTask(task); });
}

void LKCentralController::pausingOperatorFinished(const QString& uiid)
{
    // This is also how quitting learns that a pause is complete: appWillTerminate waits until the
    // operators of its transfers are gone from the map.
    dropOperator(uiid);
}

void LKCentralController::transferFailed(const TaskPtr& task, const QString& cause)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> g(httpOpsLock_);
    // Kept until handleStatusChange takes it for the error message; a second cause for the same
    // transfer replaces the first. httpOpsLock_ guards this map too.
    failureCauses_.insert(task->uiid(), cause);
}

// ---------------------------------------------------------------- desktop services

void LKCentralController::openPath(const QString& path)
{
    // A function in the options replaces the desktop service, and the other wrappers below follow
    // the same pattern.
    if (options_.openPath)
        options_.openPath(path);
    else
        Workspace::openPath(path);
}

void LKCentralController::revealPath(const QString& path)
{
    if (options_.revealPath)
        options_.revealPath(path);
    else
        Workspace::revealPath(path);
}

void LKCentralController::playCompletionSound()
{
    if (options_.playCompletionSound)
        options_.playCompletionSound();
    else
        Workspace::playCompletionSound();
}

void LKCentralController::notify(const QString& text, bool forceShow, const QString& fullPath)
{
    if (options_.notify)
        options_.notify(text, forceShow, fullPath);
    else
        LKPingUser::notify(text, fullPath, forceShow);
}

LKCentralController::LoginAnswer LKCentralController::askLogin(const TaskPtr& task, const QString& host)
{
    AlertAccessory form;
    // addField returns the position of the field, which is used after the alert to read the user's
    // entry back from the same form.
    const int user = form.addField(AlertAccessory::Field::Kind::Text, tr("Username"), QStringLiteral("anonymous"));
    const int password = form.addField(AlertAccessory::Field::Kind::Password, tr("Password"), QStringLiteral("******"));
    const int remember = form.addField(AlertAccessory::Field::Kind::CheckBox, tr("Remember in Keychain"), QString(), QString(), true);
    const int answer = LKCommonUtil::showAlert(QString(), tr("Transfer \"%1\" from \"%2\" requires login.").arg(task->name(), host),
                                               tr("Cancel"), QString(), tr("OK"), &form);
    LoginAnswer a;
    // The last button text passed to showAlert is the one reported as the first button. Here that
    // is OK; confirm() puts its refusing answer in that place, which is why it tests for the
    // second button.
    a.ok = answer == kAlertFirstButtonReturn;
    a.user = form.fields[user].text;
    a.password = form.fields[password].text;
    a.remember = form.fields[remember].checked;
    return a;
}

bool LKCentralController::confirm(const QString& message, const QString& info, const QString& yes, const QString& no)
{
    // the safe answer comes first, so that no answer at all keeps everything
    return LKCommonUtil::showAlert(info, message, yes, QString(), no) == kAlertSecondButtonReturn;
}

void LKCentralController::savePassword(const QUrl& url, const QString& user, const QString& password)
{
    LKSecurityUtil::savePasswordToKeyChainForURL(url, user, password);
}
