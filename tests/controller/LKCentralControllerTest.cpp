#include "ControllerFixture.h"

#include "core/LKSecurityUtil.h"
#include "core/LKSpeedGovernor.h"
#include "platform/AlertPresenter.h"
#include "support/FullDisk.h"
#include "support/PlainUser.h"

#include <QFileInfo>
#include <array>
#include <map>
#include <condition_variable>
#include <future>
#include <thread>

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// ---------------------------------------------------------------- start-up

TEST_F(ControllerTest, ConstructionRegistersEveryHandlerAndStartsNothing)
{
    storeTasks({{link(1), TaskStatusActiveAtLastQuit}});
    LKCentralController& cc = make();
    // the window's and the cloud sign-in's; the preferences call the port, the engines report
    // through their interfaces
    EXPECT_EQ(cc.registeredNotificationCount(), 4);
    ASSERT_EQ(cc.taskListCopy().size(), 1u);
    EXPECT_FALSE(cc.isObserved(cc.taskListCopy()[0]));
    EXPECT_EQ(operatorCount(), 0);
}

// ---------------------------------------------------------------- the store in trouble

namespace {
struct Alerts {
    Alerts()
    {
        AlertPresenter::setPresenter([this](AlertRequest& r) {
            std::lock_guard<std::mutex> g(lock);
            shown.append({r.title, r.text});
            return int(kAlertFirstButtonReturn);
        });
    }
    ~Alerts() { AlertPresenter::setPresenter({}); }
    QList<QPair<QString, QString>> taken()
    {
        std::lock_guard<std::mutex> g(lock);
        return shown;
    }
    std::mutex lock;
    QList<QPair<QString, QString>> shown;
};
} // namespace

// The window says what happened to the list and where the old one is; the list shows what could
// be kept, and a transfer added now is in it.
TEST_F(ControllerTest, AStoreInTroubleIsToldInAWindow)
{
    storeTasks({{link(1), TaskStatusFinished}, {link(2), TaskStatusPause}});
    Alerts alerts;
    {
        SCOPED_TRACE("damaged");
        QFile f(storePath_);
        ASSERT_TRUE(f.resize(4096)); // the header page only: the table's pages are gone
        f.close();
        LKCentralController& cc = make();
        drain();
        const auto shown = alerts.taken();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].first, QString::fromLatin1(LKCentralController::kStoreDamagedTitle));
        const auto kept = QDir(QFileInfo(storePath_).absolutePath()).entryList({QStringLiteral("tasks.sqlite.damaged-*[0-9]")});
        ASSERT_EQ(kept.size(), 1);
        EXPECT_TRUE(shown[0].second.contains(QFileInfo(storePath_).absolutePath() + QLatin1Char('/') + kept[0])) << qPrintable(shown[0].second);
        EXPECT_TRUE(shown[0].second.contains(QString::fromLatin1(LKCentralController::kStorePartlyReadText))) << qPrintable(shown[0].second);
        EXPECT_TRUE(cc.addTaskWithStringUrl(link(3)));
        cc_.reset();
    }
    {
        SCOPED_TRACE("read-only folder");
        PlainUserFolder home;
        storePath_ = home.path() + QStringLiteral("/Larkspan/tasks.sqlite");
        QDir().mkpath(QFileInfo(storePath_).absolutePath());
        storeTasks({{link(1), TaskStatusFinished}, {link(2), TaskStatusPause}});
        ::chmod(QFile::encodeName(QFileInfo(storePath_).absolutePath()).constData(), 0500);
        home.handOver();
        {
            auto as = home.asPlainUser();
            make();
        }
        drain();
        const auto shown = alerts.taken();
        for (const auto& a : shown)
            SCOPED_TRACE(qPrintable(a.first + QStringLiteral(": ") + a.second));
        ASSERT_EQ(shown.size(), 2) << qPrintable(shown.back().first + QStringLiteral(": ") + shown.back().second);
        EXPECT_EQ(shown[1].first, QString::fromLatin1(LKCentralController::kStoreReadOnlyTitle));
        EXPECT_TRUE(shown[1].second.contains(storePath_)) << qPrintable(shown[1].second);
        EXPECT_EQ(cc_->taskListCopy().size(), 2u);
        EXPECT_TRUE(cc_->addTaskWithStringUrl(link(3)));
        EXPECT_EQ(cc_->taskListCopy().size(), 3u);
        cc_.reset();
    }
}

// A save that cannot write while the program runs (the disk full) is told in a window once.
TEST_F(ControllerTest, ASaveThatCannotWriteIsToldInAWindow)
{
    Defaults::standard().setBool(true, K::ManualStartDownload);
    Alerts alerts;
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    {
        FullDisk full({storePath_, storePath_ + QStringLiteral("-wal")});
        for (int i = 2; i < 6; ++i)
            EXPECT_TRUE(cc.addTaskWithStringUrl(link(i) + QStringLiteral("?") + QString(3000, QLatin1Char('q'))));
    }
    drain();
    const auto shown = alerts.taken();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].first, QString::fromLatin1(LKCentralController::kStoreReadOnlyTitle));
    EXPECT_EQ(cc.taskListCopy().size(), 5u);
}

struct ResumeCase {
    int limit;
    int stored;
    int expectStarted;
};

class ResumeTest : public ControllerTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, ResumesInListOrderUpToTheLimitAndQueuesTheRest)
{
    const ResumeCase c = GetParam();
    Defaults::standard().setInteger(c.limit, K::MaxConcurrentTasks);
    QList<QPair<QString, qint64>> links;
    for (int i = 0; i < c.stored; ++i)
        links.append({link(i), i % 2 ? TaskStatusInQueue : TaskStatusActiveAtLastQuit});
    storeTasks(links);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();

    const std::vector<TaskPtr> list = cc.taskListCopy();
    ASSERT_EQ(int(list.size()), c.stored);
    for (int i = 0; i < c.stored; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(cc.isObserved(list[size_t(i)]));
        if (i < c.expectStarted) {
            EXPECT_TRUE(operatorOf(list[size_t(i)]));
            EXPECT_EQ(list[size_t(i)]->status(), TaskStatusActive);
        } else {
            EXPECT_FALSE(operatorOf(list[size_t(i)]));
            EXPECT_EQ(list[size_t(i)]->status(), TaskStatusInQueue);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ResumeTest,
                         ::testing::Values(ResumeCase{3, 5, 3}, ResumeCase{25, 12, 10}, ResumeCase{5, 2, 2}),
                         [](const auto& i) { return "limit" + std::to_string(i.param.limit) + "of" + std::to_string(i.param.stored); });

TEST_F(ControllerTest, RecordsThatWereActiveResumeLikeThoseOfTheLastQuit)
{
    Defaults::standard().setInteger(2, K::MaxConcurrentTasks);
    storeTasks({{link(1), TaskStatusActive}, {link(2), TaskStatusActive}, {link(3), TaskStatusPrepare}});
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusActive, TaskStatusInQueue}));
    EXPECT_EQ(operatorCount(), 2);
}

struct CrashCase {
    const char* exception;
    double gap;
    bool paused;
};

class CrashTest : public ControllerTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, AnEarlyCrashPausesInsteadOfResuming)
{
    const CrashCase c = GetParam();
    Defaults& d = Defaults::standard();
    d.setString(QString::fromLatin1(c.exception), K::LKException);
    d.setDouble(5000.0, K::LKExceptionSince);
    d.setDouble(5000.0 + c.gap, K::LKExceptionTimestamp);
    storeTasks({{link(1), TaskStatusActiveAtLastQuit}, {link(2), TaskStatusInQueue}, {link(3), TaskStatusFinished}});
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    drain();

    if (c.paused) {
        EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusPause, TaskStatusPause, TaskStatusFinished}));
        EXPECT_EQ(operatorCount(), 0);
        // set before anything observed them: no change was seen
        EXPECT_TRUE(messagesNamed("updateSingleTask").isEmpty());
    } else {
        EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusActive, TaskStatusFinished}));
    }
    EXPECT_EQ(d.stringForKey(K::LKException), QString());
    EXPECT_GT(d.doubleForKey(K::LKExceptionSince), 5000.0);
}

