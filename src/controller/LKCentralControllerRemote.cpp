// The controller's remote half: the requester and download-host roles over the shared folder.
// Everything read from the shared folder is checked where it enters: a host acts only on requests
// from a known host, authenticated with the hosts' shared secret, for links it may fetch.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerEvents.h"
#include "controller/LKCentralControllerSupport.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKMessageChannel.h"
#include "core/LKPathUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKURLUtil.h"
#include "core/LKRemoteDownloadAgent.h"
#include "platform/Bencode.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/SecretStore.h"
#include "remote/LKDropboxAgent.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteStore.h"
#include "remote/LKRemoteSyncAgent.h"
#include "remote/LKRemoteTask.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QStringDecoder>
#include <QSysInfo>
#include <QUrl>

namespace K = LKDefaultsKey;
namespace F = LKRemoteFiles;
namespace RS = RemoteTransferStatus;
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

using Lock = std::lock_guard<std::recursive_mutex>;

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

// The first status of a request this host took on: waiting for the user when transfers start by hand.
QString acceptedRequestStatus(bool added)
{
    if (!added)
        return L(RS::Error);
    return L(Defaults::standard().boolForKey(K::ManualStartDownload) ? RS::Pause : RS::Active);
}

// What the requester shows for a link until the host names it.
QString nameForLink(const QString& url)
{
    QString name;
    if (url.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix))) {
        const QStringList parts = url.mid(int(strlen(LKURLUtil::kMagnetPrefix))).split(QLatin1Char('&'));
        name = parts.value(0);
        for (const QString& p : parts)
            if (p.startsWith(QLatin1String("dn=")))
                name = QUrl::fromPercentEncoding(p.mid(3).toUtf8());
    } else {
        name = QUrl(url).fileName();
    }
    return name.isEmpty() ? url : name;
}

// The name in a torrent's info dictionary; none when absent or not UTF-8.
QString torrentName(const QByteArray& data)
{
    const auto root = Bencode::decode(data);
    const BValue* info = root ? root->find("info") : nullptr;
    const BValue* name = info ? info->find("name") : nullptr;
    if (!name || !name->isBytes())
        return QString();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(name->toBytes());
    return utf8.hasError() ? QString() : text.trimmed();
}

bool isMultiFileLink(const QString& url)
{
    return url.contains(QLatin1String("&x.multifiles=true"));
}

// The last path component of a link, the link when that is empty.
QString lastComponent(const QString& url)
{
    QString u = url;
    if (u.endsWith(QLatin1Char('/')))
        u.chop(1);
    const QString last = u.section(QLatin1Char('/'), -1);
    return last.isEmpty() ? url : last;
}

QVariantMap recordMap(const LKRemoteTask& r)
{
    return {{QStringLiteral("filesize"), r.filesize}, {QStringLiteral("creationTS"), r.creationTS},
            {QStringLiteral("finishTS"), r.finishTS}, {QStringLiteral("status"), r.status},
            {QStringLiteral("URL"), r.URL},           {QStringLiteral("name"), r.name},
            {QStringLiteral("dhsn"), r.dhsn},         {QStringLiteral("iconPath"), r.iconPath},
            {QStringLiteral("origin"), r.origin}};
}

} // namespace

// ---------------------------------------------------------------- identity, agent

QString LKCentralController::remoteFolder() const
{
    if (options_.remoteFolder.isEmpty())
        return LKPathUtil::appRemoteFolder();
    QDir().mkpath(options_.remoteFolder);
    return options_.remoteFolder;
}

QString LKCentralController::hostSerial() const
{
    return options_.hostSerial.isEmpty() ? LKAppUtil::serialNumber() : options_.hostSerial;
}

namespace {
std::mutex secretLock;
QString cachedSecret;
} // namespace

QString LKCentralController::remoteSecret()
{
    if (options_.remoteSecret)
        return options_.remoteSecret();
    std::lock_guard<std::mutex> g(secretLock);
    if (cachedSecret.isEmpty())
        cachedSecret = SecretStore::lookupSecret(L(F::kSharedSecretKey));
    return cachedSecret;
}

void LKCentralController::sharedSecretChanged()
{
    std::lock_guard<std::mutex> g(secretLock);
    cachedSecret.clear();
}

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
        agent.swap(rda_);
    }
    if (agent)
        agent->closeAgent();
}

