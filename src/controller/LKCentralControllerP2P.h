#pragma once
// The controller's P2P half: when the core runs and the agent that speaks to it, what the agent
// reports does to the P2P transfers (progress, speed, status, size, name), the speed governor's
// P2P totals, the core's speed limits, the module's installation and the eD2k search. The central
// controller owns it; it reaches the commands on transfers through LKTransferCommandsPort, the
// controller's reactions and pool through LKControllerWork, the rest through Owner, and walks the
// controller's transfer list (LKTransferList) under the list lock, which guards the search's
// state here too. The module's installation and the eD2k search each have a file of their own
// (LKCentralControllerP2PModule.cpp, LKCentralControllerP2PSearch.cpp).
//
// Locks: the list lock is the controller's (taken first, as there); the agent pointer's lock and
// the core-stop lock are each taken alone, and the agent is called outside both.
#include "controller/LKControllerParts.h"
#include "core/Task.h"
#include "platform/LKError.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LKMLDonkeyDelegate;
class LKMLDonkeyTask;
class LKP2PAgent;
class LKP2PCoreHost;
class LKSpeedGovernor;
class LKTransferList;
struct LKP2PCoreFile;
struct LKP2PSearchHit;
struct LKTorrentInfo;

class LKCentralControllerP2P : public LKP2PCorePort {
public:
    // What the P2P half asks of the controller that owns it.
    class Owner {
    public:
        virtual ~Owner() = default;
        // to the main window, not waited for
        virtual void notify(const QString& text, bool forceShow) = 0;
        // a transfer's end and a new name, reported as the engines report theirs
        virtual void finishTransfer(const TaskPtr& task) = 0;
        virtual void failTransfer(const TaskPtr& task, qint64 status, const LKError& error) = 0;
        virtual void nameChanged(const TaskPtr& task) = 0;
        // the add road
        virtual TaskPtr checkExistenceWithURL(const QString& url) = 0;
        virtual bool addTaskWithStringUrl(const QString& url) = 0;
        virtual void addP2PTaskPostProcess(const TaskPtr& task, const QString& url) = 0;
    };

    // longer than the core's stop sequence takes with every step waited out
    static constexpr std::chrono::milliseconds kCoreStopBound{15000};
    // told when the core died five times in a row and P2P was turned off
    static constexpr const char* kRestartsExhaustedText =
        "The P2P core stopped again and again, so P2P is now off. Turn it on again in Preferences, P2P.";

    // Makes an agent (not started yet) that reports to events; forSearch: made for a waiting search.
    using MakeAgent = std::function<std::shared_ptr<LKP2PAgent>(LKMLDonkeyDelegate* events, bool forSearch)>;

    // The agent reports to events; core is the core as a program and a folder; makeAgent empty:
    // the P2P engine's agent.
    LKCentralControllerP2P(Owner& owner, LKControllerWork& work, LKTransferCommandsPort& commands, LKMLDonkeyDelegate* events,
                           LKTransferList& list, LKSpeedGovernor* governor, std::shared_ptr<LKP2PCoreHost> core,
                           MakeAgent makeAgent = {});
    ~LKCentralControllerP2P() override;
    LKCentralControllerP2P(const LKCentralControllerP2P&) = delete;
    LKCentralControllerP2P& operator=(const LKCentralControllerP2P&) = delete;

    // ---- the core's life cycle
    void startMLNETCore();
    void startCore() override { startMLNETCore(); }
    // P2P turned on (Preferences): the core starts and what P2P off paused goes on.
    void p2pSwitchedOn();
    // Why the core is stopped, which decides what becomes of its running transfers.
    enum class CoreStop {
        Stopped,     // they pause
        SwitchedOff, // P2P turned off (Preferences): they pause, and go on when it is turned on
        Quitting,    // their statuses stay for the next start
        Restarting,  // a core that broke is restarted: they go on with the new one
    };
    // Drops the agent and marks the transfers at once; the core's stop, which may take seconds,
    // runs on this thread unless it is the main thread (a start asked for meanwhile waits for it).
    void killMLNET(CoreStop why);
    // Waits, up to the bound, until no core is being stopped (quit, tests).
    bool waitForCoreStops(std::chrono::milliseconds bound);
    // The controller goes away: the agent stops on this thread (nothing may report after it).
    void shutDownAgent();
    bool mlnetIsRunning() const;
    // A local start is under way.
    bool mlnetStarting() const { return mlnetStarting_; }
    qint64 mlnetUpgradeDialogResult() const { return mlnetUpgradeDialogResult_; }
    void setMlnetUpgradeDialogResult(qint64 v) { mlnetUpgradeDialogResult_ = v; }
    // The P2P agent while a core is used. Read and replaced from any thread, under mlnetLock_.
    std::shared_ptr<LKP2PAgent> p2pAgent() const override;
    void setP2PAgentForTesting(std::shared_ptr<LKP2PAgent> agent);