INSTANTIATE_TEST_SUITE_P(Gaps, CrashTest,
                         ::testing::Values(CrashCase{"SIGSEGV", 5.0, true}, CrashCase{"SIGSEGV", 5.1, false},
                                           CrashCase{"", 1.0, false}),
                         [](const auto& i) { return std::string(i.param.exception[0] ? "crash" : "noCrash") + std::to_string(int(i.param.gap * 10)); });

// A .torrent that a link from the desktop fetched hands its trackers to the core only when they are
// all outside this machine and its network; else it waits in the new-transfer window.
TEST_F(ControllerTest, ATorrentFromADesktopLinkWithALocalTrackerWaitsForTheUser)
{
    make();
    cc_->initAfterMainWindowDidLoad();
    Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
    QStringList offered;
    NotificationRegistration offers(QLatin1String(LKCentralController::kOfferInNewTransferWindow),
                                    [&](const Notification& n) { offered << n.object.toString(); });
    cc_->bgAddNewTasks({.links = QStringLiteral("http://93.184.216.34/x.torrent"), .fromDesktop = true});
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_TRUE(t->fromDesktop());
    QFile torrent(t->fullPath());
    ASSERT_TRUE(torrent.open(QIODevice::WriteOnly));
    torrent.write("d8:announce25:http://127.0.0.1:6969/ann4:infod4:name5:a.bin6:lengthi1e12:piece lengthi16384e"
                  "6:pieces20:ABCDEFGHIJKLMNOPQRSTee");
    torrent.close();
    t->setIsHttpTorrentFile(true);
    finishByEngine(t);
    settle();
    EXPECT_EQ(offered, QStringList{t->fullPath()});
    EXPECT_EQ(cc_->taskListCopy().size(), 1u) << "no P2P transfer was added";
}

TEST_F(ControllerTest, P2PTransfersAtStartUp)
{
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=done");
    const QString magnet2 = QStringLiteral("magnet:?xt=urn:btih:BBCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=waiting");
    // another transfer's file of the same name (another torrent of that name) is not this one's
    const QString other = QStringLiteral("magnet:?xt=urn:btih:CBCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=other");
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    storeTasks({{magnet, TaskStatusActive}, {magnet2, TaskStatusActiveAtLastQuit}, {other, TaskStatusActive}},
               {{magnet, 150}, {other, 500}});
    QDir().mkpath(downloads_ + QStringLiteral("/p2p/done/sub"));
    for (const char* f : {"/p2p/done/a", "/p2p/done/sub/b", "/p2p/other"}) {
        QFile file(downloads_ + QLatin1String(f));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(f == std::string_view("/p2p/done/a") ? 100 : 50, 'x'));
    }
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    // data of its size already in the P2P folder: finished; P2P off: left as it was
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusFinished, TaskStatusActiveAtLastQuit, TaskStatusActive}));
}

// ---------------------------------------------------------------- adding

TEST_F(ControllerTest, AddingTheSameLinkFromManyThreadsMakesOneTransfer)
{
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    constexpr int kThreads = 8;
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            if (cc.addTaskWithStringUrl(link(7)))
                ++added;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(added.load(), 1);
    EXPECT_EQ(cc.taskListCopy().size(), 1u);
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_EQ(forcedNotices_.size(), kThreads - 1);
    ASSERT_FALSE(forcedNotices_.isEmpty());
    EXPECT_TRUE(forcedNotices_[0].startsWith(QStringLiteral("Duplicate Transfer: file7.bin\n[")));
}

TEST_F(ControllerTest, QueuedTransfersOfOneFileNameShowNamesOfTheirOwn)
{
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(QStringLiteral("http://127.0.0.1:9/d%1/f.bin").arg(i)));
    QStringList names;
    QList<qint64> statuses;
    for (const TaskPtr& t : cc.taskListCopy()) {
        names << t->name();
        statuses << t->status();
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("f.bin"), QStringLiteral("f 2.bin"), QStringLiteral("f 3.bin")}));
    EXPECT_EQ(statuses, (QList<qint64>{TaskStatusActive, TaskStatusInQueue, TaskStatusInQueue}));
}

TEST_F(ControllerTest, ARemoteTransferIsNeverSeenInTheListAsALocalOne)
{
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    constexpr int kLinks = 300;
    std::atomic<bool> done{false};
    std::atomic<int> seenLocal{0};
    // a reader of the list while the transfers are added, as the remote list's publisher is
    std::thread reader([&] {
        while (!done)
            for (const TaskPtr& t : cc.taskListCopy())
                if (!t->isRemote())
                    ++seenLocal;
    });
    for (int i = 0; i < kLinks; ++i)
        cc.addTaskWithStringUrl({.links = link(i), .later = true}, {.isRemote = true});
    done = true;
    reader.join();
    EXPECT_EQ(cc.taskListCopy().size(), size_t(kLinks));
    EXPECT_EQ(seenLocal.load(), 0);
}

TEST_F(ControllerTest, TheDuplicateNoticeNeverShowsTheLinksPassword)
{
    LKCentralController& cc = make();
    const QString withLogin = QStringLiteral("http://anna:s3cret@127.0.0.1:9/private.bin");
    ASSERT_TRUE(cc.addTaskWithStringUrl(withLogin));
    EXPECT_FALSE(cc.addTaskWithStringUrl(withLogin));
    std::lock_guard<std::mutex> g(lock_);
    ASSERT_EQ(forcedNotices_.size(), 1);
    EXPECT_TRUE(forcedNotices_[0].contains(QStringLiteral("[http://anna@127.0.0.1:9/private.bin]"))) << forcedNotices_[0].toStdString();
    EXPECT_FALSE(forcedNotices_[0].contains(QStringLiteral("s3cret")));
}

TEST_F(ControllerTest, MagnetLinksAreDuplicatesByInfoHash)
{
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    LKCentralController& cc = make();
    const QString hash = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    ASSERT_TRUE(cc.addTaskWithStringUrl(QStringLiteral("magnet:?xt=urn:btih:%1&dn=one&tr=udp://a").arg(hash)));
    const QStringList same = {
        QStringLiteral("magnet:?xt=urn:btih:%1&dn=other&tr=udp://b").arg(hash),
        QStringLiteral("magnet:?xt=urn:btih:%1").arg(hash.toLower()),
        QStringLiteral("magnet:?xt=urn:btih:00443214C74254B635CF84653A56D7C675BE77DF&dn=hex"),
    };
    for (const QString& l : same) {
        SCOPED_TRACE(l.toStdString());
        EXPECT_FALSE(cc.addTaskWithStringUrl(l));
        EXPECT_TRUE(cc.checkExistenceWithURL(l));
    }
    EXPECT_TRUE(cc.addTaskWithStringUrl(QStringLiteral("magnet:?xt=urn:btih:BBCDEFGHIJKLMNOPQRSTUVWXYZ234567")));
    EXPECT_EQ(cc.taskListCopy().size(), 2u);
}

TEST_F(ControllerTest, BatchesSkipShortAndRepeatedLines)
{
    LKCentralController& cc = make();
    const QString l = link(1);
    cc.bgAddNewTasks({.links = l + QStringLiteral("\n") + l + QStringLiteral("\nabcdef\n") + l.chopped(1)});
    drain();
    ASSERT_EQ(cc.taskListCopy().size(), 2u);
    EXPECT_TRUE(forcedNotices_.isEmpty());
    EXPECT_EQ(messagesNamed("transferAdded").size(), 2);
}

// Twenty links handed over one after another were added by as many threads at once and listed in
// any order; a batch's links each had a time of their own and were listed backwards.
TEST_F(ControllerTest, LinksAreAddedInTheOrderGivenAndABatchIsOneMoment)
{
    LKCentralController& cc = make();
    QStringList given, batch;
    for (int i = 20; i >= 1; --i)
        given << link(i);
    for (const QString& l : given)
        cc.commands().addNewTasksInOrder({.links = l});
    for (int i = 21; i <= 25; ++i)
        batch << link(i);
    cc.commands().addNewTasksInOrder({.links = batch.join(QLatin1Char('\n'))});
    cc.waitForBackgroundWork();
    drain();
    QStringList added;
    std::set<RefTime> batchTimes;
    const std::vector<TaskPtr> list = cc.taskListCopy();
    for (const TaskPtr& t : list) {
        added << t->urlString();
        if (batch.contains(t->urlString()))
            batchTimes.insert(t->createdOn());
    }
    EXPECT_EQ(added, given + batch);
    EXPECT_EQ(batchTimes.size(), 1u);
    // the batch came after the single links: it is the newest
    ASSERT_EQ(list.size(), 25u);
    EXPECT_GE(list[20]->createdOn(), list[19]->createdOn());
}