void LKCentralController::remoteSPLinked(const QVariant& provider)
{
    closeRemoteAgent();
    QString name = provider.toString();
    if (name.isEmpty() || name.startsWith(QLatin1String("rdNotification")))
        name = LKAppUtil::remoteProvider();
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
            o.pollMs = options_.remotePollMs > 0 ? options_.remotePollMs : kDefaultPollMs;
            o.events = events_.get();
            {
                Lock g(remoteLock_);
                o.knownHosts = hosts_.keys();
            }
            auto agent = LKRemoteSyncAgent::create(std::make_unique<LKSharedFolderStore>(shared), o);
            {
                std::lock_guard<std::mutex> g(rdaLock_);
                rda_ = agent;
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
            o.pollMs = options_.remotePollMs > 0 ? options_.remotePollMs : kCloudPollMs;
            o.events = events_.get();
            auto agent = std::make_shared<LKDropboxAgent>(client, o);
            std::lock_guard<std::mutex> g(rdaLock_);
            rda_ = agent;
        }
    }
    NotificationCenter::defaultCenter().post(L(LKAppUtil::kRefreshListNotification));
}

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
        const QString token = SecretStore::lookupSecret(tokenKey);
        SecretStore::clearSecret(tokenKey);
        const QString hostFile = F::hostFileName(hostSerial());
        performInBackground([settings, token, hostFile] {
            LKDropboxClient client(settings, LKDropboxClient::heldTokenStore(token));
            client.remove(hostFile);
            client.revokeAndForget();
        });
    }
    {
        Lock g(remoteLock_);
        remoteToLocalTasks_.clear();
        feedbackConfirmList_.clear();
        if (const LKResult<void> written = F::writeAtomically(remoteFolder() + QStringLiteral("/tasks"), QByteArrayLiteral("{}")); !written)
            consoleLog(written.error().withContext(QStringLiteral("remote download")));
    }
    LKAppUtil::clearRemoteDefaultsAndFiles();
    MainThread::run([] { NotificationCenter::defaultCenter().post(L(LKAppUtil::kRefreshListNotification)); });
}

void LKCentralController::iCloudTurnedOff(const Notification&)
{
    closeRemoteAgent();
    Defaults& d = Defaults::standard();
    for (const char* key : {K::DropboxName, K::DropboxID, K::ICloudToken, K::RemoteDownloadSP})
        d.setString(QString(), L(key));
    d.setObject(QVariantMap(), L(K::RemoteHosts));
    LKAppUtil::setRemoteAsDefault(false);
    LKAppUtil::setRemoteModeOff(true);
    LKAppUtil::setRemoteSleepEnabled(false);
    notify(tr("iCloud account signed out. Remote Download will not work."), true, QString());
}

void LKCentralController::remoteStartRefresh(const Notification&)
{
    if (auto agent = remoteAgent())
        agent->loadRootMetaOnMainThread();
}

void LKCentralController::remoteHostInfoChanged()
{
    updateHosts();
}

void LKCentralController::remoteCtrl(const QString& path)
{
    parseControlMessage(path);
}

// ---------------------------------------------------------------- the window's view

void LKCentralController::updateRemoteTransferOnUIThread(const QVariantMap& update)
{
    MainThread::run([update] { NotificationCenter::defaultCenter().post(L(kUpdateRemoteTransfer), update); });
}

QList<LKRemoteTask> LKCentralController::remoteRecords()
{
    Lock g(remoteLock_);
    QList<LKRemoteTask> out;
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        out.append(*r);
    return out;
}

QList<LKRemoteTask> LKCentralController::hostedRecords()
{
    Lock g(remoteLock_);
    QList<LKRemoteTask> out;
    for (const auto& r : std::as_const(localToRemoteTasks_))
        out.append(*r);
    return out;
}

QString LKCentralController::remoteHostName(const QString& serial)
{
    Lock g(remoteLock_);
    const QString name = hosts_.value(serial).toMap().value(QStringLiteral("hostname")).toString();
    return name.isEmpty() ? serial : name;
}

// ---------------------------------------------------------------- requester: hosts

void LKCentralController::updateHosts()
{
    const QString me = hostSerial();
    bool newHost = false;
    QDir dir(remoteFolder());
    {
        Lock g(remoteLock_);
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
            QString serial;
            if (!F::isHostFileOf(name, &serial) || serial == me)
                continue;
            const std::optional<QJsonDocument> doc = F::readJson(dir.filePath(name));
            const std::optional<F::HostInfo> info = doc ? F::parseHostFile(*doc) : std::nullopt;
            // a host file speaks only for the host it is named after
            if (!info || info->serial != serial)
                continue;
            newHost = newHost || !hosts_.contains(serial);
            const bool wasOff =
                hosts_.value(serial).toMap().value(QStringLiteral("mode")).toString() == QLatin1String("off");
            if (info->mode == QLatin1String("off") && !wasOff)
                dhBecomesOff(serial);
            hosts_.insert(serial, QVariantMap{{QStringLiteral("hostname"), info->hostname},
                                              {QStringLiteral("serial"), info->serial},
                                              {QStringLiteral("mode"), info->mode}});
        }
        Defaults::standard().setObject(hosts_, L(K::RemoteHosts));
    }
    NotificationCenter::defaultCenter().post(L(LKRemoteDownloadAgent::kHideChooseDHBusyIndicator));
    // A request can come in before its sender's host file: it was refused and kept, and is
    // taken now that the sender is known.
    if (newHost)
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden))
            if (const std::optional<F::ControlName> c = F::parseControlName(name); c && c->hostSerial == me)
                parseControlMessage(dir.filePath(name));
}

