#pragma once
// The one owner of every transfer of the running program: the list of records and its store, the
// HTTP operators, the speed governor, the P2P agent while a core is used and the remote-download
// agent while a cloud account is linked. The one place that knows every engine: its local, P2P
// and remote halves are the files of this folder.
//
// What happens to a transfer reaches the controller as events: the engines report them through
// the typed interfaces of core (an HTTP operator through LKHTTPOperatorDelegate), and a record's
// status change through its observation. Either way the report only hands the event to the
// controller's own queue (reactions_, one thread); the reaction (notices, sounds, saving, opening,
// the next waiting start, the remote publish) runs there, never on the reporting thread, inside
// a setter or under anyone's lock.
//
// Locks, always in this order: the list lock (recursive) first, then the start lock, then the
// remote protocol's lock (LKRemoteProtocol), then the P2P agent's table lock (inside the agent).
// The operator table, the P2P- and remote-agent pointers and the observation table are each
// locked alone. Observers are removed, and operators detached, holding none. Readers outside the
// controller get copies.
#include "core/LKHTTPOperatorDelegate.h"
#include "core/Task.h"
#include "platform/LKError.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class LKCoreDataAgent;
class LKP2PAgentEvents;
class LKRemoteDownloadAgentEvents;
struct LKP2PSearchHit;
struct LKP2PCoreFile;
struct LKTorrentInfo;
class LKSpeedGovernor;
class LKP2PAgent;
class LKMLDonkeyTask;
class LKRemoteTask;
class LKRemoteProtocol;
class LKRemoteDownloadAgent;
class LKTransferOperator;
class QThreadPool;
class OperationQueue;
class SerialQueue;

// The second element of an open request.
enum OpenMode : int {
    OpenModeDefault = -1,
    OpenModeOpen = 0,
    OpenModeReveal = 1,
};

class LKCentralController {
public:
    // Notifications the controller listens to; their posters use these names.
    static constexpr const char* kStartMlnet = "pref2ccStartMlnet";
    // no core to run: the rows, the search and the window say so
    static constexpr const char* kNoCoreNote = "No P2P core installed";
    // a P2P row that does not move says why
    static constexpr const char* kNoServerNote = "No eD2k server";
    static constexpr const char* kNoSourceNote = "No source";
    static constexpr const char* kNoCoreTitle = "BitTorrent and eD2k need an MLDonkey core";
    static constexpr const char* kNoCoreText =
        "Magnet links, .torrent files and ed2k links go to an MLDonkey core, and none is installed. Larkspan runs the "
        "core named by the setting \"MlnetProgram\" (a path, or a name looked up on PATH; mlnet when unset), else the "
        "module in its home folder's bin: install a core on PATH, or set MlnetProgram in "
        "~/.config/Larkspan/Larkspan.conf under [General].";
    // why a search ended without asking
    static constexpr const char* kNoServerText =
        "No eD2k server is connected, so there is no server to search. An eD2k server list can be sent in Preferences, P2P.";
    static constexpr const char* kKillMlnet = "pref2ccKillMlnet"; // the object: this name, or "appWillTerminate" at quit
    static constexpr const char* kUpdateSpeedLimitValues = "main2ccUpdateSpeedLimitValues";
    static constexpr const char* kShowDockMetreIfApplicable = "uiNotificationShowDockMetreIfApplicable";
    static constexpr const char* kRemoteDownloadUnlinked = "uiNotificationRemoteDownloadUnlinked";
    static constexpr const char* kStartRefreshRemote = "rdStartRefreshRemote";
    // Posted by the controller (on the poster's thread) when a trial connection to a remote P2P
    // core failed; the Preferences window listens.
    static constexpr const char* kMlnetToRemoteFailed = "uiNotificationMlnetToRemoteFailed";
    // Posted on the main thread with the update dictionary of a remote transfer; the window listens.
    static constexpr const char* kUpdateRemoteTransfer = "rdNotificationUpdateRemoteTransfer";
    // A download host left (its host file is gone); object: its serial. The main window drops its group.
    static constexpr const char* kRemoveDH = "rdNotificationRemoveDH";
    // The argument of killMLNET at quit: P2P statuses stay as they are.
    static constexpr const char* kAppWillTerminate = "appWillTerminate";
    // The argument of killMLNET when a core that broke is restarted: the transfers go on with the
    // new core, so their statuses stay too.
    static constexpr const char* kCoreRestart = "coreRestart";

