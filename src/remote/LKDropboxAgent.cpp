/*
 * Keeps a local folder and the cloud's app folder in step from one worker thread. Each turn of the
 * loop picks one job, the host file before the head of the action queue and that before a listing,
 * and runs it with lock_ released. Other threads, as in modeOffChanged, set a flag under lock_ and
 * wake the loop through cv_. A listing decides what is downloaded and which hosts are reported as
 * gone. Closing ends the loop first and sends the last host file afterwards, so the two do not use
 * the client at once.
 */
#include "remote/LKDropboxAgent.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteListing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace F = LKRemoteFiles;
using St = LKDropboxClient::Status;

namespace {
constexpr const char* kHostKey = "host";

// Goes by the prefix alone; processFile uses the answer to decide whether the local copy is
// deleted after its upload.
bool isRequestName(const QString& name)
{
    return name.startsWith(QLatin1String(F::kCtrlPrefix)) || name.startsWith(QLatin1String(F::kBtPrefix));
}
} // namespace

LKDropboxAgent::LKDropboxAgent(std::shared_ptr<LKDropboxClient> client, Options options)
    : LKRemoteAgentBase(options.remoteFolder, options.serial), restClient_(std::move(client)), o_(std::move(options)),
      alive_(std::make_shared<std::atomic<bool>>(true))
{
    // The handler captures this, so closeAgent has to remove the observer before the object goes.
    observer_ = NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kModeOffChanged),
                                                               [this](const Notification&) { modeOffChanged(); });
    // Started in the body, when all members are initialised, because the loop uses them at once.
    thread_ = std::thread([this] { loopRefreshRoot(); });
}

LKDropboxAgent::~LKDropboxAgent()
{
    // This has joined the worker already, unless closeAgent ran on the worker itself; only then is
    // the thread still joinable below.
    closeAgent();
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            // the controller drops agents on its own threads, never from a handler of the agent's
            // notices; a thread cannot join itself
            consoleLog(QStringLiteral("remote download: the cloud agent was dropped on its own thread"));
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    // The flag is shared with the queued notices and outlives the agent: one delivered later finds
    // false and skips the owner's post.
    alive_->store(false);
}

void LKDropboxAgent::post(const char* name, const QVariant& object)
{
    if (o_.post)
        o_.post(QString::fromLatin1(name), object);
    else
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object);
}

// Queued: the agent may be gone by the time it is delivered, so only copies travel. The owner's
// post may be gone with the agent, and is left out then; the default centre outlives both.
void LKDropboxAgent::postOnMainThread(const char* name)
{
    MainThread::run([post = o_.post, alive = alive_, name = QString::fromLatin1(name)] {
        if (!post)
            NotificationCenter::defaultCenter().post(name);
        else if (alive->load())
            post(name, {});
    });
}

// Takes effect once: the first call sets closing_, and later ones, the destructor's included,
// return at once. On the worker thread it skips the join and sends the last host file from there.
void LKDropboxAgent::closeAgent()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closing_)
            return;
        closing_ = true;
    }
    NotificationCenter::defaultCenter().removeObserver(observer_);
    // Wakes the loop from its timed wait, so that it sees closing_ now and not at the next poll.
    cv_.notify_all();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
        // a request under way (a slow answer, a stalled network) must not hold the quit
        restClient_->cancel(true);
        thread_.join();
        // Lifted only after the join, or the loop could start another request; the last upload
        // below needs a client that is not cancelled.
        restClient_->cancel(false);
    }
    // the loop has ended: the last word is this machine's host file with running "off"
    bool stopped;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Copied to a local so that lock_ is free during the upload, since doUploadFile takes the
        // same non-recursive mutex.
        stopped = stopped_;
    }
    // After a refused token nothing more can be sent, so a stopped agent leaves its host file in
    // the cloud as it is.
    if (!stopped) {
        // The limit holds for each request from here on, not for their sum.
        restClient_->limitTimeout(o_.closeTimeoutMs);
        switchDownloadHost(false);
    }
}

// Only raises a flag; the loop writes and uploads the file, so the notifying thread does not wait
// for the network.
void LKDropboxAgent::modeOffChanged()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closing_)
            return;
        hostWanted_ = true;
    }
    cv_.notify_all();
}