void LKCentralController::dhBecomesOff(const QString& serial)
{
    Lock g(remoteLock_);
    bool changed = false;
    const QString prefix = serial + QLatin1Char('-');
    for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it) {
        if (!it.key().startsWith(prefix) || it.value()->status != QLatin1String(RS::XInit))
            continue;
        it.value()->status = L(RS::XRejected);
        updateRemoteTransferOnUIThread(it.value()->updateDictionary());
        changed = true;
    }
    if (changed)
        saveRemoteToLocalTasks();
}

void LKCentralController::remoteHostDisconnected(const QString& serial)
{
    if (!F::isValidSerial(serial))
        return;
    {
        Lock g(remoteLock_);
        hosts_.remove(serial);
        Defaults::standard().setObject(hosts_, L(K::RemoteHosts));
        // its records stay, marked missing: the host may come back, and nothing the user asked for
        // disappears without a word
        const QString prefix = serial + QLatin1Char('-');
        for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it) {
            if (!it.key().startsWith(prefix))
                continue;
            it.value()->status = L(RS::XMissing);
            updateRemoteTransferOnUIThread(it.value()->updateDictionary());
        }
        saveRemoteToLocalTasks();
    }
    if (Defaults::standard().stringForKey(K::RemoteDefaultDH) == serial)
        Defaults::standard().setString(QString(), L(K::RemoteDefaultDH));
    MainThread::run([serial] { NotificationCenter::defaultCenter().post(L(kRemoveDH), serial); });
}

// ---------------------------------------------------------------- requester: sending

QString LKCentralController::writeControlFile(const QString& host, const QString& action, const QString& url)
{
    const QString secret = remoteSecret();
    if (secret.isEmpty()) {
        // a host refuses an unsigned request: sending one would leave it waiting for ever
        notify(tr("Remote download needs the shared secret of your computers. Set it in Preferences, Remote; "
                  "nothing was sent."), true, QString());
        return QString();
    }
    F::ControlMessage m;
    m.action = action;
    m.url = url;
    m.creatorSn = hostSerial();
    m.timestamp = Clock::now();
    m.auth = F::authFor(secret, host, m);
    const QString path = remoteFolder() + QLatin1Char('/') + F::controlFileName(host, url, action);
    if (const LKResult<void> written = F::writeAtomically(path, F::controlFileBytes(m)); !written) {
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
        return QString();
    }
    return path;
}

void LKCentralController::addRemoteTransferWithURL(const QString& rawUrl, const QString& host)
{
    if (!F::isValidSerial(host) || host == hostSerial())
        return;
    const QString url = LKURLUtil::checkAndProcessRawUrl(rawUrl);
    if (url.isNull())
        return;
    if (LKURLUtil::isLocalTorrentFile(url)) {
        bgAddRemoteTorrent(url, host);
        return;
    }
    bool duplicate;
    {
        Lock g(remoteLock_);
        duplicate = remoteToLocalTasks_.contains(host + QLatin1Char('-') + url);
    }
    if (duplicate) {
        notify(tr("Duplicate Transfer: %1").arg(url.toHtmlEscaped()), true, QString());
        return;
    }
    const QString path = writeControlFile(host, L(F::kAdd), url);
    if (path.isEmpty())
        return;
    if (auto agent = remoteAgent())
        agent->uploadFile(path, false);
    postProcessOfAddingRemoteTransfer(host, url, nameForLink(url));
}

void LKCentralController::postProcessOfAddingRemoteTransfer(const QString& host, const QString& url, const QString& name)
{
    QVariantMap message;
    {
        Lock g(remoteLock_);
        const QString key = host + QLatin1Char('-') + url;
        feedbackConfirmList_.insert(key, L(F::kAdd));
        std::shared_ptr<LKRemoteTask> r = remoteToLocalTasks_.value(key);
        if (!r) {
            r = std::make_shared<LKRemoteTask>();
            r->status = L(RS::XInit);
            r->URL = url;
            r->name = name.isEmpty() ? url : name;
            r->creationTS = Clock::now();
            r->dhsn = host;
            r->updateIcon(isMultiFileLink(url));
            remoteToLocalTasks_.insert(key, r);
        }
        const QString hostName = hosts_.value(host).toMap().value(QStringLiteral("hostname")).toString();
        message = {{QStringLiteral("msg"), L(LKMessageChannel::msgRemoteTransferAdded)},
                   {QStringLiteral("task"), recordMap(*r)},
                   {QStringLiteral("DHName"), hostName.isEmpty() ? host : hostName}};
    }
    postMessage(message, false);
    saveRemoteToLocalTasks();
}

