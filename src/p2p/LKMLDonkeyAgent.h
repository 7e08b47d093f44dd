#pragma once
// The program's dealings with one MLDonkey core over the core's GUI protocol: one TCP connection
// owned by a dedicated thread (the agent's serial queue), the commands that the controller sends,
// the parser of the core's reports and the table of the core's files.
//
// Threads: socket callbacks, parsing, replies, notifications and the delegate's reports run on the
// queue, one frame at a time. Commands and table lookups may be called from any thread. Lock order:
// the transfer list, then this agent's table lock; no notification is posted and the delegate is
// never called while the table lock is held.
#include "core/LKP2PAgent.h"
#include "p2p/LKGuiProtocol.h"
#include "p2p/LKMLDonkeyDelegate.h"
#include "p2p/LKMLDonkeyTask.h"

#include <QHash>
#include <QMetaType>
#include <QVariantMap>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

class QProcess;

class LKMLDonkeyAgent : public LKP2PAgent {
public:
    // What the user is told when the core refuses the login.
    static constexpr const char* kLoginRefusedText =
        "The P2P core refused the login, so BitTorrent and eD2k transfers cannot run. Check the P2P core's user name and password.";
    // ... when another local user's program holds the core's GUI port (%1): it is not our core
    static constexpr const char* kGuiPortTakenText =
        "Another user of this computer has a program on the P2P core's port %1, so Larkspan cannot reach its own core and "
        "BitTorrent and eD2k transfers cannot run. Set another port with the setting MlnetGuiPort.";
    // What a refused login is told as: a local core's port held by another user's program is
    // said as such.
    static QString refusedLoginText();
    // The user id of the program listening on 127.0.0.1 (or every address) at port, read from a
    // table laid out as /proc/net/tcp; -1 when none is.
    static qint64 loopbackListenerUid(quint16 port, const QByteArray& table);

    // Keys of the torrent information dictionary.
    static constexpr const char* kTorrentInfoName = "name";
    static constexpr const char* kTorrentInfoSize = "size";
    static constexpr const char* kTorrentInfoHash = "hash";
    static constexpr const char* kTorrentInfoFileCount = "filecount";

    // Console texts of the core.
    static constexpr const char* kWelcomeText = "Welcome to MLDonkey";
    static constexpr const char* kServerVersionText = "server version ";
    // the name the core gives its eD2k network in its description
    static constexpr const char* kDonkeyNetworkName = "Donkey";

    static constexpr const char* kSocketQueueLabel = "org.larkspan.mlnet_socketQ";
    static constexpr const char* kLocalCoreHost = "0.0.0.0";
    static constexpr const char* kLoopbackHost = "127.0.0.1";
    static constexpr quint16 kLocalCorePort = 42424;
    static constexpr double kDefaultTimeout = 45.0;
    static constexpr double kTrialTimeout = 5.0;
    static constexpr int kReconnectAttempts = 10;
    // After the first attempts a remote core is tried on, the pause doubling up to this.
    static constexpr double kMaxReconnectPause = 60.0;
    // How long a launched core may stay silent about its start before it is connected to anyway.
    static constexpr double kStartLineBound = 10.0;
    // A table entry older than this answers no lookup.
    static constexpr double kFreshness = 28.0;
    static constexpr double kWholeUpdateInterval = 120.0;
    static constexpr double kSpeedDecayAfter = 2.0;
    static constexpr int kSearchNumber = 1;
    // How long a pause or resume holds against the core's reports that predate its answer.
    static constexpr double kCommandAnswerBound = 3.0;
    // The file id of a table entry that the core has not reported since its last welcome.
    static constexpr qint64 kUnconfirmedID = -1;
    static constexpr int kSearchMaxResults = 100;
    // The core's console command that writes its list of files.
    static constexpr const char* kSaveCommand = "save";
    // The core moves a done file at its next ten-second round; one not moved after this no longer
    // holds the saves of the core's list back.
    static constexpr double kMoveBound = 60.0;

