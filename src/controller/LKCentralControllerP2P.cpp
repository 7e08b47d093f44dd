// The controller's P2P half: the core's life cycle, torrent information, rates, speed limits. The
// module's installation is in LKCentralControllerP2PModule.cpp, the eD2k search in
// LKCentralControllerP2PSearch.cpp.
#include "controller/LKCentralControllerP2P.h"

#include "controller/LKCentralController.h"
#include "controller/LKCentralControllerSupport.h"
#include "controller/LKTransferList.h"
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
#include "core/LKP2PCoreHost.h"
#include "platform/Bencode.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <thread>

namespace K = LKDefaultsKey;
using namespace LKControllerSupport;

namespace {
constexpr qint64 kMaxRestarts = 5;
// a core that stayed logged in this long has run: its next death starts the count anew
constexpr double kCoreRanSeconds = 60.0;
// while a transfer runs the core saves its list this often: a killed core comes back with the
// bytes it had then (it takes back what its list says it had, not what its temporary file holds)
constexpr double kCoreSaveSeconds = 20.0;
constexpr int kRestartPauseMs = 1500;

// The core had every byte of the transfer and was killed once it had moved the file into place,
// before it said so: a core restarted from its older list holds the file unfinished and would
// fetch it again beside the user's. The file whole in place tells that the move was over.
bool movedBeforeTheCoreSaidSo(const TaskPtr& t, qint64 coreDownloaded)
{
    if (t->filesize() <= 0 || t->downloaded() < t->filesize() || coreDownloaded >= t->filesize())
        return false;
    const QFileInfo placed(t->fullPath());
    return placed.isFile() && placed.size() == t->filesize();
}
// an entry reported longer ago than this no longer speaks for its transfer
constexpr double kFreshReport = 30.0;
// the first button of the upgrade question
constexpr qint64 kUpgradeAccepted = 1000;

bool isRemoteCore()
{
    const QString host = Defaults::standard().stringForKey(K::MlnetHost);
    return !host.isEmpty() && host != QLatin1String(LKMLDonkeyAgent::kLocalCoreHost);
}
} // namespace

// ---------------------------------------------------------------- life cycle

LKCentralControllerP2P::LKCentralControllerP2P(Owner& owner, LKControllerWork& work, LKTransferCommandsPort& commands,
                                               LKMLDonkeyDelegate* events, LKTransferList& list, LKSpeedGovernor* governor,
                                               std::shared_ptr<LKP2PCoreHost> core, MakeAgent makeAgent)
    : owner_(owner), work_(work), commands_(commands), events_(events), list_(list), governor_(governor), p2pCore_(std::move(core)),
      makeAgent_(std::move(makeAgent))
{
    if (!makeAgent_)
        makeAgent_ = [](LKMLDonkeyDelegate* delegate, bool forSearch) { return std::make_shared<LKMLDonkeyAgent>(delegate, forSearch); };
}

LKCentralControllerP2P::~LKCentralControllerP2P() = default;

std::shared_ptr<LKP2PAgent> LKCentralControllerP2P::p2pAgent() const
{
    std::lock_guard<std::mutex> g(mlnetLock_);
    return mlnet_;
}

std::shared_ptr<LKP2PAgent> LKCentralControllerP2P::setP2PAgent(std::shared_ptr<LKP2PAgent> agent)
{
    std::lock_guard<std::mutex> g(mlnetLock_);
    std::swap(mlnet_, agent);
    return agent; // the one replaced, released by the caller outside the lock
}

void LKCentralControllerP2P::setP2PAgentForTesting(std::shared_ptr<LKP2PAgent> agent)
{
    setP2PAgent(std::move(agent));
}

void LKCentralControllerP2P::shutDownAgent()
{
    if (std::shared_ptr<LKP2PAgent> agent = setP2PAgent(nullptr))
        agent->shutDown();
}

void LKCentralControllerP2P::p2pSwitchedOn()
{
    startMLNETCore();
    // what P2P off paused goes on
    QStringList paused;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        paused.swap(pausedByP2POff_);
    }
    if (!paused.isEmpty())
        work_.performInBackground([this, paused] { commands_.bgResumeAllTasks(paused); });
}

