#pragma once
// The controller's remote half: this machine's identity in the shared folder, which agent carries
// the folder's files (a shared folder or a cloud account), linking and unlinking, and what the
// user sees of the protocol (LKRemoteProtocol) that runs both roles, requester and download host.
// Owned by the controller, which it reaches through its public operations only.
#include "core/Task.h"
#include "remote/LKRemoteProtocol.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class LKCentralController;
class LKRemoteDownloadAgent;
class LKRemoteTask;
class QVariant;

class LKControllerRemote {
public:
    // Posted on the main thread with the update dictionary of a remote transfer; the window listens.
    static constexpr const char* kUpdateRemoteTransfer = "rdNotificationUpdateRemoteTransfer";
    // A download host left (its host file is gone); object: its serial. The main window drops its group.
    static constexpr const char* kRemoveDH = "rdNotificationRemoveDH";

    struct Options {
        QString remoteFolder; // empty: the program's own
        QString hostSerial;   // empty: this machine's
        QString hostName;     // empty: the system's pretty host name
        int pollMs = 0;       // 0: the agent's own pace
        std::function<QString()> secret; // empty: the keyring's
        // a notice to the user (forceShow: also while the window is in front)
        std::function<void(const QString& text, bool forceShow)> notify;
    };

    LKControllerRemote(LKCentralController& controller, Options options);
    ~LKControllerRemote();
    LKControllerRemote(const LKControllerRemote&) = delete;
    LKControllerRemote& operator=(const LKControllerRemote&) = delete;

    // The shared secret in the keyring was set anew: the next request reads it again.
    static void sharedSecretChanged();

    // ---- the agent: linked to the stored provider (or the one named), closed at unlink and quit
    void remoteSPLinked(const QString& provider);
    void remoteUnlinked();
    void remoteStartRefresh();
    void closeRemoteAgent();
    std::shared_ptr<LKRemoteDownloadAgent> remoteAgent();

    // ---- what the remote agent reports (on the controller's queue)
    void remoteCtrl(const QString& localPath);
    void remoteHostInfoChanged();
    void remoteHostDisconnected(const QString& serial);
    void remoteListingDone();
    void updateRemoteToLocalTasks();

    // ---- the download host's list of the transfers it runs for requesters
    void loadLocalToRemoteTasks();
    void publishRemoteTransfersToCloud();
    bool isHostedTransfer(const TaskPtr& task);
    void taskStatusChangedForRemote(const TaskPtr& task);
    void addExistingTaskToRemoteList(const TaskPtr& task);
    void dropLocalToRemoteTask(const QString& url);

    // ---- the requester's operations
    void saveRemoteToLocalTasks();
    void addRemoteTransferWithURL(const QString& url, const QString& hostSerial);
    void bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial);
    void getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable);
    void pauseStartAllRemoteTasks(bool start);
    void pauseStartRemoveRemoteTask(const QString& remoteUiid, LKRemoteProtocol::RemoteAction action);
    QString getRemoteURL(const QString& digest);
    bool remoteFinishedCountGreaterThanZero();
    bool hasRequests();

    // copies taken under the protocol's lock
    QList<LKRemoteTask> remoteRecords();
    QList<LKRemoteTask> hostedRecords();
    // the host's name from its host file; the serial when none is known
    QString remoteHostName(const QString& serial);

private:
    class ProtocolOwner;

    QString remoteFolder() const;
    QString hostSerial() const;
    QString remoteSecret();

    LKCentralController& cc_;
    Options options_;
    // what the protocol asks of the controller, and the protocol itself
    std::unique_ptr<ProtocolOwner> owner_;
    std::unique_ptr<LKRemoteProtocol> protocol_;
    std::shared_ptr<LKRemoteDownloadAgent> agent_;
    std::mutex agentLock_; // taken alone, around reading or replacing agent_
};