    explicit LKMLDonkeyAgent(LKMLDonkeyDelegate* delegate);
    // The delegate outlives the agent. startWithSearch: made for a waiting search (the P2P
    // download folder is then not created). Prepares the core's folders and, while no core runs
    // and the program's version changed, its server list.
    LKMLDonkeyAgent(LKMLDonkeyDelegate* delegate, bool startWithSearch);
    // shutDown(), then disconnects once the pending writes are done and stops the queue. The code
    // that runs after a notification or a report still uses the agent: whoever drops the agent
    // from one of those handlers hands the drop to another thread.
    ~LKMLDonkeyAgent() override;
    LKMLDonkeyAgent(const LKMLDonkeyAgent&) = delete;
    LKMLDonkeyAgent& operator=(const LKMLDonkeyAgent&) = delete;

    // Resets the per-start state (counters, flags, tables); a remote core is connected to, a local
    // one attached to when its pid file names a live core of ours, else launched.
    void startMLNET() override;
    // The stop sequence of a local core (web kill, SIGTERM, SIGKILL, each waited for, bounded).
    void shutDown() override;
    // The pid of the local core this agent launched or attached to (0: none).
    qint64 corePid() const { return corePid_; }
    bool launchedCore() const { return launched_; }
    // Starts a connection unless one is up or under way.
    void connectCore();
    bool mlnetConnected() const override { return mlnetConnected_; }
    bool mlnetServerConnected() const override { return mlnetServerConnected_; }
    double noEd2kServerSince() const override { return noEd2kServerSince_; }
    void giveTrackers(const QString& hash, const QStringList& trackers) override;
    void saveCoreState() override;
    void checkCoreData(const QString& hash) override;
    void removeCoreFile(qint64 id) override;
    // The trackers of a list that the core can use: http:// and udp://host:port, one word each.
    static QStringList usableTrackers(const QStringList& trackers);
    bool loginRefused() const { return loginRefused_; }
    bool virgin() const { return virgin_; }
    void setVirgin(bool v) { virgin_ = v; }

    // ---- commands (any thread)
    // While the core's welcome has arrived: message 8 with the link.
    void addTask(const QString& link, bool startNow) override;
    // Message 8 whatever the connection state.
    void sendDownload(const QString& text);
    // While connected: the local core rescans its files, and after half a second gets message 8
    // with the path; a remote core cannot read our files and gets the file's magnet link.
    void startBTTaskWithLocalTorrentFile(const QString& path) override;
    // Answers whether a fresh entry for the hash was found (and the message sent).
    bool pauseOrResumeTask(const QString& hash, bool resume) override;
    void removeTask(const QString& hash) override;
    void doRemoveTask(qint32 fileID);
    // The core's own rename-file message; answers whether it was sent (a fresh entry and a usable
    // name).
    bool renameTask(const QString& hash, const QString& newName) override;
    // The local core's hard limit in KB/s (0: none), once it has welcomed us.
    void setRateLimitKbps(qint64 kbps, bool up) override;
    void singleStringCommand(const QString& text, quint16 opcode);
    void closeSearch() override;
    void startSearch(const QString& keywords, qint64 min, qint64 max, const QString& type) override;
    static QByteArray generateQuery(const QString& text, quint8 kind);

    // ---- task table (any thread)
    // The file id (or -1) and the entry's link (or empty) of the fresh entry for a lower-case hash;
    // a newStatus of 0 or more becomes the entry's status.
    std::pair<qint64, QString> getKeyFromHash(const QString& hash, qint64 newStatus);
    qint64 fileIDForHash(const QString& hash) override { return getKeyFromHash(hash, -1).first; }
    void resetMLDonkeyTaskStatus(const QString& hash) override;
    void updateDeltas();
    LKMLDonkeyTaskTable taskList() const;
    qint64 clientStatCounter() const { return clientStatCounter_; }

    // One frame body (opcode and payload) from the core, on the queue; answers the replies to send
    // in one write. dropConnection is set when the frame shows that the stream cannot be trusted.
    QByteArray handleFrame(const QByteArray& body, bool* dropConnection = nullptr);

    // Time-out of every read and write, in seconds.
    double timeout() const { return timeout_; }
    void setTimeout(double seconds) { timeout_ = seconds; }
    // Pause between reconnection attempts, in seconds.
    void setReconnectDelay(double seconds) { reconnectDelay_ = seconds; }
    void setStartLineBound(double seconds) { startLineBound_ = seconds; }
    // Attempts made since the connection broke (diagnostics).
    int reconnectAttempts() const { return reconnectAttempts_; }

