// The controller's P2P half: the core's life cycle, torrent information, rates, speed limits, the
// module installation and the eD2k search.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "controller/LKCentralControllerSupport.h"
#include "core/LKAppUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKCoreDataAgent.h"
#include "platform/LKLog.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKP2PAgent.h"
#include "core/LKPathUtil.h"
#include "core/LKURLUtil.h"
#include "core/LKSpeedGovernor.h"
#include "core/TaskStatus.h"
#include "p2p/LKMLDonkeyAgent.h"
#include "p2p/LKMLDonkeyCore.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QFileInfo>
#include <QSet>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <thread>

namespace K = LKDefaultsKey;
using namespace LKControllerSupport;

namespace {
constexpr qint64 kMaxRestarts = 5;
constexpr int kRestartPauseMs = 1500;
// an entry reported longer ago than this no longer speaks for its transfer
constexpr double kFreshReport = 30.0;
constexpr double kSearchQuietSeconds = 5.0;
constexpr int kMaxSearchResults = 100;
// how long a core may go without an eD2k server before a search says there is none to ask
constexpr double kNoServerGraceSeconds = 15.0;
constexpr int kMaxModuleInstalls = 3;
// the first button of the upgrade question
constexpr qint64 kUpgradeAccepted = 1000;
std::atomic<int> moduleInstallFailures{0};

bool isRemoteCore()
{
    const QString host = Defaults::standard().stringForKey(K::MlnetHost);
    return !host.isEmpty() && host != QLatin1String(LKMLDonkeyAgent::kLocalCoreHost);
}
} // namespace

// ---------------------------------------------------------------- life cycle

void LKCentralController::startMLNETCore(const QVariant&)
{
    if (MainThread::isMainThread())
        startMLNETCoreInMainThread();
    else
        MainThread::run([this] { startMLNETCoreInMainThread(); }, false);
}

void LKCentralController::addP2PModuleDownload()
{
    if (!LKAppUtil::p2pModuleCanBeFetched()) {
        consoleLog(QStringLiteral("P2P module: not downloaded, no address and digest are set (P2PModuleURL, P2PModuleSHA256)"));
        return;
    }
    if (!checkExistenceWithURL(LKAppUtil::p2pModuleURL()))
        addTaskWithStringUrl(LKAppUtil::p2pModuleURL());
}

void LKCentralController::startMLNETCoreInMainThread()
{
    {
        // two cores would share one folder and its ports: the new one comes once the old is gone
        std::lock_guard<std::mutex> g(coreStopLock_);
        if (coreStops_ > 0) {
            startAfterStop_ = true;
            return;
        }
    }
    auto makeAgent = [this] {
        bool forSearch = false;
        {
            std::lock_guard<std::recursive_mutex> g(tasksLock_);
            forSearch = !waitingToSearch_.isEmpty();
        }
        auto agent = std::make_shared<LKMLDonkeyAgent>(events_.get(), forSearch);
        if (std::shared_ptr<LKP2PAgent> old = setP2PAgent(agent))
            old->shutDown();
        agent->startMLNET();
    };
    if (isRemoteCore()) {
        makeAgent();
        return;
    }
    const QString program = LKMLDonkeyCore::programPath();
    if (program.isEmpty() && tellNoCoreInstalled())
        return;
    if (!program.isEmpty())
        forgetNoCoreNotes();
    if (program.isEmpty()) {
        addP2PModuleDownload();
        return;
    }
    if (mlnetIsRunning() || mlnetStarting_)
        return;
    mlnetStarting_ = true;
    // Only the module this program installs is compared: a core the user names is theirs.
    const QString expected = Defaults::standard().stringForKey(QLatin1String(LKMLDonkeyCore::kModuleDigestKey)).trimmed().toLower();
    if (LKMLDonkeyCore::isInstalledModule(program) && !expected.isEmpty() && LKMLDonkeyCore::moduleDigest(program) != expected) {
        // the main window asks the user and stores the answer before this returns
        LKMessageChannel::postMessageToMainThread({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgAskP2PModuleUpgrade)}}, true);
        if (mlnetUpgradeDialogResult_ == kUpgradeAccepted) {
            QFile::remove(LKMLDonkeyCore::markerPath()); // the new core gets the first-run options
            killMLNET(QVariant());
            addP2PModuleDownload();
            mlnetStarting_ = false;
            return;
        }
    }
    makeAgent();
}

