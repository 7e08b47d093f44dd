/*
 * Runs posted work on one thread, which the constructor starts. post() and stop() change the state
 * under the mutex and wake run(), which takes pieces from the front and runs them unlocked, so a
 * piece may itself post. busy_ stands for the piece that has left the deque but not finished;
 * waitUntilIdle() needs both signs.
 */
#include "platform/SerialQueue.h"

#include "platform/CrashCapture.h"

// thread_ is the last member declared, so the mutex, the conditions and the flags exist before
// run() uses them.
SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue()
{
    stop();
    if (thread_.joinable()) {
        if (isCurrent())
            thread_.detach(); // destroyed by its own work: the thread ends by itself
        else
            thread_.join();
    }
}

void SerialQueue::post(std::function<void()> work)
{
    {
        std::lock_guard g(mutex_);
        if (stopping_)
            return;
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == thread_.get_id();
}

bool SerialQueue::waitUntilIdle(std::chrono::milliseconds bound)
{
    if (isCurrent())
        return false;
    std::unique_lock g(mutex_);
    return idle_.wait_for(g, bound, [this] { return work_.empty() && !busy_; });
}

void SerialQueue::stop()
{
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (!isCurrent() && thread_.joinable())
        thread_.join();
}

void SerialQueue::run()
{
    std::unique_lock g(mutex_);
    for (;;) {
        // A stop does not cut the queue short: the loop ends only once work_ is empty.
        wake_.wait(g, [this] { return stopping_ || !work_.empty(); });
        if (work_.empty()) {
            idle_.notify_all();
            return; // stopping, and everything queued has run
        }
        std::function<void()> work = std::move(work_.front());
        work_.pop_front();
        busy_ = true;
        g.unlock();
        CrashCapture::exceptionBoundary(work);
        work = nullptr; // what it holds is released outside the lock too
        g.lock();
        busy_ = false;
        if (work_.empty())
            idle_.notify_all();
    }
}