// With listings_ at 7 on entry, a listing already under way may bring it to 8, but listingWanted_
// is still set then, so the one asked for here must run as well. A stopped agent counts as idle;
// false means that the bound passed first.
bool LKDropboxAgent::waitUntilIdle(int boundMs)
{
    quint64 after;
    {
        std::lock_guard<std::mutex> g(lock_);
        after = listings_;
        listingWanted_ = true;
    }
    cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_until(g, deadline, [&] {
        return stopped_
            || (listings_ > after && !listingWanted_ && !listing_ && actionQ_.isEmpty() && !hostWanted_);
    });
}

// A failure of the item (or the host file) in a row: its retry waits, doubling, with jitter.
void LKDropboxAgent::failed(const QString& key)
{
    std::lock_guard<std::mutex> g(lock_);
    // The first failure gives n = 1. With the default options the waits are 5 s, 10 s, 20 s and so
    // on up to 600 s, each scaled by a jitter between 0.5 and 1.
    const int n = ++errorQ_[key];
    retryAt_.insert(key, Clock::steady()
                             + LKDropboxClient::backoffFor(n, o_.retryFirst, o_.retryMax, LKDropboxClient::randomJitter()));
}

// Only the first call gets past stopped_, so the account is reported as unlinked once. The report
// goes out with lock_ free, so a receiver that calls back into the agent does not deadlock; the
// loop ends at its next turn.
void LKDropboxAgent::unlinked()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    cv_.notify_all();
    consoleLog(QStringLiteral("remote download: the cloud account refused this machine's token"));
    // the controller closes and drops the agent there, never on this thread
    tell([](LKRemoteDownloadAgentEvents* e) { e->accountUnlinked(); });
}

// The content is built afresh on each call, so the remote-mode flag, the time and the secret are
// those of the moment.
bool LKDropboxAgent::writeHostFile(bool running)
{
    const QByteArray bytes = F::hostFileBytes(o_.hostName, o_.serial, !LKAppUtil::isRemoteModeOff(), running,
                                              Clock::now(), o_.appVersion,
                                              o_.secret ? o_.secret() : QString());
    const LKResult<void> written = F::writeAtomically(localPath(hostFilename_), bytes);
    if (written)
        return true;
    consoleLog(written.error().withContext(QStringLiteral("remote download: the host file")));
    return false;
}

LKDropboxAgent::Outcome LKDropboxAgent::switchDownloadHost(bool running)
{
    // A failed local write has been logged and counts as done, so it gets no back-off; the next
    // mode change or a listing that asks for publishing tries again.
    if (!writeHostFile(running))
        return Outcome::Done;
    return doUploadFile(hostFilename_);
}

// One upload in update mode with the known revision. A conflict is an answer: the cloud copy has
// another revision, which the listing tells; the upload goes again once with that one.
LKDropboxAgent::Outcome LKDropboxAgent::doUploadFile(const QString& name)
{
    // With r1 known here and r2 in the cloud, the first upload conflicts, the listing gives r2,
    // and the second upload names r2. A conflict on that one as well is left to the item's
    // back-off.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString parent;
        {
            std::lock_guard<std::mutex> g(lock_);
            // A name without a known revision gives an empty string, which the client sends as the
            // creation of a new file.
            parent = dbFilesRev_.value(name);
        }
        LKDropboxClient::Entry up;
        const LKDropboxClient::Result r = restClient_->upload(localPath(name), name, parent, &up);
        if (r.ok()) {
            {
                std::lock_guard<std::mutex> g(lock_);
                dbFilesRev_.insert(name, up.rev);
                uploadedTS_.insert(name, up.modified);
            }
            // Only the task file's revision is also kept on disk. If that write fails the upload
            // still counts as done.
            if (name == taskFilename_)
                if (const LKResult<void> written = F::writeAtomically(revFilePath(), up.rev.toUtf8()); !written)
                    consoleLog(written.error().withContext(QStringLiteral("remote download")));
            return Outcome::Done;
        }
        if (r.status == St::Unlinked)
            return Outcome::Unlinked;
        // A rejection, which includes a local file that cannot be read, ends the item. Retrying
        // would keep it at the head of the queue, where it holds up everything behind it.
        if (r.status == St::Rejected) {
            consoleLog(QStringLiteral("remote download: the cloud refused %1 (%2); not sent").arg(name, r.error));
            return Outcome::Done;
        }
        // The client's gate refused the call, so nothing went out and the item's failure count
        // must not grow.
        if (!r.sent)
            return Outcome::Wait;
        if (r.status != St::Conflict || attempt > 0)
            return Outcome::Retry;
        const std::optional<QList<LKDropboxClient::Entry>> entries = restClient_->listRoot();
        // The failed listing is not held against the item, which waits only as long as the client
        // itself does.
        if (!entries)
            return restClient_->isUnlinked() ? Outcome::Unlinked : Outcome::Wait;
        // Stays empty when the file is gone from the cloud, so the second attempt uploads it as
        // new.
        QString current;
        for (const LKDropboxClient::Entry& e : *entries)
            if (!e.isFolder && e.name.compare(name, Qt::CaseInsensitive) == 0)
                current = e.rev;
        std::lock_guard<std::mutex> g(lock_);
        dbFilesRev_.insert(name, current);
    }
    return Outcome::Retry;
}

