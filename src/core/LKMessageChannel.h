#pragma once
// The one way from the controller's threads to the main window: a typed call of
// LKMainWindowEvents, queued for the main thread and made there on every receiver (the window;
// in tests a recorder). Task values are the live records, not copies.
//
// Ordering: calls posted by one thread are handled in the order of posting, after the work
// already queued for the main thread, whether they wait or not. A waiting post from the main
// thread is handled inside the call; from another thread the poster blocks until the main thread
// has handled it, so it must not hold a lock that the handling needs. After shutdown() no post
// waits any more (waiting posters are released and their calls dropped).
#include "core/LKMainWindowEvents.h"

#include <functional>

class LKMessageChannel {
public:
    using Call = std::function<void(LKMainWindowEvents&)>;

    // From any thread: each call made on these is queued for the receivers on the main thread.
    // toWindow() returns at once; toWindowAndWait() returns once the receivers have handled it.
    static LKMainWindowEvents& toWindow();
    static LKMainWindowEvents& toWindowAndWait();

    // A receiver of the calls for as long as this lives; main thread only. Receivers are called
    // in the order in which they were made.
    class Receiver {
    public:
        explicit Receiver(LKMainWindowEvents& receiver);
        ~Receiver();
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;

    private:
        LKMainWindowEvents* receiver_;
    };

    // How many posts from other threads wait for the main thread at this moment.
    static int waitingPosts();

    // At quit, before the controller joins its threads: later posts are dropped, waiters released.
    static void shutdown();
    // Opens the channel again (tests).
    static void reopen();
};
