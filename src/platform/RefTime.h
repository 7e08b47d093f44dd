#pragma once
// Times that are stored or exchanged: seconds since 2001-01-01 00:00 UTC, read from one clock that
// tests can replace. Beside it, the steady time of pauses, back-offs and time limits, which tests
// can replace too.
#include <QDateTime>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

using RefTime = double;

class Clock {
public:
    static constexpr double kUnixOffset = 978307200.0; // 2001-01-01 00:00 UTC in Unix seconds

    static RefTime now();
    // Replaces the time source (tests); an empty function restores the system clock.
    static void setSource(std::function<RefTime()> source);
    static void reset() { setSource({}); }

    static RefTime fromDateTime(const QDateTime& dt);
    static QDateTime toDateTime(RefTime t);
    static RefTime fromUnix(double unixSeconds) { return unixSeconds - kUnixOffset; }
    static double toUnix(RefTime t) { return t + kUnixOffset; }

    // The steady time: the system's monotonic clock, unless a ManualSteadyClock stands in for it.
    using SteadyTime = std::chrono::steady_clock::time_point;
    static SteadyTime steady();
    static double steadySeconds() { return std::chrono::duration<double>(steady().time_since_epoch()).count(); }
    // The steady time that many seconds from now.
    static SteadyTime steadyAfter(double seconds)
    {
        return steady() + std::chrono::round<SteadyTime::duration>(std::chrono::duration<double>(seconds));
    }
    // Waits on cv, which the caller notifies on its events, at most until the steady time reaches
    // `until`; like any wait on a condition it may return early, so the caller looks again.
    static void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime until);
    // Sleeps for that many seconds of steady time, but not past `notAfter`, or until `stop` holds
    // (looked at every 50 ms at most). The start is read once, so the length a hand-moved clock
    // sees is the one asked for even when the clock moves on meanwhile.
    static void sleepFor(double seconds, const std::function<bool()>& stop, SteadyTime notAfter = SteadyTime::max());
};

// A clock a test can move by hand.
class ManualClock {
public:
    explicit ManualClock(RefTime start = 800000000.0);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    void advance(double seconds);
    void set(RefTime t);
    RefTime value() const;
private:
    struct State;
    State* state_;
};

// A steady time a test moves by hand. The waits on it can be seen: a test waits for the pause it
// expects, then moves the time on by it.
class ManualSteadyClock {
public:
    ManualSteadyClock();
    ~ManualSteadyClock();
    ManualSteadyClock(const ManualSteadyClock&) = delete;
    ManualSteadyClock& operator=(const ManualSteadyClock&) = delete;
    void advance(double seconds);
    double value() const;
    // The soonest end of a wait under way that lies ahead, in seconds from now; waits up to
    // boundMs (real time) for one; -1 when none came.
    double nextWait(int boundMs) const;
    // Moves the time on to that end; answers how far, or -1 when no wait came within boundMs.
    double advanceToNextWait(int boundMs);
    // The lengths of the sleeps (Clock::sleepUntil) begun so far, in seconds, in order.
    std::vector<double> sleepsBegun() const;

    struct State;
private:
    State* state_;
};