void LKCentralController::forgetNoCoreNotes()
{
    const QString note = tr(kNoCoreNote);
    std::vector<TaskPtr> cleared;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            if (!t->isDeleted() && t->p2pNote() == note) {
                t->setP2PNote(QString());
                cleared.push_back(t);
            }
        }
    }
    for (const TaskPtr& t : cleared)
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, t, false);
}

bool LKCentralController::tellNoCoreInstalled()
{
    // a module is fetched only from an address set with the digest that lets it be installed
    if (!LKAppUtil::p2pModuleURL().isEmpty()
        && !Defaults::standard().stringForKey(QLatin1String(K::P2PModuleSHA256)).trimmed().isEmpty())
        return false;
    const QString note = tr(kNoCoreNote);
    std::vector<TaskPtr> marked;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            if (t->isDeleted() || !t->isP2P() || t->status() == TaskStatusFinished || t->p2pNote() == note)
                continue;
            t->setP2PNote(note);
            t->setRate(0);
            marked.push_back(t);
        }
    }
    for (const TaskPtr& t : marked)
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, t, false);
    bool searchWaited = false;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        searchWaited = !waitingToSearch_.isEmpty();
    }
    if (searchWaited)
        endSearchWithoutAsking(tr(kNoCoreNote));
    if (!noCoreTold_.exchange(true))
        MainThread::run([] { LKCommonUtil::showAlert(tr(kNoCoreText), tr(kNoCoreTitle), QString(), QString(), tr("OK")); }, false);
    return true;
}

void LKCentralController::killMLNET(const QVariant& argument)
{
    std::shared_ptr<LKP2PAgent> agent = setP2PAgent(nullptr);
    if (!agent)
        return;
    mlnetStarting_ = false;
    const QString why = argument.typeId() == QMetaType::QString ? argument.toString() : QString();
    const bool keepStatuses = why == QLatin1String(kAppWillTerminate) || why == QLatin1String(kCoreRestart);
    dontContinueQueue_ = true;
    if (!keepStatuses) {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            if (!t->isDeleted() && t->isP2P() && t->status() == TaskStatusActive) {
                t->setStatus(TaskStatusPause);
                t->setRate(0);
                if (why == QLatin1String(kKillMlnet))
                    pausedByP2POff_ << t->uiid();
                postTaskMessage(LKMessageChannel::msgUpdateSingleTask, t, false);
            }
        }
    }
    // after the reactions to these pauses, which are queued before
    react([this] {
        if (!terminated_)
            dontContinueQueue_ = false;
    });
    sg_->setMlnetUpRate(-1);
    sg_->setMlnetDownRate(0);
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        results_.clear();
    }
    postMessage({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgMLNETLivingDying)},
                 {QStringLiteral("mlnetLivingDying"), false}}, false);
    if (!MainThread::isMainThread()) {
        agent->shutDown();
        return;
    }
    // A core that ignores its stop takes seconds to end: the window goes on meanwhile.
    {
        std::lock_guard<std::mutex> g(coreStopLock_);
        ++coreStops_;
    }
    performInBackground([this, agent]() mutable {
        agent->shutDown();
        agent.reset();
        bool start = false;
        {
            std::lock_guard<std::mutex> g(coreStopLock_);
            if (--coreStops_ == 0)
                start = std::exchange(startAfterStop_, false) && !terminated_;
        }
        coreStopped_.notify_all();
        if (start)
            startMLNETCore();
    });
}

bool LKCentralController::waitForCoreStops(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> g(coreStopLock_);
    return coreStopped_.wait_for(g, bound, [this] { return coreStops_ == 0; });
}