void LKCentralControllerP2P::startMLNETCore()
{
    if (MainThread::isMainThread())
        startMLNETCoreInMainThread();
    else
        MainThread::run([this] { startMLNETCoreInMainThread(); }, false);
}

void LKCentralControllerP2P::startMLNETCoreInMainThread()
{
    {
        // two cores would share one folder and its ports: the new one comes once the old is gone
        std::lock_guard<std::mutex> g(coreStopLock_);
        if (coreStops_ > 0) {
            startAfterStop_ = true;
            return;
        }
    }
    if (isRemoteCore()) {
        makeAgent();
        return;
    }
    const QString program = p2pCore_->programPath();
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
    if (!p2pCore_->checksModule(program)) {
        makeAgent();
        return;
    }
    // The module is read in the background (a home folder on a network mount may take long to
    // answer); the decision goes on here with what it found.
    work_.performInBackground([this, program, alive = std::weak_ptr<int>(lifetime_)] {
        const bool outdated = p2pCore_->isOutdatedModule(program);
        MainThread::run([this, alive, outdated] {
            if (alive.lock()) // this object goes away on the main thread too
                startWithModuleChecked(outdated);
        }, false);
    });
}

void LKCentralControllerP2P::startWithModuleChecked(bool outdated)
{
    if (outdated) {
        // the main window asks the user and stores the answer before this returns
        LKMessageChannel::toWindowAndWait().askP2PModuleUpgrade();
        if (mlnetUpgradeDialogResult_ == kUpgradeAccepted) {
            p2pCore_->forgetFirstRun(); // the new core gets the first-run options
            killMLNET(CoreStop::Stopped);
            addP2PModuleDownload();
            mlnetStarting_ = false;
            return;
        }
    }
    makeAgent();
}

void LKCentralControllerP2P::makeAgent()
{
    // Two cores would share one folder and its ports: an agent still there stops first, in the
    // background, and the start comes again once it is gone.
    if (std::shared_ptr<LKP2PAgent> old = setP2PAgent(nullptr)) {
        mlnetStarting_ = false;
        stopInBackground(std::move(old), true);
        return;
    }
    bool forSearch = false;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        forSearch = !waitingToSearch_.isEmpty();
    }
    std::shared_ptr<LKP2PAgent> agent = makeAgent_(events_, forSearch);
    setP2PAgent(agent);
    agent->startMLNET();
}

void LKCentralControllerP2P::forgetNoCoreNotes()
{
    const QString note = tr(LKCentralController::kNoCoreNote);
    std::vector<TaskPtr> cleared;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            if (!t->isDeleted() && t->p2pNote() == note) {
                t->setP2PNote(QString());
                cleared.push_back(t);
            }
        }
    }
    for (const TaskPtr& t : cleared)
        LKMessageChannel::toWindow().updateSingleTask(t);
}

bool LKCentralControllerP2P::tellNoCoreInstalled()
{
    // a module is fetched only from an address set with the digest that lets it be installed
    if (!LKAppUtil::p2pModuleURL().isEmpty()
        && !Defaults::standard().stringForKey(QLatin1String(K::P2PModuleSHA256)).trimmed().isEmpty())
        return false;
    const QString note = tr(LKCentralController::kNoCoreNote);
    std::vector<TaskPtr> marked;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            if (t->isDeleted() || !t->isP2P() || t->status() == TaskStatusFinished || t->p2pNote() == note)
                continue;
            t->setP2PNote(note);
            t->setRate(0);
            marked.push_back(t);
        }
    }
    for (const TaskPtr& t : marked)
        LKMessageChannel::toWindow().updateSingleTask(t);
    bool searchWaited = false;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        searchWaited = !waitingToSearch_.isEmpty();
    }
    if (searchWaited)
        endSearchWithoutAsking(tr(LKCentralController::kNoCoreNote));
    if (!noCoreTold_.exchange(true))
        MainThread::run([] {
            LKCommonUtil::showAlert(tr(LKCentralController::kNoCoreText).arg(Defaults::standard().filePath()),
                                    tr(LKCentralController::kNoCoreTitle), QString(), QString(), tr("OK"));
        }, false);
    return true;
}