TEST_F(ControllerTest, AStartingRuleForEachKindOfLink)
{
    Defaults& d = Defaults::standard();
    d.setBool(true, K::ManualStartDownload);
    d.setString(QStringLiteral("larkspan.app"), K::ProductSiteHost); // the installers' site
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    ASSERT_TRUE(cc.addTaskWithStringUrl(QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")));
    ASSERT_TRUE(cc.addTaskWithStringUrl(LKAppUtil::pluginInstallerURL()));
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusInit, TaskStatusPause, TaskStatusActive}));
    d.setBool(false, K::ManualStartDownload);
    cc.bgAddNewTasks({.links = link(2), .later = true});
    EXPECT_EQ(cc.taskListCopy().back()->status(), TaskStatusInit);
    EXPECT_FALSE(cc.addTaskWithStringUrl(QStringLiteral("not a link")));
}

// A browser drops its own download only once Larkspan's server has answered: a transfer that
// would start later (a link good for one fetch would be refused by then) is taken out of the list
// and the browser keeps the file; one still starting is waited for.
struct HandedOverCase {
    const char* name;
    bool manual;
    bool busy;       // another transfer holds the only slot
    bool activate;   // the server answers at the start
    bool fail;
    const char* why; // nullptr: still to come
    bool kept;       // the transfer stays in the list
};

class HandedOverTest : public ControllerTest, public ::testing::WithParamInterface<HandedOverCase> {};

TEST_P(HandedOverTest, TheBrowserIsToldOnlyWhatLarkspanReallyTook)
{
    const HandedOverCase c = GetParam();
    Defaults::standard().setBool(c.manual, K::ManualStartDownload);
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    EXPECT_EQ(cc.handedOverOutcome(link(2)), std::nullopt);
    if (c.busy)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    activateOnStart_ = c.activate;
    failOnStart_ = c.fail;
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(2)));
    const std::optional<QString> outcome = cc.handedOverOutcome(link(2));
    if (c.why == nullptr)
        EXPECT_EQ(outcome, std::nullopt);
    else if (*c.why == '\0')
        EXPECT_EQ(outcome, QString());
    else
        EXPECT_THAT(outcome.value_or(QStringLiteral("(none)")).toStdString(), ::testing::HasSubstr(c.why));
    settle();
    EXPECT_EQ(cc.checkExistenceWithURL(link(2)) != nullptr, c.kept);
    EXPECT_EQ(cc.taskListCopy().size(), (c.busy ? 1u : 0u) + (c.kept ? 1u : 0u));
    // the browser, tired of waiting, goes on: only a transfer whose server has not answered goes
    if (c.kept) {
        cc.withdrawHandedOver(link(2));
        settle();
        EXPECT_EQ(cc.checkExistenceWithURL(link(2)) != nullptr, c.why != nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedOverTest,
    ::testing::Values(HandedOverCase{"answered", false, false, true, false, "", true},
                      HandedOverCase{"starting", false, false, false, false, nullptr, true},
                      HandedOverCase{"failed", false, false, true, true, "cannot be reached", true},
                      HandedOverCase{"queued", false, true, true, false, "queue", false},
                      HandedOverCase{"manualStart", true, false, true, false, "only when told", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ControllerTest, AFailureDuringTheFirstStartIsSeen)
{
    failOnStart_ = true;
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    settle();
    EXPECT_EQ(cc.taskListCopy()[0]->status(), TaskStatusError);
    EXPECT_EQ(notices_.filter(QStringLiteral("interrupted by an error")).size(), 1);
    EXPECT_FALSE(messagesNamed("updateSingleTask").isEmpty());
}

// ---------------------------------------------------------------- queue

enum class FreeSlot { Finish, Pause, Remove, Fail };

class QueueTest : public ControllerTest, public ::testing::WithParamInterface<FreeSlot> {};

TEST_P(QueueTest, TheQueueContinuesWhenASlotFrees)
{
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    std::vector<TaskPtr> list = cc.taskListCopy();
    ASSERT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusInQueue, TaskStatusInQueue}));
    switch (GetParam()) {
    case FreeSlot::Finish:
        finishByEngine(list[0]);
        break;
    case FreeSlot::Pause:
        cc.commands().bgPauseTask(list[0]);
        break;
    case FreeSlot::Remove:
        cc.commands().bgRemoveTask(list[0], false, 1);
        break;
    case FreeSlot::Fail:
        failByEngine(list[0]);
        break;
    }
    settle();
    EXPECT_EQ(list[1]->status(), TaskStatusActive);
    EXPECT_EQ(list[2]->status(), TaskStatusInQueue);
}

INSTANTIATE_TEST_SUITE_P(Events, QueueTest,
                         ::testing::Values(FreeSlot::Finish, FreeSlot::Pause, FreeSlot::Remove, FreeSlot::Fail),
                         [](const auto& i) { return std::string(std::array{"finish", "pause", "remove", "fail"}[size_t(i.param)]); });

TEST_F(ControllerTest, TheOldestWaitingTransferStartsFirstAndTheBlockedQueueStartsNone)
{
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    std::vector<TaskPtr> list = cc.taskListCopy();
    list[1]->setCreatedOn(50);
    list[2]->setCreatedOn(10);
    cc.commands().setDontContinueQueue(true);
    list[0]->setStatus(TaskStatusPause);
    settle();
    EXPECT_EQ(list[2]->status(), TaskStatusInQueue);
    cc.commands().setDontContinueQueue(false);
    cc.commands().continueWaitingQueue(1);
    EXPECT_EQ(list[2]->status(), TaskStatusActive);
    EXPECT_EQ(list[1]->status(), TaskStatusInQueue);
}

TEST_F(ControllerTest, ConcurrentStartsRespectTheLimit)
{
    Defaults::standard().setInteger(2, K::MaxConcurrentTasks);
    Defaults::standard().setBool(true, K::ManualStartDownload);
    LKCentralController& cc = make();
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    for (const TaskPtr& t : cc.taskListCopy())
        cc.performInBackground([&cc, t] { cc.commands().bgStartTask(t); });
    cc.waitForBackgroundWork();
    EXPECT_EQ(statuses().count(TaskStatusActive), 2);
    EXPECT_EQ(statuses().count(TaskStatusInQueue), 4);
}

struct LimitChange {
    int from, to;
    int expectStarted;
    int expectKey;
};

class LimitChangeTest : public ControllerTest, public ::testing::WithParamInterface<LimitChange> {};

TEST_P(LimitChangeTest, ARaisedLimitStartsWaitingTransfers)
{
    const LimitChange c = GetParam();
    Defaults& d = Defaults::standard();
    d.setInteger(c.from, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    for (int i = 1; i <= c.from + 8; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    const int before = statuses().count(TaskStatusActive);
    d.setInteger(c.to, K::MaxConcurrentTasks);
    settle();
    EXPECT_EQ(statuses().count(TaskStatusActive) - before, c.expectStarted);
    EXPECT_EQ(d.integerForKey(K::MaxConcurrentTasks), c.expectKey);
}

INSTANTIATE_TEST_SUITE_P(Changes, LimitChangeTest,
                         ::testing::Values(LimitChange{3, 5, 2, 5}, LimitChange{5, 3, 0, 3}, LimitChange{3, 12, 7, 10}),
                         [](const auto& i) { return "from" + std::to_string(i.param.from) + "to" + std::to_string(i.param.to); });

TEST_F(ControllerTest, PauseWithoutAnOperator)
{
    Defaults::standard().setBool(true, K::ManualStartDownload);
    LKCentralController& cc = make();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    const std::vector<TaskPtr> list = cc.taskListCopy();
    list[1]->setStatus(TaskStatusInQueue);
    list[2]->setStatus(TaskStatusPrepare);
    for (const TaskPtr& t : list)
        cc.commands().bgPauseTask(t);
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusInit, TaskStatusPause, TaskStatusInit}));
}

