/*
 * Turns the shell's requests into calls on the controller this object owns, handing each to the
 * part that does the work: transfer commands, the P2P half, the remote half or the controller
 * itself. Pausing or resuming everything and adding a remote torrent are put on the controller's
 * background work. The other requests are passed on directly on the caller's thread, and the
 * queries return their answer from there.
 */
#include "controller/LKCentralControllerPort.h"

#include "controller/LKCentralController.h"
#include "controller/LKControllerRemote.h"
#include "controller/LKTransferCommands.h"
#include "core/Task.h"
#include "remote/LKRemoteProtocol.h"

LKCentralControllerPort::LKCentralControllerPort() : cc_(std::make_unique<LKCentralController>()) {}

LKCentralControllerPort::LKCentralControllerPort(std::unique_ptr<LKCentralController> controller)
    : cc_(std::move(controller))
{
}

LKCentralControllerPort::~LKCentralControllerPort() = default;

void LKCentralControllerPort::bgAddNewTasks(const LKAddRequest& request)
{
    cc_->commands().addNewTasksInOrder(request);
}

void LKCentralControllerPort::bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial)
{
    // The background step captures the controller's pointer and copies of both strings, so it uses
    // neither this port nor the caller's references after the call returns.
    LKCentralController* cc = cc_.get();
    cc->performInBackground([cc, torrent, hostSerial] { cc->remote().protocol().bgAddRemoteTorrent(torrent, hostSerial); });
}

void LKCentralControllerPort::bgPauseAllTasks()
{
    LKCentralController* cc = cc_.get();
    cc->performInBackground([cc] { cc->commands().bgPauseAllTasks(); });
}

void LKCentralControllerPort::bgResumeAllTasks()
{
    LKCentralController* cc = cc_.get();
    cc->performInBackground([cc] { cc->commands().bgResumeAllTasks(); });
}

void LKCentralControllerPort::clearAllAfterConfirmation()
{
    cc_->commands().clearAllAfterConfirmation();
}

void LKCentralControllerPort::startMLNETCore()
{
    cc_->p2p().startMLNETCore();
}

void LKCentralControllerPort::p2pSwitchedOn()
{
    cc_->p2p().p2pSwitchedOn();
}

void LKCentralControllerPort::p2pSwitchedOff()
{
    // The stop reason tells the P2P half that the user's switch ended the core.
    cc_->p2p().killMLNET(LKCentralControllerP2P::CoreStop::SwitchedOff);
}

void LKCentralControllerPort::remoteLinked(const QString& provider)
{
    cc_->remote().remoteSPLinked(provider);
}

void LKCentralControllerPort::remoteUnlinked()
{
    cc_->remote().remoteUnlinked();
}

bool LKCentralControllerPort::checkExistenceWithURL(const QString& url)
{
    // The shell learns only whether a transfer exists; the record itself stays inside the
    // controller.
    return cc_->checkExistenceWithURL(url) != nullptr;
}

// An empty optional is distinct from an outcome whose text is empty, so callers should test for
// presence first.
std::optional<QString> LKCentralControllerPort::transferOutcome(const QString& url)
{
    return cc_->handedOverOutcome(url);
}

void LKCentralControllerPort::withdrawTransfer(const QString& url)
{
    cc_->withdrawHandedOver(url);
}

bool LKCentralControllerPort::shouldShowQuittingIcon()
{
    return cc_->shouldShowQuittingIcon();
}

void LKCentralControllerPort::appWillTerminate(bool dontKillMLNET)
{
    cc_->appWillTerminate(QVariant(), dontKillMLNET);
}
