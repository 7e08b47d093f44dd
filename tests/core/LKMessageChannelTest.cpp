#include "core/LKMessageChannel.h"
#include "support/RecordingWindow.h"
#include "support/SpinUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {
class MessageChannelTest : public ::testing::Test {
protected:
    void SetUp() override { LKMessageChannel::reopen(); }
    void TearDown() override { LKMessageChannel::reopen(); }

    // A call that carries its number, to see the order of arrival.
    static void post(int seq, bool wait)
    {
        (wait ? LKMessageChannel::toWindowAndWait() : LKMessageChannel::toWindow())
            .removeAllFinishedWithResult({QString::number(seq)});
    }
    static int seq(const WindowCall& c) { return c.uiids.value(0).toInt(); }

    RecordingWindow window_;
};
} // namespace

TEST_F(MessageChannelTest, PostsOfOneThreadArriveInOrderWaitingOrNot)
{
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i)
            post(i, i % 50 == 49);
        finished = true;
    });
    ASSERT_TRUE(spinUntil([&] { return finished.load(); }));
    worker.join();
    QCoreApplication::processEvents();
    const QList<WindowCall> got = window_.all();
    ASSERT_EQ(got.size(), 300);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(seq(got[i]), i);
        EXPECT_TRUE(got[i].onMainThread);
    }
}

TEST_F(MessageChannelTest, WaitingPostFromWorkerReturnsAfterTheMainThreadHandledIt)
{
    // The main thread's handling takes a lock of the controller's; the poster holds none while it waits.
    std::mutex controllerLock;
    std::atomic<int> handledBeforeReturn{-1};
    window_.onCall = [&](const WindowCall&) { std::lock_guard lock(controllerLock); };
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        {
            std::lock_guard lock(controllerLock); // work under the lock, released before posting
        }
        LKMessageChannel::toWindow().updateSingleTask(nullptr);
        LKMessageChannel::toWindowAndWait().askP2PModuleUpgrade();
        handledBeforeReturn = window_.size();
        returned = true;
    });
    ASSERT_TRUE(spinUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(handledBeforeReturn.load(), 2) << "the earlier post and the waiting one were both handled";
    EXPECT_EQ(window_.all().back().name.toStdString(), "askP2PModuleUpgrade");
}

TEST_F(MessageChannelTest, OnTheMainThreadAWaitingPostRunsAtOnceAndAnotherOneLater)
{
    post(1, false);
    EXPECT_EQ(window_.size(), 0);
    post(2, true);
    ASSERT_EQ(window_.size(), 1);
    EXPECT_EQ(seq(window_.all()[0]), 2);
    QCoreApplication::processEvents();
    ASSERT_EQ(window_.size(), 2);
    EXPECT_EQ(seq(window_.all()[1]), 1);
}

TEST_F(MessageChannelTest, ShutdownReleasesWaitersAndDropsLaterPosts)
{
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        post(1, true);
        returned = true;
    });
    // The main thread does not run its queue: the poster waits until the channel shuts down.
    QDeadlineTimer bound(20000);
    while (LKMessageChannel::waitingPosts() == 0 && !bound.hasExpired())
        std::this_thread::yield();
    ASSERT_EQ(LKMessageChannel::waitingPosts(), 1);
    EXPECT_FALSE(returned.load());
    LKMessageChannel::shutdown();
    worker.join();
    EXPECT_TRUE(returned.load());
    post(2, true);
    post(3, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(window_.size(), 0);
}

TEST_F(MessageChannelTest, EveryReceiverGetsTheCallsAndOneThatStoppedNone)
{
    RecordingWindow second;
    post(1, false);
    second.stopReceiving(); // after the post, before its delivery
    QCoreApplication::processEvents();
    EXPECT_EQ(window_.size(), 1);
    EXPECT_EQ(second.size(), 0);

    // a receiver that stops while an earlier one handles the call is skipped
    RecordingWindow third;
    window_.onCall = [&](const WindowCall&) { third.stopReceiving(); };
    RecordingWindow fourth;
    post(2, true);
    EXPECT_EQ(window_.size(), 2);
    EXPECT_EQ(third.size(), 0);
    EXPECT_EQ(fourth.size(), 1) << "the ones after it still get the call";
}

