#pragma once
// One thread that runs the work handed to it, one piece at a time, in the order it was handed
// over. Its owner reacts to what other threads report without running on their threads or under
// their locks. The destructor runs what is still queued and joins the thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // From any thread, also from the queue's own work (which then runs after the current piece).
    // After stop(), work is dropped.
    void post(std::function<void()> work);
    // True on the queue's thread.
    bool isCurrent() const;
    // Waits until nothing is queued or running, work queued by that work included. False when the
    // bound passed first, or when called from the queue's own thread (it would wait for itself).
    bool waitUntilIdle(std::chrono::milliseconds bound);
    // Runs what is queued, then ends the thread. From the queue's own thread it only stops taking
    // new work; the destructor joins.
    void stop();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
