// The sleep guard against a stand-in login1: it takes one inhibitor as soon as it is needed, none
// twice, closes it when no longer needed and when it goes, and falls back on the will-sleep notice.
#include "platform/SleepGuard.h"
#include "FakeLogin1.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>

class SleepGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no session bus";
        login1 = std::make_unique<FakeLogin1>();
        guard = std::make_unique<SleepGuard>([this] { return needed; }, QDBusConnection::sessionBus(), login1->service());
    }
    // The guard's request answered, and the stand-in sees n open inhibitors.
    bool settlesAt(int n)
    {
        return QTest::qWaitFor([&] { return !guard->isTaking() && login1->held() == n && guard->isHeld() == (n > 0); }, 10000);
    }
    std::unique_ptr<FakeLogin1> login1;
    std::unique_ptr<SleepGuard> guard;
    bool needed = false;
};

TEST_F(SleepGuardTest, TakesWhileNeededOnceAndClosesWhenNot)
{
    guard->recheck();
    ASSERT_TRUE(settlesAt(0));
    EXPECT_TRUE(login1->requests.isEmpty());

    needed = true; // the first active transfer
    guard->recheck();
    guard->recheck(); // before login1 answered
    ASSERT_TRUE(settlesAt(1));
    guard->recheck();
    ASSERT_TRUE(settlesAt(1));
    EXPECT_EQ(login1->requests, QStringList{QStringLiteral("sleep:idle|Larkspan|Active Larkspan Transfer(s) Remain|block")});

    needed = false; // the last one paused
    guard->recheck();
    ASSERT_TRUE(settlesAt(0));

    needed = true;
    guard->recheck();
    ASSERT_TRUE(settlesAt(1));
    guard.reset(); // the program quits
    EXPECT_TRUE(QTest::qWaitFor([&] { return login1->held() == 0; }, 10000));
}

TEST_F(SleepGuardTest, NeedGoneBeforeLogin1AnswersClosesAtOnce)
{
    needed = true;
    guard->recheck();
    needed = false;
    ASSERT_TRUE(settlesAt(0));
    EXPECT_EQ(login1->requests.size(), 1);
}

TEST_F(SleepGuardTest, WillSleepNoticeIsTheLateSafetyNet)
{
    login1->announceSleep(true);
    QTest::qWait(0);
    ASSERT_TRUE(settlesAt(0));
    needed = true; // needed, but not re-checked since
    login1->announceSleep(true);
    ASSERT_TRUE(settlesAt(1));
    login1->announceSleep(true); // already held: nothing more
    guard->recheck();
    ASSERT_TRUE(settlesAt(1));
    EXPECT_EQ(login1->requests.size(), 1);
}

TEST_F(SleepGuardTest, RefusedOrMissingLogin1HoldsNothing)
{
    login1->refuse = true;
    needed = true;
    guard->recheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return login1->requests.size() == 1 && !guard->isTaking(); }, 10000));
    EXPECT_FALSE(guard->isHeld());

    SleepGuard nobody([] { return true; }, QDBusConnection::sessionBus(), QStringLiteral("org.larkspan.NoSuchLogin1"));
    nobody.recheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !nobody.isTaking(); }, 10000));
    EXPECT_FALSE(nobody.isHeld());
}
