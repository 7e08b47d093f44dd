#pragma once
// Links the cloud account: OAuth 2 with PKCE in the user's browser (xdg-open with an argument
// list). The browser's command line, which every local user can read, carries only a one-time page
// on a loopback port; that page, served only to a connection of this user, sends the browser on to
// the service with the state and the challenge. There is no application secret; the application
// key is a setting. The answer comes back
// either to a one-shot loopback listener on 127.0.0.1 or through the program's own URL scheme,
// whose state LKCloudSignInRedirect checks (setExpectedSignInState). Either way only the answer
// with this sign-in's state is taken. The code is then exchanged for the tokens (the refresh
// token goes to the keyring through the client) and the account's name is read.
// Made, started and finished on the main thread.
#include "platform/LKError.h"

#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class LKDropboxClient;
class QTcpServer;

class LKDropboxSignIn {
public:
    // Posted when a sign-in has linked the account; the controller starts the cloud agent.
    static constexpr const char* kLinkedNotification = "rdNotificationDropboxLinked";
    enum class Redirect { Loopback, Scheme };
    struct Options {
        QString authorizeURL; // e.g. https://www.dropbox.com/oauth2/authorize
        QString appKey;
        Redirect redirect = Redirect::Loopback;
        // opens the page in the browser; empty: xdg-open
        std::function<bool(const QString& url)> openBrowser;
    };
    static Options optionsFromDefaults();

    struct Outcome {
        bool ok = false;
        QString accountId, displayName, error;
    };
    using Done = std::function<void(const Outcome&)>;

    LKDropboxSignIn(std::shared_ptr<LKDropboxClient> client, Options options, Done done);
    ~LKDropboxSignIn();
    LKDropboxSignIn(const LKDropboxSignIn&) = delete;
    LKDropboxSignIn& operator=(const LKDropboxSignIn&) = delete;

    // Opens the sign-in page; a failure (logged here) says why it cannot.
    LKResult<void> start();
    QString authorizeUrl() const { return authorizeUrl_; }
    // What the browser is given: http://127.0.0.1:port/ and a one-time token.
    QString startPageUrl() const { return startPageUrl_; }

    // The user id owning the TCP connection from 127.0.0.1:clientPort to our serverPort, read from
    // the kernel's socket tables (procNet/tcp and tcp6); none when no such connection is listed.
    static std::optional<uint> loopbackPeerUid(quint16 clientPort, quint16 serverPort,
                                               const QString& procNet = QStringLiteral("/proc/net"));
    QString redirectUri() const { return redirectUri_; }

    // What a finished sign-in stores: the account in the defaults, this machine accepting remote
    // downloads, then the linked notification for the controller.
    static void linkAccount(const Outcome& outcome);

    // PKCE: a random verifier and its S256 challenge.
    static QString makeVerifier();
    static QString challengeFor(const QString& verifier);

private:
    void answerLoopback();
    void takeRedirect(const QUrl& url);
    void finish(const Outcome& outcome);

    std::shared_ptr<LKDropboxClient> client_;
    Options o_;
    Done done_;
    QString verifier_, state_, redirectUri_, authorizeUrl_, startPageUrl_, startToken_;
    std::unique_ptr<QTcpServer> server_;
    quint64 observer_ = 0;
    bool taken_ = false;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::thread exchange_;
};
