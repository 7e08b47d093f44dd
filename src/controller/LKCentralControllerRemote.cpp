// The controller's remote half: which agent carries the shared-folder files, linking and unlinking,
// and what the user sees of the protocol (LKRemoteProtocol) that runs both roles.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "controller/LKCentralControllerSupport.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKMessageChannel.h"
#include "core/LKRemoteDownloadAgent.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "remote/LKDropboxAgent.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteStore.h"
#include "remote/LKRemoteSyncAgent.h"
#include "remote/LKRemoteTask.h"

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

namespace K = LKDefaultsKey;
namespace F = LKRemoteFiles;
using namespace LKControllerSupport;

namespace {

constexpr const char* kProviderFolder = "Folder";
// This and the cloud interval below apply only when the options give no positive interval.
constexpr int kDefaultPollMs = 10000;
constexpr int kCloudPollMs = 60000;
// Limits the requests made while leaving the account, so a dead network cannot keep that
// background step busy for long.
constexpr int kCloudUnlinkTimeoutMs = 10000;

QString L(const char* s)
{
    return QString::fromLatin1(s);
}

// The system's pretty host name, else the plain one.
QString prettyHostName()
{
    QDBusInterface hostname(QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
                            QStringLiteral("org.freedesktop.hostname1"), QDBusConnection::systemBus());
    if (hostname.isValid()) {
        hostname.setTimeout(2000);
        // A name that is blank after trimming counts as missing and falls through to the plain
        // host name.
        const QString pretty = hostname.property("PrettyHostname").toString().trimmed();
        if (!pretty.isEmpty())
            return pretty;
    }
    return QSysInfo::machineHostName();
}

qint64 appVersionNumber()
{
    const QStringList parts = QCoreApplication::applicationVersion().split(QLatin1Char('.'));
    qint64 v = 0;
    for (int i = 0; i < 3; ++i)
        v = v * 100 + (i < parts.size() ? parts[i].toLongLong() : 0);
    return v;
}

} // namespace

// ---------------------------------------------------------------- identity, agent

QString LKCentralController::remoteFolder() const
{
    if (options_.remoteFolder.isEmpty())
        return LKPathUtil::appRemoteFolder();
    // Creates a folder named in the options, parents included, on each request; an existing one is
    // left as it is.
    QDir().mkpath(options_.remoteFolder);
    return options_.remoteFolder;
}

QString LKCentralController::hostSerial() const
{
    return options_.hostSerial.isEmpty() ? LKAppUtil::serialNumber() : options_.hostSerial;
}

namespace {
// Guards the cached secret, which is shared by the whole process and may be asked for from several
// threads.
std::mutex secretLock;
QString cachedSecret;
} // namespace

// A secret source given in the options is asked each time and bypasses the cache. Otherwise the
// secret store is read once and the value reused until sharedSecretChanged empties it.
QString LKCentralController::remoteSecret()
{
    if (options_.remoteSecret)
        return options_.remoteSecret();
    std::lock_guard<std::mutex> g(secretLock);
    // Empty stands for not known yet, so while no secret is stored each call looks again, and one
    // set later is found without a restart.
    if (cachedSecret.isEmpty())
        cachedSecret = SecretStore::lookupSecret(L(F::kSharedSecretKey));
    return cachedSecret;
}

void LKCentralController::sharedSecretChanged()
{
    std::lock_guard<std::mutex> g(secretLock);
    cachedSecret.clear();
}

// Hands out a shared pointer, so an agent in use stays alive even if closeRemoteAgent drops it
// meanwhile. Null means no agent is linked.
std::shared_ptr<LKRemoteDownloadAgent> LKCentralController::remoteAgent()
{
    std::lock_guard<std::mutex> g(rdaLock_);
    return rda_;
}

void LKCentralController::closeRemoteAgent()
{
    std::shared_ptr<LKRemoteDownloadAgent> agent;
    {
        std::lock_guard<std::mutex> g(rdaLock_);
        // The agent leaves the member under the lock but is closed outside it. The mutex is not
        // recursive, so a callback from closeAgent that asked for remoteAgent would otherwise
        // block forever; now it gets null.
        agent.swap(rda_);
    }
    if (agent)
        agent->closeAgent();
}