void LKCentralControllerP2P::killMLNET(CoreStop why)
{
    std::shared_ptr<LKP2PAgent> agent = setP2PAgent(nullptr);
    if (!agent)
        return;
    mlnetStarting_ = false;
    const bool keepStatuses = why == CoreStop::Quitting || why == CoreStop::Restarting;
    commands_.setDontContinueQueue(true);
    if (!keepStatuses) {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            if (!t->isDeleted() && t->isP2P() && t->status() == TaskStatusActive) {
                t->setStatus(TaskStatusPause);
                t->setRate(0);
                if (why == CoreStop::SwitchedOff)
                    pausedByP2POff_ << t->uiid();
                LKMessageChannel::toWindow().updateSingleTask(t);
            }
        }
    }
    // after the reactions to these pauses, which are queued before
    work_.react([this] {
        if (!work_.terminated())
            commands_.setDontContinueQueue(false);
    });
    governor_->setMlnetUpRate(-1);
    governor_->setMlnetDownRate(0);
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        results_.clear();
    }
    LKMessageChannel::toWindow().MLNETLivingDying(false);
    if (!MainThread::isMainThread()) {
        agent->shutDown();
        return;
    }
    stopInBackground(std::move(agent), false);
}

void LKCentralControllerP2P::stopInBackground(std::shared_ptr<LKP2PAgent> agent, bool startAfter)
{
    // A core that ignores its stop takes seconds to end: the window goes on meanwhile.
    {
        std::lock_guard<std::mutex> g(coreStopLock_);
        ++coreStops_;
        startAfterStop_ = startAfterStop_ || startAfter;
    }
    work_.performInBackground([this, agent = std::move(agent)]() mutable {
        agent->shutDown();
        agent.reset();
        bool start = false;
        {
            std::lock_guard<std::mutex> g(coreStopLock_);
            if (--coreStops_ == 0)
                start = std::exchange(startAfterStop_, false) && !work_.terminated();
        }
        coreStopped_.notify_all();
        if (start)
            startMLNETCore();
    });
}

bool LKCentralControllerP2P::waitForCoreStops(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> g(coreStopLock_);
    return coreStopped_.wait_for(g, bound, [this] { return coreStops_ == 0; });
}

void LKCentralControllerP2P::restartMLNET()
{
    // A login alone does not count as a core that works: one that logs in and dies at once would
    // be restarted for ever.
    if (const double since = std::exchange(connectedAt_, -1.0); since >= 0 && Clock::now() - since >= kCoreRanSeconds)
        restartCount_ = 0;
    if (restartCount_ < kMaxRestarts) {
        ++restartCount_;
        work_.performInBackground([this] { doRestartMLNET(); });
        return;
    }
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    // forced: P2P is off until the user turns it on again
    owner_.notify(tr(kRestartsExhaustedText), true);
    // the agent that asked is dropped off its own queue
    work_.performInBackground([this] { killMLNET(CoreStop::Stopped); });
}

void LKCentralControllerP2P::doRestartMLNET()
{
    // the transfers go on with the new core
    killMLNET(CoreStop::Restarting);
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPauseMs));
    startMLNETCore();
}

void LKCentralControllerP2P::remoteMlnetFailed()
{
    // The agent's queue waits for nothing of ours, but the drop stays off the reactions' queue.
    work_.performInBackground([this] { killMLNET(CoreStop::Stopped); });
}

bool LKCentralControllerP2P::mlnetIsRunning() const
{
    return bool(p2pAgent());
}

void LKCentralControllerP2P::handleMLNETConnected()
{
    mlnetStarting_ = false;
    connectedAt_ = Clock::now();
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records())
            if (!t->isDeleted() && t->isP2P() && t->status() == TaskStatusActiveAtLastQuit)
                t->setStatus(TaskStatusActive);
    }
    commands_.bgUpdateTopButtonsStatus();
}

