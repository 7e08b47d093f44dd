#pragma once
// The Remote pane's cloud account over the cloud client: the browser sign-in (PKCE), the account
// of the finished sign-in, deleting a file of the app folder and forgetting the account. Network
// calls run on the thread pool; every answer comes back on the main thread.
#include "LKCloudAccountPort.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKDropboxSignIn.h"

#include <atomic>
#include <memory>
#include <optional>

class LKDropboxAccount : public LKCloudAccountPort {
public:
    struct Options {
        LKDropboxClient::Settings client;
        LKDropboxClient::TokenStore tokens;
        LKDropboxSignIn::Options signIn;
    };
    // The service's settings and the keyring, as the program uses them.
    static Options optionsFromDefaults();

    explicit LKDropboxAccount(Options options = optionsFromDefaults());
    ~LKDropboxAccount() override;

    QString unavailableReason() const override;
    bool isLinked() const override;
    bool signInRunning() const override { return bool(signIn_); }
    void startSignIn() override;
    void setSignInObserver(SignInObserver observer) override { observer_ = std::move(observer); }
    bool requestRunning() const override { return requests_ > 0; }
    void loadAccount(std::function<void(Error error, const Account& account)> done) override;
    void deletePath(const QString& path, std::function<void(Error error)> done) override;
    void unlinkAll() override;

private:
    void signInEnded(const LKDropboxSignIn::Outcome& outcome);
    // Runs work off the main thread, then answer on the main thread unless this account is gone.
    void inBackground(std::function<void()> work, std::function<void()> answer);
    std::shared_ptr<LKDropboxClient> clientOfThisAccount() const;
    static constexpr int kLastRequestsTimeoutMs = 10000;

    Options o_;
    std::shared_ptr<LKDropboxClient> client_;
    std::unique_ptr<LKDropboxSignIn> signIn_;
    std::optional<Account> account_; // read by the last sign-in
    SignInObserver observer_;
    std::atomic<int> requests_{0};
    std::shared_ptr<std::atomic<bool>> alive_;
};
