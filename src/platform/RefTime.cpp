/*
 * Keeps two replaceable clocks, the stored reference time and the steady time of waits.
 * Clock::now() asks a source function held in a mutex-guarded shared pointer, while
 * Clock::steady(), waitUntil() and sleepFor() look up an atomic pointer to the hand-moved state
 * and use the real clock when it is null. Under a hand-moved steady clock a wait registers its end
 * in that state, so a test thread can see it through nextWait() and advance the time. The waiting
 * thread finds out by polling in short real-time slices, as moving the time notifies nobody.
 */
#include "platform/RefTime.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {
std::mutex g_sourceMutex;
std::shared_ptr<std::function<RefTime()>> g_source;

RefTime systemNow()
{
    return Clock::fromUnix(QDateTime::currentMSecsSinceEpoch() / 1000.0);
}
} // namespace

RefTime Clock::now()
{
    std::shared_ptr<std::function<RefTime()>> source;
    {
        // Only the copy is made under the lock: the source function runs outside it, and stays
        // alive if setSource() replaces it meanwhile.
        std::lock_guard lock(g_sourceMutex);
        source = g_source;
    }
    return source ? (*source)() : systemNow();
}

void Clock::setSource(std::function<RefTime()> source)
{
    std::lock_guard lock(g_sourceMutex);
    g_source = source ? std::make_shared<std::function<RefTime()>>(std::move(source)) : nullptr;
}

RefTime Clock::fromDateTime(const QDateTime& dt)
{
    return fromUnix(dt.toMSecsSinceEpoch() / 1000.0);
}

QDateTime Clock::toDateTime(RefTime t)
{
    // Reference time 0 becomes 978307200000 ms, the start of 2001 in UTC; parts below a
    // millisecond are cut off.
    return QDateTime::fromMSecsSinceEpoch(qint64((t + kUnixOffset) * 1000.0), Qt::UTC).toLocalTime();
}

struct ManualClock::State {
    std::atomic<double> now;
};

ManualClock::ManualClock(RefTime start) : state_(new State{})
{
    state_->now = start;
    State* s = state_;
    Clock::setSource([s] { return s->now.load(); });
}

ManualClock::~ManualClock()
{
    Clock::reset();
    delete state_;
}

void ManualClock::advance(double seconds)
{
    double cur = state_->now.load();
    // A failed exchange reloads cur, so advances from several threads add up.
    while (!state_->now.compare_exchange_weak(cur, cur + seconds)) {
    }
}

void ManualClock::set(RefTime t) { state_->now = t; }
RefTime ManualClock::value() const { return state_->now.load(); }

struct ManualSteadyClock::State {
    std::atomic<std::int64_t> now{0}; // steady nanoseconds
    // Guards waits and sleepsBegun; now is atomic and read without it.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::multiset<std::int64_t> waits; // the ends of the waits under way
    std::vector<double> sleepsBegun;
};

namespace {
using Steady = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;
std::atomic<ManualSteadyClock::State*> g_manualSteady{nullptr};

std::int64_t nanosOf(Clock::SteadyTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

// A wait on the hand-moved time, seen by the test for as long as it lasts.
class SeenWait {
public:
    SeenWait(ManualSteadyClock::State* s, Clock::SteadyTime until) : s_(s)
    {
        std::lock_guard g(s_->lock);
        it_ = s_->waits.insert(nanosOf(until));
        s_->changed.notify_all();
    }
    ~SeenWait()
    {
        std::lock_guard g(s_->lock);
        // Erased by iterator, so one entry goes even when several waits share the same end.
        s_->waits.erase(it_);
    }
    SeenWait(const SeenWait&) = delete;
    SeenWait& operator=(const SeenWait&) = delete;
private:
    ManualSteadyClock::State* s_;
    std::multiset<std::int64_t>::iterator it_;
};

// How long a wait on the hand-moved time sleeps before it looks at it again.
constexpr auto kManualSlice = std::chrono::milliseconds(5);
} // namespace

Clock::SteadyTime Clock::steady()
{
    if (const ManualSteadyClock::State* s = g_manualSteady.load(std::memory_order_acquire))
        return SteadyTime(std::chrono::duration_cast<Steady::duration>(Nanos(s->now.load())));
    return Steady::now();
}

void Clock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime until)
{
    ManualSteadyClock::State* s = g_manualSteady.load(std::memory_order_acquire);
    if (!s) {
        cv.wait_until(lock, until);
        return;
    }
    if (steady() >= until)
        return;
    SeenWait seen(s, until);
    // Returns after about one slice even if nobody notifies cv, and the caller then tests its
    // condition and the time again.
    cv.wait_for(lock, kManualSlice);
}

void Clock::sleepFor(double seconds, const std::function<bool()>& stop, SteadyTime notAfter)
{
    ManualSteadyClock::State* s = g_manualSteady.load(std::memory_order_acquire);
    const SteadyTime from = steady();
    // Compares before adding, so a pause too long for the clock's type ends at notAfter instead of
    // overflowing; 5 s asked with 2 s left gives 2 s.
    const SteadyTime until = notAfter - from > std::chrono::duration<double>(seconds)
        ? from + std::chrono::round<SteadyTime::duration>(std::chrono::duration<double>(seconds))
        : notAfter;
    std::unique_ptr<SeenWait> seen;
    if (s && from < until) {
        {
            // Recorded before the wait shows, so a test that sees the wait finds its length here.
            // The scope ends first because SeenWait takes the same lock.
            std::lock_guard g(s->lock);
            s->sleepsBegun.push_back(std::chrono::duration<double>(until - from).count());
        }
        seen = std::make_unique<SeenWait>(s, until);
    }
    for (SteadyTime now = steady(); now < until && !(stop && stop()); now = steady()) {
        if (s)
            std::this_thread::sleep_for(kManualSlice);
        else
            std::this_thread::sleep_for(std::min<Steady::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

ManualSteadyClock::ManualSteadyClock() : state_(new State)
{
    // Starts at the real steady time, so time points taken before the switch still compare
    // sensibly.
    state_->now = nanosOf(Steady::now());
    g_manualSteady.store(state_, std::memory_order_release);
}

ManualSteadyClock::~ManualSteadyClock()
{
    g_manualSteady.store(nullptr, std::memory_order_release);
    // A thread may still be reading it: it is kept for the life of the process.
    static std::mutex retiredLock;
    static auto* retired = new std::vector<State*>;
    std::lock_guard g(retiredLock);
    retired->push_back(state_);
}

void ManualSteadyClock::advance(double seconds)
{
    state_->now += std::llround(seconds * 1e9);
}

double ManualSteadyClock::value() const { return state_->now.load() / 1e9; }

double ManualSteadyClock::nextWait(int boundMs) const
{
    std::unique_lock g(state_->lock);
    std::int64_t next = -1;
    state_->changed.wait_for(g, std::chrono::milliseconds(boundMs), [&] {
        const std::int64_t now = state_->now.load();
        // Skips ends already reached whose threads have not woken yet: at 100 s, ends at 100 s and
        // 103 s give 3 s.
        const auto it = state_->waits.upper_bound(now);
        next = it == state_->waits.end() ? -1 : *it - now;
        return next > 0;
    });
    return next > 0 ? next / 1e9 : -1;
}

double ManualSteadyClock::advanceToNextWait(int boundMs)
{
    const double d = nextWait(boundMs);
    if (d > 0)
        state_->now += std::llround(d * 1e9);
    return d;
}

std::vector<double> ManualSteadyClock::sleepsBegun() const
{
    std::lock_guard g(state_->lock);
    return state_->sleepsBegun;
}
