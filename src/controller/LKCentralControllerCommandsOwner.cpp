// What the commands on transfers (LKTransferCommands) ask of the controller that owns it.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"


// Forwards each request to the controller through cc_, so list, operator, file and dialog work
// stays in one place and the callers need no access to the controller itself. Calls run straight
// through on the caller's thread, and results come back unchanged; only a name change is wrapped
// and passed to react.
void LKCentralController::CommandsOwner::removeFromList(const TaskPtr& task) { cc_->removeFromList(task); }

std::shared_ptr<LKTransferOperator> LKCentralController::CommandsOwner::makeOperator(const TaskPtr& task) { return cc_->makeOperator(task); }
void LKCentralController::CommandsOwner::setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op)
{
    cc_->setOperator(uiid, std::move(op));
}
void LKCentralController::CommandsOwner::dropOperator(const QString& uiid) { cc_->dropOperator(uiid); }

std::shared_ptr<LKTransferOperator> LKCentralController::CommandsOwner::operatorFor(const QString& uiid) { return cc_->operatorFor(uiid); }

void LKCentralController::CommandsOwner::observeATask(const TaskPtr& task) { cc_->observeATask(task); }
void LKCentralController::CommandsOwner::unObserveATask(const TaskPtr& task) { cc_->unObserveATask(task); }
// Text without a line break is added as one link; otherwise each line is a link, and the store is
// saved once before any of the batch is shown or started.
void LKCentralController::CommandsOwner::addNewTasks(const LKAddRequest& request) { cc_->bgAddNewTasks(request); }
// The given time replaces the current one and marks the transfer as not made in this run, since
// files from an earlier run may exist. A link still in the list counts as a duplicate and gives
// false, so an old entry must be gone before its link is added again.
bool LKCentralController::CommandsOwner::addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime)
{
    return cc_->addTaskWithStringUrl(url, useExistingCreationTime);
}
void LKCentralController::CommandsOwner::nameChanged(const TaskPtr& task)
{
    // The closure captures the controller pointer and its own TaskPtr, not this object, so it
    // relies on neither this object nor the caller's reference.
    cc_->react([cc = cc_, task] { cc->handleNameChange(task); });
}

bool LKCentralController::CommandsOwner::trashTaskPath(const TaskPtr& task, const QString& path, bool removeData)
{
    return cc_->bgTrashTaskPath(task, path, removeData);
}
void LKCentralController::CommandsOwner::deletePath(const TaskPtr& task, const QString& path) { cc_->deletePath(task, path); }
void LKCentralController::CommandsOwner::trashOldData(const TaskPtr& task, const QString& path) { cc_->trashOldData(task, path); }
void LKCentralController::CommandsOwner::renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    cc_->renameFinishedTransfer(task, oldName, newName);
}
void LKCentralController::CommandsOwner::renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    cc_->renameUnfinishedTransfer(task, oldName, newName);
}

// The empty last argument means the notice carries no file path.
void LKCentralController::CommandsOwner::notify(const QString& text, bool forceShow) { cc_->notify(text, forceShow, QString()); }
// True only when the button labelled yes is chosen; closing without an answer counts as no.
bool LKCentralController::CommandsOwner::confirm(const QString& message, const QString& info, const QString& yes, const QString& no)
{
    return cc_->confirm(message, info, yes, no);
}
// A handler set in the controller's options takes precedence over the desktop's own opener.
void LKCentralController::CommandsOwner::openPath(const QString& path) { cc_->openPath(path); }
void LKCentralController::CommandsOwner::revealPath(const QString& path) { cc_->revealPath(path); }
