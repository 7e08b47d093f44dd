#pragma once
// What the Remote pane asks of the cloud service's client: the sign-in in the browser, the account
// of a finished sign-in, deleting this computer's host file, and unlinking. Every call and every
// answer is on the main thread.
#include <QString>
#include <functional>

class LKCloudAccountPort {
public:
    // The service's structured error, never its message text.
    enum class Error { None, NotFound, Failed };
    struct Account {
        QString id;
        QString name;
    };
    using SignInObserver = std::function<void(Error error)>;

    virtual ~LKCloudAccountPort() = default;
    // Why no account can be linked at all (empty: it can); the pane shows it by the button.
    virtual QString unavailableReason() const { return {}; }
    virtual bool isLinked() const = 0;
    virtual bool signInRunning() const = 0;
    // Opens the service's sign-in page; the observer hears how it ended.
    virtual void startSignIn() = 0;
    // Set once: the one observer of every sign-in.
    virtual void setSignInObserver(SignInObserver observer) = 0;
    virtual bool requestRunning() const = 0;
    virtual void loadAccount(std::function<void(Error error, const Account& account)> done) = 0;
    virtual void deletePath(const QString& path, std::function<void(Error error)> done) = 0;
    virtual void unlinkAll() = 0;
};
