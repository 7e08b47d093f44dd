#pragma once
// The one owner of every transfer of the running program: the list of records and its store, the
// HTTP operators, the speed governor, the P2P agent while a core is used and the remote-download
// agent while a cloud account is linked. The one place that knows every engine: the list
// (LKTransferList), the commands on transfers (LKTransferCommands), the P2P half
// (LKCentralControllerP2P) and the remote half (LKControllerRemote) are classes of their own that
// it owns and hands to each other through the ports of LKControllerParts.h.
//
// What happens to a transfer reaches the controller as events: the engines report them through
// the typed interfaces of core (an HTTP operator through LKHTTPOperatorDelegate), and a record's
// status change through its observation. Either way the report only hands the event to the
// controller's own queue (reactions_, one thread); the reaction (notices, sounds, saving, opening,
// the next waiting start, the remote publish) runs there, never on the reporting thread, inside
// a setter or under anyone's lock.
//
// Locks, always in this order: the list lock (recursive) first, then the commands' start lock
// (LKTransferCommands), then the remote protocol's lock (LKRemoteProtocol, inside the remote half),
// then the P2P agent's table lock (inside the agent). The operator table, the P2P half's agent
// pointer and core-stop lock, the remote half's agent pointer (LKControllerRemote) and the
// observation table are each locked alone. Observers are removed, and operators detached, holding
// none. Readers outside the controller get copies.
#include "controller/LKCentralControllerP2P.h"
#include "controller/LKTransferList.h"
#include "core/LKAddRequest.h"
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
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class LKCoreDataAgent;
class LKP2PAgentEvents;
class LKRemoteDownloadAgentEvents;
class LKSpeedGovernor;
class LKP2PAgent;
class LKP2PCoreHost;
class LKControllerRemote;
class LKTransferCommands;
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
    // no core to run: the rows, the search and the window say so
    static constexpr const char* kNoCoreNote = "No P2P core installed";
    // a P2P row that does not move says why
    static constexpr const char* kNoServerNote = "No eD2k server";
    static constexpr const char* kNoSourceNote = "No source";
    static constexpr const char* kNoCoreTitle = "BitTorrent and eD2k need an MLDonkey core";
    // %1: the settings file, where it is on this desktop
    static constexpr const char* kNoCoreText =
        "Magnet links, .torrent files and ed2k links go to an MLDonkey core, and none is installed. Install the "
        "core's program, mlnet, on PATH, or name it in Larkspan's settings file %1 with the line "
        "MlnetProgram=/path/to/mlnet under [General]; then switch P2P off and on again in Preferences, P2P.";
    // the transfer store in trouble, said in a window at start or at the first failed save
    static constexpr const char* kStoreDamagedTitle = "The transfer list was damaged";
    static constexpr const char* kStoreDamagedText = "The damaged list is kept as %1. Transfers read back from it, and in the list again: %2.";
    static constexpr const char* kStoreDamagedInPlaceText =
        "The damaged list could not be moved aside and stays as %1. Transfers read back from it, and in the list again: %2.";
    static constexpr const char* kStorePartlyReadText = "Part of it could not be read: transfers added or changed last may be missing.";
    static constexpr const char* kStoreReadOnlyTitle = "The transfer list cannot be saved";
    static constexpr const char* kStoreReadOnlyText =
        "%1 cannot be written (%2). Larkspan keeps the list in memory: transfers go on as usual, but what is added or "
        "changed now is not kept when Larkspan quits. Make the file and its folder writable, then start Larkspan again.";
    static constexpr const char* kStoreSaveFailedText =
        "%1 could not be written (%2). The changes are kept in memory and saved as soon as the file can be written again.";
    // why a search ended without asking
    static constexpr const char* kNoServerText =
        "No eD2k server is connected, so there is no server to search. An eD2k server list can be sent in Preferences, P2P.";
    static constexpr const char* kUpdateSpeedLimitValues = "main2ccUpdateSpeedLimitValues";
    static constexpr const char* kShowDockMetreIfApplicable = "uiNotificationShowDockMetreIfApplicable";
    static constexpr const char* kStartRefreshRemote = "rdStartRefreshRemote";
    // Posted by the controller (on the poster's thread) when a trial connection to a remote P2P
    // core failed; the Preferences window listens.
    static constexpr const char* kMlnetToRemoteFailed = "uiNotificationMlnetToRemoteFailed";
    // Posted by the controller (on its queue) when a transfer from the desktop was stopped at an
    // address of this machine or its network and removed, or brought a .torrent with a tracker
    // there; the object: its link, or that .torrent, for the user to start in the new-transfer
    // window.
    static constexpr const char* kOfferInNewTransferWindow = "uiNotificationOfferInNewTransferWindow";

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
        // the P2P core as a program and a folder; empty: the P2P engine's
        std::shared_ptr<LKP2PCoreHost> p2pCore;
        // makes the P2P agent, reporting to the events it is given; empty: the P2P engine's
        LKCentralControllerP2P::MakeAgent makeP2PAgent;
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
    // The transfers of these ids, in the list's order.
    std::vector<TaskPtr> tasksWithUiids(const QStringList& uiids) const;
    // Whether some transfer is running (status 1), without a walk over the list.
    bool hasActiveTransfer() const;
    const LKTransferIndex& listIndex() const { return list_.index(); }
    LKSpeedGovernor* speedGovernor() const { return governor_.get(); }

    // ---- adding
    // The request's links, here or sent to its download host; several lines are one batch.
    void bgAddNewTasks(const LKAddRequest& request);
    // How a transfer is made beyond what was asked for it.
    struct AddedAs {
        QString replace = {};  // the id of the transfer whose downloaded .torrent this one follows
        bool isRemote = false; // made for a requester on another machine
        std::optional<RefTime> creationTime = {}; // an earlier run's (files of that run may be on disk)
    };
    // One link, request.links, added here (request.targetHost is not read).
    bool addTaskWithStringUrl(const LKAddRequest& request, const AddedAs& as);
    bool addTaskWithStringUrl(const QString& url);
    bool addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime);
    bool addRemoteTaskWithStringUrl(const QString& url);
    TaskPtr checkExistenceWithURL(const QString& url) const;
    // Where the transfer of a link handed over by a browser stands, for the browser that waits on
    // it before it drops its own download: nullopt while there is none yet or its server has not
    // answered; "" once its server has answered; else why the browser keeps its download. A
    // transfer that would not start now (waiting for its turn, or for the user's start) is taken
    // out of the list then, so that only the browser downloads the file.
    std::optional<QString> handedOverOutcome(const QString& url);
    // Takes the transfer of a handed-over link out of the list unless its server has answered.
    void withdrawHandedOver(const QString& url);

    // ---- queue and commands (LKTransferCommands)
    LKTransferCommands& commands() const { return *commands_; }

    // ---- observation
    void observeATask(const TaskPtr& task);
    void unObserveATask(const TaskPtr& task);

    // ---- P2P half: the core's life cycle, what the P2P agent reports, the eD2k search
    LKCentralControllerP2P& p2p() const { return *p2p_; }

    // ---- remote half (LKControllerRemote)
    LKControllerRemote& remote() const { return *remote_; }

    // For tests and diagnostics.
    int registeredNotificationCount() const;
    bool isObserved(const TaskPtr& task);
    bool hasOperator(const QString& uiid);
    std::shared_ptr<LKTransferOperator> operatorFor(const QString& uiid);
    static bool pathIsInsideTaskFolder(const TaskPtr& task, const QString& path);
    static bool isSpecialLink(const QString& link);