    // The user name and password of the core's login. The password is a secret: it lives in the
    // keyring under kLoginPasswordSecret (a remote core's: LKDefaultsKey::MlnetRemotePassword),
    // never in the defaults file.
    static constexpr const char* kLoginPasswordSecret = "mlnetPassword";
    static QString loginUser();
    // The local core's: the keyring's entry, or without a keyring the file kPasswordFileName
    // (mode 0600) in the core's folder.
    static QString loginPassword();
    static constexpr const char* kPasswordFileName = "larkspan-login";
    // Tests of a desktop without a keyring turn it off.
    static void setKeyringUsed(bool used);
    // The keyring entry of the password (tests that need an empty keyring use their own).
    static void setLoginPasswordSecretKey(const QString& key);

private:
    class Queue;
    struct FileOutcome {
        bool isNew = false;
        qint32 resendRemove = -1;
        QVariantMap torrentInfo;
        // a save held back for a move is due now
        bool saveNow = false;
    };
    // Under the table lock: whether a file the core has done still waits to be moved (for at most
    // kMoveBound: a core that cannot move it, a full disk, keeps no save back for good).
    // name: one such file's.
    bool awaitsMoveLocked(double now, QString* name = nullptr) const;
    // Under the table lock: whether a held save is due now that no file waits to be moved.
    bool releaseHeldSaveLocked();

    void write(const QByteArray& bytes);
    FileOutcome applyFileInfo(const LKGuiFileInfo& f);
    QByteArray checkUnknownClientFile();
    void report(qint64 up, qint64 down);
    void handleConsole(const QString& text);
    void handleBadPassword();
    // A local core never runs without a password: before a launch a random one is kept (keyring,
    // or the 0600 file); a core that never ran gets it in its users file, one that ran before is
    // given it right after the login (the one login that goes in without a password).
    void prepareCoreLogin();
    static QString keepNewPassword();
    QString passwordForLogin() const;
    void countEd2kServers(const LKGuiClientStats& stats);
    void giveCoreAPassword();
    // The connection ended (on the queue).
    void socketDidDisconnect();
    void reconnectTick();
    static bool isRemoteCore();
    // ---- the local core's process (on the queue)
    void startLocal();
    bool launch(const QString& program, const QStringList& arguments);
    void outputReady();
    void processEnded();
    void requestRestart();
    void stopSequence();

    LKMLDonkeyDelegate* delegate_;
    template <typename F>
    void tell(F&& report)
    {
        if (delegate_)
            report(delegate_);
    }
    std::unique_ptr<Queue> queue_;

    QProcess* mlnet_ = nullptr;
    QString program_;
    QByteArray output_;
    int launchNumber_ = 0;
    bool startSeen_ = false;
    bool restartRequested_ = false;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> libraryBroken_{false};
    std::atomic<bool> launched_{false};
    std::atomic<qint64> corePid_{0};
    std::atomic<double> startLineBound_{kStartLineBound};

    mutable std::mutex tableMutex_;
    LKMLDonkeyTaskTable taskList_;
    LKMLDonkeyTaskTable deltaList_;
    QHash<QString, qint64> clientList_;
    double lastWholeUpdate_ = 0.0;
    // a save was asked for while a done file waited to be moved (table lock)
    bool saveHeld_ = false;

    std::atomic<qint64> clientStatCounter_{2};
    std::atomic<bool> mlnetConnected_{false};
    std::atomic<bool> mlnetServerConnected_{false};
    // the number of the core's eD2k network (its description names it), -1 until known
    std::atomic<qint32> donkeyNetwork_{-1};
    std::atomic<double> noEd2kServerSince_{-1};
    std::atomic<bool> virgin_{false};
    std::atomic<bool> goingToDie_{false};
    std::atomic<bool> loginRefused_{false};
    // the core's complete list is awaited (asked for at each welcome)
    bool listWanted_ = false;
    // the password the core is given after this start's login (on the queue)
    QString passwordToGive_;
    std::atomic<double> timeout_{kDefaultTimeout};
    std::atomic<double> reconnectDelay_{1.0};
    std::atomic<int> reconnectAttempts_{0};
    bool reconnecting_ = false;
};

Q_DECLARE_METATYPE(LKMLDonkeyAgent*)
