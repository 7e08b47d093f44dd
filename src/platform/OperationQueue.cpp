#include "platform/OperationQueue.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {
// The threads that run the operations of every queue. Starting a thread for each operation and
// ending it after cost more than a short operation itself (the range worker of a small file):
// above all the kernel's flush of every processor's address cache when a thread's stack went.
class ThreadPool {
public:
    static ThreadPool& shared()
    {
        static ThreadPool* pool = new ThreadPool; // never destroyed: threads may wait in it at exit
        return *pool;
    }

    void run(std::function<void()> job)
    {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (waiting_ >= jobs_.size()) {
            more_.notify_one();
            return;
        }
        std::thread([this] { loop(); }).detach();
    }

private:
    // A thread without work for this long ends.
    static constexpr std::chrono::seconds kIdle{10};

    void loop()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            if (jobs_.empty()) {
                ++waiting_;
                const bool work = more_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
                --waiting_;
                if (!work)
                    return;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr; // what it holds goes before the next one starts
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::function<void()>> jobs_;
    std::size_t waiting_ = 0;
};
} // namespace

OperationQueue::OperationQueue(int maxConcurrentOperationCount) : max_(maxConcurrentOperationCount) {}

OperationQueue::~OperationQueue()
{
    std::unique_lock lock(mutex_);
    waiting_.clear();
    idle_.wait(lock, [this] { return running_ == 0; });
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op)
{
    if (!op)
        return;
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(op));
    startWaitingLocked();
}

void OperationQueue::startWaitingLocked()
{
    while (!waiting_.empty() && (max_ <= 0 || running_ < max_)) {
        auto op = waiting_.front();
        waiting_.pop_front();
        ++running_;
        active_.push_back(op);
        op->executing_.store(true);
        ThreadPool::shared().run([this, op]() mutable { run(std::move(op)); });
    }
}

void OperationQueue::run(std::shared_ptr<Operation> op)
{
    if (!op->isCancelled())
        op->main();
    op->executing_.store(false);
    op->finished_.store(true);
    {
        std::unique_lock lock(mutex_);
        active_.erase(std::remove(active_.begin(), active_.end(), op), active_.end());
        --running_;
        startWaitingLocked();
        idle_.notify_all();
    }
    // The last reference may go here and take this queue with it (an operation owning the queue
    // of its helpers): nothing below may touch the queue.
    op.reset();
}

void OperationQueue::cancelAllOperations()
{
    std::vector<std::shared_ptr<Operation>> running;
    {
        std::unique_lock lock(mutex_);
        waiting_.clear();
        running = active_;
    }
    for (auto& op : running)
        op->cancel();
    idle_.notify_all();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0 && waiting_.empty(); });
}

int OperationQueue::operationCount() const
{
    std::unique_lock lock(mutex_);
    return running_ + int(waiting_.size());
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    std::unique_lock lock(mutex_);
    max_ = count;
    startWaitingLocked();
}