    // ---- transfers and the core's files
    // The P2P transfers' own copy of their .torrent (by info-hash), in the program's folder.
    static QString ownTorrentPath(const QString& hash);
    QString keptTorrentPath(const QString& hash) const override { return ownTorrentPath(hash); }
    // Keeps source (a .torrent of that info-hash) as that copy; answers the copy, or empty.
    static QString keepOwnTorrentCopy(const QString& source, const QString& hash);
    // The local core keeps the .torrent of each BitTorrent file it downloads as
    // torrents/downloads/<the torrent's name>.torrent and refuses another torrent of that name
    // (saying so in its own log only). The reason for a .torrent it would refuse, or empty.
    static QString torrentRefusal(const QString& torrentPath);
    static constexpr const char* kTorrentNameTakenText =
        "The P2P core already downloads another torrent named \"%1\" and takes no second one of that name.";
    // Hands a transfer the core lacks to the core again: from its own .torrent when it has one,
    // else from its link (blocking: call it off the main thread and the controller's queue).
    void handOverToCore(const TaskPtr& task) override;
    // Hands a .torrent to the core, or fails the transfer with the reason the core would refuse
    // it for; answers whether it was handed.
    bool handTorrentToCore(const TaskPtr& task, const QString& torrentPath);
    bool p2pDownloadFolderNotEmpty();
    QString torrentPathByHash(const QString& hash) override;
    // The finished module archive is unpacked and installed (background).
    void extract(const TaskPtr& task);

    // ---- what the P2P agent reports (on the controller's queue)
    void reconcileWithCore(const QList<LKP2PCoreFile>& files);
    void coreRefusedLogin();
    void restartMLNET();
    void remoteMlnetFailed();
    void handleMLNETConnected();
    void handleMLNETFeedTaskReady();
    void handleTorrentInfo(const LKTorrentInfo& info);
    void handleSpeedLimitValueChanges(const Notification& n);
    void ratesChange(qint64 up, qint64 down, const QVariantMap& tasks);
    void handleMLNETSearchReady();
    void handleNewSearchResult(const LKP2PSearchHit& hit);

    // ---- the eD2k search
    void bgDonkeySearch(const QStringList& keywords, qint64 min, qint64 max, const QString& type);
    void stopMlnetSearch();
    // copies taken under the list lock
    std::vector<TaskPtr> resultListCopy() const;
    QString waitingToSearch() const;

private:
    void startMLNETCoreInMainThread();
    // The rest of the start decision once the installed module has been read (main thread).
    void startWithModuleChecked(bool outdated);
    // Makes and starts the agent; one that is still there stops first (main thread).
    void makeAgent();
    // The agent's stop, which may take seconds, runs in the background; startAfter: the core is
    // started again once no stop is under way.
    void stopInBackground(std::shared_ptr<LKP2PAgent> agent, bool startAfter);
    // The module archive's download, once, and only from an address with a digest to check it.
    void addP2PModuleDownload();
    void doRestartMLNET();
    void mlnet7zxFailed();
    std::shared_ptr<LKP2PAgent> setP2PAgent(std::shared_ptr<LKP2PAgent> agent);
    void armSearchWatchdog();
    // No core to run and no module that may be fetched: tells the rows, a waiting search and
    // (once) the user; answers whether that was the case.
    bool tellNoCoreInstalled();
    // a core is there: rows no longer say that none is installed
    void forgetNoCoreNotes();
    void giveMagnetTrackersAgain(const QString& hash);
    static bool coreHasNoServerToAsk(const LKP2PAgent& agent);
    static QString p2pNoteFor(const Task& t, const LKMLDonkeyTask& e, bool noEd2kServer);
    void endSearchWithoutAsking(const QString& reason);
    void endWaitingSearchWithoutServer();

    Owner& owner_;
    LKControllerWork& work_;
    LKTransferCommandsPort& commands_;
    LKMLDonkeyDelegate* events_;
    // the controller's list; its lock guards the search's state here too
    LKTransferList& list_;
    LKSpeedGovernor* governor_;
    std::shared_ptr<LKP2PCoreHost> p2pCore_;
    MakeAgent makeAgent_;
    // gone with this object: what was queued to the main thread finds it so
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    // only through p2pAgent() and setP2PAgent(); the replaced one is released outside the lock
    std::shared_ptr<LKP2PAgent> mlnet_;
    mutable std::mutex mlnetLock_;
    qint64 restartCount_ = 0;
    double connectedAt_ = -1.0; // when the running core logged in; -1: it has not
    std::atomic<bool> mlnetStarting_{false};
    std::atomic<qint64> mlnetUpgradeDialogResult_{0};
    // cores being stopped off the main thread, and whether a start waits for them
    std::mutex coreStopLock_;
    std::condition_variable coreStopped_;
    int coreStops_ = 0;
    bool startAfterStop_ = false;
    // transfers paused because P2P was turned off; they go on when it is turned on (list lock)
    QStringList pausedByP2POff_;
    // the hashes the current core has been seen holding, and those handed to it again whose data
    // it is to check once it holds them, and those whose check has not caught up yet (list lock)
    std::weak_ptr<LKP2PAgent> seenBy_;
    QSet<QString> seenInCore_, checkWanted_, checking_;
    RefTime lastCoreSave_ = -1; // when the core was last told to save its list (list lock)
    std::atomic<bool> noCoreTold_{false}; // the user has been told that P2P needs a core
    // the search, under the list lock
    std::vector<TaskPtr> results_;
    QString waitingToSearch_;
    QString sType_;
    qint64 sMin_ = 0, sMax_ = 0;
    bool waitingToKillSearch_ = false, stopSearch_ = false;
    RefTime searchDeadline_ = 0; // a search with no result until then is over
};
