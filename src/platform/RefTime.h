#pragma once
// Times that are stored or exchanged: seconds since 2001-01-01 00:00 UTC, read from one clock that
// tests can replace.
#include <QDateTime>
#include <functional>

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
