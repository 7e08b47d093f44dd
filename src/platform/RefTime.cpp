#include "platform/RefTime.h"

#include <atomic>
#include <memory>
#include <mutex>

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
    while (!state_->now.compare_exchange_weak(cur, cur + seconds)) {
    }
}

void ManualClock::set(RefTime t) { state_->now = t; }
RefTime ManualClock::value() const { return state_->now.load(); }
