/*
 * Turns calls on LKMainWindowEvents into closures that run on the main thread for each registered
 * receiver. A Poster method wraps its arguments in a closure and passes it to post(), which
 * delivers it at once, queues it, or queues it and blocks until it is handled. Blocked posters
 * share one mutex and condition variable, and each has its own done flag. shutdown() sets
 * g_closed, which releases them and makes queued calls do nothing.
 */
#include "core/LKMessageChannel.h"

#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::atomic<bool> g_closed{false};
// Waiters sleep on this pair; shutdown() wakes them all.
std::mutex g_waitMutex;
std::condition_variable g_waitDone;
std::atomic<int> g_waiting{0};
// main thread only
std::vector<LKMainWindowEvents*> g_receivers;

// Marks a waiting post as handled when the queued work has run, or when it is thrown away
// unrun (the application went away first), so no poster waits for ever.
struct Completion {
    // Takes shared ownership of the flag, because a poster released by shutdown() may have
    // returned before the queued work is destroyed and the flag is written.
    explicit Completion(std::shared_ptr<bool> d) : done(std::move(d)) {}
    Completion(const Completion&) = delete;
    std::shared_ptr<bool> done;
    ~Completion()
    {
        {
            std::lock_guard lock(g_waitMutex);
            *done = true;
        }
        // Notifies after the lock is released, so a woken poster does not run straight into a held
        // mutex. All are woken because the condition variable is shared.
        g_waitDone.notify_all();
    }
};

// Main thread: the call on every receiver; one that went away during an earlier one is skipped.
void deliver(const LKMessageChannel::Call& call)
{
    // Iterates over a copy, since a call may create or destroy a Receiver and so change
    // g_receivers. One added during the call is not in the copy and misses this event.
    const std::vector<LKMainWindowEvents*> receivers = g_receivers;
    for (LKMainWindowEvents* r : receivers)
        if (std::find(g_receivers.begin(), g_receivers.end(), r) != g_receivers.end())
            call(*r);
}

// postMessageToMainThread:waitUntilDone:, from any thread. name: the event's name for the log.
void post(const char* name, LKMessageChannel::Call call, bool waitUntilDone)
{
    if (g_closed) {
        consoleLog(QStringLiteral("message after shut-down dropped: %1").arg(QLatin1String(name)));
        return;
    }
    // A waiting post from the main thread has to run here: blocking would stop the very thread
    // that should handle it. Without an application object the call runs directly on the calling
    // thread.
    if (!QCoreApplication::instance() || (waitUntilDone && MainThread::isMainThread())) {
        deliver(call);
        return;
    }
    // g_closed is tested again when the work runs, because shutdown() may have come after it was
    // queued.
    auto handle = [call = std::move(call)] {
        if (!g_closed)
            deliver(call);
    };
    if (!waitUntilDone) {
        MainThread::run(handle);
        return;
    }
    // Queued like every other post, so the order of one thread's posts holds for waiting ones too.
    auto done = std::make_shared<bool>(false);
    auto completion = std::make_shared<Completion>(done);
    // The queued work shares the Completion and lets go of it as soon as the call has been
    // handled, without waiting for the queue to destroy the closure.
    MainThread::run([handle, completion]() mutable {
        handle();
        completion.reset();
    });
    // Gives up the poster's own reference before sleeping. If it were kept, the destructor that
    // sets the flag could not run until this function returned, and the wait would last until
    // shutdown.
    completion.reset();
    std::unique_lock lock(g_waitMutex);
    ++g_waiting;
    // The predicate is needed because another poster's completion wakes this one too; it sleeps
    // again unless its own flag is set or the channel has closed.
    g_waitDone.wait(lock, [&] { return *done || g_closed; });
    --g_waiting;
}

// Turns each event into a queued call. The names are the messages' names, for the log.
class Poster final : public LKMainWindowEvents {
public:
    explicit Poster(bool wait) : wait_(wait) {}

