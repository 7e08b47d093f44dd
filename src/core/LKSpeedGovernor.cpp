/*
 * Shares the overall download limit among the open connections and sums up speed and progress
 * about once a second. Callers on other threads keep the task table, the connection count and the
 * P2P figures current; the loop thread's runPass reads a copy of the table, writes the results
 * back and posts them on the main thread. The limit is also worked out anew whenever a connection
 * starts or ends. mutex_ guards the table and the P2P figures, loopMutex_ only the stop flag,
 * while the connection count, the last posted limit and the published totals are atomic.
 */
#include "core/LKSpeedGovernor.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKStringUtil.h"
#include "platform/CrashCapture.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <chrono>

namespace {
// A P2P rate that is not reported again decays after this long.
constexpr double kRateStaleAfter = 2.5;
}

LKSpeedGovernor::LKSpeedGovernor(bool startLoop)
{
    if (startLoop)
        loop_ = std::thread([this] { loop(); });
}

LKSpeedGovernor::~LKSpeedGovernor()
{
    stop();
}

void LKSpeedGovernor::stop()
{
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        // Set under the loop's mutex, so the change cannot slip in between the loop's test of the
        // flag and its sleep, which would lose the wake-up.
        stopping_ = true;
    }
    loopWake_.notify_all();
    // A thread cannot join itself, so a stop from inside a pass only sets the flag. A second stop
    // finds nothing to join.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id())
        loop_.join();
}

void LKSpeedGovernor::loop()
{
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lk(loopMutex_);
    while (!stopping_) {
        const auto passStart = clock::now();
        // Released for the pass, so stop can set the flag while a pass is running.
        lk.unlock();
        CrashCapture::exceptionBoundary([this] { runPass(); });
        lk.lock();
        // Counted from the start of the pass: after one of 300 ms the wait is 700 ms, and after
        // one longer than a second the next follows at once.
        loopWake_.wait_until(lk, passStart + std::chrono::seconds(1), [this] { return stopping_; });
    }
}

void LKSpeedGovernor::updateTask(const TaskPtr& task)
{
    if (!task || task->isDeleted() || task->uiid().isEmpty())
        return;
    std::lock_guard<std::mutex> g(mutex_);
    // A repeated call replaces the record, and the present byte count becomes the mark the next
    // pass compares with.
    tasks_.insert(task->uiid(), LKTaskDledMap{task, task->downloaded()});
}

void LKSpeedGovernor::endTask(const TaskPtr& task)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> g(mutex_);
    tasks_.remove(task->uiid());
}

void LKSpeedGovernor::newThreadStarts()
{
    ++threadCount_;
    // The share of every connection changes now: a new one starts under the limit, from its
    // first byte, not at the next pass.
    updateBRPS();
}

void LKSpeedGovernor::existingThreadEnds()
{
    // never below 0, whatever order the workers report in
    qint64 n = threadCount_.load();
    // A failed exchange loads the current count into n and tries again. When two ends meet a count
    // of 1, one makes it 0 and the other stops.
    while (n > 0 && !threadCount_.compare_exchange_weak(n, n - 1)) {
    }
    updateBRPS();
}

qint64 LKSpeedGovernor::runningHttpTasksCount() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return tasks_.size();
}

void LKSpeedGovernor::setMlnetDownRate(qint64 rate)
{
    std::lock_guard<std::mutex> g(mutex_);
    mlnetDownRate_ = rate;
    // The stamp lets runPass tell a fresh rate from a stale one; the up rate has its own.
    mlnetDownRateUpdateAt_ = Clock::now();
}

void LKSpeedGovernor::setMlnetUpRate(qint64 rate)
{
    std::lock_guard<std::mutex> g(mutex_);
    mlnetUpRate_ = rate;
    mlnetUpRateUpdateAt_ = Clock::now();
}

void LKSpeedGovernor::setMlnetTaskCount(qint64 n)
{
    std::lock_guard<std::mutex> g(mutex_);
    mltc_ = n;
}

void LKSpeedGovernor::setMlnetTaskPercentage(qint64 p)
{
    std::lock_guard<std::mutex> g(mutex_);
    // runPass adds this to a sum of percentages, so it has to be the sum over the P2P tasks: 50
    // and 70 make 120.
    mltp_ = p;
}

qint64 LKSpeedGovernor::mlnetDownRate() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return mlnetDownRate_;
}

qint64 LKSpeedGovernor::mlnetUpRate() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return mlnetUpRate_;
}

