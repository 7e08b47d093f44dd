// What the queue (LKTransferQueue) asks of the controller that owns it.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"


void LKCentralController::QueueOwner::removeFromList(const TaskPtr& task) { cc_->removeFromList(task); }

// Only builds the operator. It can be found by its transfer's uiid once setOperator has registered
// it.
std::shared_ptr<LKTransferOperator> LKCentralController::QueueOwner::makeOperator(const TaskPtr& task) { return cc_->makeOperator(task); }
// Takes the shared pointer by value and moves it on, so the controller receives the caller's share
// without another copy being counted.
void LKCentralController::QueueOwner::setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op)
{
    cc_->setOperator(uiid, std::move(op));
}
void LKCentralController::QueueOwner::dropOperator(const QString& uiid) { cc_->dropOperator(uiid); }

// The result shares ownership, so the queue can go on using an operator that is dropped from the
// controller meanwhile.
std::shared_ptr<LKTransferOperator> LKCentralController::QueueOwner::operatorFor(const QString& uiid) { return cc_->operatorFor(uiid); }

// Repeated calls are harmless: the controller keeps one observation per record and ignores a null
// or already observed task.
void LKCentralController::QueueOwner::observeATask(const TaskPtr& task) { cc_->observeATask(task); }
// Does nothing for a task that is not observed, so cleanup paths may call it without checking.
void LKCentralController::QueueOwner::unObserveATask(const TaskPtr& task) { cc_->unObserveATask(task); }
// Runs on the calling thread; no background step is queued here.
void LKCentralController::QueueOwner::addNewTasks(const QVariant& argument) { cc_->bgAddNewTasks(argument); }
bool LKCentralController::QueueOwner::addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime)
{
    return cc_->addTaskWithStringUrl(url, useExistingCreationTime);
}
// Queued, not run in place, so saving and redrawing the renamed record follow the reactions
// already waiting. The lambda keeps the task alive until then.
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

// The empty last argument leaves out the file path that a completion notice carries.
void LKCentralController::QueueOwner::notify(const QString& text, bool forceShow) { cc_->notify(text, forceShow, QString()); }
// The answer is the return value, so the calling thread is held until the controller has one.
bool LKCentralController::QueueOwner::confirm(const QString& message, const QString& info, const QString& yes, const QString& no)
{
    return cc_->confirm(message, info, yes, no);
}
void LKCentralController::QueueOwner::openPath(const QString& path) { cc_->openPath(path); }
void LKCentralController::QueueOwner::revealPath(const QString& path) { cc_->revealPath(path); }