// Each event reaches the receiver as itself, with its arguments.
TEST_F(MessageChannelTest, EachEventArrivesWithItsArguments)
{
    const TaskPtr task = Task::initWithURL(QStringLiteral("http://127.0.0.1/a.bin"), nullptr);
    LKRemoteRecord record;
    record.URL = QStringLiteral("http://127.0.0.1/r.bin");
    record.dhsn = QStringLiteral("HOST1");
    const LKTopButtonStatuses buttons{true, false, true, false, false, true};
    struct Case {
        const char* name;
        std::function<void(LKMainWindowEvents&)> post;
        std::function<bool(const WindowCall&)> carries;
    };
    const Case cases[] = {
        {"updateSingleTask", [&](LKMainWindowEvents& w) { w.updateSingleTask(task); },
         [&](const WindowCall& c) { return c.task == task; }},
        {"transferAdded", [&](LKMainWindowEvents& w) { w.transferAdded(task, QStringLiteral("old"), true); },
         [&](const WindowCall& c) { return c.task == task && c.text == QStringLiteral("old") && c.flag; }},
        {"updateTransfersVisibility", [&](LKMainWindowEvents& w) { w.updateTransfersVisibility(task); },
         [&](const WindowCall& c) { return c.task == task; }},
        {"removeTransferFromUI", [&](LKMainWindowEvents& w) { w.removeTransferFromUI(task); },
         [&](const WindowCall& c) { return c.task == task; }},
        {"taskFinishedAndUpdateDockTile", [](LKMainWindowEvents& w) { w.taskFinishedAndUpdateDockTile(); },
         [](const WindowCall&) { return true; }},
        {"openTaskFailed", [&](LKMainWindowEvents& w) { w.openTaskFailed(task); },
         [&](const WindowCall& c) { return c.task == task; }},
        {"removeAllFinishedWithResult", [](LKMainWindowEvents& w) { w.removeAllFinishedWithResult({"A", "B", "C"}); },
         [](const WindowCall& c) { return c.uiids == QStringList({"A", "B", "C"}); }},
        {"updateTopButtonStatuses", [&](LKMainWindowEvents& w) { w.updateTopButtonStatuses(buttons); },
         [&](const WindowCall& c) { return c.statuses == buttons; }},
        {"refreshSearchResultList", [](LKMainWindowEvents& w) { w.refreshSearchResultList(true); },
         [](const WindowCall& c) { return c.flag; }},
        {"showEmptySearchResultList", [](LKMainWindowEvents& w) { w.showEmptySearchResultList(QStringLiteral("why")); },
         [](const WindowCall& c) { return c.text == QStringLiteral("why"); }},
        {"MLNETLivingDying", [](LKMainWindowEvents& w) { w.MLNETLivingDying(true); },
         [](const WindowCall& c) { return c.flag; }},
        {"askP2PModuleUpgrade", [](LKMainWindowEvents& w) { w.askP2PModuleUpgrade(); },
         [](const WindowCall&) { return true; }},
        {"remoteTransferAdded", [&](LKMainWindowEvents& w) { w.remoteTransferAdded(record, QStringLiteral("Gamma")); },
         [&](const WindowCall& c) {
             return c.remote.URL == record.URL && c.remote.dhsn == record.dhsn && c.text == QStringLiteral("Gamma");
         }},
    };
    ASSERT_EQ(std::size(cases), size_t(RecordingWindow::kNames().size()));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        window_.clear();
        std::thread([&] { k.post(LKMessageChannel::toWindow()); }).join();
        ASSERT_TRUE(spinUntil([&] { return window_.size() == 1; }));
        const WindowCall got = window_.all().front();
        EXPECT_EQ(got.name.toStdString(), k.name);
        EXPECT_TRUE(k.carries(got));
    }
}