    void updateSingleTask(const TaskPtr& task) override
    {
        // The closures here capture their arguments by value, since a queued one may run after the
        // poster's method has returned and its references are gone.
        post("msgUpdateSingleTask", [task](LKMainWindowEvents& w) { w.updateSingleTask(task); }, wait_);
    }
    void transferAdded(const TaskPtr& task, const QString& replaceUiid, bool useOldCreationTime) override
    {
        post("msgTransferAdded",
             [task, replaceUiid, useOldCreationTime](LKMainWindowEvents& w) {
                 w.transferAdded(task, replaceUiid, useOldCreationTime);
             },
             wait_);
    }
    void updateTransfersVisibility(const TaskPtr& task) override
    {
        post("msgUpdateTransfersVisibility", [task](LKMainWindowEvents& w) { w.updateTransfersVisibility(task); }, wait_);
    }
    void removeTransferFromUI(const TaskPtr& task) override
    {
        post("msgRemoveTransferFromUI", [task](LKMainWindowEvents& w) { w.removeTransferFromUI(task); }, wait_);
    }
    void taskFinishedAndUpdateDockTile() override
    {
        post("msgTaskFinishedAndUpdateDockTile", [](LKMainWindowEvents& w) { w.taskFinishedAndUpdateDockTile(); }, wait_);
    }
    void openTaskFailed(const TaskPtr& task) override
    {
        post("msgOpenTaskFailed", [task](LKMainWindowEvents& w) { w.openTaskFailed(task); }, wait_);
    }
    void removeAllFinishedWithResult(const QStringList& removedUiids) override
    {
        post("msgRemoveAllFinishedWithResult",
             [removedUiids](LKMainWindowEvents& w) { w.removeAllFinishedWithResult(removedUiids); }, wait_);
    }
    void updateTopButtonStatuses(const LKTopButtonStatuses& statuses) override
    {
        post("msgUpdateTopButtonStatuses", [statuses](LKMainWindowEvents& w) { w.updateTopButtonStatuses(statuses); },
             wait_);
    }
    void refreshSearchResultList(bool searchFinished) override
    {
        post("msgRefreshSearchResultList",
             [searchFinished](LKMainWindowEvents& w) { w.refreshSearchResultList(searchFinished); }, wait_);
    }
    void showEmptySearchResultList(const QString& reason) override
    {
        post("msgShowEmptySearchResultList", [reason](LKMainWindowEvents& w) { w.showEmptySearchResultList(reason); },
             wait_);
    }
    void MLNETLivingDying(bool living) override
    {
        post("msgMLNETLivingDying", [living](LKMainWindowEvents& w) { w.MLNETLivingDying(living); }, wait_);
    }
    void askP2PModuleUpgrade() override
    {
        post("msgAskP2PModuleUpgrade", [](LKMainWindowEvents& w) { w.askP2PModuleUpgrade(); }, wait_);
    }
    void remoteTransferAdded(const LKRemoteRecord& record, const QString& hostName) override
    {
        post("msgRemoteTransferAdded",
             [record, hostName](LKMainWindowEvents& w) { w.remoteTransferAdded(record, hostName); }, wait_);
    }

private:
    const bool wait_;
};
} // namespace

LKMainWindowEvents& LKMessageChannel::toWindow()
{
    static Poster poster(false);
    return poster;
}

LKMainWindowEvents& LKMessageChannel::toWindowAndWait()
{
    static Poster poster(true);
    return poster;
}

LKMessageChannel::Receiver::Receiver(LKMainWindowEvents& receiver) : receiver_(&receiver)
{
    g_receivers.push_back(receiver_);
}

LKMessageChannel::Receiver::~Receiver()
{
    // Matches by pointer, and relies on the entry the constructor added still being there.
    g_receivers.erase(std::find(g_receivers.begin(), g_receivers.end(), receiver_));
}

int LKMessageChannel::waitingPosts()
{
    return g_waiting;
}

void LKMessageChannel::shutdown()
{
    {
        // The flag is set under the mutex so that a poster which has just tested it but is not yet
        // asleep cannot miss the wake-up below.
        std::lock_guard lock(g_waitMutex);
        g_closed = true;
    }
    g_waitDone.notify_all();
}

void LKMessageChannel::reopen()
{
    // Affects later posts and queued work that has not run yet; calls already dropped stay lost.
    g_closed = false;
}