// Replaces the current agent with one for the given or configured provider. The old one is closed
// first, so two agents never work on the same files. If a requirement is missing, the reason is
// logged and no agent is left in place.
void LKCentralController::remoteSPLinked(const QVariant& provider)
{
    closeRemoteAgent();
    QString name = provider.toString();
    // The argument may also be empty or a notification's name; in both cases the provider comes
    // from the settings.
    if (name.isEmpty() || name.startsWith(QLatin1String("rdNotification")))
        name = LKAppUtil::remoteProvider();
    if (name == QLatin1String(kProviderFolder)) {
        const QString shared = Defaults::standard().stringForKey(K::RemoteSharedFolder);
        if (shared.isEmpty() || !QFileInfo(shared).isDir()) {
            // Covers both an unset path and one that no longer leads to a directory, such as an
            // unmounted share.
            consoleLog(QStringLiteral("remote download: the shared folder \"%1\" is not a folder").arg(shared));
        } else if (!F::isValidSerial(hostSerial())) {
            consoleLog(QStringLiteral("remote download: this machine has no valid host id"));
        } else {
            LKRemoteSyncAgent::Options o;
            o.remoteFolder = remoteFolder();
            o.serial = hostSerial();
            o.hostName = options_.hostName.isEmpty() ? prettyHostName() : options_.hostName;
            o.appVersion = appVersionNumber();
            o.pollMs = options_.remotePollMs > 0 ? options_.remotePollMs : kDefaultPollMs;
            // A plain pointer: the controller goes on owning the event receiver, so the receiver
            // must outlive the agent.
            o.events = events_.get();
            // Passed as a function, so the agent gets the current secret at each use and need not
            // be rebuilt when it changes. The function captures the controller, which must
            // therefore outlive the agent.
            o.secret = [this] { return remoteSecret(); };
            // Gives the new agent the hosts the protocol already knows, so it does not begin with
            // an empty list.
            o.knownHosts = remote_->knownHosts();
            auto agent = LKRemoteSyncAgent::create(std::make_unique<LKSharedFolderStore>(shared), o);
            {
                std::lock_guard<std::mutex> g(rdaLock_);
                // Stored before start, so an event raised while starting already finds this agent
                // through remoteAgent.
                rda_ = agent;
            }
            agent->start();
        }
    } else if (name == QLatin1String(LKDropboxAgent::kProvider)) {
        auto client = std::make_shared<LKDropboxClient>(LKDropboxClient::settingsFromDefaults(),
                                                        LKDropboxClient::keyringTokenStore());
        // Checked before the host id, so a machine with neither logs only the missing account.
        if (!client->isLinked()) {
            consoleLog(QStringLiteral("remote download: no cloud account is linked on this machine"));
        } else if (!F::isValidSerial(hostSerial())) {
            consoleLog(QStringLiteral("remote download: this machine has no valid host id"));
        } else {
            LKDropboxAgent::Options o;
            o.remoteFolder = remoteFolder();
            o.serial = hostSerial();
            o.hostName = options_.hostName.isEmpty() ? prettyHostName() : options_.hostName;
            o.appVersion = appVersionNumber();
            o.pollMs = options_.remotePollMs > 0 ? options_.remotePollMs : kCloudPollMs;
            o.events = events_.get();
            o.secret = [this] { return remoteSecret(); };
            auto agent = std::make_shared<LKDropboxAgent>(client, o);
            // Held only to the end of this branch; the notification below goes out unlocked, so
            // its observers may ask for the agent.
            std::lock_guard<std::mutex> g(rdaLock_);
            rda_ = agent;
        }
    }
    // Posted even when no agent was made, so the list also reflects that the previous one is gone.
    NotificationCenter::defaultCenter().post(L(LKAppUtil::kRefreshListNotification));
}

