// The controller's remote half: which agent carries the shared-folder files, linking and unlinking,
// and what the user sees of the protocol (LKRemoteProtocol) that runs both roles.
#include "controller/LKControllerRemote.h"

#include "controller/LKCentralControllerSupport.h"
#include "controller/LKTransferList.h"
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
constexpr int kDefaultPollMs = 10000;
constexpr int kCloudPollMs = 60000;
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

QString LKControllerRemote::remoteFolder() const
{
    if (options_.remoteFolder.isEmpty())
        return LKPathUtil::appRemoteFolder();
    QDir().mkpath(options_.remoteFolder);
    return options_.remoteFolder;
}

QString LKControllerRemote::hostSerial() const
{
    return options_.hostSerial.isEmpty() ? LKAppUtil::serialNumber() : options_.hostSerial;
}

namespace {
std::mutex secretLock;
QString cachedSecret;
} // namespace

QString LKControllerRemote::remoteSecret()
{
    if (options_.secret)
        return options_.secret();
    std::lock_guard<std::mutex> g(secretLock);
    if (cachedSecret.isEmpty())
        cachedSecret = SecretStore::lookupSecret(L(F::kSharedSecretKey));
    return cachedSecret;
}

void LKControllerRemote::sharedSecretChanged()
{
    std::lock_guard<std::mutex> g(secretLock);
    cachedSecret.clear();
}

std::shared_ptr<LKRemoteDownloadAgent> LKControllerRemote::remoteAgent()
{
    std::lock_guard<std::mutex> g(agentLock_);
    return agent_;
}

void LKControllerRemote::closeRemoteAgent()
{
    std::shared_ptr<LKRemoteDownloadAgent> agent;
    {
        std::lock_guard<std::mutex> g(agentLock_);
        agent.swap(agent_);
    }
    if (agent)
        agent->closeAgent();
}

void LKControllerRemote::remoteSPLinked(const QString& provider)
{
    closeRemoteAgent();
    const QString name = provider.isEmpty() ? LKAppUtil::remoteProvider() : provider;
    if (name == QLatin1String(kProviderFolder)) {
        const QString shared = Defaults::standard().stringForKey(K::RemoteSharedFolder);
        if (shared.isEmpty() || !QFileInfo(shared).isDir()) {
            consoleLog(QStringLiteral("remote download: the shared folder \"%1\" is not a folder").arg(shared));
        } else if (!F::isValidSerial(hostSerial())) {
            consoleLog(QStringLiteral("remote download: this machine has no valid host id"));
        } else {
            LKRemoteSyncAgent::Options o;
            o.remoteFolder = remoteFolder();
            o.serial = hostSerial();
            o.hostName = options_.hostName.isEmpty() ? prettyHostName() : options_.hostName;
            o.appVersion = appVersionNumber();
            o.pollMs = options_.pollMs > 0 ? options_.pollMs : kDefaultPollMs;
            o.events = events_;
            o.secret = [this] { return remoteSecret(); };
            o.knownHosts = protocol_->knownHosts();
            auto agent = LKRemoteSyncAgent::create(std::make_unique<LKSharedFolderStore>(shared), o);
            {
                std::lock_guard<std::mutex> g(agentLock_);
                agent_ = agent;
            }
            agent->start();
        }
    } else if (name == QLatin1String(LKDropboxAgent::kProvider)) {
        auto client = std::make_shared<LKDropboxClient>(LKDropboxClient::settingsFromDefaults(),
                                                        LKDropboxClient::keyringTokenStore());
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
            o.pollMs = options_.pollMs > 0 ? options_.pollMs : kCloudPollMs;
            o.events = events_;
            o.secret = [this] { return remoteSecret(); };
            auto agent = std::make_shared<LKDropboxAgent>(client, o);
            std::lock_guard<std::mutex> g(agentLock_);
            agent_ = agent;
        }
    }
    NotificationCenter::defaultCenter().post(L(LKAppUtil::kRefreshListNotification));
}

