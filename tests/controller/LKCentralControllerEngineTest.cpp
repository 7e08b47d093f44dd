// The controller driving the real HTTP engine against a local nginx.
#include "ControllerFixture.h"

#include "support/HttpTestServers.h"
#include "core/LKSpeedGovernor.h"

#include <QFileInfo>

class ControllerEngineTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        root_ = QDir::homePath() + QStringLiteral("/www");
        QDir().mkpath(root_);
        sha_ = testhttp::makeFile(root_ + QStringLiteral("/big.bin"), 3 * 1000 * 1000);
    }

    bool startServer(const QString& limitRate)
    {
        testhttp::NginxServer::Options o;
        o.root = root_;
        o.https = false;
        o.limitRate = limitRate;
        return nginx_.start(QDir::homePath() + QStringLiteral("/nginx"), o);
    }

    LKCentralController::Options engineOptions()
    {
        LKCentralController::Options o = options();
        o.makeHttpOperator = nullptr;
        o.renameTemporaryFile = nullptr;
        return o;
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/big.bin").arg(nginx_.httpPort()); }

    QString root_, sha_;
    testhttp::NginxServer nginx_;
};

TEST_F(ControllerEngineTest, ADownloadRunsToTheEndAndFreesItsSlot)
{
    ASSERT_TRUE(startServer(QString()));
    cc_ = std::make_unique<LKCentralController>(engineOptions());
    cc_->initAfterMainWindowDidLoad();
    ASSERT_TRUE(cc_->addTaskWithStringUrl(url()));
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
    ASSERT_EQ(t->status(), TaskStatusFinished);
    EXPECT_EQ(testhttp::sha256OfFile(t->fullPath()), sha_);
    EXPECT_FALSE(cc_->hasOperator(t->uiid()));
    EXPECT_TRUE(spinUntil([&] { return cc_->speedGovernor()->threadCount() == 0; }));
    EXPECT_EQ(notices_.filter(QStringLiteral("Transfer Completed.")).size(), 1);
}

TEST_F(ControllerEngineTest, AQuitPausesWithResumeStateAndTheNextStartFinishes)
{
    ASSERT_TRUE(startServer(QStringLiteral("200k")));
    cc_ = std::make_unique<LKCentralController>(engineOptions());
    cc_->initAfterMainWindowDidLoad();
    ASSERT_TRUE(cc_->addTaskWithStringUrl(url()));
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive && t->downloaded() > 0; }, 30000));
    const QString temp = t->fullPath() + QStringLiteral(".lkspdl");
    cc_->appWillTerminate(QVariant(), false);
    EXPECT_EQ(t->status(), TaskStatusActiveAtLastQuit);
    EXPECT_TRUE(QFileInfo::exists(temp));
    cc_.reset();

    // the next run resumes it from its resume state
    cc_ = std::make_unique<LKCentralController>(engineOptions());
    TaskPtr again = cc_->taskListCopy()[0];
    cc_->initAfterMainWindowDidLoad();
    ASSERT_TRUE(spinUntil([&] { return again->status() == TaskStatusFinished || again->status() >= TaskStatusError; }, 30000));
    ASSERT_EQ(again->status(), TaskStatusFinished);
    EXPECT_EQ(testhttp::sha256OfFile(again->fullPath()), sha_);
    EXPECT_FALSE(QFileInfo::exists(temp));
}

TEST_F(ControllerEngineTest, ANameGivenBeforeTheStartIsTheOneItFinishesUnder)
{
    ASSERT_TRUE(startServer(QString()));
    Defaults::standard().setBool(true, K::ManualStartDownload);
    cc_ = std::make_unique<LKCentralController>(engineOptions());
    cc_->initAfterMainWindowDidLoad();
    ASSERT_TRUE(cc_->addTaskWithStringUrl(url()));
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_EQ(t->status(), TaskStatusInit);
    cc_->bgRenameTask(t, QStringLiteral("mine.bin"));
    cc_->bgStartTask(t);
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
    ASSERT_EQ(t->status(), TaskStatusFinished);
    // the server's name does not replace the user's
    EXPECT_EQ(t->name(), QStringLiteral("mine.bin"));
    EXPECT_EQ(testhttp::sha256OfFile(downloads_ + QStringLiteral("/mine.bin")), sha_);
    EXPECT_EQ(QDir(downloads_).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("mine.bin")});
}