// An item is a mark, a slash and the name: "+/a.txt" uploads a.txt, and any other mark deletes the
// name from the cloud.
LKDropboxAgent::Outcome LKDropboxAgent::processFile(const QString& item)
{
    const QString name = item.mid(2);
    if (item.startsWith(QLatin1Char('+'))) {
        if (!QFileInfo::exists(localPath(name)))
            return Outcome::Done; // nothing left to send
        const Outcome out = doUploadFile(name);
        // sent requests leave the remote folder; our own host and list files stay
        if (out == Outcome::Done && isRequestName(name))
            QFile::remove(localPath(name));
        return out;
    }
    const LKDropboxClient::Result r = restClient_->remove(name);
    if (r.status == St::Unlinked)
        return Outcome::Unlinked;
    // A file already gone is the wanted end. In each of these cases the known revision is dropped,
    // so a later upload of the name goes as a new file.
    if (r.ok() || r.status == St::NotFound || r.status == St::Rejected) {
        std::lock_guard<std::mutex> g(lock_);
        dbFilesRev_.remove(name);
        return Outcome::Done;
    }
    return r.sent ? Outcome::Retry : Outcome::Wait;
}

// An item stays in actionQ_ while it is worked on and leaves only when done, with inFlight_ naming
// it meanwhile. Work that fails keeps its place and gets a time in retryAt_, before which the loop
// passes it over.
void LKDropboxAgent::loopRefreshRoot()
{
    // Due at once, so the first turn without other work lists the folder.
    auto nextListing = Clock::steady();
    for (;;) {
        enum { Host, Item, List } work = List;
        QString item;
        {
            std::unique_lock<std::mutex> g(lock_);
            for (;;) {
                if (closing_ || stopped_)
                    return;
                const auto now = Clock::steady();
                // The earliest time at which something falls due: with the listing 60 s away and a
                // retry 5 s away, the wait is 5 s.
                auto wake = nextListing;
                const QString hostKey = QString::fromLatin1(kHostKey);
                if (hostWanted_) {
                    const auto at = retryAt_.value(hostKey, now);
                    if (at <= now) {
                        work = Host;
                        break;
                    }
                    wake = std::min(wake, at);
                }
                // Only the head is looked at, so items behind one that is backing off wait too and
                // keep their order.
                if (!actionQ_.isEmpty()) {
                    const auto at = retryAt_.value(actionQ_.first(), now);
                    if (at <= now) {
                        work = Item;
                        item = actionQ_.first();
                        inFlight_ = item;
                        break;
                    }
                    wake = std::min(wake, at);
                }
                // Also reached while the host file or the head item backs off, so listings go on
                // meanwhile.
                if (listingWanted_ || now >= nextListing) {
                    work = List;
                    // Cleared at the start and not at the end, so a request raised during the
                    // listing brings another one.
                    listingWanted_ = false;
                    listing_ = true;
                    break;
                }
                // Releases lock_ while waiting. All conditions are then checked again from the
                // top, as any of them may have changed.
                Clock::waitUntil(cv_, g, wake);
            }
        }
        Outcome out = Outcome::Done;
        if (work == Host) {
            out = switchDownloadHost(true);
            std::lock_guard<std::mutex> g(lock_);
            if (out == Outcome::Done) {
                hostWanted_ = false;
                errorQ_.remove(QString::fromLatin1(kHostKey));
                retryAt_.remove(QString::fromLatin1(kHostKey));
                listingWanted_ = true; // the others' view of us changed: look again
            }
        } else if (work == Item) {
            out = processFile(item);
            std::lock_guard<std::mutex> g(lock_);
            inFlight_.clear();
            if (out == Outcome::Done) {
                // Removed by value, because a jump may have put another item at the head
                // meanwhile.
                actionQ_.removeOne(item);
                errorQ_.remove(item);
                retryAt_.remove(item);
            }
        } else if (work == List) {
            loadRootMeta();
            // Counted from the end of the listing, so slow downloads do not make listings follow
            // each other without a pause.
            nextListing = Clock::steady() + std::chrono::milliseconds(o_.pollMs);
            // loadRootMeta returns nothing, so a token refused during it is read from the client.
            if (restClient_->isUnlinked())
                out = Outcome::Unlinked;
            std::lock_guard<std::mutex> g(lock_);
            // Failed listings count too, so waitUntilIdle can end without an answer from the
            // cloud.
            ++listings_;
            listing_ = false;
        }
        // The key is empty for a listing, which ends only as Done or Unlinked and so does not use
        // it.
        const QString key = work == Host ? QString::fromLatin1(kHostKey) : item;
        if (out == Outcome::Retry) {
            failed(key);
        } else if (out == Outcome::Wait) {
            std::lock_guard<std::mutex> g(lock_);
            // The item becomes due when the client's own back-off ends; its failure count stays as
            // it was.
            retryAt_.insert(key, restClient_->notBefore());
        } else if (out == Outcome::Unlinked) {
            unlinked();
        }
        // Wakes waitUntilIdle, whose condition depends on the state booked above.
        cv_.notify_all();
    }
}

