#include "controller/LKCentralControllerPort.h"

#include "controller/LKCentralController.h"

LKCentralControllerPort::LKCentralControllerPort() : cc_(std::make_unique<LKCentralController>()) {}

LKCentralControllerPort::LKCentralControllerPort(std::unique_ptr<LKCentralController> controller)
    : cc_(std::move(controller))
{
}

LKCentralControllerPort::~LKCentralControllerPort() = default;

void LKCentralControllerPort::bgAddNewTasks(const QVariant& argument)
{
    cc_->addNewTasksInOrder(argument);
}

void LKCentralControllerPort::bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial)
{
    LKCentralController* cc = cc_.get();
    cc->performInBackground([cc, torrent, hostSerial] { cc->bgAddRemoteTorrent(torrent, hostSerial); });
}

void LKCentralControllerPort::bgPauseAllTasks()
{
    LKCentralController* cc = cc_.get();
    cc->performInBackground([cc] { cc->bgPauseAllTasks(); });
}

void LKCentralControllerPort::bgResumeAllTasks()
{
    LKCentralController* cc = cc_.get();
    cc->performInBackground([cc] { cc->bgResumeAllTasks(); });
}

void LKCentralControllerPort::clearAllAfterConfirmation()
{
    cc_->clearAllAfterConfirmation();
}

void LKCentralControllerPort::startMLNETCore()
{
    cc_->startMLNETCore();
}

bool LKCentralControllerPort::checkExistenceWithURL(const QString& url)
{
    return cc_->checkExistenceWithURL(url) != nullptr;
}

bool LKCentralControllerPort::shouldShowQuittingIcon()
{
    return cc_->shouldShowQuittingIcon();
}

void LKCentralControllerPort::appWillTerminate(bool dontKillMLNET)
{
    cc_->appWillTerminate(QVariant(), dontKillMLNET);
}
