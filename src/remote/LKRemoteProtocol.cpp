/*
 * Plays both sides of remote downloading through a shared folder. As requester it writes signed
 * control files and keeps records of transfers on other hosts; as host it checks such files, acts
 * on them and publishes a signed list. Requests leave through writeControlFile and the agent's
 * upload, and their effect returns when updateRemoteToLocalTasks merges the hosts' lists. Incoming
 * files enter through parseControlMessage or processHandoffs, which lead to
 * publishRemoteTransfersToCloud. The tables are shared under lock_, which methods take again while
 * holding it, so it must be recursive. The requester's table must be loaded before it is saved.
 */
#include "remote/LKRemoteProtocol.h"

#include "core/LKAppUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKRemoteDownloadAgent.h"
#include "core/LKSecurityUtil.h"
#include "core/LKURLUtil.h"
#include "platform/Bencode.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteTask.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace K = LKDefaultsKey;
namespace F = LKRemoteFiles;
namespace RS = RemoteTransferStatus;

namespace {

// how long a refused request waits in the folder before it is removed
constexpr double kRefusedKeepSeconds = 3600;
// requests signed longer ago than this are never acted on, so that the memory of those acted
// on may forget them
constexpr double kRequestMaxAgeSeconds = 30 * 86400;
// requests signed further ahead of this host's clock than this wait until it has caught up: one
// remembered would drop every request of its sender for the link until then
constexpr double kRequestMaxAheadSeconds = 600;
// the memory of the requests acted on, beside the remote folder: an unlink empties that folder,
// and a request written back into the shared folder after the next link is no news either
constexpr const char* kSeenFile = "remote-requests-seen";
// where that memory was kept before (inside the remote folder); read once and taken over
constexpr const char* kOldSeenFile = "requests-seen";

// The limit itself still passes: with the clock at 1000, a stamp of 1600 is accepted and one of
// 1600.5 is not.
bool stampedAhead(double timestamp)
{
    return timestamp > Clock::now() + kRequestMaxAheadSeconds;
}

QString latin(const char* s)
{
    return QString::fromLatin1(s);
}

// Rounded, not cut: 12.3456 s becomes 12346. Request times are compared and stored in this unit,
// so two stamps that round to the same millisecond count as the same request.
qint64 millis(double t)
{
    return qint64(std::llround(t * 1000.0));
}

// The first status of a request this host took on: waiting for the user when transfers start by hand.
QString acceptedRequestStatus(bool added)
{
    if (!added)
        return latin(RS::Error);
    return latin(Defaults::standard().boolForKey(K::ManualStartDownload) ? RS::Pause : RS::Active);
}

// What the requester shows for a link until the host names it.
QString nameForLink(const QString& url)
{
    // For a magnet link the first parameter stands in until a dn= is met, and of several dn= the
    // last wins: "xt=urn:btih:ab&dn=My%20File" gives "My File". Another link that ends in a slash
    // has no file name and is shown whole.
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
    // The decoder converts when its result becomes a QString, not at the call. With auto here
    // nothing would be decoded yet, and hasError would be asked too early.
    const QString text = utf8(name->toBytes());
    return utf8.hasError() ? QString() : text.trimmed();
}

bool isMultiFileLink(const QString& url)
{
    // The marker is looked for with its leading ampersand, so it counts as a further parameter of
    // the link, not as the first one.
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

// Whether the host took a request sent from here at `sent`: it has left the shared folder in a
// listing made after it was sent, both times by the shared folder's clock.
bool hostTookRequest(double sent, const QString& name, const QStringList& listed, double listedUpTo)
{
    // With a request sent at 100, a listing from 90 proves nothing even if the name is absent,
    // while one from 120 without the name shows that it was taken. A time of 0 means no upload is
    // known, and the answer is no.
    return sent > 0 && listedUpTo > sent && !listed.contains(name);
}

} // namespace

LKRemoteProtocol::LKRemoteProtocol(Owner* owner, Options options) : owner_(owner), o_(std::move(options))
{
    QDir().mkpath(o_.remoteFolder);
    hosts_ = Defaults::standard().dictionaryForKey(latin(K::RemoteHosts));
    // Both files are merged and the later time wins for each key, so the reading order does not
    // matter: 5000 in one and 7000 in the other leave 7000. A missing or unreadable file is passed
    // over, and so are values that are not numbers.
    for (const QString& file : {path(QLatin1String(kOldSeenFile)), seenPath()}) {
        const std::optional<QJsonDocument> doc = F::readJson(file);
        if (!doc || !doc->isObject())
            continue;
        const QJsonObject o = doc->object();
        for (auto it = o.begin(); it != o.end(); ++it)
            if (it.value().isDouble())
                seenRequests_.insert(it.key(), std::max(seenRequests_.value(it.key()), qint64(it.value().toDouble())));
    }
    // The old file goes only once the merged memory is written under the new path. If that write
    // fails, the old file stays and is merged again at the next start.
    if (QFileInfo::exists(path(QLatin1String(kOldSeenFile))) && saveSeenRequests())
        QFile::remove(path(QLatin1String(kOldSeenFile)));
}

QString LKRemoteProtocol::seenPath() const
{
    // For a remote folder "/a/remote" the parent "/a" is taken, which gives
    // "/a/remote-requests-seen". This relies on remoteFolder having no closing slash: with one, Qt
    // would return the folder itself and the memory would lie inside it.
    return QFileInfo(o_.remoteFolder).absolutePath() + QLatin1Char('/') + QLatin1String(kSeenFile);
}

QString LKRemoteProtocol::secret() const
{
    // Asked for anew at each use, so a secret that changes while the program runs counts from the
    // next request on. Without a provider the result is empty, and writeControlFile then sends
    // nothing.
    return o_.secret ? o_.secret() : QString();
}

bool LKRemoteProtocol::isNewRequest(const QString& sender, const QString& digest, double timestamp)
{
    // The age limit belongs together with the pruning in saveSeenRequests: an entry may be
    // forgotten there because a request that old is turned away here. Lengthening one without the
    // other would let a forgotten request be acted on again.
    if (timestamp < Clock::now() - kRequestMaxAgeSeconds || stampedAhead(timestamp))
        return false;
    Lock g(lock_);
    const auto it = seenRequests_.constFind(sender + QLatin1Char('-') + digest);
    // An equal time is not new. With 5000 remembered for this sender and link, a request stamped
    // 5.000 s is a repeat and one stamped 5.001 s is the next request.
    return it == seenRequests_.cend() || millis(timestamp) > *it;
}

void LKRemoteProtocol::rememberRequest(const QString& sender, const QString& digest, double timestamp)
{
    // Replaces the stored time without comparing, so the caller must have had a yes from
    // isNewRequest first; otherwise the time could move backwards and let old requests in again.
    // The lock is held across the save, which takes it a second time.
    Lock g(lock_);
    seenRequests_.insert(sender + QLatin1Char('-') + digest, millis(timestamp));
    // written before the request's file goes: after a crash at worst the same request is taken
    // once more, never an older one after a newer
    saveSeenRequests();
}

bool LKRemoteProtocol::saveSeenRequests()
{
    Lock g(lock_);
    // Prunes and writes in one pass: an entry older than the horizon leaves the table in memory as
    // well as the file. The result tells the constructor whether the old file may be removed.
    const qint64 horizon = millis(Clock::now() - kRequestMaxAgeSeconds);
    QJsonObject o;
    for (auto it = seenRequests_.begin(); it != seenRequests_.end();) {
        if (*it < horizon) {
            it = seenRequests_.erase(it);
            continue;
        }
        // JSON numbers are doubles, which hold whole numbers exactly up to 2^53; times in
        // milliseconds lie far below that, so they come back unchanged.
        o.insert(it.key(), double(*it));
        ++it;
    }
    const LKResult<void> written = F::writeAtomically(seenPath(), QJsonDocument(o).toJson(QJsonDocument::Compact));
    if (!written)
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
    return bool(written);
}

bool LKRemoteProtocol::hasNewerRequest(const QString& digest, const QString& sender, double timestamp)
{
    // Files are not handed over in the order they were sent. If a pause signed at 10 is read while
    // a start signed at 12 for the same link lies in the folder, this reports the start, and the
    // pause is dropped instead of being carried out late.
    const QString me = o_.serial, key = secret();
    for (const char* action : {F::kAdd, F::kStart, F::kPause, F::kDisconn}) {
        const QString name = latin(F::kCtrlPrefix) + me + QLatin1Char('-') + digest + QLatin1Char('-') + latin(action);
        const std::optional<QJsonDocument> doc = F::readJson(path(name));
        const std::optional<F::ControlMessage> m = doc ? F::parseControlFile(*doc) : std::nullopt;
        // The signature is part of the test, so a file that merely claims a later time cannot push
        // out a genuine request. The sender must match too: requests from two hosts for one link
        // do not overtake each other.
        if (m && m->action == latin(action) && m->creatorSn == sender && LKSecurityUtil::md5HexDigest(m->url) == digest
            && millis(m->timestamp) > millis(timestamp) && F::isAuthentic(key, me, *m))
            return true;
    }
    return false;
}

void LKRemoteProtocol::dropFile(const QString& name)
{
    // Takes the file out of the local folder and, when there is an agent, out of the shared one.
    // The refusal time goes with it, so that a later file of the same name starts a full wait of
    // its own.
    QFile::remove(path(name));
    if (const std::shared_ptr<LKRemoteDownloadAgent> agent = owner_->agent())
        agent->removeFile(QLatin1Char('/') + name);
    Lock g(lock_);
    refusedSince_.remove(name);
}

void LKRemoteProtocol::noteRefused(const QString& name, const QString& why)
{
    Lock g(lock_);
    // The first refusal sets the time. The same file may be read many times while it waits, and
    // those readings neither extend the wait nor fill the log.
    if (refusedSince_.contains(name))
        return;
    refusedSince_.insert(name, Clock::now());
    consoleLog(QStringLiteral("remote download: refused %1: %2").arg(name, why));
}

void LKRemoteProtocol::sweepRefused()
{
    // The names are collected first because dropFile removes them from refusedSince_, which must
    // not change during the loop. A file refused at 0 is kept at 3599 and goes with the first
    // sweep from 3600 on.
    QStringList due;
    {
        Lock g(lock_);
        const double now = Clock::now();
        for (auto it = refusedSince_.cbegin(); it != refusedSince_.cend(); ++it)
            if (now - it.value() >= kRefusedKeepSeconds)
                due << it.key();
    }
    for (const QString& name : due)
        dropFile(name);
}

void LKRemoteProtocol::listingDone()
{
    // The list is published ahead of the clean-up, so a change that could not be sent earlier gets
    // another try with each listing.
    publishRemoteTransfersToCloud();
    // requests addressed to this host that are still here were refused, or arrived since the last
    // start and were refused then: their wait begins now at the latest
    const QString me = o_.serial;
    // QDir leaves out names that begin with a dot unless Hidden is asked for.
    for (const QString& name : QDir(o_.remoteFolder).entryList(QDir::Files | QDir::Hidden)) {
        const std::optional<F::ControlName> c = F::parseControlName(name);
        const std::optional<F::HandoffName> h = F::parseHandoffName(name);
        // Files addressed to other hosts get no wait: they are this machine's own outgoing
        // requests. A voucher whose torrent has not come is addressed to us, so its wait starts
        // here and a later sweep takes it away.
        if ((c && c->hostSerial == me) || (h && h->hostSerial == me)) {
            Lock g(lock_);
            // (a handed-over torrent that was added stays until the next start)
            if (!refusedSince_.contains(name) && !handoffsAdded_.contains(path(name)))
                refusedSince_.insert(name, Clock::now());
        }
    }
    sweepRefused();
}

LKRemoteProtocol::~LKRemoteProtocol() = default;

QString LKRemoteProtocol::path(const QString& name) const
{
    return o_.remoteFolder + QLatin1Char('/') + name;
}

QList<LKRemoteTask> LKRemoteProtocol::remoteRecords()
{
    // Hands out copies of the records, not the shared pointers, so the caller can read them
    // without the lock while a merge changes the originals.
    Lock g(lock_);
    QList<LKRemoteTask> out;
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        out.append(*r);
    return out;
}

QList<LKRemoteTask> LKRemoteProtocol::hostedRecords()
{
    Lock g(lock_);
    QList<LKRemoteTask> out;
    for (const auto& r : std::as_const(localToRemoteTasks_))
        out.append(*r);
    return out;
}

QStringList LKRemoteProtocol::knownHosts()
{
    Lock g(lock_);
    // The keys are the serials. A host whose mode is off is among them, since updateHosts stores
    // it like any other.
    return hosts_.keys();
}

QString LKRemoteProtocol::remoteHostName(const QString& serial)
{
    Lock g(lock_);
    // A serial that is not in the table yields empty values along the chain, and the serial itself
    // serves as the name.
    const QString name = hosts_.value(serial).toMap().value(QStringLiteral("hostname")).toString();
    return name.isEmpty() ? serial : name;
}

bool LKRemoteProtocol::hasRequests()
{
    Lock g(lock_);
    // Records of any status count, finished and missing ones included.
    return !remoteToLocalTasks_.isEmpty();
}

void LKRemoteProtocol::forgetRequests()
{
    Lock g(lock_);
    remoteToLocalTasks_.clear();
    feedbackConfirmList_.clear();
    // Written directly, not through saveRemoteToLocalTasks, which does nothing before the table is
    // loaded and would leave the old records on disk to come back.
    if (const LKResult<void> written = F::writeAtomically(path(QStringLiteral("tasks")), QByteArrayLiteral("{}")); !written)
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
}

// ---------------------------------------------------------------- requester: hosts

void LKRemoteProtocol::updateHosts()
{
    // Takes the host files in the local folder into hosts_, then reads waiting requests again if a
    // serial was new. It adds and changes hosts but removes none: a host whose file is gone stays
    // until remoteHostDisconnected is called.
    const QString me = o_.serial, key = secret();
    bool newHost = false;
    QDir dir(o_.remoteFolder);
    {
        Lock g(lock_);
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
            QString serial;
            if (!F::isHostFileOf(name, &serial) || serial == me)
                continue;
            const std::optional<QJsonDocument> doc = F::readJson(dir.filePath(name));
            const std::optional<F::HostInfo> info = doc ? F::parseHostFile(*doc) : std::nullopt;
            // a host file speaks only for the host it is named after, signed with the hosts' secret;
            // an older announcement of that host, written back into the folder, is not news
            if (!info || info->serial != serial || !F::isAuthenticHostFile(*doc, key)
                || info->timestamp < hostSignedAt_.value(serial, 0))
                continue;
            // The file stays in the folder and is read again at the next call, so an equal time
            // has to pass the test above; only a smaller one is stale.
            hostSignedAt_.insert(serial, info->timestamp);
            newHost = newHost || !hosts_.contains(serial);
            // Read before the insert below overwrites the old mode. What matters is the change to
            // off, not being off, and a host first met as off counts as such a change.
            const bool wasOff =
                hosts_.value(serial).toMap().value(QStringLiteral("mode")).toString() == QLatin1String("off");
            if (info->mode == QLatin1String("off") && !wasOff)
                dhBecomesOff(serial);
            hosts_.insert(serial, QVariantMap{{QStringLiteral("hostname"), info->hostname},
                                              {QStringLiteral("serial"), info->serial},
                                              {QStringLiteral("mode"), info->mode}});
        }
        Defaults::standard().setObject(hosts_, latin(K::RemoteHosts));
    }
    // Posted after the lock is released, like the second reading of requests below, which takes
    // the lock itself where it needs it.
    NotificationCenter::defaultCenter().post(latin(LKRemoteDownloadAgent::kHideChooseDHBusyIndicator));
    // A request can come in before its sender's host file: it was refused and kept, and is
    // taken now that the sender is known.
    if (newHost)
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden))
            if (const std::optional<F::ControlName> c = F::parseControlName(name); c && c->hostSerial == me)
                parseControlMessage(dir.filePath(name));
}