private:
    // The store in trouble, told in a window.
    void tellStoreTrouble();
    static void showStoreAlert(const QString& title, const QString& text);
    // The add road after the new record is saved: shown, started, queued or handed to the core.
    void showAndStartAdded(const TaskPtr& task, const QString& url, bool later, const QString& replace,
                           bool isRemote, bool oldCreationTime, bool localTorrent, const QString& hash);
    class EngineEvents;

    // The user's answer to the login dialog.
    struct LoginAnswer {
        bool ok = false;
        QString user, password;
        bool remember = true;
    };
    void showAuthenticationDialogInMainThread(const TaskPtr& task);
    void addP2PTaskPostProcess(const TaskPtr& task, const QString& url);

    void registerNotifications();
    void shutDownLoops();
    // Hands a reaction to the controller's queue.
    void react(std::function<void()> reaction);
    // The top buttons' states after the reactions queued now: a burst of status changes
    // refreshes them once.
    void updateTopButtonsAfterQueued();

    // ---- reactions (LKCentralControllerStatus.cpp), on the controller's queue
    // A status other than finished or failed (those come as their own events).
    void handleStatusChange(const TaskPtr& task, qint64 oldStatus, qint64 newStatus);
    void handleTransferFinished(const TaskPtr& task);
    void handleTransferFailed(const TaskPtr& task, const LKError& error);
    void handleTransferNeedsLogin(const TaskPtr& task);
    // A transfer from the desktop stopped at an address of this machine or its network, or at a
    // video page (error says which): it goes, and its link waits in the new-transfer window for
    // the user's start.
    void handleTransferReachedLocalNetwork(const TaskPtr& task, const LKError& error);
    // The name changed (the engine's, the core's or the user's; any file has followed already).
    void handleNameChange(const TaskPtr& task);
    void handleMaxConcurrentChange(const QVariant& oldValue, const QVariant& newValue);
    // What every status change does first: sizes, top buttons, a save within seconds.
    void statusChangeFirstStep(const TaskPtr& task);
    // What a status change ends with, s being the status it settles on: a pause, finish or error
    // frees a slot for the next waiting start, the speed governor takes in or forgets an HTTP
    // transfer, the window redraws it and a remote host hears of it.
    void statusChangeLastStep(const TaskPtr& task, qint64 s);
    // The controller's own finishes and failures (P2P half, login dialog, adding) are reported
    // as the engines report theirs: the status first, then the event.
    void finishTransfer(const TaskPtr& task);
    void failTransfer(const TaskPtr& task, qint64 status, const LKError& error);

    // Moves path to the Trash when removeData, and only when it lies strictly inside the
    // transfer's folder. False when the move was tried and failed: the record is kept then.
    bool bgTrashTaskPath(const TaskPtr& task, const QString& path, bool removeData);
    // renames made by the user: the file follows before the name is announced
    void renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName);
    void renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName);
    void removeFromList(const TaskPtr& task);
    void trashOldData(const TaskPtr& task, const QString& path);
    void deletePath(const TaskPtr& task, const QString& path);
    static QString hashOfLink(const QString& link);
    void setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op);
    void dropOperator(const QString& uiid);
    std::shared_ptr<LKTransferOperator> makeOperator(const TaskPtr& task);
    void detachOperators();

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

    // the P2P half's agent, for the commands that reach it
    std::shared_ptr<LKP2PAgent> p2pAgent() const;

    // the records, their lock, their index and their store
    LKTransferList list_;

    // the remote half: the protocol, and the agent that carries its files
    std::unique_ptr<LKControllerRemote> remote_;

    // HTTP operators by uiid, under httpOpsLock_ (taken alone)
    QHash<QString, std::shared_ptr<LKTransferOperator>> httpOps_;
    // Every operator made, also those dropped but still running: told to call nothing on the
    // controller before it goes away.
    std::vector<std::weak_ptr<LKTransferOperator>> madeOps_;
    // How long the destructor waits for cancelled probes (after the pauses' own bound at quit).
    static constexpr std::chrono::milliseconds kOperatorQueueBound{2000};
    std::mutex httpOpsLock_;
    std::unique_ptr<OperationQueue> httpQ_;
    // the commands on transfers, with the start lock
    class CommandsOwner;
    std::unique_ptr<CommandsOwner> commandsOwner_;
    std::unique_ptr<LKTransferCommands> commands_;

    std::unique_ptr<LKSpeedGovernor> governor_;
    std::unique_ptr<QThreadPool> pool_;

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

    // the P2P half, made after the fields it uses and gone before them
    class P2POwner;
    std::unique_ptr<P2POwner> p2pOwner_;
    std::unique_ptr<LKCentralControllerP2P> p2p_;

    // the reactions and the background pool as the parts see them
    class Work;
    std::unique_ptr<Work> work_;

    // The engines' reports land here; the reactions run on reactions_. Declared last: both go
    // first, so no reaction runs while the fields above are being torn down.
    std::unique_ptr<EngineEvents> events_;
    std::unique_ptr<SerialQueue> reactions_;
    std::atomic<bool> topButtonsQueued_{false};
};