// The order matters: the agent is closed first, the provider and token are read while still
// stored, and the remote settings and files are cleared last.
void LKCentralController::remoteUnlinked()
{
    closeRemoteAgent();
    if (LKAppUtil::remoteProvider() == QLatin1String(LKDropboxAgent::kProvider)) {
        // this machine leaves the account: its host file goes, its tokens end at the service. The
        // keyring forgets the token now, so that a new sign-in's token is never the one revoked;
        // the requests run in the background, so an absent network does not hold this thread.
        LKDropboxClient::Settings settings = LKDropboxClient::settingsFromDefaults();
        settings.timeoutMs = kCloudUnlinkTimeoutMs;
        const QString tokenKey = QString::fromLatin1(LKDropboxClient::kRefreshTokenKey);
        // The token is read before the keyring entry is cleared, since the background step needs
        // it to sign its requests.
        const QString token = SecretStore::lookupSecret(tokenKey);
        SecretStore::clearSecret(tokenKey);
        // Worked out here so that the background step carries only copies and does not touch the
        // controller.
        const QString hostFile = F::hostFileName(hostSerial());
        performInBackground([settings, token, hostFile] {
            // Works on a token store holding just the old token, apart from the keyring, so
            // forgetting it cannot erase one saved by a newer sign-in.
            LKDropboxClient client(settings, LKDropboxClient::heldTokenStore(token));
            // The file must go first: once the token is revoked, the service would refuse the
            // removal.
            client.remove(hostFile);
            client.revokeAndForget();
        });
    }
    // Also done for the folder provider, which has no account to leave.
    remote_->forgetRequests();
    LKAppUtil::clearRemoteDefaultsAndFiles();
    // Unlinking may be called from any thread, while the list's refresh is posted on the main one.
    MainThread::run([] { NotificationCenter::defaultCenter().post(L(LKAppUtil::kRefreshListNotification)); });
}

void LKCentralController::remoteStartRefresh(const Notification&)
{
    // The local shared pointer keeps the agent alive for the call; without a linked agent the
    // refresh does nothing.
    if (auto agent = remoteAgent())
        agent->loadRootMetaOnMainThread();
}

void LKCentralController::remoteHostInfoChanged()
{
    remote_->updateHosts();
}

void LKCentralController::remoteCtrl(const QString& path)
{
    remote_->parseControlMessage(path);
}

// ---------------------------------------------------------------- what the protocol asks of the controller

bool LKCentralController::RemoteOwner::addTransferForRequester(const QString& linkOrPath)
{
    return cc_->addRemoteTaskWithStringUrl(linkOrPath);
}

std::vector<TaskPtr> LKCentralController::RemoteOwner::transfers()
{
    return cc_->taskListCopy();
}

// Queued in the background, so the protocol is not held up by the pause; the task is captured by
// shared pointer and stays alive until it runs.
void LKCentralController::RemoteOwner::pauseTransfer(const TaskPtr& t)
{
    cc_->performInBackground([cc = cc_, t] { cc->bgPauseTask(t); });
}

void LKCentralController::RemoteOwner::startTransfer(const TaskPtr& t)
{
    cc_->performInBackground([cc = cc_, t] { cc->bgStartTask(t); });
}

void LKCentralController::RemoteOwner::duplicateRequest(const QString& url)
{
    // The link is outside text put into a notice, so characters with a meaning in HTML are
    // escaped. The flag forces the notice to show.
    cc_->notify(tr("Duplicate Transfer: %1").arg(url.toHtmlEscaped()), true, QString());
}

void LKCentralController::RemoteOwner::remoteTransferCompleted(const QString& name)
{
    // Unlike the duplicate notice, this one is not forced.
    cc_->notify(tr("%1 Transfer Completed.").arg(name.toHtmlEscaped()), false, QString());
}

void LKCentralController::RemoteOwner::remoteTransferAdded(const QVariantMap& record, const QString& hostName)
{
    cc_->postMessage({{QStringLiteral("msg"), L(LKMessageChannel::msgRemoteTransferAdded)},
                      {QStringLiteral("task"), record},
                      {QStringLiteral("DHName"), hostName}},
                     false);
}

void LKCentralController::RemoteOwner::remoteTransferUpdated(const QVariantMap& update)
{
    // The update is copied into the lambda, as the caller's reference may be gone by the time the
    // main thread runs it.
    MainThread::run([update] { NotificationCenter::defaultCenter().post(L(kUpdateRemoteTransfer), update); });
}

