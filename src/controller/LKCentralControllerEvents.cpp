// Where the engines' reports reach the controller: each is handed to the controller's queue,
// where its reaction runs. Only the operator table (bookkeeping taken alone) and the speed
// governor's connection count change on the reporting thread.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "controller/LKControllerRemote.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKSpeedGovernor.h"
#include "platform/SerialQueue.h"
#include "remote/LKRemoteProtocol.h"

LKCentralController::EngineEvents::EngineEvents(LKCentralController* cc) : cc_(cc) {}

void LKCentralController::EngineEvents::addToSpeedGovernor()
{
    cc_->governor_->newThreadStarts();
}

void LKCentralController::EngineEvents::removeFromSpeedGovernor()
{
    cc_->governor_->existingThreadEnds();
}

void LKCentralController::EngineEvents::restartTask(const TaskPtr& task)
{
    if (!task)
        return;
    // The table forgets this operator now, before any start can meet it; the new start runs in
    // the background.
    cc_->dropOperator(task->uiid());
    task->setStatus(TaskStatusPrepare);
    cc_->performInBackground([cc = cc_, task] { cc->commands_->bgStartTask(task); });
}

void LKCentralController::EngineEvents::pausingOperatorFinished(const QString& uiid)
{
    cc_->dropOperator(uiid);
}

void LKCentralController::EngineEvents::transferFinished(const TaskPtr& task)
{
    if (!task)
        return;
    // Dropped now: a start that comes before the reaction makes a new operator that must stay.
    cc_->dropOperator(task->uiid());
    cc_->react([cc = cc_, task] { cc->handleTransferFinished(task); });
}

void LKCentralController::EngineEvents::transferFailed(const TaskPtr& task, const LKError& error)
{
    if (task)
        cc_->react([cc = cc_, task, error] { cc->handleTransferFailed(task, error); });
}

void LKCentralController::EngineEvents::transferReachedLocalNetwork(const TaskPtr& task, const LKError& error)
{
    if (task)
        cc_->react([cc = cc_, task, error] { cc->handleTransferReachedLocalNetwork(task, error); });
}

void LKCentralController::EngineEvents::transferNeedsLogin(const TaskPtr& task)
{
    if (task)
        cc_->react([cc = cc_, task] { cc->handleTransferNeedsLogin(task); });
}

void LKCentralController::EngineEvents::transferRenamed(const TaskPtr& task, const QString&, const QString&)
{
    if (task)
        cc_->react([cc = cc_, task] { cc->handleNameChange(task); });
}

void LKCentralController::EngineEvents::storeRecordNow(const TaskPtr& task)
{
    // On the reporting thread, before it goes on: what it does next relies on the stored record.
    if (task && !task->isDeleted())
        cc_->list_.saveNow();
}

// ---------------------------------------------------------------- the P2P agent

void LKCentralController::EngineEvents::coreConnected()
{
    cc_->react([cc = cc_] { cc->p2p_->handleMLNETConnected(); });
}

void LKCentralController::EngineEvents::coreSearchReady()
{
    cc_->react([cc = cc_] { cc->p2p_->handleMLNETSearchReady(); });
}

void LKCentralController::EngineEvents::coreReadyForTransfers()
{
    cc_->react([cc = cc_] { cc->p2p_->handleMLNETFeedTaskReady(); });
}

void LKCentralController::EngineEvents::torrentInfoObtained(const LKTorrentInfo& info)
{
    cc_->react([cc = cc_, info] { cc->p2p_->handleTorrentInfo(info); });
}

void LKCentralController::EngineEvents::searchResultFound(const LKP2PSearchHit& hit)
{
    cc_->react([cc = cc_, hit] { cc->p2p_->handleNewSearchResult(hit); });
}

void LKCentralController::EngineEvents::coreNeedsRestart()
{
    cc_->react([cc = cc_] { cc->p2p_->restartMLNET(); });
}

void LKCentralController::EngineEvents::remoteCoreFailed()
{
    cc_->react([cc = cc_] {
        cc->p2p_->remoteMlnetFailed();
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kMlnetToRemoteFailed));
    });
}

void LKCentralController::EngineEvents::coreRefusedLogin()
{
    // the agent stays down until the core is started anew
    cc_->react([cc = cc_] { cc->p2p_->coreRefusedLogin(); });
}

void LKCentralController::EngineEvents::coreFilesListed(const QList<LKP2PCoreFile>& files)
{
    cc_->react([cc = cc_, files] { cc->p2p_->reconcileWithCore(files); });
}

void LKCentralController::EngineEvents::ratesChange(qint64 up, qint64 down, const LKMLDonkeyTaskTable& tasks)
{
    // the table's own records, read on the queue (each guards its fields)
    QVariantMap m;
    for (auto it = tasks.cbegin(); it != tasks.cend(); ++it)
        m.insert(it.key(), QVariant::fromValue(it.value()));
    cc_->react([cc = cc_, up, down, m] { cc->p2p_->ratesChange(up, down, m); });
}

// ---------------------------------------------------------------- the remote agent

void LKCentralController::EngineEvents::controlFileArrived(const QString& localPath)
{
    cc_->react([cc = cc_, localPath] { cc->remote_->remoteCtrl(localPath); });
}

void LKCentralController::EngineEvents::hostInfoChanged()
{
    cc_->react([cc = cc_] { cc->remote_->remoteHostInfoChanged(); });
}

void LKCentralController::EngineEvents::taskInfoChanged()
{
    cc_->react([cc = cc_] { cc->remote_->protocol().updateRemoteToLocalTasks(); });
}

void LKCentralController::EngineEvents::hostDisconnected(const QString& serial)
{
    cc_->react([cc = cc_, serial] { cc->remote_->protocol().remoteHostDisconnected(serial); });
}

void LKCentralController::EngineEvents::republishList()
{
    cc_->react([cc = cc_] { cc->remote_->protocol().listingDone(); });
}

void LKCentralController::EngineEvents::accountUnlinked()
{
    // as when the user unlinks; the agent is closed and dropped on the queue, never on its own thread
    cc_->react([cc = cc_] { cc->remote_->remoteUnlinked(); });
}
