#pragma once
// What the desktop program's shell asks of the central controller. The program uses
// LKCentralControllerPort over the real controller; shell tests record the calls instead.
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
    virtual void bgAddNewTasks(const QVariant& argument) = 0;
    virtual void bgAddRemoteTorrent(const QString& torrent, const QString& hostSerial) = 0;
    virtual void bgPauseAllTasks() = 0;
    virtual void bgResumeAllTasks() = 0;
    // Main thread.
    virtual void clearAllAfterConfirmation() = 0;
    virtual void startMLNETCore() = 0;
    virtual bool checkExistenceWithURL(const QString& url) = 0;
    // Where the transfer of a link stands, for a hand-off that waits on it: nullopt while there is
    // none yet or its server has not answered; "" once it is under way (started, waiting for its
    // turn, paused or finished); else why it failed.
    virtual std::optional<QString> transferOutcome(const QString& url) = 0;
    virtual bool shouldShowQuittingIcon() = 0;
    // Returns when the transfers have stored their state and the store is saved.
    virtual void appWillTerminate(bool dontKillMLNET) = 0;
};