void LKCentralController::bgAddRemoteTorrent(const QString& torrent, const QString& host)
{
    if (!F::isValidSerial(host) || host == hostSerial())
        return;
    const QString path = LKURLUtil::checkAndProcessRawUrl(torrent);
    if (path.isNull() || !LKURLUtil::isLocalTorrentFile(path))
        return;
    const QByteArray data = LKCommonUtil::readTorrentFile(path);
    const QString link = LKURLUtil::makeMagnetURLFromTorrentData(data);
    if (data.isEmpty() || link.isEmpty())
        return;
    const QString copy = remoteFolder() + QLatin1Char('/') + F::handoffFileName(host, hostSerial(), qint64(Clock::now()));
    if (const LKResult<void> written = F::writeAtomically(copy, data); !written) {
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
        return;
    }
    // the handoff is vouched for by an authenticated control file naming its digest
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    const QString voucher = writeControlFile(host, L(F::kBt), QStringLiteral("sha256:") + digest);
    if (voucher.isEmpty()) {
        QFile::remove(copy);
        return;
    }
    if (auto agent = remoteAgent()) {
        agent->uploadFile(copy, false);
        agent->uploadFile(voucher, false);
    }
    QString name = torrentName(data);
    if (name.isEmpty())
        name = LKCommonUtil::getHashOfTorrentWithData(data);
    postProcessOfAddingRemoteTransfer(host, link, name);
}

// ---------------------------------------------------------------- requester: the list

void LKCentralController::saveRemoteToLocalTasks()
{
    Lock g(remoteLock_);
    if (!remoteTableLoaded_)
        return;
    QList<const LKRemoteTask*> records;
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        records.append(r.get());
    const QString path = remoteFolder() + QStringLiteral("/tasks");
    if (const LKResult<void> written = F::writeAtomically(path, F::tasksFileBytes(records)); !written)
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
}

QStringList LKCentralController::firstTimeLoadRemoteToLocalList()
{
    Lock g(remoteLock_);
    feedbackConfirmList_.clear();
    remoteToLocalTasks_.clear();
    const QString folder = remoteFolder();
    if (const std::optional<QJsonDocument> doc = F::readJson(folder + QStringLiteral("/tasks"))) {
        for (LKRemoteTask r : F::parseTasksFile(*doc)) {
            r.updateIcon(false);
            remoteToLocalTasks_.insert(r.dhsn + QLatin1Char('-') + r.URL, std::make_shared<LKRemoteTask>(r));
        }
    }
    remoteTableLoaded_ = true;

    // requests that were written but perhaps never sent go again; stale ones go away
    const QString me = hostSerial();
    QStringList uploads;
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (const std::optional<F::ControlName> c = F::parseControlName(name)) {
            if (c->hostSerial == me)
                continue; // addressed to us: the host side reads it
            if (c->action == QLatin1String(F::kAdd) || c->action == QLatin1String(F::kBt))
                uploads << dir.filePath(name);
            else
                dir.remove(name);
        } else if (const std::optional<F::HandoffName> h = F::parseHandoffName(name)) {
            if (h->hostSerial == me)
                dir.remove(name);
            else
                uploads << dir.filePath(name);
        }
    }
    return uploads;
}