void LKRemoteProtocol::dhBecomesOff(const QString& serial)
{
    Lock g(lock_);
    bool changed = false;
    // The hyphen belongs to the prefix: without it, serial "12" would also match the records of
    // "123".
    const QString prefix = serial + QLatin1Char('-');
    for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it) {
        if (!it.key().startsWith(prefix) || it.value()->status != QLatin1String(RS::XInit))
            continue;
        // Only requests still in their first state are given up, as a host that is off takes no
        // new ones. Transfers it already reported keep their last word.
        it.value()->status = latin(RS::XRejected);
        owner_->remoteTransferUpdated(it.value()->updateDictionary());
        changed = true;
    }
    if (changed)
        saveRemoteToLocalTasks();
}

void LKRemoteProtocol::remoteHostDisconnected(const QString& serial)
{
    // Checked before the serial is used as a key prefix, so an empty or malformed one cannot mark
    // the records of other hosts.
    if (!F::isValidSerial(serial))
        return;
    {
        Lock g(lock_);
        hosts_.remove(serial);
        Defaults::standard().setObject(hosts_, latin(K::RemoteHosts));
        // its records stay, marked missing: the host may come back, and nothing the user asked for
        // disappears without a word
        const QString prefix = serial + QLatin1Char('-');
        for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it) {
            if (!it.key().startsWith(prefix))
                continue;
            it.value()->status = latin(RS::XMissing);
            owner_->remoteTransferUpdated(it.value()->updateDictionary());
        }
        saveRemoteToLocalTasks();
    }
    // A stored default that names this serial is emptied, because the host is no longer in hosts_.
    if (Defaults::standard().stringForKey(K::RemoteDefaultDH) == serial)
        Defaults::standard().setString(QString(), latin(K::RemoteDefaultDH));
    // The owner is told last, without the lock and with the tables already changed, so a look-up
    // from its handler finds the host gone.
    owner_->remoteHostRemoved(serial);
}