// Call without mutex_ held, because mlnetDownRate locks it. A setting of 900 with 3 connections
// gives 300000 each, or 150000 while P2P is downloading.
void LKSpeedGovernor::updateBRPS()
{
    // Read once, so the test for 0 and the division use the same number.
    const qint64 workers = threadCount_.load();
    if (workers <= 0)
        return;
    Defaults& d = Defaults::standard();
    qint64 limit = 0;
    if (d.boolForKey(LKDefaultsKey::OverallDownloadLimit))
        limit = d.integerForKey(LKDefaultsKey::OverallDownloadSpeed) * 1000 / workers;
    if (mlnetDownRate() > 0)
        limit /= 2;
    // A limit that goes off is posted once as 0, or the workers would keep the last one.
    const qint64 previous = lastPostedLimit_.exchange(limit);
    // A limit in force is posted at every call, even unchanged; with none, the 0 goes out once and
    // then nothing.
    if (limit > 0 || previous > 0)
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kBRPSChangedNotification), limit);
}

void LKSpeedGovernor::runPass()
{
    updateBRPS();

    QHash<QString, LKTaskDledMap> copy;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The tasks are asked on this copy, so mutex_ is not held during their calls.
        copy = tasks_;
    }
    qint64 percSum = 0, counted = 0, rateSum = 0;
    QStringList gone;
    QHash<QString, qint64> newLastDled;
    for (auto it = copy.cbegin(); it != copy.cend(); ++it) {
        const TaskPtr& t = it->task;
        if (!t || t->isDeleted()) {
            gone << it.key();
            continue;
        }
        const qint64 downloaded = t->downloaded();
        // No new bytes since the last pass: the rate halves each time, as 800, 400, 200.
        if (downloaded == it->lastDled) {
            t->setRate(t->rate() / 2);
        } else {
            newLastDled.insert(it.key(), downloaded);
            t->updateSizes(false);
        }
        const qint64 size = t->filesize();
        // A task of unknown size has no percentage and stays out of the average, though its rate
        // still counts.
        if (size > 0) {
            percSum += downloaded * 100 / size;
            ++counted;
        }
        rateSum += t->rate();
    }

    QStringList uiids;
    qint64 mlnetDown = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const QString& k : gone)
            tasks_.remove(k);
        for (auto it = newLastDled.cbegin(); it != newLastDled.cend(); ++it) {
            auto e = tasks_.find(it.key());
            // only the same record: a fresh entry put in during the pass keeps its own start
            if (e != tasks_.end() && copy.value(it.key()).task == e->task)
                e->lastDled = it.value();
        }
        // Averages over both kinds of task: 25 and 75 here, with two P2P tasks summing to 120,
        // give 220 / 4 = 55. If nothing can be averaged it is 0 without tasks and a fixed 66 with
        // some.
        const qint64 n = counted + mltc_;
        if (n > 0)
            oldPerc_ = (percSum + mltp_) / n;
        else
            oldPerc_ = copy.isEmpty() ? 0 : 66;
        const RefTime now = Clock::now();
        // The stamp is left alone, so a silent rate halves at every pass until integer division
        // brings it to 0; until then updateBRPS keeps halving the limit.
        if (now - mlnetDownRateUpdateAt_ > kRateStaleAfter)
            mlnetDownRate_ /= 2;
        if (now - mlnetUpRateUpdateAt_ > kRateStaleAfter)
            mlnetUpRate_ /= 2;
        mlnetDown = mlnetDownRate_;
        uiids = tasks_.keys();
    }
    // Stored before globalSpeeds reads it back, and after mutex_ is released, since globalSpeeds
    // may lock it again through mlnetUpRate.
    globalDownRate_ = rateSum + mlnetDown;
    // the values travel with the call, so a governor gone by then is not touched
    const QVariantList info = globalSpeeds(uiids);
    MainThread::run([info] { postGlobalSpeeds(info); }, false);
}

void LKSpeedGovernor::postGlobalSpeeds(const QVariantList& info)
{
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kUpdateGlobalSpeedsNotification), QVariant(info));
}

QVariantList LKSpeedGovernor::globalSpeeds(const QStringList& uiids) const
{
    // Read once, so the text at the head of the list and the raw number at its end agree. Entries
    // are told apart by position alone: down speed, up speed (empty with P2P off), task ids,
    // percentage, raw rate.
    const qint64 rate = globalDownRate_.load();
    const bool p2pOn = LKAppUtil::p2pIsOn();
    QVariantList info;
    info << LKStringUtil::speedToHumanReadable(std::max<qint64>(0, rate));
    info << (p2pOn ? LKStringUtil::speedToHumanReadable(std::max<qint64>(0, mlnetUpRate())) : QString());
    info << QVariant(uiids);
    info << QVariant(qint64(oldPerc_.load()));
    info << QVariant(rate);
    return info;
}
