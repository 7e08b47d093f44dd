/*
 * Nested adapters that let the engines, the transfer commands and the P2P half reach the
 * controller through narrow interfaces. Reports from the engines come in on the engines' own
 * threads and mostly go on as reactions on the controller's queue; requests from the commands and
 * the P2P half go the other way, through the owner classes. Each adapter holds just a plain
 * pointer to the controller, which queued reactions copy, so the controller must outlive both the
 * adapters and the work still queued.
 */
#pragma once
// The object the engines report to on the controller's behalf (LKCentralControllerEvents.cpp), and
// the ones the commands on transfers and the P2P half ask.
#include "controller/LKCentralController.h"
#include "controller/LKTransferCommands.h"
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
    // Drops the operator, then sets the Prepare status, then queues the start, so the background
    // start finds neither the old operator nor the old status. A null task is ignored.
    void restartTask(const TaskPtr& task) override;
    void pausingOperatorFinished(const QString& uiid) override;
    void transferFinished(const TaskPtr& task) override;
    // Unlike a finished transfer, a failed one keeps its operator in the table at this point; only
    // the reaction is queued.
    void transferFailed(const TaskPtr& task, const LKError& error) override;
    void transferNeedsLogin(const TaskPtr& task) override;
    void transferReachedLocalNetwork(const TaskPtr& task, const LKError& error) override;
    // Both names are ignored: the reaction gets the task alone, so the task must already carry its
    // new name when this is called.
    void transferRenamed(const TaskPtr& task, const QString& oldName, const QString& newName) override;
    void storeRecordNow(const TaskPtr& task) override;

    // LKP2PAgentEvents and the P2P agent's rate reports
    void coreConnected() override;
    void coreSearchReady() override;
    void coreReadyForTransfers() override;
    void torrentInfoObtained(const LKTorrentInfo& info) override;
    void searchResultFound(const LKP2PSearchHit& hit) override;
    // Restarts are counted: after five without a core that stayed logged in for 60 seconds, the
    // next request switches P2P off instead.
    void coreNeedsRestart() override;
    void remoteCoreFailed() override;
    void coreRefusedLogin() override;
    void coreFilesListed(const QList<LKP2PCoreFile>& files) override;
    // Copies the table into a map before queueing, so the agent may change its own table
    // meanwhile, though the records stay shared. The P2P half ignores the reported download rate
    // and sums the rates of its active transfers.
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

// The controller's reactions queue and background pool, as its parts see them.
class LKCentralController::Work : public LKControllerWork {
public:
    explicit Work(LKCentralController* cc) : cc_(cc) {}
    void react(std::function<void()> reaction) override { cc_->react(std::move(reaction)); }
    void performInBackground(std::function<void()> work) override { cc_->performInBackground(std::move(work)); }
    // Asked again when delayed work ends: once true, a stopped core is not followed by a new one
    // and the waiting queue stays held.
    bool terminated() const override { return cc_->terminated_; }

private:
    LKCentralController* cc_;
};

// What the commands on transfers ask of the controller: the operators, the observation, the add road, the files
// and the desktop services (LKCentralControllerCommandsOwner.cpp).
class LKCentralController::CommandsOwner : public LKTransferCommands::Owner {
public:
    explicit CommandsOwner(LKCentralController* cc) : cc_(cc) {}
    void removeFromList(const TaskPtr& task) override;
    std::shared_ptr<LKTransferOperator> makeOperator(const TaskPtr& task) override;
    std::shared_ptr<LKTransferOperator> operatorFor(const QString& uiid) override;
    void setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op) override;
    void dropOperator(const QString& uiid) override;
    void observeATask(const TaskPtr& task) override;
    void unObserveATask(const TaskPtr& task) override;
    void addNewTasks(const LKAddRequest& request) override;
    bool addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime) override;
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
    void notify(const QString& text, bool forceShow) override;
    // May be called with the transfer list's lock held (from the rate reports) or without it
    // (after comparing with the core's files), so it must not wait for another thread that needs
    // that lock.
    void finishTransfer(const TaskPtr& task) override;
    void failTransfer(const TaskPtr& task, qint64 status, const LKError& error) override;
    void nameChanged(const TaskPtr& task) override;
    TaskPtr checkExistenceWithURL(const QString& url) override;
    bool addTaskWithStringUrl(const QString& url) override;
    // Called under the list's lock while the records are being walked, so it must not add or
    // remove records there.
    void addP2PTaskPostProcess(const TaskPtr& task, const QString& url) override;

private:
    LKCentralController* cc_;
};
