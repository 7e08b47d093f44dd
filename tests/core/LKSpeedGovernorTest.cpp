#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKSpeedGovernor.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <future>

namespace K = LKDefaultsKey;

class SpeedGovernorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        brps_ = NotificationRegistration(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification),
                                         [this](const Notification& n) { limits_ << n.object.toLongLong(); });
        speeds_ = NotificationRegistration(QString::fromLatin1(LKSpeedGovernor::kUpdateGlobalSpeedsNotification),
                                           [this](const Notification& n) { reports_ << n.object.toList(); });
    }

    // One pass, with its report handled on this (the main) thread.
    void pass()
    {
        governor_.runPass();
        QCoreApplication::processEvents();
    }

    TaskPtr task(qint64 downloaded, qint64 size, qint64 rate)
    {
        TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/f%1.bin").arg(++n_), nullptr);
        t->setFilesize(size);
        t->setDownloaded(downloaded);
        t->setRate(rate);
        return t;
    }

    ManualClock clock_;
    LKSpeedGovernor governor_{false};
    QList<qint64> limits_;
    QList<QVariantList> reports_;
    NotificationRegistration brps_, speeds_;
    int n_ = 0;
};

struct LimitCase {
    const char* name;
    bool limitOn;
    qint64 speedKBps;
    int workers;
    qint64 p2pRate;
    QList<qint64> expect;
};

