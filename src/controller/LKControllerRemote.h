#pragma once
// The controller's remote half: this machine's identity in the shared folder, which agent carries
// the folder's files (a shared folder or a cloud account), linking and unlinking, and the
// protocol (LKRemoteProtocol) that runs both roles, requester and download host, handed out as it
// is. Owned by the controller; it is given the list, the controller's work queues, where the
// agents report, and the commands on transfers once those are made (they take the protocol).
#include "controller/LKControllerParts.h"
#include "core/Task.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class LKRemoteDownloadAgent;
class LKRemoteDownloadAgentEvents;
class LKTransferList;
class LKRemoteProtocol;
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
        // adds the transfer a requester asked for (a link or a .torrent's path)
        std::function<bool(const QString& linkOrPath)> addForRequester;
    };

    LKControllerRemote(LKTransferList& list, LKControllerWork& work, LKRemoteDownloadAgentEvents* events, Options options);
    // The commands on transfers, made after this (they take the protocol); the agent starts after.
    void attachCommands(LKTransferCommandsPort& commands) { commands_ = &commands; }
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

    // ---- what the remote agent reports (on the controller's queue); the rest goes to the protocol
    void remoteCtrl(const QString& localPath);
    void remoteHostInfoChanged();

    // The protocol of both roles: the host's list of the transfers it runs for requesters, the
    // requester's operations and what the user sees of them. Lives as long as this object.
    LKRemoteProtocol& protocol() const { return *protocol_; }

private:
    class ProtocolOwner;

    QString remoteFolder() const;
    QString hostSerial() const;
    QString remoteSecret();

    LKTransferList& list_;
    LKControllerWork& work_;
    LKRemoteDownloadAgentEvents* events_;
    LKTransferCommandsPort* commands_ = nullptr;
    Options options_;
    // what the protocol asks of the controller, and the protocol itself
    std::unique_ptr<ProtocolOwner> owner_;
    std::unique_ptr<LKRemoteProtocol> protocol_;
    std::shared_ptr<LKRemoteDownloadAgent> agent_;
    std::mutex agentLock_; // taken alone, around reading or replacing agent_
};