// What the list keeps of its records (counts by kind and status, the waiting ones in their order,
// the unfinished ones, the records by link) answers as a walk over the records does, through adds,
// starts, finishes, failures, pauses, removals, a record deleted in the store, a download again and
// a restart over the same store.
namespace {
void expectListKeepsItsRecords(LKCentralController& cc, const char* step)
{
    SCOPED_TRACE(step);
    const std::vector<TaskPtr> list = cc.taskListCopy();
    const LKTransferIndex::Counts c = cc.listIndex().counts();
    const bool p2pOn = LKAppUtil::p2pIsOn();
    std::map<std::pair<bool, qint64>, int> walked;
    std::array<int, 2> failed{};
    const Task* waiting = nullptr;
    RefTime waitingSince = 0;
    std::vector<Task*> unfinished;
    bool resumable = false, pausable = false, anyRunning = false, allPaused = true;
    for (const TaskPtr& t : list) {
        const Task::ListState s = t->listState();
        if (s.deleted) {
            EXPECT_FALSE(cc.taskWithUiid(t->uiid())) << "deleted: " << t->urlString().toStdString();
            continue;
        }
        if (s.status >= TaskStatusError)
            ++failed[s.isP2P()];
        else
            ++walked[{s.isP2P(), s.status}];
        if (s.status == TaskStatusInQueue && (!waiting || s.createdOn < waitingSince)) {
            waiting = t.get();
            waitingSince = s.createdOn;
        }
        if (s.status != TaskStatusFinished)
            unfinished.push_back(t.get());
        EXPECT_EQ(cc.checkExistenceWithURL(t->urlString()), t) << t->urlString().toStdString();
        EXPECT_EQ(cc.taskWithUiid(t->uiid()), t) << t->urlString().toStdString();
        if (s.isP2P() && !p2pOn)
            continue;
        const qint64 v = s.status;
        resumable = resumable || v == TaskStatusInit || v == TaskStatusPause || v >= TaskStatusError;
        pausable = pausable || v == TaskStatusActive || v == TaskStatusPrepare || v == TaskStatusInQueue || v == TaskStatusActiveAtLastQuit;
        if (v == TaskStatusActive || v == TaskStatusPause || v == TaskStatusPrepare || v == TaskStatusActiveAtLastQuit) {
            anyRunning = true;
            allPaused = allPaused && v == TaskStatusPause;
        }
    }
    for (bool p2p : {false, true}) {
        for (qint64 v : {TaskStatusInit, TaskStatusActive, TaskStatusPause, TaskStatusFinished, TaskStatusPrepare,
                         TaskStatusInQueue, TaskStatusActiveAtLastQuit})
            EXPECT_EQ(p2p ? c.p2p(v) : c.other(v), (walked[{p2p, v}])) << (p2p ? "P2P" : "HTTP") << " in status " << v;
        EXPECT_EQ(p2p ? c.p2pFailed() : c.otherFailed(), failed[p2p]) << (p2p ? "P2P" : "HTTP") << " failed";
    }
    std::vector<TaskPtr> live;
    QStringList ids;
    for (const TaskPtr& t : list)
        if (!t->isDeleted()) {
            live.push_back(t);
            ids.prepend(t->uiid());
        }
    EXPECT_EQ(cc.tasksWithUiids(ids), live) << "in the list's order";
    EXPECT_EQ(cc.listIndex().firstWaiting(), waiting);
    EXPECT_EQ(cc.listIndex().unfinished(), unfinished);
    EXPECT_EQ(cc.hasActiveTransfer(), (walked[{false, TaskStatusActive}] + walked[{true, TaskStatusActive}] > 0));
    const LKTopButtonStatuses buttons = cc.commands().topButtonStates();
    EXPECT_EQ((QList<bool>{buttons.localResumable, buttons.localPausable, buttons.localBusy, buttons.localAllPaused}),
              (QList<bool>{resumable, pausable, anyRunning, allPaused}));
    const int limit = LKAppUtil::maxConcurrentTransfers();
    for (const TaskPtr& t : list) {
        int others = 0;
        for (const TaskPtr& o : list)
            if (o != t && !o->isDeleted() && (o->status() == TaskStatusActive || o->status() == TaskStatusPrepare))
                ++others;
        EXPECT_EQ(cc.commands().checkConcurrentTask(t), others > 0 && others >= limit) << t->urlString().toStdString();
    }
}
} // namespace

TEST_F(ControllerTest, TheListsCountsFollowEveryChangeOfItsRecords)
{
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    Defaults::standard().setInteger(2, K::MaxConcurrentTasks);
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=one");
    storeTasks({{link(1), TaskStatusFinished}, {link(2), TaskStatusActiveAtLastQuit}, {link(3), TaskStatusInQueue},
                {link(4), TaskStatusPause}, {link(5), TaskStatusError}, {link(6), TaskStatusInQueue},
                {link(7), TaskStatusFinished}, {magnet, TaskStatusPause}});
    LKCentralController* cc = &make();
    expectListKeepsItsRecords(*cc, "loaded from the store");
    cc->initAfterMainWindowDidLoad();
    settle();
    expectListKeepsItsRecords(*cc, "resumed up to the limit");
    for (int i = 10; i < 14; ++i)
        ASSERT_TRUE(cc->addTaskWithStringUrl(link(i)));
    ASSERT_TRUE(cc->addTaskWithStringUrl(QStringLiteral("magnet:?xt=urn:btih:BBCDEFGHIJKLMNOPQRSTUVWXYZ234567")));
    settle();
    expectListKeepsItsRecords(*cc, "added while the limit is reached");
    auto running = [&] {
        std::vector<TaskPtr> out;
        for (const TaskPtr& t : cc->taskListCopy())
            if (t->status() == TaskStatusActive)
                out.push_back(t);
        return out;
    };
    ASSERT_EQ(running().size(), 2u);
    ASSERT_FALSE(running().empty());
    finishByEngine(running()[0]);
    settle();
    expectListKeepsItsRecords(*cc, "one finished, the next started");
    ASSERT_FALSE(running().empty());
    failByEngine(running()[0]);
    settle();
    expectListKeepsItsRecords(*cc, "one failed");
    ASSERT_FALSE(running().empty());
    cc->commands().bgPauseTask(running()[0]);
    settle();
    expectListKeepsItsRecords(*cc, "one paused");
    cc->commands().bgStartTask(cc->checkExistenceWithURL(link(5)));
    settle();
    expectListKeepsItsRecords(*cc, "a failed one started again");
    const QString removedId = cc->checkExistenceWithURL(link(12))->uiid();
    cc->commands().bgRemoveTask(cc->checkExistenceWithURL(link(12)), false, 1);
    cc->commands().bgRemoveTask(cc->checkExistenceWithURL(link(1)), false, 1);
    settle();
    EXPECT_FALSE(cc->taskWithUiid(removedId));
    expectListKeepsItsRecords(*cc, "a waiting and a finished one removed");
    cc->commands().bgRedownloadTask(cc->checkExistenceWithURL(link(7)));
    settle();
    expectListKeepsItsRecords(*cc, "a finished one downloaded again");
    cc->checkExistenceWithURL(link(4))->deleteFromContext();
    expectListKeepsItsRecords(*cc, "a record deleted in the store while in the list");
    ASSERT_FALSE(running().empty());
    finishByEngine(running()[0]);
    settle();
    cc->commands().bgRemoveAll(true);
    settle();
    expectListKeepsItsRecords(*cc, "every finished one removed");
    cc->appWillTerminate(QVariant(), true);
    cc_.reset();
    cc = &make();
    expectListKeepsItsRecords(*cc, "loaded again after the quit");
    cc->initAfterMainWindowDidLoad();
    settle();
    expectListKeepsItsRecords(*cc, "resumed again");
}

TEST_F(ControllerTest, TopButtonsOfAnEmptyList)
{
    LKCentralController& cc = make();
    EXPECT_EQ(cc.commands().topButtonStates(), (LKTopButtonStatuses{false, false, false, true, false, false}));
    cc.commands().bgUpdateTopButtonsStatus();
    drain();
    const auto m = messagesNamed("updateTopButtonStatuses");
    ASSERT_FALSE(m.isEmpty());
    EXPECT_EQ(m.last().statuses, cc.commands().topButtonStates());
}

