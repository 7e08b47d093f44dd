#pragma once
// One file of the P2P core as the agent sees it, or one eD2k search result. The agent's table and
// the reports to its delegate share the same objects across threads, so every field is guarded by
// the record's own lock.
#include <QMetaType>
#include <QString>
#include <memory>
#include <mutex>

class LKMLDonkeyTask {
public:
    // Marks a file that is being removed from the core.
    static constexpr qint64 kStatusRemoving = 1007;

    QString link() const { std::lock_guard l(m_); return link_; }
    void setLink(const QString& v) { std::lock_guard l(m_); link_ = v; }
    QString fileName() const { std::lock_guard l(m_); return fileName_; }
    void setFileName(const QString& v) { std::lock_guard l(m_); fileName_ = v; }
    float currSpeed() const { std::lock_guard l(m_); return currSpeed_; }
    void setCurrSpeed(float v) { std::lock_guard l(m_); currSpeed_ = v; }
    qint64 fileID() const { std::lock_guard l(m_); return fileID_; }
    void setFileID(qint64 v) { std::lock_guard l(m_); fileID_ = v; }
    qint64 fileSize() const { std::lock_guard l(m_); return fileSize_; }
    void setFileSize(qint64 v) { std::lock_guard l(m_); fileSize_ = v; }
    // the sources the core knows for the file (-1 until it says)
    qint64 sources() const { std::lock_guard l(m_); return sources_; }
    void setSources(qint64 v) { std::lock_guard l(m_); sources_ = v; }
    qint64 downloaded() const { std::lock_guard l(m_); return downloaded_; }
    void setDownloaded(qint64 v) { std::lock_guard l(m_); downloaded_ = v; }
    qint64 status() const { std::lock_guard l(m_); return status_; }
    void setStatus(qint64 v) { std::lock_guard l(m_); status_ = v; }
    double lastUpdateTime() const { std::lock_guard l(m_); return lastUpdateTime_; }
    void setLastUpdateTime(double v) { std::lock_guard l(m_); lastUpdateTime_ = v; }
    qint64 lastUpdatedDlSize() const { std::lock_guard l(m_); return lastUpdatedDlSize_; }
    void setLastUpdatedDlSize(qint64 v) { std::lock_guard l(m_); lastUpdatedDlSize_ = v; }
    float lastUpdatedSpd() const { std::lock_guard l(m_); return lastUpdatedSpd_; }
    void setLastUpdatedSpd(float v) { std::lock_guard l(m_); lastUpdatedSpd_ = v; }
    float lastUpdatedUpRate() const { std::lock_guard l(m_); return lastUpdatedUpRate_; }
    void setLastUpdatedUpRate(float v) { std::lock_guard l(m_); lastUpdatedUpRate_ = v; }
    // A pause or resume sent to the core and the time until which the core's reports, which
    // answer it only a moment later, do not undo it.
    qint64 commandedStatus(double now) const { std::lock_guard l(m_); return now < commandedUntil_ ? commandedStatus_ : -1; }
    void setCommandedStatus(qint64 v, double until) { std::lock_guard l(m_); commandedStatus_ = v; commandedUntil_ = until; }
    qint64 lastReportedStatus() const { std::lock_guard l(m_); return lastReportedStatus_; }
    void setLastReportedStatus(qint64 v) { std::lock_guard l(m_); lastReportedStatus_ = v; }
    qint64 availability() const { std::lock_guard l(m_); return availability_; }
    void setAvailability(qint64 v) { std::lock_guard l(m_); availability_ = v; }
    bool multiFiles() const { std::lock_guard l(m_); return multiFiles_; }
    void setMultiFiles(bool v) { std::lock_guard l(m_); multiFiles_ = v; }
    // The file's state as the core last said it (-1: not said since its last welcome), and since
    // when it says so.
    int coreState() const { std::lock_guard l(m_); return coreState_; }
    double coreStateSince() const { std::lock_guard l(m_); return coreStateSince_; }
    void setCoreState(int v, double now)
    {
        std::lock_guard l(m_);
        if (coreState_ != v)
            coreStateSince_ = now;
        coreState_ = v;
    }

    // The identifier without "urn:ed2k:" or "urn:btih:", in lower case; empty for other identifiers.
    QString p2pTaskHash() const;
    // The entry's link for the user: an ed2k file link or a magnet link; empty for other identifiers.
    static QString generateP2PLink(const LKMLDonkeyTask& entry);

private:
    mutable std::mutex m_;
    QString link_;
    QString fileName_;
    float currSpeed_ = 0.0f;
    qint64 fileID_ = 0;
    qint64 fileSize_ = 0;
    qint64 sources_ = -1;
    qint64 downloaded_ = 0;
    qint64 status_ = 0;
    double lastUpdateTime_ = 0.0;
    qint64 lastUpdatedDlSize_ = 0;
    float lastUpdatedSpd_ = 0.0f;
    float lastUpdatedUpRate_ = 0.0f;
    qint64 lastReportedStatus_ = -1;
    qint64 commandedStatus_ = -1;
    double commandedUntil_ = 0.0;
    qint64 availability_ = 0;
    bool multiFiles_ = false;
    int coreState_ = -1;
    double coreStateSince_ = 0.0;
};

using LKMLDonkeyTaskPtr = std::shared_ptr<LKMLDonkeyTask>;
Q_DECLARE_METATYPE(LKMLDonkeyTaskPtr)
