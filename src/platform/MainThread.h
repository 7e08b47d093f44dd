#pragma once
// Work for the main thread (the QCoreApplication thread).
#include <functional>

class MainThread {
public:
    static bool isMainThread();
    // Queued unless waiting: a waiting call runs at once when already on the main thread, else the
    // caller blocks until the main thread has run it. Without an application object the work runs
    // at once on the calling thread.
    static void run(std::function<void()> work, bool waitUntilDone = false);
};