TEST_F(ControllerTest, APausedHttpTransferHalvesTheCoreLimitOnlyWhileItRuns)
{
    Defaults& d = Defaults::standard();
    d.setBool(true, K::OverallDownloadLimit);
    d.setInteger(6, K::OverallDownloadSpeed);
    auto agent = std::make_shared<NiceMock<MockP2PAgent>>();
    make().p2p().setP2PAgentForTesting(agent);
    EXPECT_CALL(*agent, setRateLimitKbps(5, false));
    ASSERT_TRUE(cc_->addTaskWithStringUrl(link(1)));
    ::testing::Mock::VerifyAndClearExpectations(agent.get());
    EXPECT_CALL(*agent, setRateLimitKbps(10, false)).Times(::testing::AtLeast(1));
    cc_->commands().bgPauseTask(cc_->taskListCopy()[0]);
    settle();
}

// ---------------------------------------------------------------- finishing and observation

TEST_F(ControllerTest, FinishingPlaysTellsAndOpensByTheSettings)
{
    Defaults& d = Defaults::standard();
    d.setBool(true, K::OpenOnComplete);
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath());
    finishByEngine(t);
    settle();
    EXPECT_EQ(sounds_.load(), 1);
    EXPECT_EQ(notices_.filter(QStringLiteral("file1.bin Transfer Completed.")).size(), 1);
    EXPECT_EQ(opened_, QStringList{t->fullPath()});
    EXPECT_EQ(messagesNamed("taskFinishedAndUpdateDockTile").size(), 1);
    EXPECT_EQ(messagesNamed("updateTransfersVisibility").size(), 2); // 1, then 3
    EXPECT_FALSE(cc.hasOperator(t->uiid()));

    d.setBool(true, K::MuteAudibleNotification);
    d.setBool(false, K::OpenOnComplete);
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(2)));
    finishByEngine(cc.taskListCopy()[1]);
    settle();
    EXPECT_EQ(sounds_.load(), 1);
    EXPECT_EQ(opened_.size(), 1);
}

// A transfer that finishes inside its start reports while the start holds the list and start
// locks, on the thread of the start: its reaction runs later, on the controller's own queue.
TEST_F(ControllerTest, AFinishIsHandledOnTheControllersQueueWithoutItsLocks)
{
    finishOnStart_ = true;
    LKCentralController::Options o = options();
    struct Seen {
        std::thread::id thread;
        bool onQueue = false, listFree = false;
    };
    auto seen = std::make_shared<std::promise<Seen>>();
    LKCentralController* cc = nullptr;
    o.notify = [&, seen](const QString& text, bool, const QString&) {
        if (!text.endsWith(QStringLiteral("Transfer Completed.")))
            return;
        Seen s;
        s.thread = std::this_thread::get_id();
        s.onQueue = cc->isReactionThread();
        // another thread takes the list lock while the reaction waits for it: held here, it could not
        // (detached: were the lock held, it ends once the reaction has let it go)
        auto took = std::make_shared<std::promise<void>>();
        std::future<void> taken = took->get_future();
        std::thread([cc, took] {
            cc->taskListCopy();
            took->set_value();
        }).detach();
        s.listFree = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        seen->set_value(s);
    };
    cc_ = std::make_unique<LKCentralController>(o);
    cc = cc_.get();
    std::thread::id starter;
    std::thread start([&] {
        starter = std::this_thread::get_id();
        ASSERT_TRUE(cc_->addTaskWithStringUrl(link(1)));
    });
    start.join();
    auto done = seen->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Seen s = done.get();
    EXPECT_TRUE(s.onQueue);
    EXPECT_NE(s.thread, starter);
    EXPECT_TRUE(s.listFree);
    settle();
    EXPECT_EQ(cc_->taskListCopy()[0]->status(), TaskStatusFinished);
}

TEST_F(ControllerTest, AnEmptyTemporaryFileGoesAfterAFailure)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(2)));
    const std::vector<TaskPtr> list = cc.taskListCopy();
    writeFile(list[0]->fullPath() + QStringLiteral(".lkspdl"));
    QFile empty(list[0]->fullPath() + QStringLiteral(".lkspdl"));
    writeFile(list[1]->fullPath() + QStringLiteral(".lkspdl"), "x");
    QFile one(list[1]->fullPath() + QStringLiteral(".lkspdl"));
    failByEngine(list[0]);
    failByEngine(list[1]);
    settle();
    EXPECT_FALSE(empty.exists());
    EXPECT_TRUE(one.exists());
}

class LoginTest : public ControllerTest {
protected:
    void TearDown() override
    {
        AlertPresenter::setPresenter({});
        ControllerTest::TearDown();
    }
};

TEST_F(LoginTest, TheDialogNamesAndTheKeyringKeepsTheHostThatAsked)
{
    QString shownTitle;
    AlertPresenter::setPresenter([&](AlertRequest& r) {
        shownTitle = r.title;
        r.accessory->fields[0].text = QStringLiteral("alice");
        r.accessory->fields[1].text = QStringLiteral("s3cret");
        return int(kAlertFirstButtonReturn);
    });
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(QStringLiteral("http://127.0.0.1:9/dl/file.bin")));
    TaskPtr t = cc.taskListCopy()[0];
    t->setRedirectedTrueUrl(QStringLiteral("http://localhost:9/real/file.bin"));
    const int before = operatorCount();
    operatorOf(t)->finished = true; // an operator that reports a login need has ended
    operatorOf(t)->needLogin(TaskStatusHTTPLoginNeeded);
    ASSERT_TRUE(spinUntil([&] { return operatorCount() > before; }));
    EXPECT_EQ(shownTitle, QStringLiteral("Transfer \"file.bin\" from \"localhost\" requires login."));
    EXPECT_EQ(t->user(), QStringLiteral("alice"));
    EXPECT_EQ(t->sessionPassword(), QStringLiteral("s3cret"));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(QUrl(QStringLiteral("http://localhost:9/")), QStringLiteral("alice")),
              QStringLiteral("s3cret"));
    EXPECT_NE(LKSecurityUtil::getPasswordFromKeychainForURL(QUrl(QStringLiteral("http://127.0.0.1:9/")), QStringLiteral("alice")),
              QStringLiteral("s3cret"));
}

TEST_F(LoginTest, WhileTheLoginWindowIsOpenTheStoreHasItsStatusAndNoNoticeSaysError)
{
    QList<qint64> stored;
    QStringList noticesMeanwhile;
    bool shown = false;
    AlertPresenter::setPresenter([&](AlertRequest&) {
        shown = true;
        noticesMeanwhile = notices_;
        // what a kill -9 right now would leave, read through a second connection
        if (auto store = LKCoreDataAgent::create(storePath_, std::chrono::hours(1)))
            for (const TaskPtr& t : store->loadFetchedManagedObject())
                stored << t->status();
        return int(kAlertSecondButtonReturn);
    });
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(QStringLiteral("ftp://127.0.0.1:9/pub/file.bin")));
    TaskPtr t = cc.taskListCopy()[0];
    operatorOf(t)->needLogin(TaskStatusFTPLoginNeeded);
    ASSERT_TRUE(spinUntil([&] { return shown; }));
    EXPECT_EQ(stored, QList<qint64>{TaskStatusFTPLoginNeeded});
    EXPECT_TRUE(noticesMeanwhile.filter(QStringLiteral("interrupted by an error")).isEmpty()) << qPrintable(noticesMeanwhile.join(QLatin1Char('\n')));
}

TEST_F(LoginTest, EmptyFieldsMeanAnonymousAndCancelFails)
{
    int answer = kAlertFirstButtonReturn;
    AlertPresenter::setPresenter([&](AlertRequest& r) {
        r.accessory->fields[2].checked = false;
        return answer;
    });
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(2)));
    TaskPtr t = cc.taskListCopy()[0];
    TaskPtr waiting = cc.taskListCopy()[1];
    operatorOf(t)->needLogin(TaskStatusFTPLoginNeeded);
    settle();
    // a login wait frees no slot
    EXPECT_EQ(waiting->status(), TaskStatusInQueue);
    ASSERT_TRUE(spinUntil([&] { return t->user() == QLatin1String("anonymous"); }));
    EXPECT_EQ(t->sessionPassword(), LKAppUtil::anonymousPassword());

    answer = kAlertSecondButtonReturn;
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    operatorOf(t)->needLogin(TaskStatusHTTPLoginNeeded);
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusError; }));
    settle();
    EXPECT_EQ(t->lastError().value_or(LKError(QString())).text(), QStringLiteral("The login was cancelled."));
}