void LKControllerRemote::remoteUnlinked()
{
    closeRemoteAgent();
    if (LKAppUtil::remoteProvider() == QLatin1String(LKDropboxAgent::kProvider)) {
        // this machine leaves the account: its host file goes, its tokens end at the service. The
        // keyring forgets the token now, so that a new sign-in's token is never the one revoked;
        // the requests run in the background, so an absent network does not hold this thread.
        LKDropboxClient::Settings settings = LKDropboxClient::settingsFromDefaults();
        settings.timeoutMs = kCloudUnlinkTimeoutMs;
        const QString tokenKey = QString::fromLatin1(LKDropboxClient::kRefreshTokenKey);
        const QString token = SecretStore::lookupSecret(tokenKey);
        SecretStore::clearSecret(tokenKey);
        const QString hostFile = F::hostFileName(hostSerial());
        work_.performInBackground([settings, token, hostFile] {
            LKDropboxClient client(settings, LKDropboxClient::heldTokenStore(token));
            client.remove(hostFile);
            client.revokeAndForget();
        });
    }
    protocol_->forgetRequests();
    LKAppUtil::clearRemoteDefaultsAndFiles();
    MainThread::run([] { NotificationCenter::defaultCenter().post(L(LKAppUtil::kRefreshListNotification)); });
}

void LKControllerRemote::remoteStartRefresh()
{
    if (auto agent = remoteAgent())
        agent->loadRootMetaOnMainThread();
}

void LKControllerRemote::remoteHostInfoChanged()
{
    protocol_->updateHosts();
}

void LKControllerRemote::remoteCtrl(const QString& path)
{
    protocol_->parseControlMessage(path);
}

// ---------------------------------------------------------------- what the protocol asks of the controller

// The local transfers, and what the user sees.
class LKControllerRemote::ProtocolOwner : public LKRemoteProtocol::Owner {
public:
    explicit ProtocolOwner(LKControllerRemote& remote) : remote_(remote) {}

    bool addTransferForRequester(const QString& linkOrPath) override { return remote_.options_.addForRequester(linkOrPath); }
    std::vector<TaskPtr> transfers() override { return remote_.list_.copy(); }
    void pauseTransfer(const TaskPtr& t) override
    {
        remote_.work_.performInBackground([c = remote_.commands_, t] { c->bgPauseTask(t); });
    }
    void startTransfer(const TaskPtr& t) override
    {
        remote_.work_.performInBackground([c = remote_.commands_, t] { c->bgStartTask(t); });
    }
    void duplicateRequest(const QString& url) override
    {
        remote_.options_.notify(tr("Duplicate Transfer: %1").arg(url.toHtmlEscaped()), true);
    }
    void remoteTransferCompleted(const QString& name) override
    {
        remote_.options_.notify(tr("%1 Transfer Completed.").arg(name.toHtmlEscaped()), false);
    }
    void remoteTransferAdded(const LKRemoteTask& record, const QString& hostName) override
    {
        LKMessageChannel::toWindow().remoteTransferAdded(record.record(), hostName);
    }
    void remoteTransferUpdated(const QVariantMap& update) override
    {
        MainThread::run([update] {
            NotificationCenter::defaultCenter().post(L(kUpdateRemoteTransfer), update);
        });
    }
    void remoteStatesChanged() override
    {
        remote_.work_.performInBackground([c = remote_.commands_] { c->bgUpdateTopButtonsStatus(); });
    }
    std::shared_ptr<LKRemoteDownloadAgent> agent() override { return remote_.remoteAgent(); }
    void noSharedSecret() override
    {
        remote_.options_.notify(tr("Remote download needs the shared secret of your computers. Set it in Preferences, "
                                   "Remote; nothing was sent."), true);
    }
    void remoteHostRemoved(const QString& serial) override
    {
        MainThread::run([serial] { NotificationCenter::defaultCenter().post(L(kRemoveDH), serial); });
    }

private:
    LKControllerRemote& remote_;
};

LKControllerRemote::LKControllerRemote(LKTransferList& list, LKControllerWork& work, LKRemoteDownloadAgentEvents* events,
                                       Options options)
    : list_(list), work_(work), events_(events), options_(std::move(options)), owner_(std::make_unique<ProtocolOwner>(*this))
{
    LKRemoteProtocol::Options o;
    o.remoteFolder = remoteFolder();
    o.serial = hostSerial();
    o.secret = [this] { return remoteSecret(); };
    protocol_ = std::make_unique<LKRemoteProtocol>(owner_.get(), o);
}

LKControllerRemote::~LKControllerRemote()
{
    closeRemoteAgent();
}
