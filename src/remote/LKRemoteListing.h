#pragma once
// What one listing of the folder all hosts share means for this machine, whatever carries the
// files (a shared folder, a cloud account): which names to fetch when their revision changed,
// which names no host writes, which hosts are present. The agents only move what this decides.
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace LKRemoteListing {

struct Entry {
    QString name;
    QString rev;
    double modified = 0; // seconds since 2001, the shared folder's clock
    bool isFolder = false;
};

struct Result {
    QStringList names;           // every entry, folders included, in listing order
    double newest = 0;           // the newest modification time of a file
    bool ownHostSeen = false;
    QString ownHostRev, ownListRev;
    bool ownListSeen = false;
    QList<Entry> wanted;         // fetched when their revision is not the one known
    QStringList foreign;         // names no host of the program writes
    QSet<QString> hostsPresent;  // serials of the other hosts whose host file is listed
};

// Host and list files of other hosts, control and handoff files for this machine are wanted;
// other hosts' requests and malformed names of the program's prefixes are left alone. Control
// files come last, the newest first: of several for one link, the receiver acts on the newest
// signed one and drops the older. None is dropped here, before its signature is checked: anyone
// who can write the folder could otherwise remove a genuine request with a newer file of its own.
Result classify(const QList<Entry>& entries, const QString& serial);

// Copies any entry type with name, rev, modified and isFolder.
template <typename E>
QList<Entry> entriesOf(const QList<E>& in)
{
    QList<Entry> out;
    out.reserve(in.size());
    for (const E& e : in)
        out.append(Entry{e.name, e.rev, e.modified, e.isFolder});
    return out;
}

} // namespace LKRemoteListing