// ---------------------------------------------------------------- renaming

TEST_F(ControllerTest, RenamingAFinishedFileNeverLandsOnAnotherFile)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath(), "mine");
    writeFile(downloads_ + QStringLiteral("/b.bin"), "other");
    t->setStatus(TaskStatusFinished);

    cc.commands().bgRenameTask(t, QStringLiteral("b.bin"));
    EXPECT_EQ(t->name(), QStringLiteral("b 2.bin"));
    QFile other(downloads_ + QStringLiteral("/b.bin"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("other"));
    QFile moved(downloads_ + QStringLiteral("/b 2.bin"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("mine"));

    // names from outside are one file name in the same folder
    cc.commands().bgRenameTask(t, QStringLiteral("../../escape.bin"));
    EXPECT_FALSE(t->name().contains(QLatin1Char('/')));
    EXPECT_TRUE(QFileInfo::exists(t->fullPath()));
    EXPECT_EQ(QFileInfo(t->fullPath()).absolutePath(), QDir(downloads_).absolutePath());
}

// What is left after deleting the stem the rename field selects, or a name of only blanks and
// dots, renames neither the record nor its file; a name with a stem still goes through.
TEST_F(ControllerTest, ANameWithoutAStemRenamesNothing)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath(), "mine");
    t->setStatus(TaskStatusFinished);
    const QString before = t->name();
    for (const char* refused : {".bin", "..bin", " .bin", ". .tar", "...", " . ", "   ", "\u202e.bin"}) {
        const QString name = QString::fromUtf8(refused); // a right-to-left override is cleaned away first
        EXPECT_FALSE(LKTransferCommands::renameRefusal(name).isEmpty()) << refused;
        cc.commands().bgRenameTask(t, name);
        EXPECT_EQ(t->name(), before) << refused;
        EXPECT_EQ(QDir(downloads_).entryList(QDir::Files | QDir::Hidden), QStringList{before}) << refused;
    }
    for (const char* taken : {"a.bin", "_.bin", "notes", "x. .bin", "archive.tar.gz", ".config.txt"})
        EXPECT_TRUE(LKTransferCommands::renameRefusal(QString::fromUtf8(taken)).isEmpty()) << taken;
    cc.commands().bgRenameTask(t, QStringLiteral("a.bin"));
    EXPECT_EQ(t->name(), QStringLiteral("a.bin"));
    EXPECT_EQ(QDir(downloads_).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.bin")});
}

TEST_F(ControllerTest, TheTemporaryFileFollowsTheNameOfAnUnfinishedTransfer)
{
    activateOnStart_ = false;
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath() + QStringLiteral(".lkspdl"));
    QFile temp(t->fullPath() + QStringLiteral(".lkspdl"));
    writeFile(downloads_ + QStringLiteral("/new.bin"));
    cc.commands().bgRenameTask(t, QStringLiteral("new.bin"));
    EXPECT_EQ(t->name(), QStringLiteral("new 2.bin"));
    EXPECT_TRUE(QFileInfo::exists(downloads_ + QStringLiteral("/new 2.bin.lkspdl")));
    EXPECT_FALSE(temp.exists());

    // a move that fails gives the old name back, so the record still names its own file
    failTempRename_ = true;
    cc.commands().bgRenameTask(t, QStringLiteral("third.bin"));
    EXPECT_EQ(t->name(), QStringLiteral("new 2.bin"));
    EXPECT_TRUE(QFileInfo::exists(t->fullPath() + QStringLiteral(".lkspdl")));
}

// ---------------------------------------------------------------- removing, opening, downloading again

TEST_F(ControllerTest, RemovingMovesOnlyDataInsideTheFolderToTheTrash)
{
    Defaults::standard().setBool(true, K::ManualStartDownload);
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(2)));
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(3)));
    std::vector<TaskPtr> list = cc.taskListCopy();
    for (const TaskPtr& t : list)
        writeFile(t->fullPath());
    list[0]->setStatus(TaskStatusFinished);
    cc.commands().bgStartTask(list[1]);
    ASSERT_EQ(list[1]->status(), TaskStatusActive);
    // the record names the folder itself: never trashed
    list[2]->setPath(downloads_ + QStringLiteral("/sub"));
    QDir().mkpath(downloads_ + QStringLiteral("/sub"));

    cc.commands().bgRemoveTask(list[0], true, 1);
    cc.commands().bgRemoveTask(list[1], true, 1); // running: its data stays
    EXPECT_EQ(trashed_, QStringList{downloads_ + QStringLiteral("/file1.bin")});
    EXPECT_EQ(operatorOf(list[1])->removes.load(), 1);
    EXPECT_TRUE(QFileInfo::exists(downloads_ + QStringLiteral("/file2.bin")));
    EXPECT_EQ(cc.taskListCopy().size(), 1u);
    EXPECT_FALSE(cc.isObserved(list[0]));
    EXPECT_FALSE(LKCentralController::pathIsInsideTaskFolder(list[2], downloads_ + QStringLiteral("/sub")));
    EXPECT_FALSE(LKCentralController::pathIsInsideTaskFolder(list[2], downloads_));
}

TEST_F(ControllerTest, ARemovalWhoseDataCannotGoToTheTrashKeepsTheRecord)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath());
    t->setStatus(TaskStatusFinished);
    drain();
    failTrash_ = true;
    Defaults::standard().setBool(true, K::TrashFileOnRemove);
    for (bool all : {false, true}) {
        if (all)
            cc.commands().bgRemoveAll(true);
        else
            cc.commands().bgRemoveTask(t, true, 1);
        drain();
        EXPECT_EQ(cc.taskListCopy().size(), 1u) << all;
        EXPECT_TRUE(cc.isObserved(t)) << all;
        EXPECT_TRUE(QFileInfo::exists(t->fullPath())) << all;
        EXPECT_TRUE(notices_.last().contains(QStringLiteral("could not be moved to the Trash"))) << qPrintable(notices_.last());
    }
    // shown again after the window took it off its list, and not reported as removed
    EXPECT_FALSE(messagesNamed("transferAdded").isEmpty());
    const auto m = messagesNamed("removeAllFinishedWithResult");
    ASSERT_EQ(m.size(), 1);
    EXPECT_EQ(m[0].uiids, QStringList());
}

TEST_F(ControllerTest, TheNoticeOfAFailureSaysItsCause)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    settle();
    failByEngine(t, QStringLiteral("Writing \"file1.bin.lkspdl\" failed: No space left on device."));
    settle();
    ASSERT_FALSE(notices_.isEmpty());
    EXPECT_TRUE(notices_.last().endsWith(QStringLiteral("interrupted by an error. Writing \"file1.bin.lkspdl\" failed: No space left on device.")))
        << qPrintable(notices_.last());
    // the record keeps the cause while it is failed, and forgets it when it runs again
    ASSERT_TRUE(t->lastError());
    EXPECT_EQ(t->lastError()->text(), QStringLiteral("Writing \"file1.bin.lkspdl\" failed: No space left on device."));
    t->setStatus(TaskStatusInit);
    EXPECT_FALSE(t->lastError());
    // a later failure says its own cause only
    failByEngine(t, QStringLiteral("The server answered 500."));
    settle();
    EXPECT_TRUE(notices_.last().endsWith(QStringLiteral("interrupted by an error. The server answered 500."))) << qPrintable(notices_.last());
}

TEST_F(ControllerTest, RemoveAllFinishedNamesThemFromTheEndAndStartsNothing)
{
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    std::vector<TaskPtr> list = cc.taskListCopy();
    cc.commands().setDontContinueQueue(true);
    for (int i : {0, 2, 3})
        list[size_t(i)]->setStatus(TaskStatusFinished);
    cc.commands().setDontContinueQueue(false);
    cc.commands().bgRemoveAll(true);
    drain();
    const auto m = messagesNamed("removeAllFinishedWithResult");
    ASSERT_EQ(m.size(), 1);
    EXPECT_EQ(m[0].uiids, QStringList({list[3]->uiid(), list[2]->uiid(), list[0]->uiid()}));
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusInQueue, TaskStatusInQueue}));
}

