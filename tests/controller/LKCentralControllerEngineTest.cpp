// The controller driving the real HTTP engine against a local nginx.
#include "ControllerFixture.h"

#include "support/HttpTestServers.h"
#include "core/LKSecurityUtil.h"
#include "core/LKSpeedGovernor.h"
#include "support/KeyringGuard.h"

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
    // the finished status comes before the controller's reaction that drops the operator
    EXPECT_TRUE(spinUntil([&] { return !cc_->hasOperator(t->uiid()); }));
    EXPECT_TRUE(spinUntil([&] { return cc_->speedGovernor()->threadCount() == 0; }));
    const auto completed = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return notices_.filter(QStringLiteral("Transfer Completed.")).size();
    };
    EXPECT_TRUE(spinUntil([&] { return completed() > 0; }));
    EXPECT_EQ(completed(), 1);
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

// A link's password never reaches the store: it is kept as the server's login in the keyring, and
// a record of an earlier version that holds one is moved over when it is loaded, and still runs.
TEST_F(ControllerEngineTest, ALinksPasswordIsKeptInTheKeyringNeverInTheStore)
{
    LARKSPAN_REQUIRE_KEYRING();
    const QString password = QStringLiteral("S3cret-pw");
    QDir().mkpath(root_ + QStringLiteral("/login"));
    testhttp::makeFile(root_ + QStringLiteral("/login/a.bin"), 300000, 3);
    const QString sha = testhttp::makeFile(root_ + QStringLiteral("/login/b.bin"), 300000, 4);
    testhttp::NginxServer::Options o;
    o.root = root_;
    o.https = false;
    o.basicUser = QStringLiteral("alice");
    o.basicPassword = password;
    ASSERT_TRUE(nginx_.start(QDir::homePath() + QStringLiteral("/nginx"), o));
    const QString server = QStringLiteral("127.0.0.1:%1").arg(nginx_.httpPort());
    const QUrl site(QStringLiteral("http://%1/").arg(server));
    const auto storeBytes = [this] {
        QByteArray all;
        for (const char* suffix : {"", "-wal", "-journal"}) {
            QFile f(storePath_ + QLatin1String(suffix));
            if (f.open(QIODevice::ReadOnly))
                all += f.readAll();
        }
        return all;
    };
    const auto runToEnd = [this](const TaskPtr& t) {
        EXPECT_TRUE(spinUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
        return t->status();
    };

    // added with its password
    cc_ = std::make_unique<LKCentralController>(engineOptions());
    cc_->initAfterMainWindowDidLoad();
    ASSERT_TRUE(cc_->addTaskWithStringUrl(QStringLiteral("http://alice:%1@%2/login/a.bin").arg(password, server)));
    TaskPtr added = cc_->taskListCopy()[0];
    EXPECT_EQ(added->urlString(), QStringLiteral("http://alice@%1/login/a.bin").arg(server));
    EXPECT_EQ(runToEnd(added), TaskStatusFinished) << "the login comes from the keyring";
    EXPECT_EQ(SecretStore::lookupNetworkPassword({QStringLiteral("alice"), QStringLiteral("127.0.0.1"), QStringLiteral("http"), nginx_.httpPort()}),
              password);
    cc_->waitForBackgroundWork();
    cc_.reset();
    EXPECT_FALSE(storeBytes().contains(password.toUtf8())) << "the store holds the link without its password";
    EXPECT_TRUE(storeBytes().contains(QStringLiteral("http://alice@%1/login/a.bin").arg(server).toUtf8()));

    // a record of today's versions, with the password in both links, and a keyring without it
    ASSERT_TRUE(SecretStore::clearNetworkPassword({QStringLiteral("alice"), QStringLiteral("127.0.0.1"), QStringLiteral("http"), nginx_.httpPort()}));
    {
        auto agent = LKCoreDataAgent::create(storePath_);
        ASSERT_TRUE(agent);
        const QString old = QStringLiteral("http://alice:%1@%2/login/b.bin").arg(password, server);
        TaskPtr t = Task::initWithURL(old, agent->tasksManagedObjectContext());
        t->setRedirectedTrueUrl(old);
        t->setPath(downloads_);
        t->setName(QStringLiteral("b.bin"));
        t->setStatus(TaskStatusActiveAtLastQuit);
        t->setCreatedOn(Clock::now());
        agent->saveToPersistentStoreImmediately();
        agent->stop();
    }
    ASSERT_TRUE(storeBytes().contains(password.toUtf8()));
    cc_ = std::make_unique<LKCentralController>(engineOptions());
    TaskPtr old = cc_->checkExistenceWithURL(QStringLiteral("http://alice@%1/login/b.bin").arg(server));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->redirectedTrueUrl().contains(password));
    cc_->initAfterMainWindowDidLoad(); // resumes it
    EXPECT_EQ(runToEnd(old), TaskStatusFinished);
    EXPECT_EQ(testhttp::sha256OfFile(old->fullPath()), sha);
    cc_->waitForBackgroundWork();
    cc_.reset();
    EXPECT_FALSE(storeBytes().contains(password.toUtf8()));
    EXPECT_FALSE(LKSecurityUtil::getPasswordFromKeychainForURL(site, QStringLiteral("alice")).isEmpty());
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
    cc_->commands().bgRenameTask(t, QStringLiteral("mine.bin"));
    cc_->commands().bgStartTask(t);
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
    ASSERT_EQ(t->status(), TaskStatusFinished);
    // the server's name does not replace the user's
    EXPECT_EQ(t->name(), QStringLiteral("mine.bin"));
    EXPECT_EQ(testhttp::sha256OfFile(downloads_ + QStringLiteral("/mine.bin")), sha_);
    EXPECT_EQ(QDir(downloads_).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("mine.bin")});
}