    // The user's answer to the login dialog.
    struct LoginAnswer {
        bool ok = false;
        QString user, password;
        bool remember = true;
    };

    // What the controller is built with; the defaults are the real program's. Tests replace the
    // engines, the desktop services and the store path.
    struct Options {
        QString storePath;                 // empty: the home folder's "tasks.sqlite"
        bool startSpeedGovernorLoop = true;
        int backgroundThreads = 64;
        // How long the quit waits for pausing operators before it goes on without them.
        std::chrono::milliseconds pauseWaitBound{10000};
        // Makes the operator of an HTTP transfer; empty: the HTTP engine's operator.
        // It reports to the delegate it is given, as the engine's operator does.
        std::function<std::shared_ptr<LKTransferOperator>(const TaskPtr&, LKHTTPOperatorDelegate*)> makeHttpOperator;
        // Moves an unfinished transfer's temporary file along with a rename; empty: the HTTP engine's.
        std::function<bool(const QString& oldName, const QString& newName, const TaskPtr&)> renameTemporaryFile;
        // desktop services; empty: the real ones
        std::function<bool(const QString& path)> moveToTrash;
        std::function<void(const QString& path)> openPath;
        std::function<void(const QString& path)> revealPath;
        std::function<void()> playCompletionSound;
        std::function<void(const QString& text, bool forceShow, const QString& fullPath)> notify;
        // remote download; empty or 0: the program's own (tests run two hosts in one process)
        QString remoteFolder;
        QString hostSerial;
        QString hostName;
        int remotePollMs = 0;
        std::function<QString()> remoteSecret;
    };

    // Construction (main thread): loads the list, registers the notification handlers; nothing
    // is observed or started yet.
    LKCentralController();
    explicit LKCentralController(Options options);
    ~LKCentralController();
    LKCentralController(const LKCentralController&) = delete;
    LKCentralController& operator=(const LKCentralController&) = delete;

    // ---- life cycle (main thread)
    // Crash check, resumption up to the limit, queueing of the rest.
    void initAfterMainWindowDidLoad();
    bool shouldShowQuittingIcon();
    // Pauses running HTTP transfers (they resume at the next start), saves, stops the loops.
    void appWillTerminate(const QVariant& notification, bool dontKillMLNET);

    // ---- background work: every bg... command may be handed to this pool by its caller
    void performInBackground(std::function<void()> work);
    // Waits until the pool is idle (tests, quit).
    void waitForBackgroundWork();
    // Waits, up to the bound, until the reactions queued so far and the background work they
    // started are done (tests). False when the bound passed first.
    bool waitForReactions(std::chrono::milliseconds bound = std::chrono::seconds(20));
    // True on the thread the reactions run on.
    bool isReactionThread() const;
    // Where the HTTP operators (and the controller's own P2P half) report; lives as long as the
    // controller.
    LKHTTPOperatorDelegate* httpEvents() const;
    // Where the P2P and the remote agents report (tests report through them too).
    LKP2PAgentEvents* p2pEvents() const;
    LKRemoteDownloadAgentEvents* remoteEvents() const;

    // ---- accessors: the lists are handed out as copies taken under their locks
    std::vector<TaskPtr> taskListCopy() const;
    TaskPtr taskWithUiid(const QString& uiid) const;
    // the eD2k search's results
    std::vector<TaskPtr> resultListCopy() const;
    QString waitingToSearch() const;
    bool dontContinueQueue() const { return dontContinueQueue_; }
    void setDontContinueQueue(bool v) { dontContinueQueue_ = v; }
    qint64 mlnetUpgradeDialogResult() const { return mlnetUpgradeDialogResult_; }
    void setMlnetUpgradeDialogResult(qint64 v) { mlnetUpgradeDialogResult_ = v; }
    LKSpeedGovernor* speedGovernor() const { return sg_.get(); }
    LKCoreDataAgent* storeAgent() const { return cda_.get(); }

