/*
 * Keeps the queue, the known revisions and the last listing of a remote agent behind lock_, so
 * that callers and the agent's thread can use them at the same time. uploadFile and removeFile
 * turn a file name into a queue item, "+/name" or "-/name", and wake whoever waits on cv_. A
 * listing passes through takeListing, which picks the entries to fetch; reportFetched then records
 * each one that arrived and tells the owner.
 */
#include "remote/LKRemoteAgentBase.h"

#include "platform/LKLog.h"
#include "remote/LKRemoteFiles.h"

#include <QDir>
#include <QFile>
#include <algorithm>

namespace F = LKRemoteFiles;

LKRemoteAgentBase::LKRemoteAgentBase(const QString& remoteFolder, const QString& serial)
    : hostFilename_(F::hostFileName(serial)), taskFilename_(F::listFileName(serial)), remoteFolder_(remoteFolder)
{
    QDir().mkpath(remoteFolder_);
    // until the list file is uploaded again, the shared copy is not known to be current
    if (const LKResult<void> written = F::writeAtomically(revFilePath(), QByteArrayLiteral("-")); !written)
        consoleLog(written.error().withContext(QStringLiteral("remote download")));
}

QString LKRemoteAgentBase::localPath(const QString& name) const
{
    return remoteFolder_ + QLatin1Char('/') + name;
}

QString LKRemoteAgentBase::revFilePath() const
{
    return localPath(taskFilename_ + QStringLiteral(".rev"));
}

QList<LKRemoteListing::Entry> LKRemoteAgentBase::takeListing(const LKRemoteListing::Result& seen, bool* publishHost)
{
    QList<LKRemoteListing::Entry> fetch;
    std::lock_guard<std::mutex> g(lock_);
    rootFiles_ = seen.names;
    // The time never goes back, even when the newest file has since left the folder.
    rootMetaTS_ = std::max(rootMetaTS_, seen.newest);
    if (seen.ownListSeen)
        dbFilesRev_.insert(taskFilename_, seen.ownListRev);
    // this machine's host file seen for the first time in the agent's life, not at all, or
    // written over by someone else since this agent wrote it: announce this machine again
    *publishHost = !seen.ownHostSeen || !dbFilesRev_.contains(hostFilename_)
        || dbFilesRev_.value(hostFilename_) != seen.ownHostRev;
    // Stored only after the comparison above, which would otherwise find the new revision already
    // known and miss the change.
    if (seen.ownHostSeen)
        dbFilesRev_.insert(hostFilename_, seen.ownHostRev);
    // The revisions of these entries are not stored here but in reportFetched, so an entry whose
    // fetch fails is offered again by the next listing.
    for (const LKRemoteListing::Entry& e : seen.wanted)
        if (dbFilesRev_.value(e.name) != e.rev)
            fetch << e;
    return fetch;
}

void LKRemoteAgentBase::reportFetched(const QString& name, const QString& rev, LKRemoteDownloadAgentEvents* events)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        dbFilesRev_.insert(name, rev);
    }
    // The events are sent with lock_ released: a handler may call back into uploadFile or
    // rootFiles, and the mutex is not recursive.
    if (!events)
        return;
    if (name.startsWith(QLatin1String(F::kHostPrefix)))
        events->hostInfoChanged();
    else if (name.startsWith(QLatin1String(F::kListPrefix)))
        events->taskInfoChanged();
    else
        events->controlFileArrived(localPath(name));
}

void LKRemoteAgentBase::uploadFile(const QString& path, bool jumpQ)
{
    const QString prefix = remoteFolder_ + QLatin1Char('/');
    // Only a file directly in the remote folder is taken; a path elsewhere or in a subfolder is
    // ignored without a message.
    if (!path.startsWith(prefix) || path.mid(prefix.size()).contains(QLatin1Char('/')))
        return;
    const QString item = QStringLiteral("+/") + path.mid(prefix.size());
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closing_)
            return;
        // The item in flight stays first and is not taken for this request: the file may have
        // changed after it was read.
        const int first = inFlight_.isEmpty() ? 0 : 1;
        // Runs backwards so that a removal does not shift the items still to be looked at. With
        // "+/a" in flight and "+/b", "+/a" waiting, a jumping request for a leaves "+/a", "+/a",
        // "+/b".
        for (int i = int(actionQ_.size()) - 1; i >= first; --i)
            if (actionQ_[i] == item)
                actionQ_.removeAt(i);
        if (jumpQ)
            actionQ_.insert(std::min<qsizetype>(first, actionQ_.size()), item);
        else
            actionQ_.append(item);
    }
    cv_.notify_all();
}

void LKRemoteAgentBase::removeFile(const QString& cloudPath)
{
    const QString name = cloudPath.startsWith(QLatin1Char('/')) ? cloudPath.mid(1) : cloudPath;
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closing_)
            return;
        const QString item = QStringLiteral("-/") + name;
        // A delete that already waits keeps its place; one in flight does not count, so the same
        // request is queued again behind it.
        if (actionQ_.indexOf(item, inFlight_.isEmpty() ? 0 : 1) < 0)
            actionQ_.append(item);
    }
    cv_.notify_all();
}

void LKRemoteAgentBase::loadRootMetaOnMainThread()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // A flag and not a queue item, so several requests before the next listing make one.
        listingWanted_ = true;
    }
    cv_.notify_all();
}

QStringList LKRemoteAgentBase::rootFiles() const
{
    std::lock_guard<std::mutex> g(lock_);
    return rootFiles_;
}

double LKRemoteAgentBase::rootMetaTimestamp() const
{
    std::lock_guard<std::mutex> g(lock_);
    return rootMetaTS_;
}

bool LKRemoteAgentBase::listFileUpToDate() const
{
    QString known;
    {
        std::lock_guard<std::mutex> g(lock_);
        known = dbFilesRev_.value(taskFilename_);
    }
    QFile f(revFilePath());
    if (known.isEmpty() || !f.open(QIODevice::ReadOnly))
        return false;
    const QString stored = QString::fromUtf8(f.readAll());
    // The "-" written by the constructor differs from the listed revision, which keeps the answer
    // false until the file holds exactly that revision.
    return !stored.isEmpty() && stored == known;
}

double LKRemoteAgentBase::uploadedFileTimestamp(const QString& name) const
{
    std::lock_guard<std::mutex> g(lock_);
    return uploadedTS_.value(name, 0);
}