void LKCentralController::updateRemoteToLocalTasks()
{
    const std::shared_ptr<LKRemoteDownloadAgent> agent = remoteAgent();
    QStringList uploads, completed;
    bool merged = false;
    {
        Lock g(remoteLock_);
        if (!remoteTableLoaded_) {
            uploads = firstTimeLoadRemoteToLocalList();
        } else {
            merged = true;
            const QString me = hostSerial();
            QSet<QString> touched, unreadable;
            QDir dir(remoteFolder());
            for (const QString& file : dir.entryList(QDir::Files | QDir::Hidden)) {
                QString host;
                if (!F::isListFileOf(file, &host) || host == me)
                    continue;
                const std::optional<QJsonDocument> doc = F::readJson(dir.filePath(file));
                const std::optional<QList<F::ListEntry>> entries = doc ? F::parseListFile(*doc) : std::nullopt;
                if (!entries) {
                    // a torn or foreign file: what we know of this host stays as it is
                    unreadable.insert(host);
                    continue;
                }
                for (const F::ListEntry& e : *entries) {
                    const QString key = host + QLatin1Char('-') + e.url;
                    std::shared_ptr<LKRemoteTask> r = remoteToLocalTasks_.value(key);
                    const bool candidate = !r;
                    if (candidate) {
                        if (e.origin.isEmpty())
                            continue;
                        r = std::make_shared<LKRemoteTask>();
                    } else {
                        const QString fk = host + QLatin1Char('-') + r->URL;
                        const QString asked = feedbackConfirmList_.value(fk).toString();
                        if (asked == QLatin1String(F::kAdd) || (asked == QLatin1String(F::kPause) && r->status == QLatin1String(RS::Pause))
                            || (asked == QLatin1String(F::kStart) && r->status == QLatin1String(RS::Active)))
                            feedbackConfirmList_.remove(fk);
                    }
                    const QString before = r->status;
                    r->URL = e.url;
                    r->filesize = e.filesize;
                    r->creationTS = e.creationTS;
                    r->finishTS = e.finishTS;
                    r->name = e.name.isEmpty() ? e.url : e.name;
                    r->dhsn = host;
                    r->status = LKRemoteTask::isPublishedStatus(e.status) ? e.status : L(RS::Unknown);
                    r->updateIcon(isMultiFileLink(e.url));
                    QString replace;
                    if (candidate) {
                        const QString oldKey = host + QLatin1Char('-') + e.origin;
                        if (!remoteToLocalTasks_.contains(oldKey))
                            continue;
                        remoteToLocalTasks_.remove(oldKey);
                        replace = LKRemoteTask::remoteUiid(host, e.origin);
                    } else if (before != QLatin1String(RS::Finished) && r->status == QLatin1String(RS::Finished)) {
                        completed << tr("%1 Transfer Completed.").arg(r->name.toHtmlEscaped());
                    }
                    remoteToLocalTasks_.insert(key, r);
                    touched.insert(key);
                    updateRemoteTransferOnUIThread(r->updateDictionary(&replace));
                }
            }

            // The agent's getters take only its own short lock and never call back here.
            const QStringList listed = agent ? agent->rootFiles() : QStringList();
            const double listedUpTo = agent ? agent->rootMetaTimestamp() : 0;
            for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it) {
                const QString host = it.value()->dhsn;
                if (touched.contains(it.key()) || host == me || unreadable.contains(host))
                    continue;
                LKRemoteTask& r = *it.value();
                if (r.status != QLatin1String(RS::XInit) || r.URL.endsWith(QLatin1String("torrent"))) {
                    r.status = L(RS::XMissing);
                    updateRemoteTransferOnUIThread(r.updateDictionary());
                } else if (agent) {
                    // Our request has left the shared folder (the host took it) in a listing made
                    // after we sent it, both times by the shared folder's clock, and the host's list
                    // does not hold it.
                    const QString addName = F::controlFileName(host, r.URL, L(F::kAdd));
                    const double sent = agent->uploadedFileTimestamp(addName);
                    if (sent > 0 && listedUpTo > sent && !listed.contains(addName))
                        r.status = L(RS::XMissing);
                }
            }
            // after the missing pass, so that its words survive a restart too
            saveRemoteToLocalTasks();
        }
    }
    // notices may wait for the desktop: never under the lock
    for (const QString& text : completed)
        notify(text, false, QString());
    if (agent)
        for (const QString& p : uploads)
            agent->uploadFile(p, false);
    if (merged)
        performInBackground([this] { bgUpdateTopButtonsStatus(); });
}

// ---------------------------------------------------------------- download host

void LKCentralController::setRTStatus(LKRemoteTask& r, qint64 taskStatus)
{
    r.status = LKRemoteTask::statusForTaskStatus(taskStatus, Defaults::standard().boolForKey(K::ManualStartDownload));
}

void LKCentralController::loadLocalToRemoteTasks()
{
    if (LKAppUtil::remoteProvider().isEmpty())
        return;
    Lock g(remoteLock_);
    const QString me = hostSerial();
    const std::optional<QJsonDocument> doc = F::readJson(remoteFolder() + QLatin1Char('/') + F::listFileName(me));
    const std::optional<QList<F::ListEntry>> entries = doc ? F::parseListFile(*doc) : std::nullopt;
    if (!entries)
        return;
    for (const F::ListEntry& e : *entries) {
        auto r = std::make_shared<LKRemoteTask>();
        r->URL = e.url;
        r->name = e.name;
        r->filesize = e.filesize;
        r->creationTS = e.creationTS;
        r->finishTS = e.finishTS;
        r->dhsn = me;
        if (LKRemoteTask::isPublishedStatus(e.status) || e.status == QLatin1String(RS::XInit)
            || e.status == QLatin1String(RS::XMissing))
            r->status = e.status;
        else
            r->status = L(RS::Unknown);
        r->updateIcon(false);
        localToRemoteTasks_.insert(r->URL, r);
    }
}

