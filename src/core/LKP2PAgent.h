#pragma once
// What the central controller asks of the P2P agent while a core is in use. The agent that speaks
// to the core implements it; tests put a fake in its place.
#include <QString>

class LKP2PAgent {
public:
    virtual ~LKP2PAgent() = default;

    // The core has welcomed us.
    virtual bool mlnetConnected() const = 0;
    // The core has reported its first eD2k server: a search can be answered.
    virtual bool mlnetServerConnected() const { return mlnetConnected(); }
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
    // Stops the core (a local one) and the connection; the agent does nothing more afterwards.
    // Runs on the caller's thread and waits, bounded, for the core to end.
    virtual void shutDown() {}
};
