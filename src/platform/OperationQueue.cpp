#include "platform/OperationQueue.h"

#include <algorithm>

OperationQueue::OperationQueue(int maxConcurrentOperationCount) : max_(maxConcurrentOperationCount) {}

OperationQueue::~OperationQueue()
{
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        waiting_.clear();
        threads.swap(threads_);
    }
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
        if (t.get_id() == self)
            t.detach(); // the last owner let go from inside an operation; it returns right after
        else if (t.joinable())
            t.join();
    }
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op)
{
    if (!op)
        return;
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        finished = takeFinishedLocked();
        waiting_.push_back(std::move(op));
        startWaitingLocked();
    }
    for (auto& t : finished)
        t.join();
}

void OperationQueue::startWaitingLocked()
{
    while (!waiting_.empty() && (max_ <= 0 || running_ < max_)) {
        auto op = waiting_.front();
        waiting_.pop_front();
        ++running_;
        active_.push_back(op);
        op->executing_.store(true);
        threads_.emplace_back([this, op]() mutable { run(std::move(op)); });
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
        done_.push_back(std::this_thread::get_id());
        startWaitingLocked();
        idle_.notify_all();
    }
    // The last reference may go here and take this queue with it (an operation owning the queue
    // of its helpers): nothing below may touch the queue.
    op.reset();
}

std::vector<std::thread> OperationQueue::takeFinishedLocked()
{
    std::vector<std::thread> finished;
    const auto self = std::this_thread::get_id();
    std::vector<std::thread::id> keep;
    for (auto id : done_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end())
            continue;
        if (id == self) {
            keep.push_back(id);
            continue;
        }
        finished.push_back(std::move(*it));
        threads_.erase(it);
    }
    done_.swap(keep);
    return finished;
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