void LKCentralControllerP2P::handleMLNETFeedTaskReady()
{
    LKMessageChannel::toWindow().MLNETLivingDying(true);
    std::vector<TaskPtr> torrents;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            // a finished one waits for nothing (a core restarted after it finished must not
            // fetch it again)
            if (t->isDeleted() || !t->isP2P() || !t->willStartOnMlnetConnected() || t->status() == TaskStatusFinished)
                continue;
            if (t->isLocalTorrentFile())
                torrents.push_back(t);
            owner_.addP2PTaskPostProcess(t, t->uri());
        }
    }
    // a .torrent added while no core ran: its copy in the core's folder is handed over, off the
    // agent's queue (the hand-over waits for the core to take in its folder)
    for (const TaskPtr& t : torrents) {
        work_.performInBackground([this, t] {
            std::shared_ptr<LKP2PAgent> agent = p2pAgent();
            const QString path = torrentPathByHash(t->p2pTaskHash());
            if (!agent || t->isDeleted())
                return;
            if (!path.isEmpty())
                handTorrentToCore(t, path);
            else
                agent->addTask(t->uri(), true);
        });
    }
}

void LKCentralControllerP2P::giveMagnetTrackersAgain(const QString& hash)
{
    QStringList trackers;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            if (t->isDeleted() || t->p2pTaskHash() != hash)
                continue;
            const QString link = t->uri();
            if (!link.startsWith(QLatin1String("magnet:?"), Qt::CaseInsensitive))
                break;
            // "tr", and "tr.0", "tr.1", ... (the form made from a .torrent's tiers)
            static const QRegularExpression numbered(QStringLiteral("^tr\\.\\d{1,4}$"));
            for (const auto& [key, value] : QUrlQuery(link.mid(8)).queryItems(QUrl::FullyDecoded))
                if (key == QLatin1String("tr") || numbered.match(key).hasMatch())
                    trackers << value;
            break;
        }
    }
    if (trackers.isEmpty())
        return;
    if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
        agent->giveTrackers(hash, trackers);
}

void LKCentralControllerP2P::handleTorrentInfo(const LKTorrentInfo& info)
{
    const QString hash = info.hash.toLower();
    // the core's file made from a magnet link's metadata has lost the link's trackers
    giveMagnetTrackersAgain(hash);
    // and is a new file in the core's list: saved, a killed core comes back with it and its
    // metadata, not with the placeholder that waited for them
    if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
        agent->saveCoreState();
    const QString name = info.name;
    const qint64 size = info.size;
    const qint64 fileCount = info.fileCount;
    std::lock_guard<std::recursive_mutex> g(list_.lock());
    for (const TaskPtr& t : list_.records()) {
        if (t->isDeleted() || t->p2pTaskHash() != hash)
            continue;
        if (t->filesize() == -2 && size >= 2 && size != t->filesize()) {
            t->setFilesize(size);
            t->updateSizes(false);
        }
        if (!name.isEmpty() && name.compare(t->p2pTaskHash(), Qt::CaseInsensitive) != 0 && name != t->name()) {
            t->setT_name(name);
            owner_.nameChanged(t);
        }
        if (t->status() != TaskStatusFinished && t->status() != TaskStatusPause)
            t->setStatus(TaskStatusActive);
        if (fileCount >= 1)
            t->setIsMultiFiles(true);
        LKMessageChannel::toWindow().updateSingleTask(t);
        list_.saveSoon();
        return;
    }
}

