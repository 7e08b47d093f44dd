#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "controller/LKCentralControllerSupport.h"
#include "controller/LKControllerRemote.h"
#include "controller/LKTransferCommands.h"
#include "remote/LKDropboxSignIn.h"
#include "core/LKAppUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKImageUtil.h"
#include "core/LKMessageChannel.h"
#include "core/LKP2PAgent.h"
#include "core/LKPathUtil.h"
#include "core/LKSpeedGovernor.h"
#include "core/LKTransferOperator.h"
#include "http/LKHttpOperator.h"
#include "p2p/LKMLDonkeyCoreHost.h"
#include "platform/CrashCapture.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/MainThread.h"
#include "platform/OperationQueue.h"
#include "platform/SerialQueue.h"
#include "remote/LKRemoteProtocol.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <thread>

namespace K = LKDefaultsKey;
using LKControllerSupport::tr;

namespace {
// The bytes of a file, or of the files under a folder (links not followed); -1 when nothing is there.
qint64 bytesUnder(const QString& path)
{
    const QFileInfo fi(path);
    if (fi.isSymLink() || !fi.exists())
        return -1;
    if (!fi.isDir())
        return fi.size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// The HTTP engine's operator as the controller drives it.
class HttpTransferOperator : public LKTransferOperator {
public:
    HttpTransferOperator(std::shared_ptr<LKHttpOperator> op, OperationQueue* queue) : op_(std::move(op)), commands_(queue) {}
    void start() override { commands_->addOperation(op_); }
    bool isFinished() const override { return op_->isFinished(); }
    bool isPausing() const override { return op_->isPausing(); }
    void setResumeAfterPausing(bool v) override { op_->setResumeAfterPausing(v); }
    void pauseTask() override { op_->pauseTask(); }
    void removeTask() override { op_->removeTask(op_->tempFilename()); }
    void detachDelegate() override { op_->detachDelegate(); }

private:
    std::shared_ptr<LKHttpOperator> op_;
    OperationQueue* commands_;
};
} // namespace

// ---------------------------------------------------------------- construction

LKCentralController::LKCentralController() : LKCentralController(Options()) {}

LKCentralController::LKCentralController(Options options) : options_(std::move(options)), list_(options_.storePath)
{
    // first: everything below may report
    events_ = std::make_unique<EngineEvents>(this);
    reactions_ = std::make_unique<SerialQueue>();
    work_ = std::make_unique<Work>(this);

    if (LKCoreDataAgent* store = list_.store()) {
        tellStoreTrouble();
        store->setSaveFailureHandler([store](const QString& reason) {
            const QString file = QDir::toNativeSeparators(store->path());
            showStoreAlert(tr(kStoreReadOnlyTitle), tr(kStoreSaveFailedText).arg(file, reason));
        });
    } else {
        consoleLog(QStringLiteral("the transfer store cannot be opened; starting with an empty list"));
    }

    httpQ_ = std::make_unique<OperationQueue>();
    governor_ = std::make_unique<LKSpeedGovernor>(options_.startSpeedGovernorLoop);
    pool_ = std::make_unique<QThreadPool>();
    pool_->setMaxThreadCount(std::max(4, options_.backgroundThreads));
    remote_ = std::make_unique<LKControllerRemote>(list_, *work_, remoteEvents(), LKControllerRemote::Options{
        options_.remoteFolder, options_.hostSerial, options_.hostName, options_.remotePollMs, options_.remoteSecret,
        [this](const QString& text, bool forceShow) { notify(text, forceShow, QString()); },
        [this](const QString& linkOrPath) { return addRemoteTaskWithStringUrl(linkOrPath); }});
    commandsOwner_ = std::make_unique<CommandsOwner>(this);
    commands_ = std::make_unique<LKTransferCommands>(list_, *work_, remote_->protocol(), *governor_, *commandsOwner_);
    p2pOwner_ = std::make_unique<P2POwner>(this);
    p2p_ = std::make_unique<LKCentralControllerP2P>(*p2pOwner_, *work_, *commands_, events_.get(), list_, governor_.get(),
                                                    options_.p2pCore ? options_.p2pCore : std::make_shared<LKMLDonkeyCoreHost>(),
                                                    options_.makeP2PAgent);
    commands_->attachP2P(*p2p_);
    remote_->attachCommands(*commands_);

    // The host's table is read back before anything can publish it; the handlers are registered
    // before the remote agent starts, as it reports from its own thread at once.
    remote_->protocol().loadLocalToRemoteTasks();
    registerNotifications();
    remote_->remoteSPLinked(LKAppUtil::remoteProvider());
    remote_->protocol().updateRemoteToLocalTasks();
}

void LKCentralController::tellStoreTrouble()
{
    const LKCoreDataAgent::Trouble& trouble = list_.store()->trouble();
    const QString file = QDir::toNativeSeparators(list_.store()->path());
    if (trouble.damaged) {
        QString text = trouble.keptAt.isEmpty()
            ? tr(kStoreDamagedInPlaceText).arg(file).arg(trouble.recovered)
            : tr(kStoreDamagedText).arg(QDir::toNativeSeparators(trouble.keptAt)).arg(trouble.recovered);
        if (trouble.incomplete)
            text += QLatin1Char(' ') + tr(kStorePartlyReadText);
        if (trouble.cannotWrite)
            text += QStringLiteral("\n\n") + tr(kStoreReadOnlyText).arg(file, trouble.reason);
        showStoreAlert(tr(kStoreDamagedTitle), text);
    } else if (trouble.cannotWrite) {
        showStoreAlert(tr(kStoreReadOnlyTitle), tr(kStoreReadOnlyText).arg(file, trouble.reason));
    }
}

void LKCentralController::showStoreAlert(const QString& title, const QString& text)
{
    consoleLog(title + QStringLiteral(": ") + text);
    // not waited for: it may come from a saving thread, and the window shows it when it can
    MainThread::run([title, text] { LKCommonUtil::showAlert(text, title, QString(), QString(), tr("OK")); }, false);
}

LKCentralController::~LKCentralController()
{
    remote_->closeRemoteAgent();
    registrations_.clear();
    // the agent reports into the fields below: it ends first
    p2p_->shutDownAgent();
    if (maxConcurrentObserver_)
        Defaults::standard().removeObserver(maxConcurrentObserver_);
    for (const TaskPtr& t : taskListCopy())
        unObserveATask(t);
    // The operators call nothing on this object from here on, and their probes are cancelled; one
    // that still hasn't returned after the bound is left to the end of the process.
    detachOperators();
    // nothing reports any more: what is queued runs, then the queue ends, before the loops do
    reactions_->stop();
    shutDownLoops();
    if (httpQ_) {
        httpQ_->cancelAllOperations();
        const auto deadline = std::chrono::steady_clock::now() + kOperatorQueueBound;
        while (httpQ_->operationCount() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (httpQ_->operationCount() > 0) {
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
    if (pool_)
        pool_->waitForDone();
    if (governor_)
        governor_->stop();
    if (LKCoreDataAgent* store = list_.store())
        store->stop();
}

void LKCentralController::registerNotifications()
{
    auto on = [this](const char* name, std::function<void(const Notification&)> fn, const QVariant& filter = {}) {
        registrations_.emplace_back(QString::fromLatin1(name), std::move(fn), filter);
    };
    on(kUpdateSpeedLimitValues, [this](const Notification& n) { p2p_->handleSpeedLimitValueChanges(n); });
    on(LKDropboxSignIn::kLinkedNotification, [this](const Notification&) { remote_->remoteSPLinked(QString()); });
    on(kStartRefreshRemote, [this](const Notification&) { remote_->remoteStartRefresh(); });
    on(kShowDockMetreIfApplicable, [this](const Notification&) { commands_->bgUpdateTopButtonsStatus(); });

}

int LKCentralController::registeredNotificationCount() const
{
    return int(registrations_.size());
}

// ---------------------------------------------------------------- small helpers

std::shared_ptr<LKP2PAgent> LKCentralController::p2pAgent() const
{
    return p2p_->p2pAgent();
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
    std::shared_ptr<LKTransferOperator> op = options_.makeHttpOperator
        ? options_.makeHttpOperator(task, events_.get())
        : std::make_shared<HttpTransferOperator>(LKHttpOperator::initWithTask(task, events_.get()), httpQ_.get());
    std::lock_guard<std::mutex> g(httpOpsLock_);
    std::erase_if(madeOps_, [](const std::weak_ptr<LKTransferOperator>& w) { return w.expired(); });
    madeOps_.push_back(op);
    return op;
}

void LKCentralController::detachOperators()
{
    std::vector<std::shared_ptr<LKTransferOperator>> ops;
    {
        std::lock_guard<std::mutex> g(httpOpsLock_);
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
    list_.remove(task);
    task->deleteFromContext();
    // Gone from the store at once: after a crash a removed transfer never comes back.
    if (!LKControllerSupport::removalsBatched)
        list_.saveNow();
    else
        list_.saveSoon();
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
    const bool earlyCrash = !exception.isEmpty() && crashAt - since <= 5.0;
    d.setString(QString(), K::LKException);
    d.setDouble(Clock::now(), K::LKExceptionSince);

    std::lock_guard<std::recursive_mutex> listLock(list_.lock());
    list_.dropUnusable();
    const std::vector<TaskPtr>& tasks = list_.records();
    auto resumable = [](qint64 s) {
        return s == TaskStatusActiveAtLastQuit || s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusInQueue;
    };
    const bool p2pOn = LKAppUtil::p2pIsOn();
    if (earlyCrash) {
        for (const TaskPtr& t : tasks)
            if (resumable(t->status()) && (!t->isP2P() || p2pOn))
                t->setStatus(TaskStatusPause);
    }

    // An HTTP record left in 1 or 4 has no operator now: it is one to resume, and must not take a
    // slot from the others before it runs again.
    for (const TaskPtr& t : tasks) {
        const qint64 s = t->status();
        if (!t->isP2P() && (s == TaskStatusActive || s == TaskStatusPrepare))
            t->setStatus(TaskStatusActiveAtLastQuit);
    }

    commands_->setDontContinueQueue(false);
    if (!maxConcurrentObserver_) {
        maxConcurrentObserver_ = d.addObserver(QString::fromLatin1(K::MaxConcurrentTasks),
            [this](const QString&, const QVariant& oldValue, const QVariant& newValue) {
                if (!(ignoreMaxConcurrent_ && isReactionThread()))
                    react([this, oldValue, newValue] { handleMaxConcurrentChange(oldValue, newValue); });
            });
    }

    const QString p2pFolder = d.stringForKey(K::P2PDownloadPath);
    int started = 0;
    for (const TaskPtr& t : std::vector<TaskPtr>(tasks)) {
        if (t->isDeleted())
            continue;
        t->setRate(0);
        if (remote_->protocol().isHostedTransfer(t))
            t->setIsRemote(true);
        observeATask(t);

        // The core finished it while the program was away. The name came from peers: only one
        // plain file name may point into the folder, and a file of that name is this transfer's
        // only with its size (another torrent of the same name may have put it there); a
        // transfer that failed stays failed.
        if (t->status() != TaskStatusFinished && !LKControllerSupport::isError(t->status()) && t->isP2P() && !t->name().isEmpty()
            && LKPathUtil::safeFileName(t->name()) == t->name() && t->filesize() > 0
            && bytesUnder(p2pFolder + QLatin1Char('/') + t->name()) == t->filesize()) {
            finishTransfer(t);
            continue;
        }
        if (!resumable(t->status()))
            continue;
        if (t->isP2P() && !p2pOn)
            continue;
        if (started < LKAppUtil::maxConcurrentTransfers()) {
            t->setShouldResumeAfterPause(true);
            commands_->bgStartTask(t);
            ++started;
        } else {
            t->setStatus(TaskStatusInQueue);
        }
    }

    if (!p2p_->mlnetIsRunning() && p2pOn && p2p_->p2pDownloadFolderNotEmpty())
        p2p_->startMLNETCore();
    commands_->bgUpdateTopButtonsStatus();
}

bool LKCentralController::shouldShowQuittingIcon()
{
    std::vector<std::shared_ptr<LKTransferOperator>> ops;
    {
        std::lock_guard<std::mutex> g(httpOpsLock_);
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
    terminated_ = true;
    // the core stops while the HTTP transfers pause; both are waited for below
    if (!dontKillMLNET)
        p2p_->killMLNET(LKCentralControllerP2P::CoreStop::Quitting);
    {
        // under the list lock: a queue pass that holds it finishes its start before the walk below,
        // a later one sees the queue blocked
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        commands_->setDontContinueQueue(true);
    }
    // The main thread is busy quitting from here on: a handler that waits for it would never be
    // released, and the unobservation below waits for the handlers in flight, as the join at the
    // end waits for background commands. Later posts are dropped.
    LKMessageChannel::shutdown();

    std::vector<TaskPtr> collected;
    std::vector<std::thread> pausers;
    for (const TaskPtr& t : taskListCopy()) {
        if (t->isDeleted())
            continue;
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
    for (;;) {
        bool left = false;
        for (const TaskPtr& t : collected)
            left = left || hasOperator(t->uiid());
        if (!left || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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
        if (s == TaskStatusActive || s == TaskStatusPause || s == TaskStatusPrepare)
            t->setStatus(TaskStatusActiveAtLastQuit);
    }

    if (!p2p_->waitForCoreStops(LKCentralControllerP2P::kCoreStopBound))
        consoleLog(QStringLiteral("quitting while the P2P core is still being stopped"));
    // the reactions to what happened before the quit, before the last save
    if (!reactions_->waitUntilIdle(options_.pauseWaitBound))
        consoleLog(QStringLiteral("quitting while transfer reactions still run"));
    if (LKCoreDataAgent* store = list_.store())
        store->saveDataForAppQuit();
    remote_->protocol().saveRemoteToLocalTasks();
    remote_->closeRemoteAgent();
    LKImageUtil::cleanIconFolderEvery30Days();
    if (LKAppUtil::endUserDiagnosticEnabled()) {
        QDir tmp(LKPathUtil::tmpFolder());
        for (const QString& name : tmp.entryList(QDir::Files | QDir::Hidden))
            if (name.startsWith(QLatin1String("lksp.")) && name.endsWith(QLatin1String(".rbt.txt")))
                tmp.remove(name);
    }
    if (maxConcurrentObserver_) {
        Defaults::standard().removeObserver(maxConcurrentObserver_);
        maxConcurrentObserver_ = 0;
    }
    shutDownLoops();
}

// ---------------------------------------------------------------- background work and accessors

void LKCentralController::performInBackground(std::function<void()> work)
{
    pool_->start([work = std::move(work)] { CrashCapture::exceptionBoundary(work); });
}

void LKCentralController::waitForBackgroundWork()
{
    pool_->waitForDone();
}

std::vector<TaskPtr> LKCentralController::taskListCopy() const
{
    return list_.copy();
}

bool LKCentralController::hasActiveTransfer() const
{
    return list_.index().counts().all(TaskStatusActive) > 0;
}

TaskPtr LKCentralController::taskWithUiid(const QString& uiid) const
{
    return list_.withUiid(uiid);
}

std::vector<TaskPtr> LKCentralController::tasksWithUiids(const QStringList& uiids) const
{
    return list_.withUiids(uiids);
}