// ---------------------------------------------------------------- requester: sending

QString LKRemoteProtocol::writeControlFile(const QString& host, const QString& action, const QString& url, const QString& sent)
{
    // Returns the path of the written request, or an empty string when there is no secret or the
    // write failed; callers must then leave their records as they are. Host, link and action make
    // up the name, so asking the same again writes to the same file.
    const QString key = secret();
    if (key.isEmpty()) {
        // a host refuses an unsigned request: sending one would leave it waiting for ever
        owner_->noSharedSecret();
        return QString();
    }
    F::ControlMessage m;
    m.action = action;
    // The link in `url` names the file and the one in `sent` goes into it. They differ when the
    // link has a password: the name is built from the link without it, and the host accepts a
    // digest of either form.
    m.url = sent.isEmpty() ? url : sent;
    m.creatorSn = o_.serial;
    {
        // the host acts on a sender's requests for one link only while their times move forward
        Lock g(lock_);
        // With the last request at 50.000 and the clock still at 50.000 or set back, the new one
        // gets 50.001. The step is one millisecond because the host compares whole milliseconds; a
        // smaller one could be taken for a repeat.
        m.timestamp = std::max(Clock::now(), lastSentAt_ + 0.001);
        lastSentAt_ = m.timestamp;
    }
    // Signed last, once action, link, sender and time are in place. The receiver's serial is
    // passed as well, as the host passes its own when it checks.
    m.auth = F::authFor(key, host, m);
    const QString path = o_.remoteFolder + QLatin1Char('/') + F::controlFileName(host, url, action);
    if (const LKResult<void> written = F::writeAtomically(path, F::controlFileBytes(m)); !written) {
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
        return QString();
    }
    return path;
}

void LKRemoteProtocol::addRemoteTransferWithURL(const QString& rawUrl, const QString& host)
{
    // This machine cannot be its own requester; the host side would refuse such a request anyway,
    // because the sender's serial equals its own.
    if (!F::isValidSerial(host) || host == o_.serial)
        return;
    const QString sent = LKURLUtil::checkAndProcessRawUrl(rawUrl);
    if (sent.isNull())
        return;
    // A path on this machine means nothing to the host, so the torrent itself has to be handed
    // over, along a path of its own.
    if (LKURLUtil::isLocalTorrentFile(sent)) {
        bgAddRemoteTorrent(sent, host);
        return;
    }
    // The host needs a link's password, and gets it in the signed request only; the record, the
    // tasks file and every later request name the link without it.
    const QString url = LKSecurityUtil::linkWithoutPassword(sent);
    // Compared by the link without its password, so the same link with another password is a
    // duplicate too. The lock is let go before the owner is told and before anything is written.
    bool duplicate;
    {
        Lock g(lock_);
        duplicate = remoteToLocalTasks_.contains(host + QLatin1Char('-') + url);
    }
    if (duplicate) {
        owner_->duplicateRequest(url);
        return;
    }
    const QString path = writeControlFile(host, latin(F::kAdd), url, sent);
    if (path.isEmpty())
        return;
    // Without an agent the request stays in the local folder, and firstTimeLoadRemoteToLocalList
    // offers it for upload at the next start.
    if (auto agent = owner_->agent())
        agent->uploadFile(path, false);
    // Reached only when the request was written, so no record waits for an answer to something
    // that was not sent.
    postProcessOfAddingRemoteTransfer(host, url, nameForLink(url));
}