void LKCentralController::parseControlMessage(const QString& path)
{
    const QFileInfo fi(path);
    // only files of our own remote folder
    if (fi.absolutePath() != QFileInfo(remoteFolder()).absoluteFilePath() || !fi.isFile())
        return;
    const QString name = fi.fileName();
    if (name.endsWith(QLatin1String(F::kTorrentSuffix))) {
        processHandoffs();
        return;
    }
    const QString me = hostSerial();
    const std::optional<F::ControlName> cn = F::parseControlName(name);
    if (!cn || cn->hostSerial != me)
        return;
    const std::optional<QJsonDocument> doc = F::readJson(path);
    const std::optional<F::ControlMessage> m = doc ? F::parseControlFile(*doc) : std::nullopt;
    if (!m)
        return;
    const auto refuse = [&](const QString& why) {
        consoleLog(QStringLiteral("remote download: refused %1: %2").arg(name, why));
    };
    if (m->action != cn->action || LKSecurityUtil::md5HexDigest(m->url) != cn->digest)
        return refuse(QStringLiteral("its name does not match its contents"));
    bool known;
    {
        Lock g(remoteLock_);
        known = F::isValidSerial(m->creatorSn) && m->creatorSn != me && hosts_.contains(m->creatorSn);
    }
    if (!known)
        return refuse(QStringLiteral("it does not come from a known host"));
    if (!F::isAuthentic(remoteSecret(), me, *m))
        return refuse(QStringLiteral("it is not signed with this host's shared secret"));

    const std::shared_ptr<LKRemoteDownloadAgent> agent = remoteAgent();
    const auto done = [&] {
        QFile::remove(path);
        if (agent)
            agent->removeFile(QLatin1Char('/') + name);
    };
    const QString& url = m->url;
    const QString& action = m->action;
    if (action == QLatin1String(F::kAdd)) {
        if (LKAppUtil::isRemoteModeOff())
            return;
        const LKResult<void> allowed =
            F::isAcceptableRemoteLink(url, Defaults::standard().boolForKey(K::RemoteAllowLocalNetwork));
        if (!allowed)
            refuse(QStringLiteral("%1 is %2").arg(LKURLUtil::redactedForLog(url), allowed.error().text()));
        const bool added = allowed && addRemoteTaskWithStringUrl(url);
        {
            Lock g(remoteLock_);
            std::shared_ptr<LKRemoteTask> r = localToRemoteTasks_.value(url);
            if (!r) {
                r = std::make_shared<LKRemoteTask>();
                r->URL = url;
                r->name = lastComponent(url);
                r->status = acceptedRequestStatus(added);
                localToRemoteTasks_.insert(url, r);
            }
            r->creationTS = m->timestamp;
            r->dhsn = me;
            r->updateIcon(false);
        }
        publishRemoteTransfersToCloud();
        done();
    } else if (action == QLatin1String(F::kPause) || action == QLatin1String(F::kStart)) {
        // only transfers run for requesters: a request never touches the host's own transfers
        if (hasLocalToRemoteTask(url)) {
            for (const TaskPtr& t : taskListCopy()) {
                if (t->uri() != url || !t->isRemote())
                    continue;
                if (action == QLatin1String(F::kPause))
                    performInBackground([this, t] { bgPauseTask(t); });
                else
                    performInBackground([this, t] { bgStartTask(t); });
                break;
            }
        }
        done();
    } else if (action == QLatin1String(F::kDisconn)) {
        if (hasLocalToRemoteTask(url))
            for (const TaskPtr& t : taskListCopy())
                if (t->uri() == url && t->isRemote()) {
                    t->setIsRemote(false);
                    break;
                }
        dropLocalToRemoteTask(url);
        done();
    } else if (action == QLatin1String(F::kBt)) {
        processHandoffs();
    }
}

// Adds every torrent handed to us whose voucher (an authenticated "bt" control file naming the
// torrent's digest) has arrived too; the two may come in either order.
void LKCentralController::processHandoffs()
{
    if (LKAppUtil::isRemoteModeOff())
        return;
    const QString me = hostSerial();
    const QString secret = remoteSecret();
    const std::shared_ptr<LKRemoteDownloadAgent> agent = remoteAgent();
    QDir dir(remoteFolder());
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        const std::optional<F::HandoffName> h = F::parseHandoffName(name);
        const QString path = dir.filePath(name);
        if (!h || h->hostSerial != me)
            continue;
        {
            Lock g(remoteLock_);
            if (handoffsAdded_.contains(path) || !hosts_.contains(h->requesterSerial))
                continue;
        }
        const QByteArray data = LKCommonUtil::readTorrentFile(path);
        if (data.isEmpty())
            continue;
        const QString voucherUrl = QStringLiteral("sha256:")
            + QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        const QString voucher = F::controlFileName(me, voucherUrl, L(F::kBt));
        const std::optional<QJsonDocument> doc = F::readJson(dir.filePath(voucher));
        const std::optional<F::ControlMessage> m = doc ? F::parseControlFile(*doc) : std::nullopt;
        if (!m || m->action != QLatin1String(F::kBt) || m->url != voucherUrl || m->creatorSn != h->requesterSerial
            || !F::isAuthentic(secret, me, *m))
            continue;
        const QString link = LKURLUtil::makeMagnetURLFromTorrentData(data);
        if (link.isEmpty())
            continue;
        {
            Lock g(remoteLock_);
            handoffsAdded_.append(path);
        }
        const bool added = addRemoteTaskWithStringUrl(path);
        {
            Lock g(remoteLock_);
            std::shared_ptr<LKRemoteTask> r = localToRemoteTasks_.value(link);
            if (!r) {
                r = std::make_shared<LKRemoteTask>();
                r->URL = link;
                r->name = nameForLink(link);
                const QString tn = torrentName(data);
                if (!tn.isEmpty())
                    r->name = tn;
                r->status = acceptedRequestStatus(added);
                localToRemoteTasks_.insert(link, r);
            }
            r->creationTS = double(h->seconds);
            r->dhsn = me;
            r->updateIcon(isMultiFileLink(link));
        }
        publishRemoteTransfersToCloud();
        dir.remove(voucher);
        if (agent) {
            agent->removeFile(QLatin1Char('/') + name);
            agent->removeFile(QLatin1Char('/') + voucher);
        }
    }
}

