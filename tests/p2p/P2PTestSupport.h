/*
 * Keeps a test's record of what the agent tells its delegate. Each callback copies its arguments
 * into plain values and appends them under one mutex, and the reports and events then run an
 * optional hook with the mutex released. The readers lock the same mutex and return copies, so a
 * test can look from its own thread while the agent goes on. Reports, events and file lists sit in
 * separate lists, so the order between a rate report and an event is not kept.
 */
#pragma once
// A delegate that records the P2P agent's reports and events; called on the agent's queue, so it
// keeps its records under a lock.
#include "p2p/LKMLDonkeyAgent.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <mutex>

// Every test process shares the keyring on the test bus: all of them store this same core password.
inline const QString kTestCorePassword = QStringLiteral("p2p-test-s\u00e9cret");

// Filled by position in ratesChange, so the order of the fields matters: swapping two of the
// qint64 fields would still compile and mix up their values.
struct RecordedEntry {
    qint64 status = 0;
    qint64 downloaded = 0;
    qint64 fileSize = 0;
    QString fileName;
    float currSpeed = 0;
};

// The names the recorder files the agent's events under.
namespace P2PEvent {
inline constexpr const char* kConnected = "coreConnected";
inline constexpr const char* kSearchReady = "coreSearchReady";
inline constexpr const char* kReadyForTransfers = "coreReadyForTransfers";
inline constexpr const char* kTorrentInfo = "torrentInfoObtained";
inline constexpr const char* kSearchResult = "searchResultFound";
inline constexpr const char* kNeedsRestart = "coreNeedsRestart";
inline constexpr const char* kRemoteFailed = "remoteCoreFailed";
inline constexpr const char* kRefusedLogin = "coreRefusedLogin";
inline constexpr const char* kFilesListed = "coreFilesListed";
} // namespace P2PEvent

// Also filled by position. Only a torrent information event sets info and only a search result
// sets hit; the other events leave both at their defaults.
struct RecordedEvent {
    QString name;
    // a torrent's information under the agent's dictionary keys
    QVariantMap info;
    LKP2PSearchHit hit;
};

class RecordingDelegate : public LKMLDonkeyDelegate {
public:
    struct Report {
        qint64 up = 0;
        qint64 down = 0;
        QHash<QString, RecordedEntry> tasks;
    };

    void ratesChange(qint64 up, qint64 down, const LKMLDonkeyTaskTable& tasks) override
    {
        Report r{up, down, {}};
        for (auto it = tasks.cbegin(); it != tasks.cend(); ++it) {
            // The table holds pointers to tasks. Copying the figures out now lets a stored report
            // keep the values of this moment, whatever becomes of the task later.
            const LKMLDonkeyTask& t = *it.value();
            r.tasks.insert(it.key(), {t.status(), t.downloaded(), t.fileSize(), t.fileName(), t.currSpeed()});
        }
        // The hook is copied under the lock but called after it is released: std::mutex is not
        // recursive, so a hook that calls reports() or lastFor() would otherwise block on its own
        // thread. The report is already stored by then, so the hook finds it.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            reports_.append(r);
            hook = onReport;
        }
        if (hook)
            hook();
    }

    void coreConnected() override { record({QLatin1String(P2PEvent::kConnected), {}, {}}); }
    void coreSearchReady() override { record({QLatin1String(P2PEvent::kSearchReady), {}, {}}); }
    void coreReadyForTransfers() override { record({QLatin1String(P2PEvent::kReadyForTransfers), {}, {}}); }
    void torrentInfoObtained(const LKTorrentInfo& i) override
    {
        const QVariantMap info{{QLatin1String(LKMLDonkeyAgent::kTorrentInfoHash), i.hash},
                               {QLatin1String(LKMLDonkeyAgent::kTorrentInfoName), i.name},
                               {QLatin1String(LKMLDonkeyAgent::kTorrentInfoSize), i.size},
                               {QLatin1String(LKMLDonkeyAgent::kTorrentInfoFileCount), i.fileCount}};
        record({QLatin1String(P2PEvent::kTorrentInfo), info, {}});
    }
    void searchResultFound(const LKP2PSearchHit& hit) override { record({QLatin1String(P2PEvent::kSearchResult), {}, hit}); }
    void coreNeedsRestart() override { record({QLatin1String(P2PEvent::kNeedsRestart), {}, {}}); }
    void remoteCoreFailed() override { record({QLatin1String(P2PEvent::kRemoteFailed), {}, {}}); }
    void coreRefusedLogin() override { record({QLatin1String(P2PEvent::kRefusedLogin), {}, {}}); }
    void coreFilesListed(const QList<LKP2PCoreFile>& files) override
    {
        {
            // The list is stored before its event is recorded, so a test that has seen the event
            // finds the list in listed(). The inner scope ends the lock first because record()
            // takes the same mutex.
            std::lock_guard lock(mutex_);
            listed_.append(files);
        }
        record({QLatin1String(P2PEvent::kFilesListed), {}, {}});
    }
    // the core's whole lists as told, in order
    QList<QList<LKP2PCoreFile>> listed() const
    {
        std::lock_guard lock(mutex_);
        return listed_;
    }

    QList<Report> reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // The last reported state of an entry, if any report carried it.
    std::optional<RecordedEntry> lastFor(const QString& key) const
    {
        std::lock_guard lock(mutex_);
        // Searches from the newest report back. A key that was in reports 1 and 2 but not in 3
        // gives its state from 2, so an answer does not mean the entry is still in the table.
        for (auto it = reports_.crbegin(); it != reports_.crend(); ++it)
            if (it->tasks.contains(key))
                return it->tasks.value(key);
        return std::nullopt;
    }

    int count(const char* name) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const RecordedEvent& e : events_)
            n += e.name == QLatin1String(name) ? 1 : 0;
        return n;
    }

    QList<RecordedEvent> all(const char* name) const
    {
        std::lock_guard lock(mutex_);
        QList<RecordedEvent> out;
        for (const RecordedEvent& e : events_)
            if (e.name == QLatin1String(name))
                out.append(e);
        return out;
    }

    QStringList names() const
    {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const RecordedEvent& e : events_)
            out << e.name;
        return out;
    }

    // Forgets the events only. Reports and file lists stay, so lastFor() and listed() still answer
    // from before the call.
    void clearEvents()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Called after each rate report is stored, on the thread that delivered it. Assigning it takes
    // no lock, so set it while no callback can be running.
    std::function<void()> onReport;
    // called with each event's name, on the agent's queue
    std::function<void(const QString&)> onEvent;

private:
    void record(const RecordedEvent& e)
    {
        std::function<void(const QString&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.append(e);
            hook = onEvent;
        }
        if (hook)
            hook(e.name);
    }

    // Guards the three lists below; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    QList<QList<LKP2PCoreFile>> listed_;
    QList<Report> reports_;
    QList<RecordedEvent> events_;
};