    // ---- adding
    // A dictionary {"target","URLs"}, a dictionary {"url","title","refer","cookie","later"} or a
    // plain link text (one link per line).
    void bgAddNewTasks(const QVariant& argument);
    // bgAddNewTasks in the background, one request after the other in the order they were
    // handed over: links given one after another are added in that order.
    void addNewTasksInOrder(const QVariant& argument);
    bool addTaskWithStringUrl(const QString& url, const QString& title, const QString& refer,
                              const QString& cookie, bool later, const QString& replace, bool isRemote,
                              std::optional<RefTime> useExistingCreationTime);
    bool addTaskWithStringUrl(const QString& url);
    bool addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime);
    bool addRemoteTaskWithStringUrl(const QString& url);
    TaskPtr checkExistenceWithURL(const QString& url) const;
    void addP2PTaskPostProcess(const TaskPtr& task, const QString& url);

    // ---- queue and commands
    bool checkConcurrentTask(const TaskPtr& task);
    void bgStartTask(const TaskPtr& task);
    void bgPauseTask(const TaskPtr& task);
    // Pause-all and resume-all of the local panels: every pausable (resumable) transfer.
    // onlyUiids: a selection; empty for all.
    void bgPauseAllTasks(const QStringList& onlyUiids = {});
    void bgResumeAllTasks(const QStringList& onlyUiids = {});
    void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue);
    // Moves path to the Trash when removeData, and only when it lies strictly inside the
    // transfer's folder. False when the move was tried and failed: the record is kept then.
    bool bgTrashTaskPath(const TaskPtr& task, const QString& path, bool removeData);
    void bgRemoveAll(bool onlyFinished);
    // The URL command "clearAll/": asks the user first, never removes data.
    void clearAllAfterConfirmation();
    // A new name from the user: cleaned to one file name; the file follows through the observation.
    void bgRenameTask(const TaskPtr& task, const QString& newName);
    void bgOpenTask(const TaskPtr& task, int mode);
    void openDocument(const QString& path);
    void bgRedownloadTask(const TaskPtr& task);
    // The six top-button states: resumable, pausable, any in 1/2/4/7, all those paused,
    // remote startable, remote pausable.
    QList<bool> topButtonStates();
    void bgUpdateTopButtonsStatus();
    // The same after the reactions queued now: a burst of status changes refreshes them once.
    void updateTopButtonsAfterQueued();
    void continueWaitingQueue(int n);
    void adjustSpeedLimitConditionWithNewTaskStarted(bool started);
    bool finishedCountGreaterThanZero(bool remote);
    bool transferCountGreaterThanZero(bool remote);

    // ---- observation
    void observeATask(const TaskPtr& task);
    void unObserveATask(const TaskPtr& task);
    void showAuthenticationDialogInMainThread(const TaskPtr& task);

    // ---- P2P half (LKCentralControllerP2P.cpp)
    void startMLNETCore(const QVariant& argument = {});
    void startMLNETCoreInMainThread();
    // The module archive's download, once, and only from an address with a digest to check it.
    void addP2PModuleDownload();
    // Drops the agent and marks the transfers at once; the core's stop, which may take seconds,
    // runs on this thread unless it is the main thread (a start asked for meanwhile waits for it).
    void killMLNET(const QVariant& argument);
    // Waits, up to the bound, until no core is being stopped (quit, tests).
    bool waitForCoreStops(std::chrono::milliseconds bound);
    // The P2P transfers' own copy of their .torrent (by info-hash), in the program's folder.
    static QString ownTorrentPath(const QString& hash);
    // Keeps source (a .torrent of that info-hash) as that copy; answers the copy, or empty.
    static QString keepOwnTorrentCopy(const QString& source, const QString& hash);
    // Hands a transfer the core lacks to the core again: from its own .torrent when it has one,
    // else from its link (blocking: call it off the main thread and the controller's queue).
    void handOverToCore(const TaskPtr& task);
    // what the P2P agent reports (on the controller's queue)
    void reconcileWithCore(const QList<LKP2PCoreFile>& files);
    void coreRefusedLogin();
    void restartMLNET();
    void doRestartMLNET();
    void remoteMlnetFailed();
    bool mlnetIsRunning() const;
    void handleMLNETConnected();
    void handleMLNETFeedTaskReady();
    void handleTorrentInfo(const LKTorrentInfo& info);
    void handleSpeedLimitValueChanges(const Notification& n);
    void ratesChange(qint64 up, qint64 down, const QVariantMap& tasks);
    void extract(const TaskPtr& task);
    void mlnet7zxFailed();
    void bgDonkeySearch(const QStringList& keywords, qint64 min, qint64 max, const QString& type);
    void handleMLNETSearchReady();
    void handleNewSearchResult(const LKP2PSearchHit& hit);
    void stopMlnetSearch();
    bool p2pDownloadFolderNotEmpty();
    QString torrentPathByHash(const QString& hash);

    // ---- remote half (LKCentralControllerRemote.cpp)
    // The shared secret in the keyring was set anew: the next request reads it again.
    static void sharedSecretChanged();
    // what the remote agent reports (on the controller's queue)
    void remoteCtrl(const QString& localPath);
    void remoteHostInfoChanged();
    void remoteHostDisconnected(const QString& serial);
    void remoteSPLinked(const QVariant& provider);
    void publishRemoteTransfersToCloud();
    void remoteListingDone();
    void remoteStartRefresh(const Notification& n);
    void remoteUnlinked();
    void loadLocalToRemoteTasks();
    void updateRemoteToLocalTasks();
    void saveRemoteToLocalTasks();
    void closeRemoteAgent();
    void addRemoteTransferWithURL(const QString& url, const QString& hostSerial);
    void bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial);
    void taskStatusChangedForRemote(const TaskPtr& task);
    void addExistingTaskToRemoteList(const TaskPtr& task);
    void dropLocalToRemoteTask(const QString& url);
    void getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable);
    void pauseStartAllRemoteTasks(bool start);
    void pauseStartRemoveRemoteTask(const QString& remoteUiid, const QString& action);
    QString getRemoteURL(const QString& digest);
    bool remoteFinishedCountGreaterThanZero();
    std::shared_ptr<LKRemoteDownloadAgent> remoteAgent();
    QString remoteFolder() const;
    QString hostSerial() const;
    // copies taken under the protocol's lock
    QList<LKRemoteTask> remoteRecords();
    QList<LKRemoteTask> hostedRecords();
    // the host's name from its host file; the serial when none is known
    QString remoteHostName(const QString& serial);

    // For tests and diagnostics.
    int registeredNotificationCount() const;
    bool isObserved(const TaskPtr& task);
    bool hasOperator(const QString& uiid);
    std::shared_ptr<LKTransferOperator> operatorFor(const QString& uiid);
    static bool pathIsInsideTaskFolder(const TaskPtr& task, const QString& path);
    static bool isSpecialLink(const QString& link);
    void setP2PAgentForTesting(std::shared_ptr<LKP2PAgent> agent);