void LKCentralController::taskStatusChangedForRemote(const TaskPtr& task)
{
    if (!task)
        return;
    {
        Lock g(remoteLock_);
        // (a transfer made from a torrent file has the file's magnet link as its link)
        const QString key = task->urlString();
        std::shared_ptr<LKRemoteTask> r = localToRemoteTasks_.value(key);
        if (!r) {
            r = std::make_shared<LKRemoteTask>();
            r->URL = key;
            r->iconPath = task->iconPath();
        }
        r->origin = task->origin();
        r->name = task->name().isEmpty() ? task->urlString() : task->name();
        r->filesize = std::max<qint64>(0, task->filesize());
        if (r->status != QLatin1String(RS::Finished) && r->finishTS == 0)
            r->finishTS = task->finishOn();
        setRTStatus(*r, task->status());
        localToRemoteTasks_.insert(key, r);
    }
    publishRemoteTransfersToCloud();
}

void LKCentralController::addExistingTaskToRemoteList(const TaskPtr& task)
{
    if (!task)
        return;
    task->setIsRemote(true);
    Lock g(remoteLock_);
    if (localToRemoteTasks_.contains(task->urlString()))
        return;
    auto r = std::make_shared<LKRemoteTask>();
    r->URL = task->urlString();
    r->name = task->name();
    r->filesize = std::max<qint64>(0, task->filesize());
    r->finishTS = task->status() == TaskStatusFinished ? task->finishOn() : 0;
    r->creationTS = Clock::now();
    r->origin = task->origin();
    r->iconPath = task->iconPath();
    setRTStatus(*r, task->status());
    localToRemoteTasks_.insert(r->URL, r);
}

bool LKCentralController::hasLocalToRemoteTask(const QString& url)
{
    Lock g(remoteLock_);
    return localToRemoteTasks_.contains(url);
}

void LKCentralController::dropLocalToRemoteTask(const QString& url)
{
    Lock g(remoteLock_);
    localToRemoteTasks_.remove(url);
}

void LKCentralController::publishRemoteTransfersToCloud()
{
    const std::shared_ptr<LKRemoteDownloadAgent> agent = remoteAgent();
    const bool upToDate = !agent || agent->listFileUpToDate();
    const QString path = remoteFolder() + QLatin1Char('/') + F::listFileName(hostSerial());
    {
        Lock g(remoteLock_);
        QList<const LKRemoteTask*> published;
        for (const auto& r : std::as_const(localToRemoteTasks_))
            if (LKRemoteTask::isPublishedStatus(r->status))
                published.append(r.get());
        // one order, so that the same table always gives the same bytes
        std::sort(published.begin(), published.end(),
                  [](const LKRemoteTask* a, const LKRemoteTask* b) { return a->URL < b->URL; });
        const QByteArray bytes = F::listFileBytes(published);
        QFile current(path);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == bytes && upToDate)
            return;
        current.close();
        if (const LKResult<void> written = F::writeAtomically(path, bytes); !written) {
            consoleLog(written.error().withContext(QStringLiteral("remote download")));
            return;
        }
    }
    if (agent)
        agent->uploadFile(path, true);
}

// ---------------------------------------------------------------- requester operations

void LKCentralController::getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable)
{
    bool s = false, p = false;
    {
        Lock g(remoteLock_);
        for (const auto& r : std::as_const(remoteToLocalTasks_)) {
            s = s || r->status == QLatin1String(RS::Pause) || r->status == QLatin1String(RS::Error);
            p = p || r->status == QLatin1String(RS::Active) || r->status == QLatin1String(RS::XInit)
                || r->status == QLatin1String(RS::Queue);
            if (s && p)
                break;
        }
    }
    if (startable)
        *startable = s;
    if (pausable)
        *pausable = p;
}