void LKRemoteProtocol::postProcessOfAddingRemoteTransfer(const QString& host, const QString& url, const QString& name)
{
    LKRemoteTask record;
    QString hostName;
    {
        Lock g(lock_);
        const QString key = host + QLatin1Char('-') + url;
        // Notes that an add is awaited. The entry goes when the host's list first shows the link,
        // and a later pause or start overwrites it.
        feedbackConfirmList_.insert(key, latin(F::kAdd));
        // A record that exists is kept with its status. The torrent path comes here without a
        // check for duplicates, so handing over the same torrent again must not reset what its
        // host has already reported.
        std::shared_ptr<LKRemoteTask> r = remoteToLocalTasks_.value(key);
        if (!r) {
            r = std::make_shared<LKRemoteTask>();
            r->status = latin(RS::XInit);
            r->URL = url;
            r->name = name.isEmpty() ? url : name;
            r->creationTS = Clock::now();
            r->dhsn = host;
            r->updateIcon(isMultiFileLink(url));
            remoteToLocalTasks_.insert(key, r);
        }
        // Copied under the lock, so the owner can be called without it while the record in the
        // table may already be changing.
        record = *r;
        const QString name = hosts_.value(host).toMap().value(QStringLiteral("hostname")).toString();
        hostName = name.isEmpty() ? host : name;
    }
    owner_->remoteTransferAdded(record, hostName);
    saveRemoteToLocalTasks();
}

void LKRemoteProtocol::bgAddRemoteTorrent(const QString& torrent, const QString& host)
{
    // Checked again because this can be called directly, not just through
    // addRemoteTransferWithURL.
    if (!F::isValidSerial(host) || host == o_.serial)
        return;
    const QString path = LKURLUtil::checkAndProcessRawUrl(torrent);
    if (path.isNull() || !LKURLUtil::isLocalTorrentFile(path))
        return;
    const QByteArray data = LKCommonUtil::readTorrentFile(path);
    // The host derives the link from the same bytes with the same function. That is how the entry
    // in its list finds this record; a link made in any other way would leave the two unconnected.
    const QString link = LKURLUtil::makeMagnetURLFromTorrentData(data);
    if (data.isEmpty() || link.isEmpty())
        return;
    if (secret().isEmpty()) {
        // nothing goes into the folder that no voucher could follow
        owner_->noSharedSecret();
        return;
    }
    const QString copy = o_.remoteFolder + QLatin1Char('/') + F::handoffFileName(host, o_.serial, qint64(Clock::now()));
    if (const LKResult<void> written = F::writeAtomically(copy, data); !written) {
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
        return;
    }
    // the handoff is vouched for by an authenticated control file naming its digest
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    const QString voucher = writeControlFile(host, latin(F::kBt), QStringLiteral("sha256:") + digest);
    if (voucher.isEmpty()) {
        // The host refuses a torrent without a voucher, and firstTimeLoadRemoteToLocalList would
        // upload a copy left here at the next start.
        QFile::remove(copy);
        return;
    }
    if (auto agent = owner_->agent()) {
        // The host accepts the two in either order, so neither upload has to wait for the other.
        agent->uploadFile(copy, false);
        agent->uploadFile(voucher, false);
    }
    QString name = torrentName(data);
    if (name.isEmpty())
        name = LKCommonUtil::getHashOfTorrentWithData(data);
    postProcessOfAddingRemoteTransfer(host, link, name);
}

// ---------------------------------------------------------------- requester: the list

void LKRemoteProtocol::saveRemoteToLocalTasks()
{
    Lock g(lock_);
    // Before the first load the table in memory is empty or partial, and writing it would wipe the
    // records stored by the last run.
    if (!remoteTableLoaded_)
        return;
    // Plain pointers into the table: they hold only as long as the lock does, which covers the
    // writing of the bytes below.
    QList<const LKRemoteTask*> records;
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        records.append(r.get());
    const QString path = o_.remoteFolder + QStringLiteral("/tasks");
    if (const LKResult<void> written = F::writeAtomically(path, F::tasksFileBytes(records)); !written)
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
}

QStringList LKRemoteProtocol::firstTimeLoadRemoteToLocalList()
{
    // Fills the table from disk and returns the files to upload without uploading them, because
    // the caller holds the lock here and sends them after letting it go.
    Lock g(lock_);
    feedbackConfirmList_.clear();
    remoteToLocalTasks_.clear();
    const QString folder = o_.remoteFolder;
    if (const std::optional<QJsonDocument> doc = F::readJson(folder + QStringLiteral("/tasks"))) {
        for (LKRemoteTask r : F::parseTasksFile(*doc)) {
            // Must come before the link is changed below: a name that merely repeats the link
            // carries the password too, and the comparison would no longer match afterwards.
            if (r.name == r.URL)
                r.name = LKSecurityUtil::linkWithoutPassword(r.URL);
            r.URL = LKSecurityUtil::linkWithoutPassword(r.URL); // an earlier version kept it
            r.updateIcon(false);
            remoteToLocalTasks_.insert(r.dhsn + QLatin1Char('-') + r.URL, std::make_shared<LKRemoteTask>(r));
        }
    }
    remoteTableLoaded_ = true;

    // requests that were written but perhaps never sent go again; stale ones go away
    const QString me = o_.serial;
    QStringList uploads;
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (const std::optional<F::ControlName> c = F::parseControlName(name)) {
            if (c->hostSerial == me)
                continue; // addressed to us: the host side reads it
            // Adds and vouchers are sent again, since without them the host would not learn of the
            // transfer. A pause, start or disconnect left from an earlier run is removed: the
            // state it was meant for may have changed since.
            if (c->action == QLatin1String(F::kAdd) || c->action == QLatin1String(F::kBt))
                uploads << dir.filePath(name);
            else
                dir.remove(name);
        } else if (const std::optional<F::HandoffName> h = F::parseHandoffName(name)) {
            // A torrent handed to this host stays here as the transfer's file for the length of a
            // run; the next start clears it.
            if (h->hostSerial == me)
                dir.remove(name);
            else
                uploads << dir.filePath(name);
        }
    }
    return uploads;
}