class ClearAllTest : public LoginTest {};

TEST_F(ClearAllTest, ClearAllAsksFirstAndKeepsTheData)
{
    Defaults::standard().setBool(true, K::TrashFileOnRemove);
    int answer = kAlertFirstButtonReturn; // Cancel
    int asked = 0;
    AlertPresenter::setPresenter([&](AlertRequest&) {
        ++asked;
        return answer;
    });
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath());
    QFile f(t->fullPath());
    t->setStatus(TaskStatusFinished);

    cc.commands().clearAllAfterConfirmation();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(cc.taskListCopy().size(), 1u);
    answer = kAlertSecondButtonReturn;
    cc.commands().clearAllAfterConfirmation();
    EXPECT_TRUE(cc.taskListCopy().empty());
    EXPECT_TRUE(trashed_.isEmpty());
    EXPECT_TRUE(f.exists());
}

struct OpenCase {
    bool openInFinder;
    int mode;
    bool revealed;
};

class OpenTest : public ControllerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OpenOrRevealAFinishedFile)
{
    const OpenCase c = GetParam();
    Defaults::standard().setBool(c.openInFinder, K::OpenInFinder);
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath());
    cc.commands().setDontContinueQueue(true);
    t->setStatus(TaskStatusFinished);
    cc.commands().bgOpenTask(t, c.mode);
    EXPECT_EQ(revealed_.size(), c.revealed ? 1 : 0);
    EXPECT_EQ(opened_.size(), c.revealed ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenTest,
                         ::testing::Values(OpenCase{false, OpenModeReveal, true}, OpenCase{false, OpenModeDefault, false},
                                           OpenCase{true, OpenModeDefault, true}, OpenCase{true, OpenModeOpen, false}),
                         [](const auto& i) { return std::string(i.param.openInFinder ? "revealSetting" : "openSetting") + "Mode" + std::to_string(i.param.mode + 1); });

TEST_F(ControllerTest, OpeningWhatIsGoneOrFailed)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(2)));
    std::vector<TaskPtr> list = cc.taskListCopy();
    cc.commands().setDontContinueQueue(true);
    list[0]->setStatus(TaskStatusFinished);
    list[1]->setStatus(TaskStatusError);
    cc.commands().bgOpenTask(list[0], OpenModeDefault);
    cc.commands().bgOpenTask(list[1], OpenModeDefault);
    drain();
    EXPECT_EQ(messagesNamed("openTaskFailed").size(), 1);
    EXPECT_TRUE(opened_.isEmpty());
    EXPECT_TRUE(revealed_.isEmpty());
}

TEST_F(ControllerTest, DownloadAgainTrashesTheOldFileAndStartsFromZero)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    writeFile(t->fullPath(), "old");
    t->setDownloaded(3);
    t->setFilesize(3);
    finishByEngine(t);
    settle();
    // the change from finished back to 0 waits for the main window: run it off the main thread
    cc.performInBackground([&] { cc.commands().bgRedownloadTask(t); });
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    EXPECT_EQ(trashed_, QStringList{downloads_ + QStringLiteral("/file1.bin")});
    EXPECT_EQ(t->downloaded(), 0);
    EXPECT_EQ(t->filesize(), -2);
    EXPECT_EQ(t->status(), TaskStatusActive);
    EXPECT_EQ(operatorCount(), 2);
}

// ---------------------------------------------------------------- shut-down

TEST_F(ControllerTest, ShutDownStatuses)
{
    Defaults::standard().setInteger(10, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    std::vector<TaskPtr> list = cc.taskListCopy();
    operatorOf(list[1])->finishDuringPause = true;
    cc.commands().bgPauseTask(list[2]);
    settle(); // the pause's reaction looks for a waiting transfer before there is one
    list[3]->setStatus(TaskStatusInQueue);
    EXPECT_TRUE(cc.shouldShowQuittingIcon());

    cc.appWillTerminate(QVariant(), false);
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusActiveAtLastQuit, TaskStatusFinished, TaskStatusPause, TaskStatusInQueue}));
    EXPECT_FALSE(cc.isObserved(list[0]));

    // what was saved is what the next start finds
    cc_.reset();
    auto agent = LKCoreDataAgent::create(storePath_);
    QList<qint64> stored;
    for (const TaskPtr& t : agent->loadFetchedManagedObject())
        stored << t->status();
    EXPECT_EQ(stored, (QList<qint64>{TaskStatusActiveAtLastQuit, TaskStatusFinished, TaskStatusPause, TaskStatusInQueue}));
}

TEST_F(ControllerTest, AQueuePassUnderWayStartsNothingMoreOnceTheQueueIsBlocked)
{
    // Two slots free up (two transfers end at once) while the quit or a pause-all blocks the queue:
    // the pass has started the first waiting transfer when the block comes.
    Defaults::standard().setBool(true, K::ManualStartDownload);
    LKCentralController::Options o = options();
    std::atomic<bool> blockOnNextStart{false};
    o.makeHttpOperator = [this, &blockOnNextStart, make = o.makeHttpOperator](const TaskPtr& t,
                                                                              LKHTTPOperatorDelegate* d) {
        if (blockOnNextStart.exchange(false))
            cc_->commands().setDontContinueQueue(true);
        return make(t, d);
    };
    cc_ = std::make_unique<LKCentralController>(o);
    ASSERT_TRUE(cc_->addTaskWithStringUrl(link(1)));
    ASSERT_TRUE(cc_->addTaskWithStringUrl(link(2)));
    for (const TaskPtr& t : cc_->taskListCopy())
        t->setStatus(TaskStatusInQueue);
    settle();

    blockOnNextStart = true;
    cc_->commands().continueWaitingQueue(2);
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusInQueue}));
    EXPECT_EQ(operatorCount(), 1);
}

TEST_F(ControllerTest, TheWaitForAStuckOperatorIsBounded)
{
    LKCentralController::Options o = options();
    o.pauseWaitBound = std::chrono::milliseconds(300);
    cc_ = std::make_unique<LKCentralController>(o);
    ASSERT_TRUE(cc_->addTaskWithStringUrl(link(1)));
    TaskPtr t = cc_->taskListCopy()[0];
    operatorOf(t)->stuck = true; // its pause never ends: the quit returns only by its bound
    cc_->appWillTerminate(QVariant(), false);
    EXPECT_EQ(t->status(), TaskStatusActiveAtLastQuit);
}

TEST_F(ControllerTest, AQuitDoesNotWaitForAHandlerThatWaitsForTheMainThread)
{
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    t->setStatus(TaskStatusFinished);
    drain();
    // downloading again turns finished into 0, whose reaction posts to the main window, which does
    // not run its queue here
    cc.performInBackground([&] { cc.commands().bgRedownloadTask(t); });
    while (t->status() == TaskStatusFinished)
        std::this_thread::yield();
    ASSERT_TRUE(cc.waitForReactions()) << "the reaction has run; its post waits for the main thread";

    // a stuck quit is let go after a while, so that the test fails rather than hangs
    std::mutex m;
    std::condition_variable cv;
    bool quitDone = false, rescued = false;
    std::thread rescue([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(120), [&] { return quitDone; })) {
            rescued = true;
            LKMessageChannel::shutdown();
        }
    });
    cc.appWillTerminate(QVariant(), false);
    {
        std::lock_guard<std::mutex> g(m);
        quitDone = true;
    }
    cv.notify_all();
    rescue.join();
    EXPECT_FALSE(rescued) << "the quit ended only once the channel was shut";
    EXPECT_FALSE(cc.isObserved(t));
}

TEST_F(ControllerTest, QuittingIconRules)
{
    LKCentralController& cc = make();
    EXPECT_FALSE(cc.shouldShowQuittingIcon());
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[0];
    t->setFilesize(300000000);
    EXPECT_FALSE(cc.shouldShowQuittingIcon());
    t->setFilesize(300000001);
    EXPECT_TRUE(cc.shouldShowQuittingIcon());
}

// ---------------------------------------------------------------- P2P transfers through the agent