class GovernorLimitTest : public SpeedGovernorTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(GovernorLimitTest, SharesTheOverallLimitAmongTheWorkers)
{
    const LimitCase c = GetParam();
    Defaults::standard().setBool(c.limitOn, K::OverallDownloadLimit);
    Defaults::standard().setInteger(c.speedKBps, K::OverallDownloadSpeed);
    for (int i = 0; i < c.workers; ++i)
        governor_.newThreadStarts();
    if (c.p2pRate)
        governor_.setMlnetDownRate(c.p2pRate);
    limits_.clear(); // what the starts posted; the pass's own share follows
    governor_.updateBRPS();
    EXPECT_EQ(limits_, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GovernorLimitTest,
    ::testing::Values(LimitCase{"fiveWorkers", true, 100, 5, 0, {20000}}, LimitCase{"withP2P", true, 100, 5, 3000, {10000}},
                      LimitCase{"limitOff", false, 100, 5, 0, {}}, LimitCase{"noWorker", true, 100, 0, 0, {}},
                      LimitCase{"belowOneByte", true, 1, 2000, 0, {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SpeedGovernorTest, AWorkerCountChangeTakesEffectAtOnce)
{
    Defaults::standard().setBool(true, K::OverallDownloadLimit);
    Defaults::standard().setInteger(60, K::OverallDownloadSpeed);
    // a connection that starts is under the limit before its first byte, not after a pass
    governor_.newThreadStarts();
    governor_.newThreadStarts();
    EXPECT_EQ(limits_, (QList<qint64>{60000, 30000}));
    pass();
    governor_.existingThreadEnds();
    pass();
    governor_.existingThreadEnds();
    governor_.existingThreadEnds(); // never below zero
    pass();
    EXPECT_EQ(limits_, (QList<qint64>{60000, 30000, 30000, 60000, 60000}));
    EXPECT_EQ(governor_.threadCount(), 0);
}

TEST_F(SpeedGovernorTest, ALimitThatGoesOffIsPostedOnceAsZero)
{
    Defaults::standard().setBool(true, K::OverallDownloadLimit);
    Defaults::standard().setInteger(50, K::OverallDownloadSpeed);
    governor_.newThreadStarts();
    pass();
    Defaults::standard().setBool(false, K::OverallDownloadLimit);
    pass();
    pass();
    EXPECT_EQ(limits_, (QList<qint64>{50000, 50000, 0}));
}

TEST_F(SpeedGovernorTest, ATransferThatReceivesNothingShowsItsRateHalvedEachSecond)
{
    TaskPtr t = task(500, 1000, 1000);
    governor_.updateTask(t);
    QList<qint64> rates;
    for (int i = 0; i < 3; ++i) {
        pass();
        rates << t->rate();
    }
    EXPECT_EQ(rates, (QList<qint64>{500, 250, 125}));
    t->setDownloaded(600);
    t->setRate(800);
    pass();
    EXPECT_EQ(t->rate(), 800);
}

TEST_F(SpeedGovernorTest, OverallPercentage)
{
    pass();
    ASSERT_EQ(reports_.size(), 1);
    EXPECT_EQ(reports_.last().at(3).toLongLong(), 0);
    TaskPtr unknown = task(10, -2, 0);
    governor_.updateTask(unknown);
    pass();
    EXPECT_EQ(reports_.last().at(3).toLongLong(), 66);
    governor_.endTask(unknown);
    TaskPtr half = task(50, 100, 0), whole = task(100, 100, 0);
    governor_.updateTask(half);
    governor_.updateTask(whole);
    pass();
    EXPECT_EQ(reports_.last().at(3).toLongLong(), 75);
    governor_.setMlnetTaskCount(2);
    governor_.setMlnetTaskPercentage(30);
    pass();
    EXPECT_EQ(reports_.last().at(3).toLongLong(), (50 + 100 + 30) / 4);
    EXPECT_EQ(governor_.runningHttpTasksCount(), 2);
}

TEST_F(SpeedGovernorTest, TheReportCarriesSpeedsAndTheTransfersToRefresh)
{
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    pass();
    ASSERT_EQ(reports_.size(), 1);
    EXPECT_EQ(reports_[0].size(), 5);
    EXPECT_EQ(reports_[0].at(0).toString(), QStringLiteral("0 KB/s"));
    EXPECT_EQ(reports_[0].at(1).toString(), QString());
    EXPECT_TRUE(reports_[0].at(2).toStringList().isEmpty());

    Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
    TaskPtr t = task(1, 100, 4000);
    governor_.updateTask(t);
    t->setDownloaded(2); // it receives, so its rate stands
    governor_.setMlnetUpRate(2000);
    governor_.setMlnetDownRate(1000);
    pass();
    const QVariantList r = reports_.last();
    EXPECT_EQ(r.at(2).toStringList(), QStringList{t->uiid()});
    EXPECT_EQ(r.at(4).toLongLong(), 5000);
    EXPECT_FALSE(r.at(0).toString().isEmpty());
    EXPECT_FALSE(r.at(1).toString().isEmpty());
}

TEST_F(SpeedGovernorTest, AP2PRateThatIsNoLongerReportedDecays)
{
    governor_.setMlnetDownRate(8000);
    clock_.advance(2.5);
    pass();
    EXPECT_EQ(governor_.mlnetDownRate(), 8000);
    QList<qint64> rates;
    for (int i = 0; i < 3; ++i) {
        clock_.advance(1.0);
        pass();
        rates << governor_.mlnetDownRate();
    }
    EXPECT_EQ(rates, (QList<qint64>{4000, 2000, 1000}));
    EXPECT_EQ(governor_.globalDownRate(), 1000);
}

TEST_F(SpeedGovernorTest, ADeletedTransferDropsOutAtTheNextPass)
{
    TaskPtr t = task(1, 100, 0);
    governor_.updateTask(t);
    t->markDeleted();
    pass();
    EXPECT_EQ(governor_.runningHttpTasksCount(), 0);
    governor_.updateTask(t); // a deleted record is never added
    EXPECT_EQ(governor_.runningHttpTasksCount(), 0);
}

TEST_F(SpeedGovernorTest, TheLoopStopsAndJoins)
{
    LKSpeedGovernor running(true);
    // stop() wakes the sleeping loop and joins it; a second stop has nothing left to join
    auto stopped = std::async(std::launch::async, [&] {
        running.stop();
        running.stop();
    });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "stop() did not return";
}