void LKCentralController::restartMLNET()
{
    if (restartCount_ < kMaxRestarts) {
        ++restartCount_;
        performInBackground([this] { doRestartMLNET(); });
        return;
    }
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    notify(tr("P2P module broken thus disabled."), false, QString());
    // the agent that asked is dropped off its own queue
    performInBackground([this] { killMLNET(QVariant()); });
}

void LKCentralController::doRestartMLNET()
{
    // the transfers go on with the new core
    killMLNET(QString::fromLatin1(kCoreRestart));
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPauseMs));
    startMLNETCore();
}

void LKCentralController::remoteMlnetFailed()
{
    // The agent's queue waits for nothing of ours, but the drop stays off the reactions' queue.
    performInBackground([this] { killMLNET(QVariant()); });
}

bool LKCentralController::mlnetIsRunning() const
{
    return bool(p2pAgent());
}

void LKCentralController::handleMLNETConnected()
{
    mlnetStarting_ = false;
    restartCount_ = 0;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_)
            if (!t->isDeleted() && t->isP2P() && t->status() == TaskStatusActiveAtLastQuit)
                t->setStatus(TaskStatusActive);
    }
    bgUpdateTopButtonsStatus();
}

void LKCentralController::handleMLNETFeedTaskReady()
{
    postMessage({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgMLNETLivingDying)},
                 {QStringLiteral("mlnetLivingDying"), true}}, false);
    std::vector<TaskPtr> torrents;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            // a finished one waits for nothing (a core restarted after it finished must not
            // fetch it again)
            if (t->isDeleted() || !t->isP2P() || !t->willStartOnMlnetConnected() || t->status() == TaskStatusFinished)
                continue;
            if (t->isLocalTorrentFile())
                torrents.push_back(t);
            addP2PTaskPostProcess(t, t->uri());
        }
    }
    // a .torrent added while no core ran: its copy in the core's folder is handed over, off the
    // agent's queue (the hand-over waits for the core to take in its folder)
    for (const TaskPtr& t : torrents) {
        performInBackground([this, t] {
            std::shared_ptr<LKP2PAgent> agent = p2pAgent();
            const QString path = torrentPathByHash(t->p2pTaskHash());
            if (!agent || t->isDeleted())
                return;
            if (!path.isEmpty())
                agent->startBTTaskWithLocalTorrentFile(path);
            else
                agent->addTask(t->uri(), true);
            t->setIsLocalTorrentFile(false);
        });
    }
}

void LKCentralController::giveMagnetTrackersAgain(const QString& hash)
{
    QStringList trackers;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            if (t->isDeleted() || t->p2pTaskHash() != hash)
                continue;
            const QString link = t->uri();
            if (link.startsWith(QLatin1String("magnet:?"), Qt::CaseInsensitive))
                trackers = QUrlQuery(link.mid(8)).allQueryItemValues(QStringLiteral("tr"), QUrl::FullyDecoded);
            break;
        }
    }
    if (trackers.isEmpty())
        return;
    if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
        agent->giveTrackers(hash, trackers);
}

void LKCentralController::handleTorrentInfo(const LKTorrentInfo& info)
{
    const QString hash = info.hash.toLower();
    // the core's file made from a magnet link's metadata has lost the link's trackers
    giveMagnetTrackersAgain(hash);
    const QString name = info.name;
    const qint64 size = info.size;
    const qint64 fileCount = info.fileCount;
    std::lock_guard<std::recursive_mutex> g(tasksLock_);
    for (const TaskPtr& t : tasks_) {
        if (t->isDeleted() || t->p2pTaskHash() != hash)
            continue;
        if (t->filesize() == -2 && size >= 2 && size != t->filesize()) {
            t->setFilesize(size);
            t->updateSizes(false);
        }
        if (!name.isEmpty() && name.compare(t->p2pTaskHash(), Qt::CaseInsensitive) != 0 && name != t->name()) {
            t->setT_name(name);
            react([this, t] { handleNameChange(t); });
        }
        if (t->status() != TaskStatusFinished && t->status() != TaskStatusPause)
            t->setStatus(TaskStatusActive);
        if (fileCount >= 1)
            t->setIsMultiFiles(true);
        postTaskMessage(LKMessageChannel::msgUpdateSingleTask, t, false);
        if (cda_)
            cda_->saveToPersistentStoreInNextWake();
        return;
    }
}