void LKCentralControllerP2P::handleSpeedLimitValueChanges(const Notification&)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    const Defaults& d = Defaults::standard();
    qint64 down = LKAppUtil::overallDownloadLimitKbps();
    if (down) {
        if (governor_->runningHttpTasksCount() > 0)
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

void LKCentralControllerP2P::ratesChange(qint64 up, qint64, const QVariantMap& tasks)
{
    // the last reports of an agent being stopped speak for nobody
    if (!p2pAgent())
        return;
    governor_->setMlnetUpRate(up);
    endWaitingSearchWithoutServer();
    const std::shared_ptr<LKP2PAgent> reporter = p2pAgent();
    const bool noServer = reporter && !reporter->mlnetServerConnected() && coreHasNoServerToAsk(*reporter);
    const RefTime now = Clock::now();
    std::vector<TaskPtr> stale, restart;
    QStringList check, hold;
    bool save = false;
    int slotsFreed = 0;
    for (auto it = tasks.cbegin(); it != tasks.cend(); ++it) {
        const LKMLDonkeyTaskPtr e = it.value().value<LKMLDonkeyTaskPtr>();
        if (!e || e->status() == LKMLDonkeyTask::kStatusRemoving)
            continue;
        const QString hash = e->p2pTaskHash();
        if (hash.isEmpty())
            continue;
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            if (t->isDeleted() || !t->isP2P() || t->p2pTaskHash() != hash)
                continue;
            if (t->status() == TaskStatusFinished) {
                // done and checked: a core that fetches it again (an old state restored) speaks
                // for its new copy, not for this transfer, and that copy is held still (its cancel
                // would delete the data; fetched, it would land beside the user's file)
                t->setRate(0);
                if (e->status() == TaskStatusActive && now - e->lastUpdateTime() <= kFreshReport)
                    hold << hash;
                break;
            }
            t->setRate(qint64(e->currSpeed()));
            if (now - e->lastUpdateTime() <= kFreshReport) {
                // The core holds it now: its list is saved, so that a core killed from here on
                // comes back with it; one handed again checks the data its last core left.
                if (seenBy_.lock() != reporter) {
                    seenBy_ = reporter;
                    seenInCore_.clear();
                }
                if (!seenInCore_.contains(hash)) {
                    seenInCore_.insert(hash);
                    save = true;
                }
                if (checkWanted_.remove(hash)) {
                    check << hash;
                    checking_.insert(hash);
                }
                qint64 got = e->downloaded();
                if (checking_.contains(hash)) {
                    // the core counts from 0 until it has checked its data: what was had stays
                    if (got >= t->downloaded() || e->status() == TaskStatusFinished)
                        checking_.remove(hash);
                    else
                        got = t->downloaded();
                }
                if (got < t->downloaded() && e->status() != TaskStatusFinished && movedBeforeTheCoreSaidSo(t, got)) {
                    // a restarted core's older list speaks for its new copy, held still
                    owner_.finishTransfer(t);
                    hold << hash;
                    LKMessageChannel::toWindow().updateSingleTask(t);
                    break;
                }
                if (t->downloaded() != got)
                    t->setDownloaded(got);
                if (e->fileSize() >= 2 && t->filesize() <= 0)
                    t->setFilesize(e->fileSize());
                if (const qint64 s = e->status(); s != t->status() && t->status() != TaskStatusFinished) {
                    if (s == TaskStatusFinished) {
                        // the core has moved the file into place: a list saved now no longer
                        // holds it, so a restarted core neither fetches nor moves it again
                        owner_.finishTransfer(t);
                        save = true;
                    }
                    else if (isError(s))
                        owner_.failTransfer(t, s, LKError(tr("The P2P core stopped the file.")));
                    else
                        t->setStatus(s);
                }
                if (t->willStartOnMlnetConnected() && t->status() == TaskStatusPause) {
                    t->setWillStartOnMlnetConnected(false);
                    restart.push_back(t);
                }
                const QString note = p2pNoteFor(*t, *e, noServer);
                t->setP2PNote(note);
                const bool withoutSource = note == tr(LKCentralController::kNoSourceNote);
                if (withoutSource && !t->withoutSource())
                    ++slotsFreed;
                t->setWithoutSource(withoutSource);
                t->updateSizes(true);
                LKMessageChannel::toWindow().updateSingleTask(t);
                break;
            }
            const qint64 s = t->status();
            if (s != TaskStatusFinished && s != TaskStatusPause && !isError(s))
                stale.push_back(t);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        bool running = false;
        for (const TaskPtr& t : list_.records())
            running = running || (!t->isDeleted() && t->isP2P() && t->status() == TaskStatusActive && t->rate() > 0);
        if (running && (lastCoreSave_ < 0 || now - lastCoreSave_ >= kCoreSaveSeconds))
            save = true;
        if (save)
            lastCoreSave_ = now;
    }
    if (reporter) {
        for (const QString& hash : std::as_const(hold))
            reporter->pauseOrResumeTask(hash, false);
        for (const QString& hash : std::as_const(check))
            reporter->checkCoreData(hash);
        if (save)
            reporter->saveCoreState();
    }
    for (const TaskPtr& t : restart)
        work_.performInBackground([this, t] { commands_.bgStartTask(t); });
    if (slotsFreed > 0)
        work_.performInBackground([this, slotsFreed] { commands_.continueWaitingQueue(slotsFreed); });
    for (const TaskPtr& t : stale) {
        t->setRate(0);
        // handed over again off the agent's queue: the hand-over of a .torrent waits
        work_.performInBackground([this, t] {
            std::shared_ptr<LKP2PAgent> agent = p2pAgent();
            if (!agent || t->isDeleted() || agent->fileIDForHash(t->p2pTaskHash()) >= 0)
                return; // the core knows it: its next report speaks for it, finished or not
            handOverToCore(t);
        });
    }
    qint64 down = 0, count = 0, percentage = 0;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        for (const TaskPtr& t : list_.records()) {
            if (t->isDeleted() || !t->isP2P() || t->status() != TaskStatusActive)
                continue;
            down += t->rate();
            if (t->filesize() > 0) {
                ++count;
                percentage += t->downloaded() * 100 / t->filesize();
            }
        }
    }
    governor_->setMlnetTaskCount(count);
    governor_->setMlnetTaskPercentage(percentage);
    governor_->setMlnetDownRate(down);
}

