#include "core/LKMessageChannel.h"

#include "platform/LKLog.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {
std::atomic<bool> g_closed{false};
// Waiters sleep on this pair; shutdown() wakes them all.
std::mutex g_waitMutex;
std::condition_variable g_waitDone;
std::atomic<int> g_waiting{0};

// Marks a waiting post as handled when the queued work has run, or when it is thrown away
// unrun (the application went away first), so no poster waits for ever.
struct Completion {
    explicit Completion(std::shared_ptr<bool> d) : done(std::move(d)) {}
    Completion(const Completion&) = delete;
    std::shared_ptr<bool> done;
    ~Completion()
    {
        {
            std::lock_guard lock(g_waitMutex);
            *done = true;
        }
        g_waitDone.notify_all();
    }
};
} // namespace

bool LKMessageChannel::isKnownMessage(const QString& name)
{
    static const char* const names[] = {
        msgUpdateSingleTask, msgTransferAdded, msgUpdateTransfersVisibility, msgRemoveTransferFromUI,
        msgTaskFinishedAndUpdateDockTile, msgOpenTaskFailed, msgRemoveAllFinishedWithResult,
        msgUpdateTopButtonStatuses, msgRefreshSearchResultList, msgShowEmptySearchResultList,
        msgMLNETLivingDying, msgAskP2PModuleUpgrade, msgRemoteTransferAdded,
    };
    for (const char* n : names)
        if (name == QLatin1String(n))
            return true;
    return false;
}

QVariantMap LKMessageChannel::makeMessage(const QString& name, const QVariantMap& keys)
{
    QVariantMap m = keys;
    m.insert(QString::fromLatin1(kMsg), name);
    return m;
}

void LKMessageChannel::postMessageToMainThread(const QVariantMap& message, bool waitUntilDone)
{
    if (g_closed) {
        consoleLog(QStringLiteral("message after shut-down dropped: %1").arg(message.value(QLatin1String(kMsg)).toString()));
        return;
    }
    if (!QCoreApplication::instance() || (waitUntilDone && MainThread::isMainThread())) {
        doPostMessageToMainThread(message);
        return;
    }
    auto handle = [message] {
        if (!g_closed)
            doPostMessageToMainThread(message);
    };
    if (!waitUntilDone) {
        MainThread::run(handle);
        return;
    }
    // Queued like every other post, so the order of one thread's posts holds for waiting ones too.
    auto done = std::make_shared<bool>(false);
    auto completion = std::make_shared<Completion>(done);
    MainThread::run([handle, completion]() mutable {
        handle();
        completion.reset();
    });
    completion.reset();
    std::unique_lock lock(g_waitMutex);
    ++g_waiting;
    g_waitDone.wait(lock, [&] { return *done || g_closed; });
    --g_waiting;
}

int LKMessageChannel::waitingPosts()
{
    return g_waiting;
}

void LKMessageChannel::doPostMessageToMainThread(const QVariantMap& message)
{
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kNotificationName), QVariant(), message);
}

void LKMessageChannel::shutdown()
{
    {
        std::lock_guard lock(g_waitMutex);
        g_closed = true;
    }
    g_waitDone.notify_all();
}

void LKMessageChannel::reopen()
{
    g_closed = false;
}