void LKCentralController::handleSpeedLimitValueChanges(const Notification&)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    const Defaults& d = Defaults::standard();
    qint64 down = LKAppUtil::overallDownloadLimitKbps();
    if (down) {
        if (sg_->runningHttpTasksCount() > 0)
            down /= 2;
    } else {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification), 0);
    }
    const qint64 up = d.boolForKey(K::P2PUploadLimit) ? std::max<qint64>(5, d.integerForKey(K::P2PUploadSpeed)) : 0;
    if (!agent)
        return;
    agent->setRateLimitKbps(down, false);
    agent->setRateLimitKbps(up, true);
}

void LKCentralController::ratesChange(qint64 up, qint64, const QVariantMap& tasks)
{
    // the last reports of an agent being stopped speak for nobody
    if (!p2pAgent())
        return;
    sg_->setMlnetUpRate(up);
    endWaitingSearchWithoutServer();
    const std::shared_ptr<LKP2PAgent> reporter = p2pAgent();
    const bool noServer = reporter && !reporter->mlnetServerConnected() && coreHasNoServerToAsk(*reporter);
    const RefTime now = Clock::now();
    std::vector<TaskPtr> stale, restart;
    for (auto it = tasks.cbegin(); it != tasks.cend(); ++it) {
        const LKMLDonkeyTaskPtr e = it.value().value<LKMLDonkeyTaskPtr>();
        if (!e || e->status() == LKMLDonkeyTask::kStatusRemoving)
            continue;
        const QString hash = e->p2pTaskHash();
        if (hash.isEmpty())
            continue;
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            if (t->isDeleted() || !t->isP2P() || t->p2pTaskHash() != hash)
                continue;
            if (t->status() == TaskStatusFinished) {
                // done and checked: a core that fetches it again (an old state restored) speaks
                // for its new copy, not for this transfer
                t->setRate(0);
                break;
            }
            t->setRate(qint64(e->currSpeed()));
            if (now - e->lastUpdateTime() <= kFreshReport) {
                if (t->downloaded() != e->downloaded())
                    t->setDownloaded(e->downloaded());
                if (e->fileSize() >= 2 && t->filesize() <= 0)
                    t->setFilesize(e->fileSize());
                if (const qint64 s = e->status(); s != t->status() && t->status() != TaskStatusFinished) {
                    if (s == TaskStatusFinished)
                        finishTransfer(t);
                    else if (isError(s))
                        failTransfer(t, s, LKError(tr("The P2P core stopped the file.")));
                    else
                        t->setStatus(s);
                }
                if (t->willStartOnMlnetConnected() && t->status() == TaskStatusPause) {
                    t->setWillStartOnMlnetConnected(false);
                    restart.push_back(t);
                }
                t->setP2PNote(p2pNoteFor(*t, *e, noServer));
                t->updateSizes(true);
                postTaskMessage(LKMessageChannel::msgUpdateSingleTask, t, false);
                break;
            }
            const qint64 s = t->status();
            if (s != TaskStatusFinished && s != TaskStatusPause && !isError(s))
                stale.push_back(t);
        }
    }
    for (const TaskPtr& t : restart)
        performInBackground([this, t] { bgStartTask(t); });
    for (const TaskPtr& t : stale) {
        t->setRate(0);
        // handed over again off the agent's queue: the hand-over of a .torrent waits
        performInBackground([this, t] {
            std::shared_ptr<LKP2PAgent> agent = p2pAgent();
            if (!agent || t->isDeleted() || agent->fileIDForHash(t->p2pTaskHash()) >= 0)
                return; // the core knows it: its next report speaks for it, finished or not
            handOverToCore(t);
        });
    }
    qint64 down = 0, count = 0, percentage = 0;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        for (const TaskPtr& t : tasks_) {
            if (t->isDeleted() || !t->isP2P() || t->status() != TaskStatusActive)
                continue;
            down += t->rate();
            if (t->filesize() > 0) {
                ++count;
                percentage += t->downloaded() * 100 / t->filesize();
            }
        }
    }
    sg_->setMlnetTaskCount(count);
    sg_->setMlnetTaskPercentage(percentage);
    sg_->setMlnetDownRate(down);
}