QString LKCentralControllerP2P::ownTorrentPath(const QString& hash)
{
    if (hash.isEmpty() || LKPathUtil::appHomeFolder().isEmpty())
        return QString();
    return LKPathUtil::folderInAppHomeFolder({QStringLiteral("torrents")}) + QLatin1Char('/') + hash.toLower() + QStringLiteral(".torrent");
}

QString LKCentralControllerP2P::keepOwnTorrentCopy(const QString& source, const QString& hash)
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

QString LKCentralControllerP2P::torrentRefusal(const QString& torrentPath)
{
    if (isRemoteCore())
        return QString();
    const QByteArray data = LKCommonUtil::readTorrentFile(torrentPath);
    const LKResult<BValue> root = Bencode::decode(data);
    const BValue* info = root ? root->find("info") : nullptr;
    if (!info)
        return QString();
    // the core names its copy by the UTF-8 name when the torrent has one
    const BValue* named = info->find("name.utf-8");
    if (!named || !named->isBytes())
        named = info->find("name");
    if (!named || !named->isBytes())
        return QString();
    const QString name = QString::fromUtf8(named->toBytes());
    // a name is looked up as one plain component of the core's folder, never as a path
    if (name.isEmpty() || LKPathUtil::safeFileName(name) != name)
        return QString();
    const QString held = LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/downloads/") + name + QStringLiteral(".torrent");
    if (!QFileInfo::exists(held) || LKCommonUtil::getHashOfTorrentWithData(data) == LKCommonUtil::getHashOfTorrentWithPath(held))
        return QString();
    return tr(kTorrentNameTakenText).arg(name);
}

bool LKCentralControllerP2P::handTorrentToCore(const TaskPtr& t, const QString& torrentPath)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent || !t || t->isDeleted())
        return false;
    if (const QString why = torrentRefusal(torrentPath); !why.isEmpty()) {
        consoleLog(QStringLiteral("%1: %2").arg(torrentPath, why));
        t->setRate(0);
        owner_.failTransfer(t, TaskStatusError, LKError(why));
        return false;
    }
    agent->startBTTaskWithLocalTorrentFile(torrentPath);
    return true;
}

void LKCentralControllerP2P::handOverToCore(const TaskPtr& t)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent || !t || t->isDeleted())
        return;
    const QString hash = t->p2pTaskHash();
    agent->resetMLDonkeyTaskStatus(hash);
    if (t->downloaded() > 0) {
        // the core's temporary file may hold what an earlier core fetched of it (a check of a
        // file that has nothing yet, while it downloads, leaves the core counting its bytes twice)
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        checkWanted_.insert(hash);
    }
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
            handTorrentToCore(t, own);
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

