#pragma once
// Remote download over the folder all hosts share, both roles: the requester sends links and
// .torrent files to a download host and follows the host's list; the download host turns the
// requests addressed to it into local transfers and publishes their states. It reads and writes
// the remote folder; the agent (LKRemoteDownloadAgent) carries the files to and from the other
// hosts. Everything read from the shared folder is checked where it enters: a host acts only on
// requests from a known host, signed with the hosts' shared secret, for links it may fetch.
//
// One lock (recursive) guards the tables. It is taken after the owner's transfer-list lock, never
// before; the owner and the agent are called with it released, except the owner's window updates,
// which only queue.
#include "core/Task.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LKRemoteDownloadAgent;
class LKRemoteTask;

class LKRemoteProtocol {
public:
    // What the protocol needs of its owner: the local transfers, and what the user sees.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Adds a link or a local .torrent file as a transfer run for requesters, or marks an
        // existing transfer of that link so; false when nothing could be added.
        virtual bool addTransferForRequester(const QString& linkOrPath) = 0;
        virtual std::vector<TaskPtr> transfers() = 0;
        // Each in the background.
        virtual void pauseTransfer(const TaskPtr& task) = 0;
        virtual void startTransfer(const TaskPtr& task) = 0;
        // The user sent a link to a host that has it already.
        virtual void duplicateRequest(const QString& url) = 0;
        // A host finished a transfer this machine asked for.
        virtual void remoteTransferCompleted(const QString& name) = 0;
        // A new requester record (a copy) for a host of that name.
        virtual void remoteTransferAdded(const LKRemoteTask& record, const QString& hostName) = 0;
        // A requester record changed: the window's update dictionary. Only queues.
        virtual void remoteTransferUpdated(const QVariantMap& update) = 0;
        // The requester records changed in a way the top buttons may show.
        virtual void remoteStatesChanged() = 0;
        virtual std::shared_ptr<LKRemoteDownloadAgent> agent() = 0;
        // A request could not be sent: no shared secret is set.
        virtual void noSharedSecret() = 0;
        // A download host left (its host file is gone).
        virtual void remoteHostRemoved(const QString& serial) = 0;
    };

    struct Options {
        QString remoteFolder;
        QString serial;
        // the hosts' shared secret; empty when none is set
        std::function<QString()> secret;
    };

    LKRemoteProtocol(Owner* owner, Options options);
    ~LKRemoteProtocol();
    LKRemoteProtocol(const LKRemoteProtocol&) = delete;
    LKRemoteProtocol& operator=(const LKRemoteProtocol&) = delete;

    // ---- the agent's reports
    // A control or handoff file addressed to this host arrived (its local copy).
    void parseControlMessage(const QString& path);
    // Another host's host file changed.
    void updateHosts();
    // Another host's list file changed; the first call after construction loads the requester's
    // own list instead and sends again what waited.
    void updateRemoteToLocalTasks();
    void remoteHostDisconnected(const QString& serial);
    void publishRemoteTransfersToCloud();
    // A listing of the shared folder ran: this host's list is published when it changed, and
    // requests refused long enough ago leave the folder.
    void listingDone();

    // ---- requester
    void addRemoteTransferWithURL(const QString& url, const QString& hostSerial);
    void bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial);
    void saveRemoteToLocalTasks();
    void getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable);
    void pauseStartAllRemoteTasks(bool start);
    // What the requester does to one of its transfers on a download host (the control file it
    // writes carries the word).
    enum class RemoteAction {
        Toggle,     // pause it while it runs or waits, start it while paused or failed
        Start,
        Pause,
        Disconnect, // stop it there and forget it here
    };
    void pauseStartRemoveRemoteTask(const QString& remoteUiid, RemoteAction action);
    QString getRemoteURL(const QString& digest);
    bool remoteFinishedCountGreaterThanZero();
    bool hasRequests();
    // Unlinking: the requester's records go, and its list file holds none.
    void forgetRequests();

    // ---- download host
    // Reads this host's published list back (at start, when a provider is set).
    void loadLocalToRemoteTasks();
    void taskStatusChangedForRemote(const TaskPtr& task);
    void addExistingTaskToRemoteList(const TaskPtr& task);
    bool hasLocalToRemoteTask(const QString& url);
    // Whether a local transfer is one this host runs for requesters, by its published record. A
    // refused request leaves an "error" record under its link; a transfer of that link the host
    // runs for itself does not become the requester's by it.
    bool isHostedTransfer(const TaskPtr& task);
    void dropLocalToRemoteTask(const QString& url);

    // ---- copies taken under the lock
    QList<LKRemoteTask> remoteRecords();
    QList<LKRemoteTask> hostedRecords();
    QStringList knownHosts();
    // the host's name from its host file; the serial when none is known
    QString remoteHostName(const QString& serial);

private:
    using Lock = std::lock_guard<std::recursive_mutex>;
    using Record = std::shared_ptr<LKRemoteTask>;

    QString path(const QString& name) const;
    void dhBecomesOff(const QString& serial);
    void postProcessOfAddingRemoteTransfer(const QString& hostSerial, const QString& url, const QString& name);
    QStringList firstTimeLoadRemoteToLocalList();
    // Whether this machine's request for a link may not have reached the host yet: it waits here
    // to be sent, no listing has seen the shared folder since its upload, or the last one still
    // holds it there (listed and listedUpTo: the agent's last listing, the shared folder's clock).
    bool requestOnItsWay(const LKRemoteDownloadAgent* agent, const QString& hostSerial, const QString& url,
                         const QString& action, const QStringList& listed, double listedUpTo) const;
    // Whether a pause or start request changes a record of that status.
    static bool wordChangedBy(const QString& action, const QString& word);
    void processHandoffs();
    bool pauseStartRemoveRemoteTransfer(const Record& r, const QString& action, bool noNeedUpload);
    // Named after url; sent: the link the request carries when it differs (with its password).
    QString writeControlFile(const QString& hostSerial, const QString& action, const QString& url,
                             const QString& sent = QString());
    void setRTStatus(LKRemoteTask& r, qint64 taskStatus);
    QString secret() const;
    // Requests this host acted on, by sender and link: the newest signed time of each. A signed
    // request acts once, and an older one never after a newer; kept across restarts.
    bool isNewRequest(const QString& sender, const QString& digest, double timestamp);
    void rememberRequest(const QString& sender, const QString& digest, double timestamp);
    // Writes that memory (beside the remote folder, which an unlink empties); false on failure.
    bool saveSeenRequests();
    // Whether the folder holds a newer signed request of the sender for the same link.
    bool hasNewerRequest(const QString& digest, const QString& sender, double timestamp);
    // A request that may still become acceptable (its sender not yet known, the secret being
    // changed on the other host) waits this long before it leaves the folder.
    void noteRefused(const QString& name, const QString& why);
    void sweepRefused();
    void dropFile(const QString& name);

    QString seenPath() const;
    QHash<QString, qint64> seenRequests_; // sender + "-" + digest: milliseconds of the newest acted on
    QHash<QString, double> refusedSince_;  // by file name, this host's clock
    QHash<QString, double> hostSignedAt_, listSignedAt_; // by host: the newest accepted signing time
    double lastSentAt_ = 0;

    Owner* owner_;
    Options o_;
    std::recursive_mutex lock_;
    bool remoteTableLoaded_ = false;
    QStringList handoffsAdded_; // paths of the handed-over torrents already added
    QVariantMap hosts_;
    QHash<QString, Record> remoteToLocalTasks_;
    QVariantMap feedbackConfirmList_;
    QHash<QString, Record> localToRemoteTasks_;
};
