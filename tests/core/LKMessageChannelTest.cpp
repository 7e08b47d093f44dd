#include "core/LKMessageChannel.h"
#include "support/SpinUntil.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {
// Records what reaches the main window's side of the channel.
class MessageChannelTest : public ::testing::Test {
protected:
    struct Received {
        QString name;
        int seq;
        bool onMainThread;
    };

    void SetUp() override
    {
        LKMessageChannel::reopen();
        registration_ = NotificationRegistration(QString::fromLatin1(LKMessageChannel::kNotificationName),
                                                 [this](const Notification& n) {
            std::lock_guard lock(mutex_);
            received_.push_back({n.userInfo.value(LKMessageChannel::kMsg).toString(), n.userInfo.value("seq").toInt(),
                                 MainThread::isMainThread()});
        });
    }
    void TearDown() override { LKMessageChannel::reopen(); }

    static QVariantMap message(int seq, const char* name = LKMessageChannel::msgUpdateSingleTask)
    {
        return LKMessageChannel::makeMessage(QString::fromLatin1(name), {{"seq", seq}});
    }
    size_t count()
    {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    std::mutex mutex_;
    std::vector<Received> received_;
    NotificationRegistration registration_;
};
} // namespace

TEST_F(MessageChannelTest, PostsOfOneThreadArriveInOrderWaitingOrNot)
{
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i)
            LKMessageChannel::postMessageToMainThread(message(i), i % 50 == 49);
        finished = true;
    });
    ASSERT_TRUE(spinUntil([&] { return finished.load(); }));
    worker.join();
    QCoreApplication::processEvents();
    ASSERT_EQ(count(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(received_[i].seq, i);
        EXPECT_TRUE(received_[i].onMainThread);
    }
}

TEST_F(MessageChannelTest, WaitingPostFromWorkerReturnsAfterTheMainThreadHandledIt)
{
    // The main thread's handling takes a lock of the controller's; the poster holds none while it waits.
    std::mutex controllerLock;
    std::atomic<int> handledBeforeReturn{-1};
    NotificationRegistration takesLock(QString::fromLatin1(LKMessageChannel::kNotificationName), [&](const Notification&) {
        std::lock_guard lock(controllerLock);
    });
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        {
            std::lock_guard lock(controllerLock); // work under the lock, released before posting
        }
        LKMessageChannel::postMessageToMainThread(message(1), false);
        LKMessageChannel::postMessageToMainThread(message(2, LKMessageChannel::msgAskP2PModuleUpgrade), true);
        handledBeforeReturn = int(count());
        returned = true;
    });
    ASSERT_TRUE(spinUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(handledBeforeReturn.load(), 2) << "the earlier post and the waiting one were both handled";
    EXPECT_EQ(received_.back().name, QString::fromLatin1(LKMessageChannel::msgAskP2PModuleUpgrade));
}

TEST_F(MessageChannelTest, OnTheMainThreadAWaitingPostRunsAtOnceAndAnotherOneLater)
{
    LKMessageChannel::postMessageToMainThread(message(1), false);
    EXPECT_EQ(count(), 0u);
    LKMessageChannel::postMessageToMainThread(message(2), true);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(received_[0].seq, 2);
    QCoreApplication::processEvents();
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(received_[1].seq, 1);
}

TEST_F(MessageChannelTest, ShutdownReleasesWaitersAndDropsLaterPosts)
{
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        LKMessageChannel::postMessageToMainThread(message(1), true);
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
    LKMessageChannel::postMessageToMainThread(message(2), true);
    LKMessageChannel::postMessageToMainThread(message(3), false);
    QCoreApplication::processEvents();
    EXPECT_EQ(count(), 0u);
}

TEST(MessageChannel, TheThirteenNames)
{
    const char* names[] = {"msgUpdateSingleTask", "msgTransferAdded", "msgUpdateTransfersVisibility",
                           "msgRemoveTransferFromUI", "msgTaskFinishedAndUpdateDockTile", "msgOpenTaskFailed",
                           "msgRemoveAllFinishedWithResult", "msgUpdateTopButtonStatuses", "msgRefreshSearchResultList",
                           "msgShowEmptySearchResultList", "msgMLNETLivingDying", "msgAskP2PModuleUpgrade",
                           "msgRemoteTransferAdded"};
    for (const char* n : names)
        EXPECT_TRUE(LKMessageChannel::isKnownMessage(QString::fromLatin1(n))) << n;
    EXPECT_FALSE(LKMessageChannel::isKnownMessage(QStringLiteral("msgSomethingElse")));
    EXPECT_FALSE(LKMessageChannel::isKnownMessage(QStringLiteral("msgupdatesingletask")));
}