QString LKCentralController::ownTorrentPath(const QString& hash)
{
    if (hash.isEmpty() || LKPathUtil::appHomeFolder().isEmpty())
        return QString();
    return LKPathUtil::folderInAppHomeFolder({QStringLiteral("torrents")}) + QLatin1Char('/') + hash.toLower() + QStringLiteral(".torrent");
}

QString LKCentralController::keepOwnTorrentCopy(const QString& source, const QString& hash)
{
    const QString own = ownTorrentPath(hash);
    if (own.isEmpty() || !LKURLUtil::isLocalTorrentFile(source) || LKCommonUtil::getHashOfTorrentWithPath(source) != hash)
        return QString();
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = in.readAll();
    QDir().mkpath(QFileInfo(own).absolutePath());
    QSaveFile out(own);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        consoleLog(QStringLiteral("%1 cannot be written: %2").arg(own, out.errorString()));
        return QString();
    }
    return own;
}

void LKCentralController::handOverToCore(const TaskPtr& t)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent || !t || t->isDeleted())
        return;
    const QString hash = t->p2pTaskHash();
    agent->resetMLDonkeyTaskStatus(hash);
    if (t->isTorrent()) {
        QString own = ownTorrentPath(hash);
        if (!QFileInfo::exists(own))
            own = keepOwnTorrentCopy(t->urlString(), hash);
        if (!own.isEmpty()) {
            // The core keeps its copy of a torrent under torrents/downloads and takes no second
            // one of that name: a copy left from a file it no longer holds would refuse ours.
            const QString downloads = LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/downloads/");
            for (int i = 0; i < 8 && !isRemoteCore(); ++i) {
                const QString stale = torrentPathByHash(hash);
                if (!stale.startsWith(downloads) || !QFile::remove(stale))
                    break;
            }
            agent->startBTTaskWithLocalTorrentFile(own);
            return;
        }
        if (LKURLUtil::isLocalTorrentFile(t->uri())) {
            // the .torrent is gone: the core finds the torrent by its hash
            agent->addTask(QLatin1String(LKURLUtil::kMagnetPrefix) + hash, true);
            return;
        }
    }
    agent->addTask(t->uri(), true);
}

void LKCentralController::reconcileWithCore(const QList<LKP2PCoreFile>& files)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent)
        return;
    QHash<QString, LKP2PCoreFile> held;
    for (const LKP2PCoreFile& f : files)
        held.insert(f.hash, f);
    QStringList cancel, pause;
    std::vector<TaskPtr> handOver;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        QSet<QString> known;
        for (const TaskPtr& t : tasks_) {
            const QString hash = t->isDeleted() || !t->isP2P() ? QString() : t->p2pTaskHash();
            if (hash.isEmpty())
                continue;
            known.insert(hash);
            const auto it = held.constFind(hash);
            const qint64 s = t->status();
            if (s == TaskStatusFinished) {
                // finished and checked: never fetched a second time
                if (it != held.cend() && it->status != TaskStatusFinished)
                    cancel << hash;
                continue;
            }
            if (it == held.cend()) {
                // handed over when the core said it was ready: ed2k and magnet links, and a
                // .torrent added while no core ran
                const bool handedAtReady = t->willStartOnMlnetConnected()
                    && (t->isLocalTorrentFile() || !LKURLUtil::isLocalTorrentFile(t->uri()));
                if (!handedAtReady && (s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusActiveAtLastQuit))
                    handOver.push_back(t);
                continue;
            }
            if (s == TaskStatusPause && it->status == TaskStatusActive && !t->willStartOnMlnetConnected())
                pause << hash;
        }
        // The local core is the program's own: a file that no transfer names is one the user
        // removed while the core was down or that its old state brought back. A file done stays
        // (its data is the user's).
        if (!isRemoteCore()) {
            for (const LKP2PCoreFile& f : files)
                if (!known.contains(f.hash) && f.status != TaskStatusFinished)
                    cancel << f.hash;
        }
    }
    for (const QString& hash : std::as_const(cancel))
        agent->removeTask(hash);
    for (const QString& hash : std::as_const(pause))
        agent->pauseOrResumeTask(hash, false);
    for (const TaskPtr& t : handOver)
        performInBackground([this, t] { handOverToCore(t); });
}