void LKRemoteProtocol::updateRemoteToLocalTasks()
{
    // The first call loads the stored table. Later calls merge in three steps: the other hosts'
    // lists are read, records that no list mentioned are examined, and the table is saved. Uploads
    // and notices are gathered under the lock and carried out after it.
    const std::shared_ptr<LKRemoteDownloadAgent> agent = owner_->agent();
    QStringList uploads, completed;
    bool merged = false;
    {
        Lock g(lock_);
        if (!remoteTableLoaded_) {
            uploads = firstTimeLoadRemoteToLocalList();
        } else {
            merged = true;
            const QString me = o_.serial, key = secret();
            // The agent's getters take only its own short lock and never call back here.
            const QStringList listed = agent ? agent->rootFiles() : QStringList();
            const double listedUpTo = agent ? agent->rootMetaTimestamp() : 0;
            QSet<QString> touched, unreadable;
            QDir dir(o_.remoteFolder);
            for (const QString& file : dir.entryList(QDir::Files | QDir::Hidden)) {
                QString host;
                if (!F::isListFileOf(file, &host) || host == me)
                    continue;
                const std::optional<QJsonDocument> doc = F::readJson(dir.filePath(file));
                const std::optional<QList<F::ListEntry>> entries = doc ? F::parseListFile(*doc) : std::nullopt;
                double signedAt = 0;
                if (!entries || !F::isAuthenticListFile(*doc, host, key, &signedAt)
                    || signedAt < listSignedAt_.value(host, 0)) {
                    // a torn file, one its host did not sign, or an older one written back: what we
                    // know of this host stays as it is
                    unreadable.insert(host);
                    continue;
                }
                // Kept for the comparison above, so that a list signed earlier cannot undo this
                // one. The same list read again has an equal time and passes.
                listSignedAt_.insert(host, signedAt);
                for (const F::ListEntry& e : *entries) {
                    // a link's password is not kept here (a host of an earlier version lists it)
                    const QString entryUrl = LKSecurityUtil::linkWithoutPassword(e.url);
                    const QString key = host + QLatin1Char('-') + entryUrl;
                    std::shared_ptr<LKRemoteTask> r = remoteToLocalTasks_.value(key);
                    const bool candidate = !r;
                    // A link we hold no record of is mostly another requester's business. With an
                    // origin it may be one of ours that changed its link on the host, so it is
                    // followed further down.
                    if (candidate) {
                        if (e.origin.isEmpty())
                            continue;
                        r = std::make_shared<LKRemoteTask>();
                    }
                    // Taken before the status is overwritten: the completion notice below depends
                    // on the step from one word to the next.
                    const QString before = r->status;
                    // A pause or start the user asked for holds against the word it changed until
                    // the host has taken the request: a list published before cannot know of it.
                    bool keepOwnWord = false;
                    if (!candidate) {
                        // The awaited actions are kept under the same host-and-link key as the
                        // records.
                        const QString fk = host + QLatin1Char('-') + r->URL;
                        const QString asked = feedbackConfirmList_.value(fk).toString();
                        if (asked == QLatin1String(F::kPause) || asked == QLatin1String(F::kStart)) {
                            // While a pause is on its way, a list that still says active is old
                            // news and our word stays; a list that says finished is accepted at
                            // once. When the host has taken the request, the entry goes and the
                            // list is believed again.
                            if (requestOnItsWay(agent.get(), host, r->URL, asked, listed, listedUpTo))
                                keepOwnWord = wordChangedBy(asked, e.status);
                            else
                                feedbackConfirmList_.remove(fk);
                        } else if (asked == QLatin1String(F::kAdd)) {
                            feedbackConfirmList_.remove(fk);
                        }
                    }
                    r->URL = entryUrl;
                    r->filesize = e.filesize;
                    r->creationTS = e.creationTS;
                    r->finishTS = e.finishTS;
                    // A host may repeat the link as the name, password included, so in that case
                    // the link without it is shown.
                    r->name = e.name.isEmpty() || e.name == e.url ? entryUrl : e.name;
                    r->dhsn = host;
                    if (!keepOwnWord)
                        r->status = LKRemoteTask::isPublishedStatus(e.status) ? e.status : latin(RS::Unknown);
                    r->updateIcon(isMultiFileLink(entryUrl));
                    QString replace;
                    if (candidate) {
                        // Example: we asked host H for link A, and H now lists link B with origin
                        // A. The record under "H-A" is removed and B takes its place. Without a
                        // record for A the entry belongs to someone else, and the new record is
                        // dropped unused.
                        const QString oldKey = host + QLatin1Char('-') + e.origin;
                        if (!remoteToLocalTasks_.contains(oldKey))
                            continue;
                        remoteToLocalTasks_.remove(oldKey);
                        // Tells the owner which shown row the new record replaces; otherwise the
                        // old row would stay beside it.
                        replace = LKRemoteTask::remoteUiid(host, e.origin);
                    } else if (before != QLatin1String(RS::Finished) && r->status == QLatin1String(RS::Finished)) {
                        // Noticed once, on the step to finished. A later list that says finished
                        // again finds `before` already finished and adds nothing.
                        completed << r->name;
                    }
                    remoteToLocalTasks_.insert(key, r);
                    touched.insert(key);
                    owner_->remoteTransferUpdated(r->updateDictionary(&replace));
                }
            }

            for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it) {
                const QString host = it.value()->dhsn;
                // A host whose list failed the checks is spared, because nothing is known about
                // its transfers. A host with no list file here at all is not spared.
                if (touched.contains(it.key()) || host == me || unreadable.contains(host))
                    continue;
                LKRemoteTask& r = *it.value();
                if (r.status != QLatin1String(RS::XInit) || r.URL.endsWith(QLatin1String("torrent"))) {
                    r.status = latin(RS::XMissing);
                    owner_->remoteTransferUpdated(r.updateDictionary());
                } else if (agent) {
                    // The host took our request, and its list does not hold it.
                    const QString addName = F::controlFileName(host, r.URL, latin(F::kAdd));
                    // A first request missing from the list may simply not have been read yet. It
                    // counts as lost only when a listing newer than its upload no longer shows the
                    // request file.
                    if (hostTookRequest(agent->uploadedFileTimestamp(addName), addName, listed, listedUpTo))
                        r.status = latin(RS::XMissing);
                }
            }
            // after the missing pass, so that its words survive a restart too
            saveRemoteToLocalTasks();
        }
    }
    // notices may wait for the desktop: never under the lock
    for (const QString& text : completed)
        owner_->remoteTransferCompleted(text);
    // For the first load this sends the requests left from the last run; after a merge the list is
    // empty.
    if (agent)
        for (const QString& p : uploads)
            agent->uploadFile(p, false);
    if (merged)
        owner_->remoteStatesChanged();
}

bool LKRemoteProtocol::requestOnItsWay(const LKRemoteDownloadAgent* agent, const QString& host, const QString& url,
                                       const QString& action, const QStringList& listed, double listedUpTo) const
{
    // Three cases: the file is still here, so it has yet to go out; it has no upload time, so
    // nothing is under way; or it was uploaded, and then it is on its way until a newer listing
    // lacks it.
    const QString name = F::controlFileName(host, url, action);
    // sent requests leave this machine's remote folder
    if (QFileInfo::exists(path(name)))
        return true;
    const double sent = agent ? agent->uploadedFileTimestamp(name) : 0;
    if (sent <= 0)
        return false; // never sent: nothing is on its way
    return !hostTookRequest(sent, name, listed, listedUpTo);
}

bool LKRemoteProtocol::wordChangedBy(const QString& action, const QString& word)
{
    // Names the states an action would change: pause acts on active, waiting and queued transfers,
    // start on paused and failed ones. It serves two ends: telling whether an action makes sense
    // for a record, and telling whether a host's word dates from before the action. Other actions
    // change no word.
    if (action == QLatin1String(F::kPause))
        return word == QLatin1String(RS::Active) || word == QLatin1String(RS::XInit) || word == QLatin1String(RS::Queue);
    if (action == QLatin1String(F::kStart))
        return word == QLatin1String(RS::Pause) || word == QLatin1String(RS::Error);
    return false;
}