void LKDropboxAgent::loadRootMeta()
{
    const std::optional<QList<LKDropboxClient::Entry>> entries = restClient_->listRoot();
    if (!entries)
        return; // the next round tries again; the client backs off while the cloud is away
    const LKRemoteListing::Result seen = LKRemoteListing::classify(LKRemoteListing::entriesOf(*entries), o_.serial);
    const QSet<QString>& present = seen.hostsPresent;
    // names no host of the program writes go from the app folder
    const QStringList& discard = seen.foreign;
    bool publish = false;
    // takeListing names the files to fetch and sets publish when this machine's host file has to
    // go up; that upload is left to the loop's next turn.
    const QList<LKRemoteListing::Entry> fetch = takeListing(seen, &publish);
    if (publish) {
        std::lock_guard<std::mutex> g(lock_);
        hostWanted_ = true;
    }

    bool fetched = false;
    for (const LKRemoteListing::Entry& e : fetch) {
        QString rev;
        const LKDropboxClient::Result r = restClient_->download(e.name, localPath(e.name), kMaxDownloadBytes, &rev);
        if (!r.ok()) {
            // Returning here also keeps the steps below from running on a round cut short; the
            // loop then reports the refused token.
            if (r.status == St::Unlinked)
                return;
            continue; // its revision stays unknown, so the next listing fetches it again
        }
        fetched = true;
        // The file may have changed since the listing, so the revision that came with the download
        // is preferred.
        reportFetched(e.name, rev.isEmpty() ? e.rev : rev, o_.events);
    }
    for (const QString& name : discard)
        removeFile(QLatin1Char('/') + name);

    bool listUploadWaiting;
    QStringList gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        // With the list's upload already queued, asking for the list again would be needless.
        listUploadWaiting = actionQ_.contains(QStringLiteral("+/") + taskFilename_);
        // hosts known to the controller or seen by this agent whose host file is gone
        QSet<QString> known = seenHosts_;
        for (const QString& s : Defaults::standard().objectForKey(QLatin1String(LKDefaultsKey::RemoteHosts)).toMap().keys())
            known.insert(s);
        // With A, B and this machine known and only A present, B alone is reported.
        for (const QString& s : known)
            if (s != o_.serial && F::isValidSerial(s) && !present.contains(s))
                gone << s;
        // A host that has gone is forgotten here, so it is reported again only while the stored
        // hosts still name it.
        seenHosts_ = present;
    }
    if (!listUploadWaiting)
        tell([](LKRemoteDownloadAgentEvents* e) { e->republishList(); });
    for (const QString& s : gone)
        tell([&s](LKRemoteDownloadAgentEvents* e) { e->hostDisconnected(s); });
    // A round that fetched or will publish something leaves the indicator on for a later round,
    // unless a host has gone.
    if ((!fetched && !publish) || !gone.isEmpty()) {
        postOnMainThread(kHideChooseDHBusyIndicator); // the host chooser's window hears this one
    }
}