void LKCentralController::coreRefusedLogin()
{
    // forced: the user has to act, whether the window is in front or not
    notify(tr(LKMLDonkeyAgent::kLoginRefusedText), true, QString());
}

// ---------------------------------------------------------------- module installation

void LKCentralController::extract(const TaskPtr& task)
{
    const int status = LKAppUtil::extractMLNETArchive(task->fullPath());
    if (status != 0) {
        MainThread::run([this] { mlnet7zxFailed(); }, false);
        return;
    }
    moduleInstallFailures = 0;
    QFile::setPermissions(LKPathUtil::mlnetBinFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                         | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                         | QFileDevice::ExeOther);
    if (!LKMLDonkeyCore::checkMlnetRunning(LKMLDonkeyCore::programPath()))
        LKMLDonkeyCore::fixDownloadsIni();
    bgRemoveTask(task, true, 1);
    postTaskMessage(LKMessageChannel::msgRemoveTransferFromUI, task, false);
    bool wanted = false;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        wanted = !waitingToSearch_.isEmpty();
        for (const TaskPtr& t : tasks_)
            wanted = wanted || (!t->isDeleted() && t->willStartOnMlnetConnected());
    }
    if (wanted || p2pDownloadFolderNotEmpty())
        startMLNETCore();
}

void LKCentralController::mlnet7zxFailed()
{
    QFile::remove(LKPathUtil::mlnetBinFile());
    if (++moduleInstallFailures >= kMaxModuleInstalls) {
        notify(tr("Failed to install P2P module. Please try again later."), true, QString());
        return;
    }
    notify(tr("Failed to install P2P module..."), true, QString());
    if (TaskPtr module = checkExistenceWithURL(LKAppUtil::p2pModuleURL()))
        performInBackground([this, module] { bgRedownloadTask(module); });
}

// ---------------------------------------------------------------- eD2k search

void LKCentralController::bgDonkeySearch(const QStringList& keywords, qint64 min, qint64 max, const QString& type)
{
    const QString words = keywords.join(QLatin1Char(' ')).trimmed();
    if (words.isEmpty())
        return;
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (agent && !agent->mlnetServerConnected() && coreHasNoServerToAsk(*agent)) {
        endSearchWithoutAsking(tr(kNoServerText));
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        stopSearch_ = false;
        if (!agent || !agent->mlnetServerConnected()) {
            // kept until the core reports its first server
            waitingToSearch_ = words;
            sMin_ = min;
            sMax_ = max;
            sType_ = type;
        } else {
            results_.clear();
            waitingToSearch_.clear();
        }
    }
    if (!agent) {
        startMLNETCore();
        return;
    }
    if (!agent->mlnetServerConnected())
        return;
    agent->startSearch(words, min, max, type);
    armSearchWatchdog();
}

QString LKCentralController::p2pNoteFor(const Task& t, const LKMLDonkeyTask& e, bool noEd2kServer)
{
    if (t.status() != TaskStatusActive)
        return QString();
    if (t.isEd2k() && noEd2kServer)
        return tr(kNoServerNote);
    return e.sources() == 0 ? tr(kNoSourceNote) : QString();
}

bool LKCentralController::coreHasNoServerToAsk(const LKP2PAgent& agent)
{
    const double since = agent.noEd2kServerSince();
    return since >= 0 && Clock::now() - since >= kNoServerGraceSeconds;
}

