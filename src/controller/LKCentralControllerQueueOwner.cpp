// What the queue (LKTransferQueue) asks of the controller that owns it.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "core/LKCoreDataAgent.h"


std::recursive_mutex& LKCentralController::QueueOwner::listLock() { return cc_->list_.lock(); }
const LKTransferIndex& LKCentralController::QueueOwner::listIndex() { return cc_->list_.index(); }
void LKCentralController::QueueOwner::removeFromList(const TaskPtr& task) { cc_->removeFromList(task); }

void LKCentralController::QueueOwner::saveStoreNow()
{
    cc_->list_.saveNow();
}

std::shared_ptr<LKTransferOperator> LKCentralController::QueueOwner::makeOperator(const TaskPtr& task) { return cc_->makeOperator(task); }
void LKCentralController::QueueOwner::setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op)
{
    cc_->setOperator(uiid, std::move(op));
}
void LKCentralController::QueueOwner::dropOperator(const QString& uiid) { cc_->dropOperator(uiid); }

std::shared_ptr<LKP2PAgent> LKCentralController::QueueOwner::p2pAgent() { return cc_->p2pAgent(); }
void LKCentralController::QueueOwner::startCore() { cc_->p2p_->startMLNETCore(); }
void LKCentralController::QueueOwner::handOverToCore(const TaskPtr& task)
{
    cc_->performInBackground([cc = cc_, task] { cc->p2p_->handOverToCore(task); });
}
QString LKCentralController::QueueOwner::torrentPathByHash(const QString& hash) { return cc_->p2p_->torrentPathByHash(hash); }
QString LKCentralController::QueueOwner::ownTorrentPath(const QString& hash) { return LKCentralControllerP2P::ownTorrentPath(hash); }

void LKCentralController::QueueOwner::react(std::function<void()> reaction) { cc_->react(std::move(reaction)); }
bool LKCentralController::QueueOwner::terminated() { return cc_->terminated_; }
void LKCentralController::QueueOwner::nameChanged(const TaskPtr& task)
{
    cc_->react([cc = cc_, task] { cc->handleNameChange(task); });
}

bool LKCentralController::QueueOwner::trashTaskPath(const TaskPtr& task, const QString& path, bool removeData)
{
    return cc_->bgTrashTaskPath(task, path, removeData);
}
void LKCentralController::QueueOwner::deletePath(const TaskPtr& task, const QString& path) { cc_->deletePath(task, path); }
void LKCentralController::QueueOwner::trashOldData(const TaskPtr& task, const QString& path) { cc_->trashOldData(task, path); }
void LKCentralController::QueueOwner::renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    cc_->renameFinishedTransfer(task, oldName, newName);
}
void LKCentralController::QueueOwner::renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    cc_->renameUnfinishedTransfer(task, oldName, newName);
}

void LKCentralController::QueueOwner::notify(const QString& text, bool forceShow) { cc_->notify(text, forceShow, QString()); }
bool LKCentralController::QueueOwner::confirm(const QString& message, const QString& info, const QString& yes, const QString& no)
{
    return cc_->confirm(message, info, yes, no);
}
void LKCentralController::QueueOwner::openPath(const QString& path) { cc_->openPath(path); }
void LKCentralController::QueueOwner::revealPath(const QString& path) { cc_->revealPath(path); }