TEST_F(ControllerTest, AFailedRemoteCoreDropsTheAgentOffThePostersThread)
{
    struct RecordingAgent : NiceMock<MockP2PAgent> {
        std::thread::id* droppedOn = nullptr;
        std::atomic<bool>* dropped = nullptr;
        ~RecordingAgent() override
        {
            *droppedOn = std::this_thread::get_id();
            *dropped = true;
        }
    };
    std::thread::id droppedOn;
    std::atomic<bool> dropped{false};
    LKCentralController& cc = make();
    {
        auto agent = std::make_shared<RecordingAgent>();
        agent->droppedOn = &droppedOn;
        agent->dropped = &dropped;
        cc.p2p().setP2PAgentForTesting(agent);
    }
    ASSERT_TRUE(cc.p2p().mlnetIsRunning());
    // the agent reports this from its own queue, which would end inside its own callback; the
    // queue lives on until the drop (a thread id is only unique among living threads)
    std::thread::id poster;
    std::thread queue([&] {
        poster = std::this_thread::get_id();
        cc.p2pEvents()->remoteCoreFailed();
        EXPECT_TRUE(spinUntil([&] { return dropped.load(); }));
    });
    queue.join();
    settle();
    EXPECT_FALSE(cc.p2p().mlnetIsRunning());
    EXPECT_NE(droppedOn, std::thread::id());
    EXPECT_NE(droppedOn, poster);
}

TEST_F(ControllerTest, P2PCommandsGoToTheAgent)
{
    auto agent = std::make_shared<NiceMock<MockP2PAgent>>();
    ON_CALL(*agent, mlnetConnected()).WillByDefault(Return(true));
    LKCentralController& cc = make();
    cc.p2p().setP2PAgentForTesting(agent);
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=movie");
    const QString hash = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567");

    EXPECT_CALL(*agent, addTask(magnet, true));
    ASSERT_TRUE(cc.addTaskWithStringUrl(magnet));
    TaskPtr t = cc.taskListCopy()[0];
    EXPECT_EQ(t->status(), TaskStatusActive);

    EXPECT_CALL(*agent, pauseOrResumeTask(hash, false)).WillOnce(Return(true));
    cc.commands().bgPauseTask(t);
    EXPECT_EQ(t->status(), TaskStatusPause);

    // the core forgot it: resumed by sending the link again
    EXPECT_CALL(*agent, pauseOrResumeTask(hash, true)).WillOnce(Return(false));
    EXPECT_CALL(*agent, addTask(magnet, true));
    cc.commands().bgStartTask(t);
    EXPECT_EQ(t->status(), TaskStatusActive);

    EXPECT_CALL(*agent, renameTask(hash, QStringLiteral("film")));
    cc.commands().bgRenameTask(t, QStringLiteral("film"));

    // finished and TrashFileOnRemove off: the core keeps its file
    cc.commands().setDontContinueQueue(true);
    t->setStatus(TaskStatusFinished);
    cc.httpEvents()->transferFinished(t);
    settle();
    EXPECT_EQ(t->path(), Defaults::standard().stringForKey(K::P2PDownloadPath));
    EXPECT_CALL(*agent, removeTask(_)).Times(0);
    cc.commands().bgRemoveTask(t, false, 0);
    EXPECT_TRUE(cc.taskListCopy().empty());
}

TEST_F(ControllerTest, PauseAllAndResumeAll)
{
    Defaults::standard().setInteger(2, K::MaxConcurrentTasks);
    LKCentralController& cc = make();
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(cc.addTaskWithStringUrl(link(i)));
    ASSERT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusActive, TaskStatusInQueue, TaskStatusInQueue}));
    cc.commands().bgPauseAllTasks();
    settle();
    // nothing waiting took a freed slot
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusPause, TaskStatusPause, TaskStatusPause, TaskStatusPause}));
    EXPECT_FALSE(cc.commands().dontContinueQueue());
    cc.commands().bgResumeAllTasks({cc.taskListCopy()[3]->uiid()});
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusPause, TaskStatusPause, TaskStatusPause, TaskStatusActive}));
    cc.commands().bgResumeAllTasks();
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusInQueue, TaskStatusInQueue, TaskStatusActive}));
}

TEST_F(ControllerTest, ResumeAllLeavesRunningTransfersAloneAndP2PWhileItIsOff)
{
    Defaults::standard().setInteger(3, K::MaxConcurrentTasks);
    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=bt");
    storeTasks({{link(1), TaskStatusActive}, {link(2), TaskStatusPause}, {magnet, TaskStatusPause},
                {link(3), TaskStatusError}, {link(4), TaskStatusInit}, {link(5), TaskStatusPause}});
    LKCentralController& cc = make();
    cc.commands().bgResumeAllTasks();
    // the running one holds a slot: two more start, the rest wait
    EXPECT_EQ(statuses(), (QList<qint64>{TaskStatusActive, TaskStatusActive, TaskStatusPause, TaskStatusActive,
                                         TaskStatusInQueue, TaskStatusInQueue}));
    EXPECT_EQ(operatorCount(), 2);
    EXPECT_EQ(Defaults::standard().integerForKey(K::P2PSwitch), P2PModeOff) << "resume-all turns no P2P on";
}

TEST_F(ControllerTest, AFinishedInstallerIsOpenedAndLeavesTheListWithoutStartingTheQueue)
{
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    Defaults::standard().setString(QStringLiteral("larkspan.app"), K::ProductSiteHost); // the installers' site
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(LKAppUtil::pluginInstallerURL()));
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    const std::vector<TaskPtr> list = cc.taskListCopy();
    ASSERT_EQ(list[1]->status(), TaskStatusInQueue);
    finishByEngine(list[0]);
    settle();
    EXPECT_EQ(opened_, QStringList{list[0]->fullPath()});
    const auto removed = messagesNamed("removeTransferFromUI");
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].task, list[0]);
    EXPECT_EQ(list[1]->status(), TaskStatusInQueue);
    // the installer's file is never moved to the Trash
    writeFile(list[0]->fullPath());
    cc.commands().bgRemoveTask(list[0], true, 1);
    EXPECT_TRUE(trashed_.isEmpty());
}

// Without an address and a digest of its module, P2P never fetches anything on its own.
TEST_F(ControllerTest, TheP2PModuleIsFetchedOnlyFromAnAddressWithADigest)
{
    Defaults::standard().setBool(true, K::ManualStartDownload);
    EXPECT_EQ(Defaults::standard().stringForKey(K::P2PModuleURL), QString()) << "as shipped";
    const QString module = QStringLiteral("https://modules.example/mlnet.lksp.7zx");
    const struct {
        const char* what;
        QString url, digest;
        bool fetched;
    } cases[] = {
        {"as shipped", QString(), QString(), false},
        {"an address without a digest", module, QString(), false},
        {"a digest without an address", QString(), QString(64, QLatin1Char('a')), false},
        {"both", module, QString(64, QLatin1Char('a')), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Defaults::standard().setString(c.url, K::P2PModuleURL);
        Defaults::standard().setString(c.digest, K::P2PModuleSHA256);
        QFile::remove(storePath_);
        make();
        cc_->p2p().startMLNETCore(); // no core program is installed
        const std::vector<TaskPtr> list = cc_->taskListCopy();
        ASSERT_EQ(list.size(), c.fetched ? 1u : 0u);
        if (c.fetched)
            EXPECT_EQ(list[0]->urlString(), module);
        cc_->waitForBackgroundWork();
        cc_.reset();
    }
}

TEST_F(ControllerTest, DuplicatesOfTheModuleAndOfRemoteRequests)
{
    Defaults::standard().setString(QStringLiteral("https://modules.example/mlnet.lksp.7zx"), K::P2PModuleURL);
    Defaults::standard().setBool(true, K::ManualStartDownload);
    LKCentralController& cc = make();
    ASSERT_TRUE(cc.addTaskWithStringUrl(LKAppUtil::p2pModuleURL()));
    EXPECT_FALSE(cc.addTaskWithStringUrl(LKAppUtil::p2pModuleURL()));
    EXPECT_TRUE(forcedNotices_.isEmpty());

    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.taskListCopy()[1];
    EXPECT_FALSE(t->isRemote());
    EXPECT_TRUE(cc.addRemoteTaskWithStringUrl(link(1)));
    EXPECT_TRUE(t->isRemote());
    EXPECT_EQ(cc.taskListCopy().size(), 2u);
    EXPECT_TRUE(forcedNotices_.isEmpty());
}