void LKCentralController::endSearchWithoutAsking(const QString& reason)
{
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        stopSearch_ = true;
        waitingToSearch_.clear();
        results_.clear();
    }
    postMessage({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgShowEmptySearchResultList)},
                 {QString::fromLatin1(LKMessageChannel::kSearchEndReason), reason}}, false);
}

void LKCentralController::endWaitingSearchWithoutServer()
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent || agent->mlnetServerConnected() || !coreHasNoServerToAsk(*agent))
        return;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        if (waitingToSearch_.isEmpty())
            return;
    }
    endSearchWithoutAsking(tr(kNoServerText));
}

void LKCentralController::armSearchWatchdog()
{
    bool running = false;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        searchDeadline_ = Clock::now() + kSearchQuietSeconds;
        running = std::exchange(waitingToKillSearch_, true);
    }
    if (running)
        return;
    // one watchdog per search; every result moves its deadline
    performInBackground([this] {
        for (;;) {
            std::shared_ptr<LKP2PAgent> agent;
            qint64 count = 0;
            {
                std::lock_guard<std::recursive_mutex> g(tasksLock_);
                if (stopSearch_) {
                    waitingToKillSearch_ = false;
                    return;
                }
                if (Clock::now() >= searchDeadline_) {
                    waitingToKillSearch_ = false;
                    stopSearch_ = true;
                    count = qint64(results_.size());
                    agent = p2pAgent();
                } else {
                    count = -1;
                }
            }
            if (count < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (agent)
                agent->closeSearch();
            if (count > 0)
                postMessage({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgRefreshSearchResultList)},
                             {QStringLiteral("searchFinished"), true}}, false);
            else
                postMessage({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgShowEmptySearchResultList)}}, false);
            return;
        }
    });
}

void LKCentralController::handleMLNETSearchReady()
{
    QString words, type;
    qint64 min = 0, max = 0;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        if (waitingToSearch_.isEmpty())
            return;
        words = std::exchange(waitingToSearch_, QString());
        min = sMin_;
        max = sMax_;
        type = sType_;
    }
    // the agent's queue is where this runs: the search starts from another thread
    performInBackground([this, words, min, max, type] { bgDonkeySearch(words.split(QLatin1Char(' ')), min, max, type); });
}

void LKCentralController::handleNewSearchResult(const LKP2PSearchHit& hit)
{
    std::shared_ptr<LKP2PAgent> closeWith;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        if (stopSearch_)
            return;
        if (int(results_.size()) >= kMaxSearchResults) {
            stopSearch_ = true;
            closeWith = p2pAgent();
        } else {
            TaskPtr record = hit.link.isEmpty() ? nullptr : Task::initWithURL(hit.link, cda_ ? cda_->resultsManagedObjectContext() : nullptr);
            if (!record)
                return;
            record->setName(hit.name);
            record->setFilesize(hit.size);
            record->setAvailability(hit.availability);
            record->setCreatedOn(Clock::now());
            record->setStatus(TaskStatusSearchResult);
            results_.push_back(record);
            searchDeadline_ = Clock::now() + kSearchQuietSeconds;
        }
    }
    if (closeWith)
        closeWith->closeSearch();
    postMessage({{QStringLiteral("msg"), QString::fromLatin1(LKMessageChannel::msgRefreshSearchResultList)},
                 {QStringLiteral("searchFinished"), bool(closeWith)}}, false);
}

void LKCentralController::stopMlnetSearch()
{
    bool wasRunning = false;
    {
        std::lock_guard<std::recursive_mutex> g(tasksLock_);
        wasRunning = !stopSearch_;
        stopSearch_ = true;
        waitingToSearch_.clear();
        results_.clear();
    }
    if (!wasRunning)
        return;
    if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
        agent->closeSearch();
}

// ---------------------------------------------------------------- the core's folders

bool LKCentralController::p2pDownloadFolderNotEmpty()
{
    return LKMLDonkeyCore::p2pDownloadFolderNotEmpty();
}

QString LKCentralController::torrentPathByHash(const QString& hash)
{
    return LKMLDonkeyCore::torrentPathByHash(hash);
}
