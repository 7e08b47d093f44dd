/*
 * Runs one thread that works off a queue of uploads and deletes and polls the shared store in
 * between. run() puts a due queue item before a listing, processItem() carries it out and leaves
 * it at the head with a growing pause when it fails, and listing() fetches what takeListing()
 * picks and works out which hosts have vanished. The queue, the known revisions and the counters
 * are shared under lock_, which is released before the store is accessed or the owner is told
 * anything. Called from another thread, closeAgent() joins this one before it publishes the host
 * file a last time as not running.
 */
#include "remote/LKRemoteSyncAgent.h"

#include "core/LKAppUtil.h"
#include "platform/LKLog.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteListing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>

namespace F = LKRemoteFiles;

namespace {
// 64 MiB, 67108864 bytes; LKSharedFolderStore refuses to download anything larger, and listing()
// then leaves that file unfetched.
constexpr qint64 kMaxFetchBytes = 64 * 1024 * 1024;
} // namespace

// The base is initialised before the members, so it reads the folder and serial before options is
// moved into o_.
LKRemoteSyncAgent::LKRemoteSyncAgent(std::unique_ptr<LKRemoteStore> store, Options options)
    : LKRemoteAgentBase(options.remoteFolder, options.serial), store_(std::move(store)), o_(std::move(options))
{
    // This machine's own serial is left out, as are malformed ones: a seeded serial with no host
    // file in the store is reported as gone after kListingsBeforeGone listings.
    for (const QString& s : o_.knownHosts)
        if (F::isValidSerial(s) && s != o_.serial)
            knownHosts_.insert(s);
}

std::shared_ptr<LKRemoteSyncAgent> LKRemoteSyncAgent::create(std::unique_ptr<LKRemoteStore> store, Options options)
{
    // shared_from_this() in start() needs a shared_ptr that already owns the agent, which is why
    // the thread can't be started from the constructor.
    return std::make_shared<LKRemoteSyncAgent>(std::move(store), std::move(options));
}

void LKRemoteSyncAgent::start()
{
    if (thread_.joinable())
        return;
    // The thread keeps the agent alive: when the last other owner lets go from inside one of the
    // agent's own reports, the agent ends after its loop, on its own thread.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

LKRemoteSyncAgent::~LKRemoteSyncAgent()
{
    closeAgent();
    // The thread can still be joinable when closeAgent() was called on the agent's own thread, as
    // it doesn't join itself. Destroying a joinable std::thread would end the program.
    if (!thread_.joinable())
        return;
    // the last owner was the agent's own thread, which ends right after this
    if (std::this_thread::get_id() == thread_.get_id())
        thread_.detach();
    else
        thread_.join();
}

void LKRemoteSyncAgent::post(const char* name, const QVariant& object)
{
    if (o_.post)
        o_.post(QString::fromLatin1(name), object);
    else
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object);
}

void LKRemoteSyncAgent::closeAgent()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // A second call, such as the destructor's after an explicit close, returns here, so the
        // closing host file is published once.
        if (closing_)
            return;
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
    // Comes after the join, so that no host file published by listing() can follow this one, and
    // without lock_ held, because uploadNow() takes that mutex itself and it isn't recursive.
    switchDownloadHost(false);
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
}

bool LKRemoteSyncAgent::waitUntilIdle(int boundMs)
{
    quint64 after;
    {
        std::lock_guard<std::mutex> g(lock_);
        after = listings_ + 1;
        listingWanted_ = true;
    }
    cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_until(g, deadline, [&] { return closing_ || (listings_ > after && actionQ_.isEmpty()); });
}

void LKRemoteSyncAgent::switchDownloadHost(bool running)
{
    const QByteArray bytes = F::hostFileBytes(o_.hostName, o_.serial, !LKAppUtil::isRemoteModeOff(), running,
                                              Clock::now(), o_.appVersion,
                                              o_.secret ? o_.secret() : QString());
    // When the local write fails, the upload is skipped, so an outdated host file isn't sent in
    // its place.
    if (const LKResult<void> written = F::writeAtomically(localPath(hostFilename_), bytes); !written) {
        consoleLog(written.error().withContext(QStringLiteral("remote download: the host file")));
        return;
    }
    uploadNow(hostFilename_);
}

