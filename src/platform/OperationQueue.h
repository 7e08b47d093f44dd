#pragma once
// Units of work that can be cancelled, and a queue that runs them on threads and can wait for all
// of them. A queue without a limit runs every operation at once, each on a thread of its own while
// it runs; with a limit, at most that many run and the rest wait in order. The threads are kept
// for a while after an operation ends and run the next operation of any queue.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class Operation : public std::enable_shared_from_this<Operation> {
public:
    virtual ~Operation() = default;
    virtual void main() = 0;
    virtual void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }

private:
    friend class OperationQueue;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
};

class OperationQueue {
public:
    static constexpr int kNoLimit = 0;
    explicit OperationQueue(int maxConcurrentOperationCount = kNoLimit);
    // Waits for the running operations. The last reference to an operation may take the queue
    // with it once the operation is done (an operation that owns the queue of its helpers).
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void addOperation(std::shared_ptr<Operation> op);
    // Waiting operations are dropped without running; running ones are cancelled.
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();
    int operationCount() const;
    void setMaxConcurrentOperationCount(int count);

private:
    void startWaitingLocked();
    void run(std::shared_ptr<Operation> op);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int max_;
    int running_ = 0;
    std::deque<std::shared_ptr<Operation>> waiting_;
    std::vector<std::shared_ptr<Operation>> active_;
};