bool LKCentralController::pauseStartRemoveRemoteTransfer(const std::shared_ptr<LKRemoteTask>& r, const QString& action,
                                                         bool noNeedUpload)
{
    QString host, url;
    {
        Lock g(remoteLock_);
        const QString& s = r->status;
        if (action == QLatin1String(F::kStart)) {
            if (s != QLatin1String(RS::Pause) && s != QLatin1String(RS::Error))
                return false;
            r->status = L(RS::Active);
        } else if (action == QLatin1String(F::kPause)) {
            if (s != QLatin1String(RS::Active) && s != QLatin1String(RS::XInit) && s != QLatin1String(RS::Queue))
                return false;
            r->status = L(RS::Pause);
        } else if (action != QLatin1String(F::kDisconn)) {
            return false;
        }
        if (action != QLatin1String(F::kDisconn)) {
            updateRemoteTransferOnUIThread(r->updateDictionary());
            feedbackConfirmList_.insert(r->dhsn + QLatin1Char('-') + r->URL, action);
        }
        host = r->dhsn;
        url = r->URL;
    }
    const QString path = writeControlFile(host, action, url);
    if (path.isEmpty())
        return false;
    if (!noNeedUpload)
        if (auto agent = remoteAgent())
            agent->uploadFile(path, false);
    return true;
}

void LKCentralController::pauseStartAllRemoteTasks(bool start)
{
    QList<std::shared_ptr<LKRemoteTask>> records;
    {
        Lock g(remoteLock_);
        records = remoteToLocalTasks_.values();
    }
    for (const auto& r : records) {
        QString s;
        {
            Lock g(remoteLock_);
            s = r->status;
        }
        if (start && (s == QLatin1String(RS::Pause) || s == QLatin1String(RS::Error)))
            pauseStartRemoveRemoteTransfer(r, L(F::kStart), false);
        else if (!start && (s == QLatin1String(RS::Active) || s == QLatin1String(RS::Queue) || s == QLatin1String(RS::XInit)))
            pauseStartRemoveRemoteTransfer(r, L(F::kPause), false);
    }
}

void LKCentralController::pauseStartRemoveRemoteTask(const QString& remoteUiid, const QString& actionIn)
{
    if (!remoteUiid.startsWith(QLatin1String("rt:")))
        return;
    const QStringList parts = remoteUiid.mid(3).split(QLatin1Char('-'));
    if (parts.size() != 2)
        return;
    const QString prefix = parts[0] + QLatin1Char('-');
    std::shared_ptr<LKRemoteTask> r;
    QString key;
    {
        Lock g(remoteLock_);
        for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it)
            if (it.key().startsWith(prefix) && LKSecurityUtil::md5HexDigest(it.value()->URL) == parts[1]) {
                r = it.value();
                key = it.key();
                break;
            }
    }
    if (r) {
        QString action = actionIn, status;
        {
            Lock g(remoteLock_);
            status = r->status;
        }
        if (action.isEmpty()) {
            if (status == QLatin1String(RS::Active) || status == QLatin1String(RS::Queue) || status == QLatin1String(RS::XInit))
                action = L(F::kPause);
            else if (status == QLatin1String(RS::Pause) || status == QLatin1String(RS::Error))
                action = L(F::kStart);
        }
        if (action == QLatin1String(F::kDisconn)) {
            if (status != QLatin1String(RS::XMissing))
                pauseStartRemoveRemoteTransfer(r, action, false);
            Lock g(remoteLock_);
            remoteToLocalTasks_.remove(key);
            feedbackConfirmList_.remove(key);
        } else if (action == QLatin1String(F::kStart) || action == QLatin1String(F::kPause)) {
            pauseStartRemoveRemoteTransfer(r, action, false);
        }
    }
    saveRemoteToLocalTasks();
    performInBackground([this] { bgUpdateTopButtonsStatus(); });
}

QString LKCentralController::getRemoteURL(const QString& digest)
{
    Lock g(remoteLock_);
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        if (LKSecurityUtil::md5HexDigest(r->URL) == digest)
            return r->URL;
    return QStringLiteral("");
}

QVariantMap LKCentralController::getRemoteTask(const QString& digest)
{
    Lock g(remoteLock_);
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        if (LKSecurityUtil::md5HexDigest(r->URL) == digest)
            return {{QStringLiteral("url"), r->URL}, {QStringLiteral("name"), r->name}, {QStringLiteral("status"), r->status}};
    return QVariantMap();
}

bool LKCentralController::remoteFinishedCountGreaterThanZero()
{
    Lock g(remoteLock_);
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        if (r->status == QLatin1String(RS::Finished))
            return true;
    return false;
}