// One upload in update mode: a conflict learns the shared copy's revision and tries again once.
bool LKRemoteSyncAgent::uploadNow(const QString& name)
{
    // With "r1" remembered and "r2" in the store, the first attempt conflicts, the listing
    // supplies "r2" and the second attempt passes it as parent. A second conflict returns false
    // but keeps the newest revision for the queue's next try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString parent;
        {
            std::lock_guard<std::mutex> g(lock_);
            parent = dbFilesRev_.value(name);
        }
        QString rev;
        double modified = 0;
        const LKRemoteStore::Upload r = store_->upload(localPath(name), name, parent, &rev, &modified);
        if (r == LKRemoteStore::Upload::Ok) {
            {
                std::lock_guard<std::mutex> g(lock_);
                dbFilesRev_.insert(name, rev);
                uploadedTS_.insert(name, modified);
            }
            // The task file's revision is also kept on disk. Failing to write it is only logged,
            // since the upload itself has succeeded.
            if (name == taskFilename_)
                if (const LKResult<void> written = F::writeAtomically(revFilePath(), rev.toUtf8()); !written)
                    consoleLog(written.error().withContext(QStringLiteral("remote download")));
            return true;
        }
        if (r == LKRemoteStore::Upload::Failed)
            return false;
        // someone replaced it since we last looked
        QString current;
        // If the name isn't in the listing, or the listing fails, current stays empty and the next
        // attempt goes out as a new file.
        if (std::optional<QList<LKRemoteStore::Entry>> entries = store_->list())
            for (const LKRemoteStore::Entry& e : *entries)
                if (e.name == name && !e.isFolder)
                    current = e.rev;
        std::lock_guard<std::mutex> g(lock_);
        dbFilesRev_.insert(name, current);
    }
    return false;
}