void LKCentralController::RemoteOwner::remoteStatesChanged()
{
    // The button states are worked out again in the background, not on the protocol's calling
    // thread.
    cc_->performInBackground([cc = cc_] { cc->bgUpdateTopButtonsStatus(); });
}

std::shared_ptr<LKRemoteDownloadAgent> LKCentralController::RemoteOwner::agent()
{
    return cc_->remoteAgent();
}

void LKCentralController::RemoteOwner::noSharedSecret()
{
    // Forced to show, because the request was not sent and the user would otherwise wait for a
    // transfer that never starts.
    cc_->notify(tr("Remote download needs the shared secret of your computers. Set it in Preferences, Remote; "
                   "nothing was sent."), true, QString());
}

void LKCentralController::RemoteOwner::remoteHostRemoved(const QString& serial)
{
    MainThread::run([serial] { NotificationCenter::defaultCenter().post(L(kRemoveDH), serial); });
}

// Builds the owner before the protocol, which keeps a plain pointer to it. The folder and host id
// are fixed here, while the secret is a function and so follows later changes.
void LKCentralController::makeRemoteProtocol()
{
    remoteOwner_ = std::make_unique<RemoteOwner>(this);
    LKRemoteProtocol::Options o;
    o.remoteFolder = remoteFolder();
    o.serial = hostSerial();
    o.secret = [this] { return remoteSecret(); };
    remote_ = std::make_unique<LKRemoteProtocol>(remoteOwner_.get(), o);
}

// ---------------------------------------------------------------- the protocol's operations

void LKCentralController::remoteHostDisconnected(const QString& serial) { remote_->remoteHostDisconnected(serial); }
void LKCentralController::publishRemoteTransfersToCloud() { remote_->publishRemoteTransfersToCloud(); }
void LKCentralController::remoteListingDone() { remote_->listingDone(); }
void LKCentralController::loadLocalToRemoteTasks() { remote_->loadLocalToRemoteTasks(); }
void LKCentralController::updateRemoteToLocalTasks() { remote_->updateRemoteToLocalTasks(); }
void LKCentralController::saveRemoteToLocalTasks() { remote_->saveRemoteToLocalTasks(); }
void LKCentralController::addRemoteTransferWithURL(const QString& url, const QString& host)
{
    remote_->addRemoteTransferWithURL(url, host);
}
// Runs on the calling thread; a caller that must not wait has to queue it in the background
// itself.
void LKCentralController::bgAddRemoteTorrent(const QString& torrent, const QString& host)
{
    remote_->bgAddRemoteTorrent(torrent, host);
}
void LKCentralController::taskStatusChangedForRemote(const TaskPtr& task) { remote_->taskStatusChangedForRemote(task); }
void LKCentralController::addExistingTaskToRemoteList(const TaskPtr& task) { remote_->addExistingTaskToRemoteList(task); }
void LKCentralController::dropLocalToRemoteTask(const QString& url) { remote_->dropLocalToRemoteTask(url); }
// Both answers come back through the pointers, which are handed to the protocol unchecked here.
void LKCentralController::getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable)
{
    remote_->getTopButtonStatesForRemoteTransfers(startable, pausable);
}
void LKCentralController::pauseStartAllRemoteTasks(bool start) { remote_->pauseStartAllRemoteTasks(start); }
void LKCentralController::pauseStartRemoveRemoteTask(const QString& uiid, const QString& action)
{
    remote_->pauseStartRemoveRemoteTask(uiid, action);
}
QString LKCentralController::getRemoteURL(const QString& digest) { return remote_->getRemoteURL(digest); }
bool LKCentralController::remoteFinishedCountGreaterThanZero() { return remote_->remoteFinishedCountGreaterThanZero(); }
// Returned by value, as are the hosted records, so the caller's list does not change when the
// protocol's does.
QList<LKRemoteTask> LKCentralController::remoteRecords() { return remote_->remoteRecords(); }
QList<LKRemoteTask> LKCentralController::hostedRecords() { return remote_->hostedRecords(); }
QString LKCentralController::remoteHostName(const QString& serial) { return remote_->remoteHostName(serial); }
