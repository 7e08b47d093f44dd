// What the P2P half (LKCentralControllerP2P) asks of the controller that owns it.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"

// Passes an empty third argument, the slot where the controller's own completion notice puts the
// finished file's path, so a P2P notice points at no file.
void LKCentralController::P2POwner::notify(const QString& text, bool forceShow)
{
    cc_->notify(text, forceShow, QString());
}

void LKCentralController::P2POwner::finishTransfer(const TaskPtr& task)
{
    cc_->finishTransfer(task);
}

void LKCentralController::P2POwner::failTransfer(const TaskPtr& task, qint64 status, const LKError& error)
{
    cc_->failTransfer(task, status, error);
}

// Queues the rename through react instead of handling it on the caller's thread, so it keeps its
// place among the controller's other reactions. The lambda holds the task by shared pointer, so
// the record outlives this call.
void LKCentralController::P2POwner::nameChanged(const TaskPtr& task)
{
    cc_->react([cc = cc_, task] { cc->handleNameChange(task); });
}

TaskPtr LKCentralController::P2POwner::checkExistenceWithURL(const QString& url)
{
    return cc_->checkExistenceWithURL(url);
}

bool LKCentralController::P2POwner::addTaskWithStringUrl(const QString& url)
{
    return cc_->addTaskWithStringUrl(url);
}

void LKCentralController::P2POwner::addP2PTaskPostProcess(const TaskPtr& task, const QString& url)
{
    cc_->addP2PTaskPostProcess(task, url);
}
