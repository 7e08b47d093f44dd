/*
 * Implements the shell's controller interface on top of a real central controller that it alone
 * owns. The controller is either created by the port or handed in already built, and it lives
 * until the port is destroyed.
 */
#pragma once
// The shell's view of the real central controller, which it owns.
#include "controller/LKControllerPort.h"

#include <memory>

class LKCentralControllerPort : public LKControllerPort {
public:
    LKCentralControllerPort();
    explicit LKCentralControllerPort(std::unique_ptr<LKCentralController> controller);
    // Defined in the source file, where the controller's full type is known, as the owning pointer
    // needs to delete it.
    ~LKCentralControllerPort() override;

    // Lends the pointer without giving up ownership; it must not be kept beyond the port's life.
    LKCentralController* controller() override { return cc_.get(); }
    void bgAddNewTasks(const LKAddRequest& request) override;
    void bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial) override;
    void bgPauseAllTasks() override;
    void bgResumeAllTasks() override;
    void clearAllAfterConfirmation() override;
    void startMLNETCore() override;
    void p2pSwitchedOn() override;
    void p2pSwitchedOff() override;
    void remoteLinked(const QString& provider) override;
    void remoteUnlinked() override;
    bool checkExistenceWithURL(const QString& url) override;
    std::optional<QString> transferOutcome(const QString& url) override;
    void withdrawTransfer(const QString& url) override;
    bool shouldShowQuittingIcon() override;
    void appWillTerminate(bool dontKillMLNET) override;

private:
    std::unique_ptr<LKCentralController> cc_;
};
