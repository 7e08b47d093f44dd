#pragma once
// The object the engines report to on the controller's behalf (LKCentralControllerEvents.cpp).
#include "controller/LKCentralController.h"
#include "core/LKHTTPOperatorDelegate.h"
#include "core/LKRemoteDownloadAgent.h"
#include "p2p/LKMLDonkeyDelegate.h"
#include "remote/LKRemoteProtocol.h"

class LKCentralController::EngineEvents : public LKHTTPOperatorDelegate,
                                          public LKMLDonkeyDelegate,
                                          public LKRemoteDownloadAgentEvents {
public:
    explicit EngineEvents(LKCentralController* cc);

    // LKHTTPOperatorDelegate
    void addToSpeedGovernor() override;
    void removeFromSpeedGovernor() override;
    void restartTask(const TaskPtr& task) override;
    void pausingOperatorFinished(const QString& uiid) override;
    void transferFinished(const TaskPtr& task) override;
    void transferFailed(const TaskPtr& task, const LKError& error) override;
    void transferNeedsLogin(const TaskPtr& task) override;
    void transferRenamed(const TaskPtr& task, const QString& oldName, const QString& newName) override;
    void storeRecordNow(const TaskPtr& task) override;

    // LKP2PAgentEvents and the P2P agent's rate reports
    void coreConnected() override;
    void coreSearchReady() override;
    void coreReadyForTransfers() override;
    void torrentInfoObtained(const LKTorrentInfo& info) override;
    void searchResultFound(const LKP2PSearchHit& hit) override;
    void coreNeedsRestart() override;
    void remoteCoreFailed() override;
    void coreRefusedLogin() override;
    void coreFilesListed(const QList<LKP2PCoreFile>& files) override;
    void ratesChange(qint64 up, qint64 down, const LKMLDonkeyTaskTable& tasks) override;

    // LKRemoteDownloadAgentEvents
    void controlFileArrived(const QString& localPath) override;
    void hostInfoChanged() override;
    void taskInfoChanged() override;
    void hostDisconnected(const QString& serial) override;
    void republishList() override;
    void accountUnlinked() override;

private:
    LKCentralController* cc_;
};

// What the remote protocol asks of the controller: the local transfers, and what the user sees
// (LKCentralControllerRemote.cpp).
class LKCentralController::RemoteOwner : public LKRemoteProtocol::Owner {
public:
    explicit RemoteOwner(LKCentralController* cc) : cc_(cc) {}
    bool addTransferForRequester(const QString& linkOrPath) override;
    std::vector<TaskPtr> transfers() override;
    void pauseTransfer(const TaskPtr& task) override;
    void startTransfer(const TaskPtr& task) override;
    void duplicateRequest(const QString& url) override;
    void remoteTransferCompleted(const QString& name) override;
    void remoteTransferAdded(const QVariantMap& record, const QString& hostName) override;
    void remoteTransferUpdated(const QVariantMap& update) override;
    void remoteStatesChanged() override;
    std::shared_ptr<LKRemoteDownloadAgent> agent() override;
    void noSharedSecret() override;
    void remoteHostRemoved(const QString& serial) override;

private:
    LKCentralController* cc_;
};