// ---------------------------------------------------------------- download host

void LKRemoteProtocol::setRTStatus(LKRemoteTask& r, qint64 taskStatus)
{
    r.status = LKRemoteTask::statusForTaskStatus(taskStatus, Defaults::standard().boolForKey(K::ManualStartDownload));
}

void LKRemoteProtocol::loadLocalToRemoteTasks()
{
    // Rebuilds the table of hosted transfers from the list this host last published, so no second
    // file is needed for it. With an absent or unreadable list the table stays as it is.
    if (LKAppUtil::remoteProvider().isEmpty())
        return;
    Lock g(lock_);
    const QString me = o_.serial;
    const std::optional<QJsonDocument> doc = F::readJson(o_.remoteFolder + QLatin1Char('/') + F::listFileName(me));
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
        // Takes two words more than a published list may contain. Any other word becomes unknown,
        // so the table holds no status the program cannot name.
        if (LKRemoteTask::isPublishedStatus(e.status) || e.status == QLatin1String(RS::XInit)
            || e.status == QLatin1String(RS::XMissing))
            r->status = e.status;
        else
            r->status = latin(RS::Unknown);
        r->updateIcon(false);
        localToRemoteTasks_.insert(r->URL, r);
    }
}

void LKRemoteProtocol::parseControlMessage(const QString& path)
{
    // Reads one incoming file. The tests go from name to contents, sender, signature and time, and
    // a request that fails one of them is left in the folder and noted, so it can be read again
    // until a sweep removes it. One that passes is carried out, remembered and dropped, in that
    // order.
    const QFileInfo fi(path);
    // only files of our own remote folder
    if (fi.absolutePath() != QFileInfo(o_.remoteFolder).absoluteFilePath() || !fi.isFile())
        return;
    sweepRefused();
    const QString name = fi.fileName();
    // The torrent's name alone decides nothing: processHandoffs goes through the whole folder and
    // pairs torrents with their vouchers.
    if (name.endsWith(QLatin1String(F::kTorrentSuffix))) {
        processHandoffs();
        return;
    }
    const QString me = o_.serial;
    const std::optional<F::ControlName> cn = F::parseControlName(name);
    // A file meant for another host is passed over without a refusal, as a refusal would lead to
    // its removal.
    if (!cn || cn->hostSerial != me)
        return;
    // Nothing is acted on or removed before its signature is checked: anyone who can write the
    // folder can write a file under any name.
    const auto refuse = [&](const QString& why) { noteRefused(name, why); };
    const std::optional<QJsonDocument> doc = F::readJson(path);
    const std::optional<F::ControlMessage> m = doc ? F::parseControlFile(*doc) : std::nullopt;
    if (!m)
        return refuse(QStringLiteral("it is not a request"));
    // named after the link without its password by a requester that keeps it out of its files
    const QString url = LKSecurityUtil::linkWithoutPassword(m->url);
    if (m->action != cn->action
        || (LKSecurityUtil::md5HexDigest(m->url) != cn->digest && LKSecurityUtil::md5HexDigest(url) != cn->digest))
        return refuse(QStringLiteral("its name does not match its contents"));
    bool known;
    {
        Lock g(lock_);
        // A sender is known once updateHosts has accepted its signed host file. If the request
        // came first, the refusal is not final: updateHosts reads the waiting requests again when
        // it meets a new serial.
        known = F::isValidSerial(m->creatorSn) && m->creatorSn != me && hosts_.contains(m->creatorSn);
    }
    if (!known)
        return refuse(QStringLiteral("it does not come from a known host"));
    if (!F::isAuthentic(secret(), me, *m))
        return refuse(QStringLiteral("it is not signed with this host's shared secret"));
    if (stampedAhead(m->timestamp))
        return refuse(QStringLiteral("it is signed at a time still to come"));
    if (m->action == QLatin1String(F::kBt)) {
        // The voucher is neither remembered nor dropped here, because its torrent may still be
        // missing. processHandoffs does both once the pair is complete.
        processHandoffs();
        return;
    }
    // A genuine request already acted on, or older than one acted on (written back into the
    // folder, or overtaken by the sender's next request for the link), goes unread.
    if (!isNewRequest(m->creatorSn, cn->digest, m->timestamp) || hasNewerRequest(cn->digest, m->creatorSn, m->timestamp)) {
        consoleLog(QStringLiteral("remote download: dropped %1: a newer request for the link came").arg(name));
        return dropFile(name);
    }

    // Called at the end of each branch. If the program stops before that, the file is still there
    // and unremembered, so the request is carried out again instead of being lost.
    const auto done = [&] {
        rememberRequest(m->creatorSn, cn->digest, m->timestamp);
        dropFile(name);
    };
    const QString& action = m->action;
    if (action == QLatin1String(F::kAdd)) {
        // An add stays in the folder, unremembered, while remote mode is off. Pause, start and
        // disconnect still work, so transfers already running for others can be steered.
        if (LKAppUtil::isRemoteModeOff())
            return;
        // A link that is not allowed still gets a record, with the error status, and the request
        // counts as done: trying the same file again would bring the same answer.
        const LKResult<void> allowed =
            F::isAcceptableRemoteLink(m->url, Defaults::standard().boolForKey(K::RemoteAllowLocalNetwork));
        if (!allowed)
            consoleLog(QStringLiteral("remote download: refused %1: %2 is %3")
                           .arg(name, LKURLUtil::redactedForLog(url), allowed.error().text()));
        // the transfer gets the password (into the keyring); the record and the list never
        const bool added = allowed && owner_->addTransferForRequester(m->url);
        {
            Lock g(lock_);
            // A link already hosted keeps its name and status; only time, serial and icon are
            // renewed.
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
        // Before the request is dropped: a requester that sees its request gone and the link
        // absent from our list marks the transfer missing.
        publishRemoteTransfersToCloud();
        done();
    } else if (action == QLatin1String(F::kPause) || action == QLatin1String(F::kStart)) {
        // only transfers run for requesters: a request never touches the host's own transfers
        if (hasLocalToRemoteTask(url)) {
            // A transfer must match the link and carry the remote mark; the first that does is
            // acted on.
            for (const TaskPtr& t : owner_->transfers()) {
                if (t->uri() != url || !t->isRemote())
                    continue;
                if (action == QLatin1String(F::kPause))
                    owner_->pauseTransfer(t);
                else
                    owner_->startTransfer(t);
                break;
            }
        }
        // Done even when no transfer matched, since the request would find no more at the next
        // reading.
        done();
    } else if (action == QLatin1String(F::kDisconn)) {
        // The transfer is neither stopped nor deleted. It loses its remote mark and goes on as the
        // host's own, and the record goes so that lists published from now on leave the link out.
        if (hasLocalToRemoteTask(url))
            for (const TaskPtr& t : owner_->transfers())
                if (t->uri() == url && t->isRemote()) {
                    t->setIsRemote(false);
                    break;
                }
        dropLocalToRemoteTask(url);
        done();
    }
}

// Adds every torrent handed to us whose voucher (an authenticated "bt" control file naming the
// torrent's digest) has arrived too; the two may come in either order.
void LKRemoteProtocol::processHandoffs()
{
    // Nothing is refused or dropped while remote mode is off, so a complete pair can still be
    // taken when it is on again.
    if (LKAppUtil::isRemoteModeOff())
        return;
    const QString me = o_.serial;
    const QString key = secret();
    QDir dir(o_.remoteFolder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        const std::optional<F::HandoffName> h = F::parseHandoffName(name);
        const QString path = dir.filePath(name);
        if (!h || h->hostSerial != me)
            continue;
        bool known;
        {
            Lock g(lock_);
            // An added torrent keeps its file in this folder, so each later pass meets it again
            // and must not add it twice.
            if (handoffsAdded_.contains(path))
                continue;
            known = hosts_.contains(h->requesterSerial);
        }
        if (!known) {
            noteRefused(name, QStringLiteral("it does not come from a known host"));
            continue;
        }
        // Empty when the file cannot be read as a torrent; it is passed over without a refusal and
        // looked at again in the next pass.
        const QByteArray data = LKCommonUtil::readTorrentFile(path);
        if (data.isEmpty())
            continue;
        // The voucher is looked up by a digest of the bytes that arrived, not by anything the file
        // says of itself. A torrent changed on the way therefore finds no voucher.
        const QString voucherUrl = QStringLiteral("sha256:")
            + QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        const QString voucher = F::controlFileName(me, voucherUrl, latin(F::kBt));
        const std::optional<QJsonDocument> doc = F::readJson(dir.filePath(voucher));
        const std::optional<F::ControlMessage> m = doc ? F::parseControlFile(*doc) : std::nullopt;
        // The signer must also be the requester named in the torrent's file name, so one host's
        // voucher does not serve for a file that claims to come from another.
        if (!m || m->action != QLatin1String(F::kBt) || m->url != voucherUrl || m->creatorSn != h->requesterSerial
            || !F::isAuthentic(key, me, *m)) {
            noteRefused(name, QStringLiteral("no request signed with this host's shared secret vouches for it"));
            continue;
        }
        const QString digest = LKSecurityUtil::md5HexDigest(voucherUrl);
        if (stampedAhead(m->timestamp)) {
            noteRefused(name, QStringLiteral("its request is signed at a time still to come"));
            continue;
        }
        if (!isNewRequest(m->creatorSn, digest, m->timestamp)) {
            // the same torrent and voucher handed over again, from the folder's past
            dropFile(voucher);
            dropFile(name);
            continue;
        }
        const QString link = LKURLUtil::makeMagnetURLFromTorrentData(data);
        if (link.isEmpty())
            continue;
        {
            Lock g(lock_);
            // Entered before the transfer is added, so a pass that starts in the meantime skips
            // this file.
            handoffsAdded_.append(path);
        }
        // Gets the path, not the link: the transfer starts from the torrent file itself.
        const bool added = owner_->addTransferForRequester(path);
        {
            Lock g(lock_);
            // Keyed by the link made from the torrent, the same one the requester stored, so that
            // its merge finds the entry.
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
            // The requester writes its clock's whole seconds into the file name, so the list shows
            // when the torrent was handed over, not when it was read.
            r->creationTS = double(h->seconds);
            r->dhsn = me;
            r->updateIcon(isMultiFileLink(link));
        }
        // The same order as for an add: the list holds the transfer before its request leaves the
        // folder.
        publishRemoteTransfersToCloud();
        rememberRequest(m->creatorSn, digest, m->timestamp);
        dropFile(voucher);
        // the local copy is the transfer's torrent file: only the shared one goes
        if (const std::shared_ptr<LKRemoteDownloadAgent> agent = owner_->agent())
            agent->removeFile(QLatin1Char('/') + name);
        Lock g(lock_);
        // The torrent may have been refused earlier, for instance because it came before its
        // voucher. If that time stayed, a later sweep would delete the file the transfer is using.
        refusedSince_.remove(name);
    }
}

void LKRemoteProtocol::taskStatusChangedForRemote(const TaskPtr& task)
{
    // Brings the record of a transfer up to date and publishes the list; a transfer without a
    // record gets one. The caller decides which transfers belong here, as the remote mark is not
    // looked at.
    if (!task)
        return;
    {
        Lock g(lock_);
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
        // A negative size, as for one not known yet, is stored as 0.
        r->filesize = std::max<qint64>(0, task->filesize());
        // Looks at the status from before this change, so it has to stand ahead of setRTStatus. A
        // finish time once set is not overwritten.
        if (r->status != QLatin1String(RS::Finished) && r->finishTS == 0)
            r->finishTS = task->finishOn();
        setRTStatus(*r, task->status());
        localToRemoteTasks_.insert(key, r);
    }
    // Outside the lock: publishing asks the agent before it takes the lock itself.
    publishRemoteTransfersToCloud();
}

void LKRemoteProtocol::addExistingTaskToRemoteList(const TaskPtr& task)
{
    if (!task)
        return;
    // The mark is set even when the record exists, because pause, start and disconnect requests
    // act only on transfers that carry it.
    task->setIsRemote(true);
    Lock g(lock_);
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
    // Nothing is written to disk here; the record appears in the list with the next publishing.
    localToRemoteTasks_.insert(r->URL, r);
}

bool LKRemoteProtocol::hasLocalToRemoteTask(const QString& url)
{
    Lock g(lock_);
    return localToRemoteTasks_.contains(url);
}

bool LKRemoteProtocol::isHostedTransfer(const TaskPtr& task)
{
    if (!task)
        return false;
    // The transfer's status is turned into a record's word through a scratch record, so that both
    // sides of the comparison below use the same words.
    LKRemoteTask mapped;
    setRTStatus(mapped, task->status());
    Lock g(lock_);
    const Record r = localToRemoteTasks_.value(task->urlString());
    // A request that failed leaves a record with the error status. If a transfer for the same link
    // is not in error, that record does not describe it, and the transfer does not count as
    // hosted.
    return r && !(r->status == QLatin1String(RS::Error) && mapped.status != QLatin1String(RS::Error));
}

void LKRemoteProtocol::dropLocalToRemoteTask(const QString& url)
{
    Lock g(lock_);
    // Changes the table only; the list file follows with the next publishing.
    localToRemoteTasks_.remove(url);
}

void LKRemoteProtocol::publishRemoteTransfersToCloud()
{
    // Writes and uploads the list of hosted transfers, and can be called freely since it does
    // nothing when nothing changed. The agent is asked before the lock is taken and given the file
    // after it is released.
    const std::shared_ptr<LKRemoteDownloadAgent> agent = owner_->agent();
    const bool upToDate = !agent || agent->listFileUpToDate();
    const QString path = o_.remoteFolder + QLatin1Char('/') + F::listFileName(o_.serial);
    {
        Lock g(lock_);
        QList<const LKRemoteTask*> published;
        for (const auto& r : std::as_const(localToRemoteTasks_))
            if (LKRemoteTask::isPublishedStatus(r->status))
                published.append(r.get());
        // one order, so that the same table always gives the same bytes
        std::sort(published.begin(), published.end(),
                  [](const LKRemoteTask* a, const LKRemoteTask* b) { return a->URL < b->URL; });
        // the same entries signed with the same secret are the same list, whenever signed
        const QString key = secret();
        // The entries are compared, not the whole files: the signing time differs at each signing,
        // and comparing it would cause an upload at every call. A list signed with another secret
        // is written anew even when its entries are equal.
        const std::optional<QJsonDocument> current = F::readJson(path);
        const bool same = current && F::listEntriesBytes(*current) == F::listFileBytes(published)
            && (key.isEmpty() || F::isAuthenticListFile(*current, o_.serial, key));
        // Both must hold. An unchanged list whose upload is still due is signed again with the
        // present time and sent once more.
        if (same && upToDate)
            return;
        const QByteArray bytes = F::signedListFileBytes(published, o_.serial, Clock::now(), key);
        // After a failed write nothing is uploaded, as the file at this path would not be the new
        // list.
        if (const LKResult<void> written = F::writeAtomically(path, bytes); !written) {
            consoleLog(written.error().withContext(QStringLiteral("remote download")));
            return;
        }
    }
    if (agent)
        agent->uploadFile(path, true);
}

// ---------------------------------------------------------------- requester operations

void LKRemoteProtocol::getTopButtonStatesForRemoteTransfers(bool* startable, bool* pausable)
{
    // These groups of states are the ones wordChangedBy uses and must stay in step with it, or a
    // button would offer an action that pauseStartRemoveRemoteTransfer turns down. Either pointer
    // may be null.
    bool s = false, p = false;
    {
        Lock g(lock_);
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

bool LKRemoteProtocol::pauseStartRemoveRemoteTransfer(const std::shared_ptr<LKRemoteTask>& r, const QString& action,
                                                         bool noNeedUpload)
{
    const bool disconn = action == QLatin1String(F::kDisconn);
    QString host, url;
    {
        Lock g(lock_);
        // A disconnect is allowed in any state. A pause of a transfer already paused returns here,
        // and no request is written.
        if (!disconn && !wordChangedBy(action, r->status))
            return false;
        host = r->dhsn;
        url = r->URL;
    }
    // The request is written before the record shows it asked for: a list merged meanwhile finds
    // it on its way, and one never written changes nothing.
    const QString path = writeControlFile(host, action, url);
    if (path.isEmpty())
        return false;
    if (!disconn) {
        Lock g(lock_);
        // (a list merged since may have moved the record on)
        if (wordChangedBy(action, r->status)) {
            // Shows the wanted state before the host confirms it. The entry in
            // feedbackConfirmList_ is what keeps the next merge from putting the old word back, so
            // the two belong together under one lock.
            r->status = latin(action == QLatin1String(F::kStart) ? RS::Active : RS::Pause);
            owner_->remoteTransferUpdated(r->updateDictionary());
            feedbackConfirmList_.insert(host + QLatin1Char('-') + url, action);
        }
    }
    if (!noNeedUpload)
        if (auto agent = owner_->agent())
            agent->uploadFile(path, false);
    return true;
}

void LKRemoteProtocol::pauseStartAllRemoteTasks(bool start)
{
    QList<std::shared_ptr<LKRemoteTask>> records;
    {
        Lock g(lock_);
        // The list is a snapshot, but the records in it are shared with the table. Each status is
        // therefore read again under the lock, since a merge may have changed it while earlier
        // requests were being written.
        records = remoteToLocalTasks_.values();
    }
    for (const auto& r : records) {
        QString s;
        {
            Lock g(lock_);
            s = r->status;
        }
        if (start && (s == QLatin1String(RS::Pause) || s == QLatin1String(RS::Error)))
            pauseStartRemoveRemoteTransfer(r, latin(F::kStart), false);
        else if (!start && (s == QLatin1String(RS::Active) || s == QLatin1String(RS::Queue) || s == QLatin1String(RS::XInit)))
            pauseStartRemoveRemoteTransfer(r, latin(F::kPause), false);
    }
}

void LKRemoteProtocol::pauseStartRemoveRemoteTask(const QString& remoteUiid, RemoteAction action)
{
    if (!remoteUiid.startsWith(QLatin1String("rt:")))
        return;
    // The id is "rt:", a serial, a hyphen and the link's digest: "rt:H7-d41d" gives "H7" and
    // "d41d". Anything that does not split into exactly two parts is ignored.
    const QStringList parts = remoteUiid.mid(3).split(QLatin1Char('-'));
    if (parts.size() != 2)
        return;
    const QString prefix = parts[0] + QLatin1Char('-');
    std::shared_ptr<LKRemoteTask> r;
    QString key;
    {
        Lock g(lock_);
        for (auto it = remoteToLocalTasks_.begin(); it != remoteToLocalTasks_.end(); ++it)
            if (it.key().startsWith(prefix) && LKSecurityUtil::md5HexDigest(it.value()->URL) == parts[1]) {
                // The shared pointer keeps the record alive after the lock is released, even if a
                // merge takes it out of the table.
                r = it.value();
                key = it.key();
                break;
            }
    }
    if (r) {
        QString status;
        {
            Lock g(lock_);
            status = r->status;
        }
        // Toggle becomes pause or start according to the present state. For a state that is
        // neither, such as finished, it stays toggle, and no request is sent.
        if (action == RemoteAction::Toggle) {
            if (status == QLatin1String(RS::Active) || status == QLatin1String(RS::Queue) || status == QLatin1String(RS::XInit))
                action = RemoteAction::Pause;
            else if (status == QLatin1String(RS::Pause) || status == QLatin1String(RS::Error))
                action = RemoteAction::Start;
        }
        if (action == RemoteAction::Disconnect) {
            // A missing transfer is not in the host's list, so there is nothing to ask of the
            // host, and only the record here goes.
            if (status != QLatin1String(RS::XMissing))
                pauseStartRemoveRemoteTransfer(r, latin(F::kDisconn), false);
            Lock g(lock_);
            remoteToLocalTasks_.remove(key);
            // An entry left behind would be applied to a later record of the same link and could
            // hold back what its host reports.
            feedbackConfirmList_.remove(key);
        } else if (action == RemoteAction::Start || action == RemoteAction::Pause) {
            pauseStartRemoveRemoteTransfer(r, latin(action == RemoteAction::Start ? F::kStart : F::kPause), false);
        }
    }
    saveRemoteToLocalTasks();
    owner_->remoteStatesChanged();
}

QString LKRemoteProtocol::getRemoteURL(const QString& digest)
{
    Lock g(lock_);
    // Two hosts may run the same link. Their records then have the same digest and the same link,
    // so it does not matter which is met first.
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        if (LKSecurityUtil::md5HexDigest(r->URL) == digest)
            return r->URL;
    return QStringLiteral("");
}

bool LKRemoteProtocol::remoteFinishedCountGreaterThanZero()
{
    Lock g(lock_);
    // Stops at the first finished record, as no number is needed.
    for (const auto& r : std::as_const(remoteToLocalTasks_))
        if (r->status == QLatin1String(RS::Finished))
            return true;
    return false;
}
