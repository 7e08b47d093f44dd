#pragma once
// Once a second: shares the overall download limit among the running HTTP range workers, lowers
// the shown speed of transfers that stopped receiving, and reports the total speeds and overall
// progress to the user interface. The loop runs on a thread of its own until stop().
#include "core/Task.h"
#include "platform/RefTime.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class LKSpeedGovernor {
public:
    // object: bytes per second per range worker, 0 for no limit
    static constexpr const char* kBRPSChangedNotification = "sgNotificationBRPSChanged";
    // object: [total speed text, P2P upload text or "", uiids, overall percentage, total B/s]
    static constexpr const char* kUpdateGlobalSpeedsNotification = "uiNotificationUpdateGlobalSpeeds";

    explicit LKSpeedGovernor(bool startLoop = true);
    ~LKSpeedGovernor();
    LKSpeedGovernor(const LKSpeedGovernor&) = delete;
    LKSpeedGovernor& operator=(const LKSpeedGovernor&) = delete;

    // Ends the loop and joins its thread (at quit).
    void stop();

    void updateTask(const TaskPtr& task);
    void endTask(const TaskPtr& task);
    void newThreadStarts();
    void existingThreadEnds();
    qint64 runningHttpTasksCount() const;
    void setMlnetDownRate(qint64 rate);
    void setMlnetUpRate(qint64 rate);
    void setMlnetTaskCount(qint64 n);
    void setMlnetTaskPercentage(qint64 p);

    // One pass of the loop (the loop calls it every second; tests call it directly). The global
    // speeds go to the main thread without waiting.
    void runPass();
    void updateBRPS();

    qint64 threadCount() const { return threadCount_; }
    qint64 globalDownRate() const { return globalDownRate_; }
    qint64 overallPercentage() const { return oldPerc_; }
    qint64 mlnetDownRate() const;
    qint64 mlnetUpRate() const;

private:
    struct LKTaskDledMap {
        TaskPtr task;
        qint64 lastDled = 0;
    };
    void loop();
    QVariantList globalSpeeds(const QStringList& uiids) const;
    static void postGlobalSpeeds(const QVariantList& info);

    mutable std::mutex mutex_;
    QHash<QString, LKTaskDledMap> tasks_;
    std::atomic<qint64> threadCount_{0};
    std::atomic<qint64> lastPostedLimit_{0};
    qint64 mlnetDownRate_ = 0;
    qint64 mlnetUpRate_ = -1;
    RefTime mlnetDownRateUpdateAt_ = 0, mlnetUpRateUpdateAt_ = 0;
    qint64 mltc_ = 0, mltp_ = 0;
    std::atomic<qint64> globalDownRate_{0};
    std::atomic<qint64> oldPerc_{1};

    std::mutex loopMutex_;
    std::condition_variable loopWake_;
    bool stopping_ = false;
    std::thread loop_;
};
