#pragma once
// The object the engines report to on the controller's behalf (LKCentralControllerEvents.cpp), and
// the one the queue asks.
#include "controller/LKCentralController.h"
#include "controller/LKTransferQueue.h"
#include "core/LKHTTPOperatorDelegate.h"
#include "core/LKRemoteDownloadAgent.h"
#include "p2p/LKMLDonkeyDelegate.h"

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
    void transferReachedLocalNetwork(const TaskPtr& task, const LKError& error) override;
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

// What the queue asks of the controller: the list, the operators, the P2P core, the files and
// the desktop services (LKCentralControllerQueueOwner.cpp).
class LKCentralController::QueueOwner : public LKTransferQueue::Owner {
public:
    explicit QueueOwner(LKCentralController* cc) : cc_(cc) {}
    std::recursive_mutex& listLock() override;
    const LKTransferIndex& listIndex() override;
    void removeFromList(const TaskPtr& task) override;
    void saveStoreNow() override;
    std::shared_ptr<LKTransferOperator> makeOperator(const TaskPtr& task) override;
    void setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op) override;
    void dropOperator(const QString& uiid) override;
    std::shared_ptr<LKP2PAgent> p2pAgent() override;
    void startCore() override;
    void handOverToCore(const TaskPtr& task) override;
    QString torrentPathByHash(const QString& hash) override;
    QString ownTorrentPath(const QString& hash) override;
    void react(std::function<void()> reaction) override;
    bool terminated() override;
    void nameChanged(const TaskPtr& task) override;
    bool trashTaskPath(const TaskPtr& task, const QString& path, bool removeData) override;
    void deletePath(const TaskPtr& task, const QString& path) override;
    void trashOldData(const TaskPtr& task, const QString& path) override;
    void renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName) override;
    void renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName) override;
    void notify(const QString& text, bool forceShow) override;
    bool confirm(const QString& message, const QString& info, const QString& yes, const QString& no) override;
    void openPath(const QString& path) override;
    void revealPath(const QString& path) override;

private:
    LKCentralController* cc_;
};

// What the P2P half asks of the controller (LKCentralControllerP2P.cpp).
class LKCentralController::P2POwner : public LKCentralControllerP2P::Owner {
public:
    explicit P2POwner(LKCentralController* cc) : cc_(cc) {}
    void react(std::function<void()> reaction) override;
    void performInBackground(std::function<void()> work) override;
    void notify(const QString& text, bool forceShow) override;
    void finishTransfer(const TaskPtr& task) override;
    void failTransfer(const TaskPtr& task, qint64 status, const LKError& error) override;
    void nameChanged(const TaskPtr& task) override;
    TaskPtr checkExistenceWithURL(const QString& url) override;
    bool addTaskWithStringUrl(const QString& url) override;
    void addP2PTaskPostProcess(const TaskPtr& task, const QString& url) override;
    void bgStartTask(const TaskPtr& task) override;
    void bgResumeAllTasks(const QStringList& uiids) override;
    void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue) override;
    void bgRedownloadTask(const TaskPtr& task) override;
    void bgUpdateTopButtonsStatus() override;
    void continueWaitingQueue(int n) override;
    void setDontContinueQueue(bool v) override;
    bool terminated() const override;

private:
    LKCentralController* cc_;
};
