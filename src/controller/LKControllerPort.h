#pragma once
// What the desktop program's shell asks of the central controller. The program uses
// LKCentralControllerPort over the real controller; shell tests record the calls instead.
#include "core/LKAddRequest.h"

#include <QString>
#include <QVariant>
#include <optional>

class LKCentralController;

class LKControllerPort {
public:
    virtual ~LKControllerPort() = default;
    // The real controller, for the windows that are built on it (none in tests of the shell).
    virtual LKCentralController* controller() { return nullptr; }
    // Background operations: they return at once, the work runs on the controller's pool.
    virtual void bgAddNewTasks(const LKAddRequest& request) = 0;
    virtual void bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial) = 0;
    virtual void bgPauseAllTasks() = 0;
    virtual void bgResumeAllTasks() = 0;
    // Main thread.
    virtual void clearAllAfterConfirmation() = 0;
    virtual void startMLNETCore() = 0;
    // Preferences: P2P turned on (the core starts and what turning it off paused goes on) or off
    // (the core stops; its running transfers pause until P2P is on again).
    virtual void p2pSwitchedOn() = 0;
    virtual void p2pSwitchedOff() = 0;
    // Preferences: remote download linked with a provider (the shared folder's), or unlinked.
    virtual void remoteLinked(const QString& provider) = 0;
    virtual void remoteUnlinked() = 0;
    virtual bool checkExistenceWithURL(const QString& url) = 0;
    // Where the transfer of a link stands, for a hand-off that waits on it
    // (LKCentralController::handedOverOutcome): nullopt while there is none yet or its server has
    // not answered; "" once its server has answered; else why the browser keeps its download (a
    // transfer that would not start now is taken out of the list then).
    virtual std::optional<QString> transferOutcome(const QString& url) = 0;
    // Takes the transfer of a link out of the list unless its server has answered: the browser
    // keeps its download.
    virtual void withdrawTransfer(const QString& url) = 0;
    virtual bool shouldShowQuittingIcon() = 0;
    // Returns when the transfers have stored their state and the store is saved.
    virtual void appWillTerminate(bool dontKillMLNET) = 0;
};
