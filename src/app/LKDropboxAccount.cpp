/*
 * Runs the sign-in and the account requests, keeping slow client calls off the main thread.
 * startSignIn() creates the LKDropboxSignIn that works on client_; a good end fills account_, from
 * which loadAccount() then answers without a request. Other requests go through inBackground(),
 * which counts them in requests_ and drops the answer once the object is gone. Posted answers
 * share alive_, because they can outlive the account that posted them.
 */
#include "LKDropboxAccount.h"

#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <QThreadPool>

LKDropboxAccount::Options LKDropboxAccount::optionsFromDefaults()
{
    return Options{LKDropboxClient::settingsFromDefaults(), LKDropboxClient::keyringTokenStore(),
                   LKDropboxSignIn::optionsFromDefaults()};
}

LKDropboxAccount::LKDropboxAccount(Options options)
    : o_(std::move(options)), client_(std::make_shared<LKDropboxClient>(o_.client, o_.tokens)),
      alive_(std::make_shared<std::atomic<bool>>(true))
{
}

LKDropboxAccount::~LKDropboxAccount()
{
    // Answers still queued hold their own reference to the flag, read it first and return before
    // they touch the destroyed object.
    alive_->store(false);
}

QString LKDropboxAccount::unavailableReason() const
{
    if (o_.signIn.appKey.isEmpty())
        return QObject::tr("This copy of Larkspan has no Dropbox application key, so it cannot link a Dropbox "
                           "account. A shared folder needs none.");
    return {};
}

bool LKDropboxAccount::isLinked() const
{
    return client_->isLinked();
}

void LKDropboxAccount::startSignIn()
{
    if (signIn_)
        return;
    // If the new sign-in fails, loadAccount() must not answer with the former account.
    account_.reset();
    // a client that was unlinked refuses every call for good: a new sign-in starts afresh
    if (client_->isUnlinked())
        client_ = std::make_shared<LKDropboxClient>(o_.client, o_.tokens);
    signIn_ = std::make_unique<LKDropboxSignIn>(client_, o_.signIn,
                                                [this](const LKDropboxSignIn::Outcome& out) { signInEnded(out); });
    if (!signIn_->start()) { // the sign-in logged why
        // Reset before the observer is told, so that signInRunning() is already false and the
        // observer may start another sign-in. Here it is called before startSignIn() returns.
        signIn_.reset();
        if (observer_)
            observer_(Error::Failed);
    }
}

void LKDropboxAccount::signInEnded(const LKDropboxSignIn::Outcome& outcome)
{
    if (outcome.ok)
        account_ = Account{outcome.accountId, outcome.displayName};
    // the sign-in calls us from inside itself: it goes once it has returned
    MainThread::run([this, alive = alive_, ok = outcome.ok] {
        if (!alive->load())
            return;
        signIn_.reset();
        if (observer_)
            observer_(ok ? Error::None : Error::Failed);
    });
}

void LKDropboxAccount::inBackground(std::function<void()> work, std::function<void()> answer)
{
    // Counted before the work is queued, so requestRunning() is true as soon as this returns. The
    // count drops just before answer(), which therefore no longer sees its own request.
    ++requests_;
    // The work runs even when the account has been destroyed meanwhile, so it must not use this
    // object; callers give it a shared client and a shared place for the result.
    QThreadPool::globalInstance()->start([this, alive = alive_, work = std::move(work), answer = std::move(answer)] {
        work();
        MainThread::run([this, alive, answer] {
            if (!alive->load())
                return;
            --requests_;
            answer();
        });
    });
}

void LKDropboxAccount::loadAccount(std::function<void(Error error, const Account& account)> done)
{
    if (account_) {
        // A copy, since account_ may be reset before the posted answer runs.
        const Account a = *account_;
        MainThread::run([alive = alive_, done, a] {
            if (alive->load())
                done(Error::None, a);
        });
        return;
    }
    auto read = std::make_shared<std::pair<LKDropboxClient::Result, Account>>();
    inBackground([client = client_, read] { read->first = client->currentAccount(&read->second.id, &read->second.name); },
                 [this, read, done] {
                     // A failed read stores nothing, so the next call asks the service again.
                     if (read->first.ok())
                         account_ = read->second;
                     done(read->first.ok() ? Error::None : Error::Failed, read->second);
                 });
}

std::shared_ptr<LKDropboxClient> LKDropboxAccount::clientOfThisAccount() const
{
    // the token as it is now: unlinking clears the keyring while these requests still run
    LKDropboxClient::Settings settings = o_.client;
    settings.timeoutMs = kLastRequestsTimeoutMs;
    return std::make_shared<LKDropboxClient>(settings, LKDropboxClient::heldTokenStore(o_.tokens.load ? o_.tokens.load() : QString()));
}

void LKDropboxAccount::deletePath(const QString& path, std::function<void(Error error)> done)
{
    QString name = path;
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    auto status = std::make_shared<LKDropboxClient::Status>(LKDropboxClient::Status::Offline);
    // clientOfThisAccount() is evaluated here, on the calling thread, so an unlinkAll() right
    // afterwards can clear the keyring without taking the token from this deletion.
    inBackground([client = clientOfThisAccount(), name, status] { *status = client->remove(name).status; },
                 [status, done] {
                     switch (*status) {
                     case LKDropboxClient::Status::Ok: done(Error::None); break;
                     // revoked under way by the controller's own unlinking, which deletes the file first
                     case LKDropboxClient::Status::Unlinked:
                     case LKDropboxClient::Status::NotFound: done(Error::NotFound); break;
                     default: done(Error::Failed); break;
                     }
                 });
}

void LKDropboxAccount::unlinkAll()
{
    signIn_.reset();
    account_.reset();
    // The order matters: this client has to read the token before clear() wipes the store, and the
    // new client_ comes after it so that it starts from the cleared store.
    auto leaving = clientOfThisAccount();
    if (o_.tokens.clear)
        o_.tokens.clear();
    client_ = std::make_shared<LKDropboxClient>(o_.client, o_.tokens);
    // the token ends at the service too; a new sign-in's token is never this one
    inBackground([leaving] {
        const LKDropboxClient::Result r = leaving->revokeAndForget();
        // The account is already forgotten locally by now, so a failed revocation is only logged.
        if (!r.ok())
            consoleLog(QStringLiteral("cloud unlink: the token could not be revoked: %1").arg(r.error));
    }, [] {});
}