// Runs one queue item; true when it is done (or dropped).
bool LKRemoteSyncAgent::processItem(const QString& item)
{
    // An item is an operation character, one separator and the file name, hence mid(2). Anything
    // that doesn't start with "+" is a delete.
    const bool upload = item.startsWith(QLatin1Char('+'));
    const QString name = item.mid(2);
    bool ok;
    if (upload) {
        if (!QFileInfo::exists(localPath(name)))
            return true; // nothing left to send
        ok = uploadNow(name);
        // sent requests leave the remote folder; our own host and list files stay
        if (ok && (name.startsWith(QLatin1String(F::kCtrlPrefix)) || name.startsWith(QLatin1String(F::kBtPrefix))))
            QFile::remove(localPath(name));
    } else {
        ok = store_->remove(name);
        if (ok) {
            // Forgetting the revision lets a later upload of the same name go as a new file;
            // LKSharedFolderStore answers Conflict when a parent is given for a file that no
            // longer exists.
            std::lock_guard<std::mutex> g(lock_);
            dbFilesRev_.remove(name);
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    if (ok) {
        errorQ_.remove(item);
        retryAt_.remove(item);
        return true;
    }
    // never dropped: the shared folder may be away for a long time (an unmounted disk)
    const int failures = ++errorQ_[item];
    // Logged on the first failure of a streak only. Success clears the count, so a later streak is
    // logged again.
    if (failures == 1)
        consoleLog(QStringLiteral("remote download: %1 of %2 failed; trying again with growing pauses")
                       .arg(upload ? QStringLiteral("the upload") : QStringLiteral("the delete"), name));
    retryAt_.insert(item, std::chrono::steady_clock::now()
                              + LKDropboxClient::backoffFor(failures, o_.retryFirst, o_.retryMax, LKDropboxClient::randomJitter()));
    return false;
}

void LKRemoteSyncAgent::run()
{
    // An hour back makes the first listing due at once for any pollMs up to an hour.
    auto lastListing = std::chrono::steady_clock::now() - std::chrono::hours(1);
    for (;;) {
        QString item;
        bool doListing = false;
        {
            std::unique_lock<std::mutex> g(lock_);
            const auto due = lastListing + std::chrono::milliseconds(o_.pollMs);
            // the first item goes once its pause after a failure is over
            const auto itemAt = [&] {
                // An empty queue yields the latest possible time, so the wait below ends at the
                // next listing. An item that hasn't failed has no entry in retryAt_ and counts as
                // due already.
                return actionQ_.isEmpty() ? std::chrono::steady_clock::time_point::max()
                                          : retryAt_.value(actionQ_.first(), std::chrono::steady_clock::time_point::min());
            };
            cv_.wait_until(g, std::min(due, itemAt()), [&] {
                return closing_ || itemAt() <= std::chrono::steady_clock::now() || listingWanted_;
            });
            // Queue items that haven't gone out yet are left behind when the agent closes.
            if (closing_)
                return;
            if (itemAt() <= std::chrono::steady_clock::now()) {
                item = actionQ_.first();
                inFlight_ = item;
            }
            else if (listingWanted_ || std::chrono::steady_clock::now() >= due)
                doListing = true;
        }
        if (!item.isEmpty()) {
            const bool done = processItem(item);
            std::unique_lock<std::mutex> g(lock_);
            inFlight_.clear();
            // Removal is by position, so the item in flight must still be the head here. A failed
            // item stays at the head, and those behind it wait with it.
            if (done)
                actionQ_.removeFirst();
            continue;
        }
        if (doListing) {
            {
                std::lock_guard<std::mutex> g(lock_);
                // Cleared before the listing, so a request that arrives while it runs causes
                // another one.
                listingWanted_ = false;
            }
            listing();
            lastListing = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> g(lock_);
                ++listings_;
            }
            cv_.notify_all();
        }
    }
}

void LKRemoteSyncAgent::listing()
{
    const std::optional<QList<LKRemoteStore::Entry>> entries = store_->list();
    // An unreachable store leaves the missing counts alone, so an outage can't make hosts look
    // gone.
    if (!entries)
        return;
    const LKRemoteListing::Result seen = LKRemoteListing::classify(LKRemoteListing::entriesOf(*entries), o_.serial);
    const QSet<QString>& present = seen.hostsPresent;
    bool publishHost = false;
    const QList<LKRemoteListing::Entry> fetch = takeListing(seen, &publishHost);
    // the shared folder may hold the user's own files too: only the program's names are touched
    if (publishHost)
        switchDownloadHost(true);

    bool fetched = false;
    for (const LKRemoteListing::Entry& e : fetch) {
        if (!store_->download(e.name, localPath(e.name), kMaxFetchBytes))
            continue; // its revision stays unknown: fetched again at the next listing
        fetched = true;
        reportFetched(e.name, e.rev, o_.events);
    }

    QStringList gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const QString& s : present) {
            knownHosts_.insert(s);
            missingListings_.remove(s);
        }
        for (auto it = knownHosts_.begin(); it != knownHosts_.end();) {
            // A host absent once is at 1 and stays; absent from the next listing too, it reaches 2
            // and is dropped. Being present in between resets the count.
            if (!present.contains(*it) && ++missingListings_[*it] >= kListingsBeforeGone) {
                gone << *it;
                missingListings_.remove(*it);
                it = knownHosts_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The reports go out after lock_ is released, so the owner may call back into the agent from
    // them.
    for (const QString& s : gone)
        tell([&s](LKRemoteDownloadAgentEvents* e) { e->hostDisconnected(s); });
    tell([](LKRemoteDownloadAgentEvents* e) { e->republishList(); });
    if (!fetched || !gone.isEmpty())
        post(kHideChooseDHBusyIndicator);
}
