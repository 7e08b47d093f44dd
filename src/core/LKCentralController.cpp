#include "core/LKCentralController.h"

#include "core/LKCoreDataAgent.h"
#include "core/LKP2PAgent.h"
#include "core/LKSpeedGovernor.h"
#include "core/LKTransferOperator.h"

#include <QThreadPool>

LKCentralController::LKCentralController() : LKCentralController(Options()) {}

LKCentralController::LKCentralController(Options options) : options_(std::move(options))
{
    cda_ = LKCoreDataAgent::create(options_.storePath);
    if (cda_)
        tasks_ = cda_->loadFetchedManagedObject();
    sg_ = std::make_unique<LKSpeedGovernor>(options_.startSpeedGovernorLoop);
    pool_ = std::make_unique<QThreadPool>();
    pool_->setMaxThreadCount(options_.backgroundThreads);
}

LKCentralController::~LKCentralController()
{
    if (pool_)
        pool_->waitForDone();
    if (sg_)
        sg_->stop();
    if (cda_)
        cda_->stop();
}

void LKCentralController::initAfterMainWindowDidLoad() {}
bool LKCentralController::shouldShowQuittingIcon() { return false; }
void LKCentralController::appWillTerminate(const QVariant&, bool) {}
void LKCentralController::performInBackground(std::function<void()> work) { pool_->start(std::move(work)); }
void LKCentralController::waitForBackgroundWork() { pool_->waitForDone(); }

std::vector<TaskPtr> LKCentralController::taskListCopy() const
{
    std::lock_guard<std::recursive_mutex> g(tasksLock_);
    return tasks_;
}

TaskPtr LKCentralController::taskWithUiid(const QString& uiid) const
{
    for (const TaskPtr& t : taskListCopy())
        if (t->uiid() == uiid)
            return t;
    return nullptr;
}

void LKCentralController::bgAddNewTasks(const QVariant&) {}
bool LKCentralController::addTaskWithStringUrl(const QString&, const QString&, const QString&, const QString&, bool,
                                               const QString&, bool, std::optional<RefTime>) { return false; }
bool LKCentralController::addTaskWithStringUrl(const QString&) { return false; }
bool LKCentralController::addTaskWithStringUrl(const QString&, RefTime) { return false; }
bool LKCentralController::addRemoteTaskWithStringUrl(const QString&) { return false; }
TaskPtr LKCentralController::checkExistenceWithURL(const QString&) const { return nullptr; }
void LKCentralController::addP2PTaskPostProcess(const TaskPtr&, const QString&) {}
bool LKCentralController::checkConcurrentTask(const TaskPtr&) { return false; }
void LKCentralController::bgStartTask(const TaskPtr&) {}
void LKCentralController::bgPauseTask(const TaskPtr&) {}
void LKCentralController::bgPauseAllTasks() {}
void LKCentralController::bgResumeAllTasks() {}
void LKCentralController::bgRemoveTask(const TaskPtr&, bool, int) {}
void LKCentralController::bgTrashTaskPath(const TaskPtr&, const QString&, bool) {}
void LKCentralController::bgRemoveAll(bool) {}
void LKCentralController::clearAllAfterConfirmation() {}
void LKCentralController::bgRenameTask(const TaskPtr&, const QString&) {}
void LKCentralController::bgOpenTask(const TaskPtr&, int) {}
void LKCentralController::openDocument(const QString&) {}
void LKCentralController::bgRedownloadTask(const TaskPtr&) {}
QList<bool> LKCentralController::topButtonStates() { return {false, false, false, true, false, false}; }
void LKCentralController::bgUpdateTopButtonsStatus() {}
void LKCentralController::continueWaitingQueue(int) {}
void LKCentralController::adjustSpeedLimitConditionWithNewTaskStarted(bool) {}
bool LKCentralController::finishedCountGreaterThanZero(bool) { return false; }
bool LKCentralController::transferCountGreaterThanZero(bool) { return false; }
void LKCentralController::observeATask(const TaskPtr&) {}
void LKCentralController::unObserveATask(const TaskPtr&) {}
void LKCentralController::renameFinishedTransfer(const TaskPtr&, const QString&, const QString&) {}
void LKCentralController::showAuthenticationDialogInMainThread(const TaskPtr&) {}
void LKCentralController::addToSpeedGovernor() { sg_->newThreadStarts(); }
void LKCentralController::removeFromSpeedGovernor() { sg_->existingThreadEnds(); }
void LKCentralController::restartTask(const TaskPtr&) {}
void LKCentralController::pausingOperatorFinished(const QString&) {}