void LKCentralControllerP2P::reconcileWithCore(const QList<LKP2PCoreFile>& files)
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent)
        return;
    QHash<QString, LKP2PCoreFile> held;
    for (const LKP2PCoreFile& f : files)
        held.insert(f.hash, f);
    QStringList cancel, pause;
    QList<qint64> deadPlaceholders;
    std::vector<TaskPtr> handOver, finished;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        QSet<QString> known;
        for (const TaskPtr& t : list_.records()) {
            const QString hash = t->isDeleted() || !t->isP2P() ? QString() : t->p2pTaskHash();
            if (hash.isEmpty())
                continue;
            known.insert(hash);
            const auto it = held.constFind(hash);
            const qint64 s = t->status();
            if (s == TaskStatusFinished) {
                // Finished and checked: never fetched a second time, and never cancelled either.
                // A core that brought back an older state lists it unfinished, and the core's
                // cancel deletes the file's data, the user's finished file with it: it is only
                // held still.
                if (it != held.cend() && it->status == TaskStatusActive)
                    pause << hash;
                continue;
            }
            // handed over when the core said it was ready: ed2k and magnet links, and a .torrent
            // added while no core ran (which the next core gets from the transfer's own copy, as
            // any transfer from a .torrent that it lacks: never as a bare magnet)
            const bool handedAtReady = t->willStartOnMlnetConnected()
                && (t->isLocalTorrentFile() || !QFileInfo::exists(ownTorrentPath(hash)));
            if (handedAtReady && t->isLocalTorrentFile())
                t->setIsLocalTorrentFile(false);
            if (it == held.cend()) {
                if (!handedAtReady && (s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusActiveAtLastQuit))
                    handOver.push_back(t);
                continue;
            }
            // A magnet link's placeholder (named by its hash, of size 1) that a core brought back
            // from its saved list no longer waits for the metadata, and the link given again finds
            // it there: it goes (it holds no data) and the link is handed over anew.
            if (t->isTorrent() && !t->isLocalTorrentFile() && it->size <= 1 && it->status != TaskStatusFinished
                && it->name.compare(hash, Qt::CaseInsensitive) == 0
                && (s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusActiveAtLastQuit)) {
                deadPlaceholders << it->id;
                handOver.push_back(t);
                continue;
            }
            // moved before the core said so: finished, and the core's copy held still (never
            // cancelled: that deletes a file's data)
            if (it->status != TaskStatusFinished && movedBeforeTheCoreSaidSo(t, it->downloaded)) {
                finished.push_back(t);
                pause << hash;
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
    for (qint64 id : std::as_const(deadPlaceholders))
        agent->removeCoreFile(id);
    for (const TaskPtr& t : finished)
        owner_.finishTransfer(t);
    for (const QString& hash : std::as_const(pause))
        agent->pauseOrResumeTask(hash, false);
    for (const TaskPtr& t : handOver)
        work_.performInBackground([this, t] { handOverToCore(t); });
}

void LKCentralControllerP2P::coreRefusedLogin()
{
    // forced: the user has to act, whether the window is in front or not
    owner_.notify(LKMLDonkeyAgent::refusedLoginText(), true);
}

// ---------------------------------------------------------------- a row's note

QString LKCentralControllerP2P::p2pNoteFor(const Task& t, const LKMLDonkeyTask& e, bool noEd2kServer)
{
    if (t.status() != TaskStatusActive)
        return QString();
    if (t.isEd2k() && noEd2kServer)
        return tr(LKCentralController::kNoServerNote);
    return e.sources() == 0 ? tr(LKCentralController::kNoSourceNote) : QString();
}

// ---------------------------------------------------------------- the core's folders

bool LKCentralControllerP2P::p2pDownloadFolderNotEmpty()
{
    return p2pCore_->downloadFolderNotEmpty();
}

QString LKCentralControllerP2P::torrentPathByHash(const QString& hash)
{
    return p2pCore_->torrentPathByHash(hash);
}