private:
    class EngineEvents;

    void registerNotifications();
    void shutDownLoops();
    // Hands a reaction to the controller's queue.
    void react(std::function<void()> reaction);

    // ---- reactions (LKCentralControllerStatus.cpp), on the controller's queue
    // A status other than finished or failed (those come as their own events).
    void handleStatusChange(const TaskPtr& task, qint64 oldStatus, qint64 newStatus);
    void handleTransferFinished(const TaskPtr& task);
    void handleTransferFailed(const TaskPtr& task, const LKError& error);
    void handleTransferNeedsLogin(const TaskPtr& task);
    // The name changed (the engine's, the core's or the user's; any file has followed already).
    void handleNameChange(const TaskPtr& task);
    void handleMaxConcurrentChange(const QVariant& oldValue, const QVariant& newValue);
    // What every status change does first: sizes, top buttons, a save within seconds.
    void statusChangeFirstStep(const TaskPtr& task);
    void commonTail(const TaskPtr& task, qint64 s);
    // The controller's own finishes and failures (P2P half, login dialog, adding) are reported
    // as the engines report theirs: the status first, then the event.
    void finishTransfer(const TaskPtr& task);
    void failTransfer(const TaskPtr& task, qint64 status, const LKError& error);

    // renames made by the user: the file follows before the name is announced
    void renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName);
    void renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName);
    void removeFromList(const TaskPtr& task);
    void removeAllWithData(bool onlyFinished, bool removeData);
    void trashOldData(const TaskPtr& task, const QString& path);
    void deletePath(const TaskPtr& task, const QString& path);
    static QString hashOfLink(const QString& link);
    static TaskPtr findExisting(const std::vector<TaskPtr>& list, const QString& url, const QString& hash);
    void setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op);
    void dropOperator(const QString& uiid);
    std::shared_ptr<LKTransferOperator> makeOperator(const TaskPtr& task);
    void detachOperators();
    void postMessage(const QVariantMap& message, bool wait);
    void postTaskMessage(const char* name, const TaskPtr& task, bool wait);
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

    // desktop services (Options or the real ones)
    bool moveToTrash(const QString& path);
    void openPath(const QString& path);
    void revealPath(const QString& path);
    void playCompletionSound();
    void notify(const QString& text, bool forceShow, const QString& fullPath);
    LoginAnswer askLogin(const TaskPtr& task, const QString& host);
    bool confirm(const QString& message, const QString& info, const QString& yes, const QString& no);
    void savePassword(const QUrl& url, const QString& user, const QString& password);

    Options options_;

    // The P2P agent while a core is used. Read and replaced from any thread: only through
    // p2pAgent() and setP2PAgent(), under mlnetLock_ (taken alone; the agent is called outside it).
    std::shared_ptr<LKP2PAgent> p2pAgent() const;
    std::shared_ptr<LKP2PAgent> setP2PAgent(std::shared_ptr<LKP2PAgent> agent);
    std::shared_ptr<LKP2PAgent> mlnet_;
    mutable std::mutex mlnetLock_;

    // P2P half
    qint64 restartCount_ = 0;
    std::atomic<bool> mlnetStarting_{false};
    // cores being stopped off the main thread, and whether a start waits for them
    std::mutex coreStopLock_;
    std::condition_variable coreStopped_;
    int coreStops_ = 0;
    bool startAfterStop_ = false;
    // transfers paused because P2P was turned off; they go on when it is turned on
    QStringList pausedByP2POff_;
    std::atomic<bool> noCoreTold_{false}; // the user has been told that P2P needs a core
    QString waitingToSearch_;
    QString sType_;
    qint64 sMin_ = 0, sMax_ = 0;
    bool waitingToKillSearch_ = false, stopSearch_ = false;
    RefTime searchDeadline_ = 0; // a search with no result until then is over

    std::unique_ptr<LKCoreDataAgent> cda_;
    // the list lock, around tasks_ and results_
    std::vector<TaskPtr> tasks_;
    mutable std::recursive_mutex tasksLock_;
    std::vector<TaskPtr> results_;

    // remote half (LKCentralControllerRemote.cpp): the protocol, and the agent that carries its files
    class RemoteOwner;
    void makeRemoteProtocol();
    QString remoteSecret();
    std::unique_ptr<RemoteOwner> remoteOwner_;
    std::unique_ptr<LKRemoteProtocol> remote_;
    std::shared_ptr<LKRemoteDownloadAgent> rda_;
    std::mutex rdaLock_; // taken alone, around reading or replacing rda_

    // HTTP operators by uiid, under httpOpsLock_ (taken alone)
    QHash<QString, std::shared_ptr<LKTransferOperator>> httpOps_;
    // Every operator made, also those dropped but still running: told to call nothing on the
    // controller before it goes away.
    std::vector<std::weak_ptr<LKTransferOperator>> madeOps_;
    // How long the destructor waits for cancelled probes (after the pauses' own bound at quit).
    static constexpr std::chrono::milliseconds kOperatorQueueBound{2000};
    // longer than the core's stop sequence takes with every step waited out
    static constexpr std::chrono::milliseconds kCoreStopBound{15000};
    std::mutex httpOpsLock_;
    std::unique_ptr<OperationQueue> httpQ_;
    // the start lock
    std::recursive_mutex startLock_;

    std::unique_ptr<LKSpeedGovernor> sg_;
    std::unique_ptr<QThreadPool> pool_;
    std::mutex intakeLock_;
    std::deque<QVariant> intake_; // add requests not taken yet, oldest first
    bool intakeRunning_ = false;  // a background piece is taking them

    std::atomic<bool> dontContinueQueue_{false};
    std::atomic<qint64> mlnetUpgradeDialogResult_{0};

    // observation
    struct Observation {
        quint64 status = 0, rate = 0;
    };
    QHash<Task*, Observation> observed_;
    std::mutex observedLock_;
    quint64 maxConcurrentObserver_ = 0;
    std::atomic<bool> ignoreMaxConcurrent_{false};
    std::vector<NotificationRegistration> registrations_;
    std::atomic<bool> terminated_{false};

    // The engines' reports land here; the reactions run on reactions_. Declared last: both go
    // first, so no reaction runs while the fields above are being torn down.
    std::unique_ptr<EngineEvents> events_;
    std::unique_ptr<SerialQueue> reactions_;
    std::atomic<bool> topButtonsQueued_{false};
};
