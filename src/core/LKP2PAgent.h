#pragma once
// What the central controller asks of the P2P agent while a core is in use, and what the agent
// tells it back. The agent that speaks to the core implements it; tests put a fake in its place.
#include <QList>
#include <QString>
#include <QStringList>

// The torrent of a hash, as the core describes it.
struct LKTorrentInfo {
    QString hash; // lower case
    QString name;
    qint64 size = 0;
    qint64 fileCount = 0;
};

// One hit of an eD2k search.
struct LKP2PSearchHit {
    QString link; // the transfer's link, empty when none can be made
    QString name;
    qint64 size = 0;
    qint64 availability = 0;
};

// One file of the core's complete list.
struct LKP2PCoreFile {
    QString hash; // lower case, as a transfer's p2pTaskHash
    qint64 status = 0; // in the transfers' terms (TaskStatus)
    qint64 downloaded = 0;
    qint64 size = 0;
    QString name; // as the core names it
    qint64 id = -1; // the core's number of the file
};

// What the agent reports to its owner, on the agent's queue, with none of its locks held; the
// owner hands each report to a thread of its own.
class LKP2PAgentEvents {
public:
    virtual ~LKP2PAgentEvents() = default;
    // The core has welcomed us.
    virtual void coreConnected() = 0;
    // The core has reported its first eD2k server: a search can be answered.
    virtual void coreSearchReady() = 0;
    // The core has told its version: transfers that wait for it can be handed over.
    virtual void coreReadyForTransfers() = 0;
    virtual void torrentInfoObtained(const LKTorrentInfo& info) = 0;
    virtual void searchResultFound(const LKP2PSearchHit& hit) = 0;
    // The local core cannot be reached again: the owner restarts it.
    virtual void coreNeedsRestart() = 0;
    // A trial connection to a remote core failed; the settings name the local core again.
    virtual void remoteCoreFailed() = 0;
    // The core refused the login; the agent stops connecting.
    virtual void coreRefusedLogin() = 0;
    // The core's complete list of files, once after each welcome: what the core holds now, which
    // may be an older state than the one it had (a core restores its last save after a crash).
    virtual void coreFilesListed(const QList<LKP2PCoreFile>& files) { Q_UNUSED(files); }
};

class LKP2PAgent {
public:
    virtual ~LKP2PAgent() = default;

    // The core has welcomed us.
    virtual bool mlnetConnected() const = 0;
    // The core has reported its first eD2k server: a search can be answered.
    virtual bool mlnetServerConnected() const { return mlnetConnected(); }
    // Since when the core's statistics say that no eD2k server is connected; -1 while a server is
    // connected or the core has not said yet.
    virtual double noEd2kServerSince() const { return -1; }
    // Forget the table entry of this hash, so the core's next report creates it afresh.
    virtual void resetMLDonkeyTaskStatus(const QString& hash) = 0;
    virtual void addTask(const QString& link, bool startNow) = 0;
    // False when the agent has no fresh entry for the hash (nothing was sent).
    virtual bool pauseOrResumeTask(const QString& hash, bool resume) = 0;
    virtual void removeTask(const QString& hash) = 0;
    virtual bool renameTask(const QString& hash, const QString& newName) = 0;
    virtual void startBTTaskWithLocalTorrentFile(const QString& path) = 0;
    virtual void setRateLimitKbps(qint64 kbps, bool up) = 0;
    // The file id of the fresh table entry of the hash, or -1.
    virtual qint64 fileIDForHash(const QString& hash) { Q_UNUSED(hash); return -1; }
    virtual void startSearch(const QString& keywords, qint64 min, qint64 max, const QString& type)
    {
        Q_UNUSED(keywords); Q_UNUSED(min); Q_UNUSED(max); Q_UNUSED(type);
    }
    virtual void closeSearch() {}
    // Hands the core trackers for the file of a BitTorrent hash again (the core drops those of a
    // magnet link once the metadata has come); only the kinds the core can use are passed on.
    virtual void giveTrackers(const QString& hash, const QStringList& trackers) { Q_UNUSED(hash); Q_UNUSED(trackers); }
    // Has the core write its list of files now: a core killed afterwards comes back with what it
    // was given and what it finished, not with an older list.
    virtual void saveCoreState() {}
    // Has the core check the data it holds for the file of this hash: a file handed to it again
    // goes on from what its temporary file holds, not from 0.
    virtual void checkCoreData(const QString& hash) { Q_UNUSED(hash); }
    // The core's file of this id (as the core listed it) goes, whatever the agent's table holds.
    virtual void removeCoreFile(qint64 id) { Q_UNUSED(id); }
    // Starts the local core or attaches to one that runs, or connects to a remote one; the owner
    // calls it once, after it has taken the agent in (its first reports may come at once).
    virtual void startMLNET() {}
    // Stops the core (a local one) and the connection; the agent does nothing more afterwards.
    // Runs on the caller's thread and waits, bounded, for the core to end.
    virtual void shutDown() {}
};
