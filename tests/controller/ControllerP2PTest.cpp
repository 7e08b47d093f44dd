// The controller's P2P half with the real agent against the fake mlnet: transfers to finished,
// the commands, speed limits, restarts, quit and the eD2k search.
#include "p2p/P2PTestSupport.h"
#include "controller/ControllerFixture.h"
#include "support/FakeCoreProcess.h"
#include "support/FakeMlnet.h"
#include "support/KeyringGuard.h"
#include "support/TorrentFixture.h"

#include "core/LKPathUtil.h"
#include "core/LKSpeedGovernor.h"
#include "core/LKURLUtil.h"
#include "p2p/LKMLDonkeyCore.h"
#include "platform/AlertPresenter.h"
#include "platform/Base32.h"
#include "platform/RefTime.h"

#include <QProcess>
#include <QTimer>

#include <csignal>

namespace {
const QString kEd2kHash = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kEd2kLink = QStringLiteral("ed2k://|file|my%20movie.avi|4000|") + kEd2kHash + QStringLiteral("|/");
const QString kBtHash = QStringLiteral("mfrggzdfmztwq2lknnwg23tpobyxe43u");
const QString kMagnet = QStringLiteral("magnet:?xt=urn:btih:") + kBtHash + QStringLiteral("&dn=Some%20Thing");

class ControllerP2P : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        LARKSPAN_REQUIRE_KEYRING();
        ASSERT_TRUE(SecretStore::storeSecret(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret), kTestCorePassword));
        mlnet = std::make_unique<FakeMlnet>();
        configure();
    }

    void TearDown() override
    {
        ControllerTest::TearDown();
        if (mlnet)
            mlnet->killAll();
    }

    void configure(const QStringList& extra = {})
    {
        mlnet->configure(QStringList{QStringLiteral("password ") + kTestCorePassword, QStringLiteral("tick 40")} + extra);
    }

    TaskPtr add(const QString& link)
    {
        EXPECT_TRUE(cc_->addTaskWithStringUrl(link));
        return cc_->checkExistenceWithURL(link);
    }

    bool waitFor(const std::function<bool()>& condition, int ms = 20000) { return spinUntil(condition, ms); }

    // The core's file id of a link it was given, from its log.
    int coreFiles() const { return mlnet->logged(QStringLiteral("URL ")).size(); }

    std::unique_ptr<FakeMlnet> mlnet;
};

TEST_F(ControllerP2P, MagnetEd2kAndTorrentTransfersRunToFinished)
{
    configure({QStringLiteral("steps 4"), QStringLiteral("size 8000")});
    make();
    const QString torrentFile = QDir::homePath() + QStringLiteral("/multi.torrent");
    ASSERT_TRUE(::writeFile(torrentFile, multiFileTorrent()));

    const TaskPtr magnet = add(kMagnet);
    const TaskPtr ed2k = add(kEd2kLink);
    ASSERT_TRUE(magnet && ed2k);
    EXPECT_TRUE(magnet->willStartOnMlnetConnected()) << "waits for the core that the add started";
    ASSERT_TRUE(waitFor([&] { return cc_->p2p().mlnetIsRunning() && coreFiles() >= 2; })) << "handed over once the core is ready" << mlnet->log().join(QLatin1Char(10)).toStdString();
    EXPECT_EQ(mlnet->starts().size(), 1);
    EXPECT_TRUE(cc_->addTaskWithStringUrl(torrentFile));
    TaskPtr torrent;
    for (const TaskPtr& t : cc_->taskListCopy())
        if (t->isTorrent() && t != magnet)
            torrent = t;
    ASSERT_TRUE(torrent);

    ASSERT_TRUE(waitFor([&] {
        return magnet->status() == TaskStatusFinished && ed2k->status() == TaskStatusFinished && torrent->status() == TaskStatusFinished;
    })) << magnet->status() << " " << ed2k->status() << " " << torrent->status();
    EXPECT_EQ(ed2k->downloaded(), 4000);
    EXPECT_EQ(magnet->name(), QStringLiteral("Some Thing"));
    EXPECT_EQ(magnet->downloaded(), 8000);
    EXPECT_EQ(torrent->name(), QStringLiteral("folder"));
    EXPECT_EQ(torrent->downloaded(), 150);
    EXPECT_TRUE(torrent->isMultiFiles());
    EXPECT_EQ(mlnet->logged(QStringLiteral("WEB /submit reshare")).size(), 1) << "the core rescans before it gets a .torrent";
    EXPECT_TRUE(mlnet->logged(QStringLiteral("URL ")).last().endsWith(QStringLiteral(".torrent")));
    EXPECT_EQ(ed2k->path(), Defaults::standard().stringForKey(K::P2PDownloadPath));
}

TEST_F(ControllerP2P, TheCoreGetsTheTorrentItWasGivenOrTheTransferFailsWithTheCause)
{
    make();
    ASSERT_TRUE(add(kMagnet));
    ASSERT_TRUE(waitFor([&] { return cc_->p2p().mlnetIsRunning() && coreFiles() >= 1; }));
    const QString incoming = LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/incoming");

    // an older torrent of the same name is already in the core's folder
    ASSERT_TRUE(QDir().mkpath(incoming));
    ASSERT_TRUE(::writeFile(incoming + QStringLiteral("/multi.torrent"), nonCanonicalTorrent()));
    const QString torrentFile = QDir::homePath() + QStringLiteral("/multi.torrent");
    ASSERT_TRUE(::writeFile(torrentFile, multiFileTorrent()));
    ASSERT_TRUE(cc_->addTaskWithStringUrl(torrentFile));
    ASSERT_TRUE(waitFor([&] { return coreFiles() >= 2; }));
    const QString handed = mlnet->logged(QStringLiteral("URL ")).last();
    QFile copy(handed);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << handed.toStdString();
    EXPECT_EQ(copy.readAll(), multiFileTorrent()) << "the core got the older torrent";
    QFile older(incoming + QStringLiteral("/multi.torrent"));
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    EXPECT_EQ(older.readAll(), nonCanonicalTorrent());

    // no copy can be made: the transfer fails and says why, and the core gets nothing
    ASSERT_TRUE(QDir(incoming).removeRecursively());
    ASSERT_TRUE(::writeFile(incoming, "not a folder"));
    const QString movie = QDir::homePath() + QStringLiteral("/movie.torrent");
    ASSERT_TRUE(::writeFile(movie, nonCanonicalTorrent()));
    const TaskPtr failed = add(movie);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status(), TaskStatusError);
    ASSERT_TRUE(waitFor([&] { return notices_.join(u'|').contains(QLatin1String("cannot be made")); })) << notices_.join(u'|').toStdString();
    EXPECT_EQ(coreFiles(), 2);
}

TEST_F(ControllerP2P, PauseResumeRenameAndRemoveReachTheCore)
{
    configure({QStringLiteral("steps 1000000")});
    make();
    const TaskPtr t = add(kEd2kLink);
    ASSERT_TRUE(waitFor([&] { return t->status() == TaskStatusActive && t->downloaded() > 0; }));

    cc_->commands().bgPauseTask(t);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SWITCH 1 0")));
    EXPECT_TRUE(waitFor([&] { return t->status() == TaskStatusPause; }));
    // the core answers a moment later; what the agent took from the answer reaches the controller
    // with a later report, and the agent asks for files or uploaders after every few reports
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("ANSWERED SWITCH 1 0")));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("GET"), int(mlnet->logged(QStringLiteral("GET")).size()) + 2));
    ASSERT_TRUE(cc_->waitForReactions());
    EXPECT_EQ(t->status(), TaskStatusPause) << "the core's report of the pause agrees";

    cc_->commands().bgStartTask(t);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SWITCH 1 1")));
    EXPECT_TRUE(waitFor([&] { return t->status() == TaskStatusActive; }));

    cc_->commands().bgRenameTask(t, QStringLiteral("renamed.avi"));
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("RENAME 1 renamed.avi")));
    EXPECT_EQ(t->name(), QStringLiteral("renamed.avi")) << "the record keeps the user's name";

    cc_->commands().bgRemoveTask(t, false, 0);
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("REMOVE 1")));
    EXPECT_TRUE(cc_->taskListCopy().empty());

    // added again long after: the core's new file is not cancelled by what the table remembers
    const int removes = mlnet->logged(QStringLiteral("REMOVE ")).size();
    const TaskPtr again = add(kEd2kLink);
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitFor([&] { return again->status() == TaskStatusActive && again->downloaded() > 0; }));
    // a command sent now reaches the core after any cancel that the new file's reports caused
    cc_->commands().bgPauseTask(again);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SWITCH "), 3));
    EXPECT_EQ(mlnet->logged(QStringLiteral("REMOVE ")).size(), removes);
}

TEST_F(ControllerP2P, SpeedLimitsReachTheWebPortWithBasicAuth)
{
    make();
    const TaskPtr t = add(kEd2kLink);
    ASSERT_TRUE(waitFor([&] { return t->status() == TaskStatusActive; }));
    Defaults& d = Defaults::standard();
    d.setBool(true, K::OverallDownloadLimit);
    d.setInteger(30, K::OverallDownloadSpeed);
    d.setBool(true, K::P2PUploadLimit);
    d.setInteger(2, K::P2PUploadSpeed);
    NotificationCenter::defaultCenter().post(QLatin1String(LKCentralController::kUpdateSpeedLimitValues));
    const QString auth = QStringLiteral(" auth=admin:") + kTestCorePassword;
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("WEB /submit set max_hard_download_rate 30") + auth));
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("WEB /submit set max_hard_upload_rate 5") + auth)) << "at least 5 KB/s up";

    // HTTP transfers running: the core gets half
    const TaskPtr http = add(link(1));
    ASSERT_TRUE(waitFor([&] { return cc_->speedGovernor()->runningHttpTasksCount() > 0; }));
    NotificationCenter::defaultCenter().post(QLatin1String(LKCentralController::kUpdateSpeedLimitValues));
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("WEB /submit set max_hard_download_rate 15") + auth));
    for (const QString& l : mlnet->log())
        EXPECT_FALSE(l.startsWith(QStringLiteral("WEB")) && !l.contains(auth)) << l.toStdString();
}

TEST_F(ControllerP2P, RestartsAreCountedAndTheSixthTurnsP2POff)
{
    // dies before it ever welcomes us
    configure({QStringLiteral("start never"), QStringLiteral("die-after 200")});
    make();
    cc_->p2p().startMLNETCore();
    ASSERT_TRUE(waitFor([&] { return Defaults::standard().integerForKey(K::P2PSwitch) == P2PModeOff; }, 60000));
    EXPECT_EQ(mlnet->starts().size(), 6) << "the first start and five restarts";
    ASSERT_TRUE(waitFor([&] { return !cc_->p2p().mlnetIsRunning(); }));
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_TRUE(forcedNotices_.contains(QLatin1String(LKCentralControllerP2P::kRestartsExhaustedText))) << "shown, the window in front or not";
}

// A core that logs in and dies at once counts as one that does not work; one that ran a while
// before it died starts the count anew.
TEST_F(ControllerP2P, OnlyACoreThatRanAWhileStartsTheRestartCountAnew)
{
    for (const bool ranAWhile : {false, true}) {
        SCOPED_TRACE(ranAWhile ? "ran a while" : "died after its login");
        Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
        configure({QStringLiteral("die-after 700")});
        make();
        const int before = int(mlnet->starts().size());
        ManualClock clock(Clock::now());
        cc_->p2p().startMLNETCore();
        if (ranAWhile) {
            ASSERT_TRUE(waitFor([&] {
                clock.advance(10);
                return mlnet->starts().size() >= before + 8;
            }, 90000)) << "restarted again and again";
            EXPECT_NE(Defaults::standard().integerForKey(K::P2PSwitch), P2PModeOff);
        } else {
            ASSERT_TRUE(waitFor([&] { return Defaults::standard().integerForKey(K::P2PSwitch) == P2PModeOff; }, 60000));
            EXPECT_EQ(mlnet->starts().size(), before + 6) << "the first start and five restarts";
        }
        cc_->waitForBackgroundWork();
        cc_.reset();
        mlnet->killAll();
    }
}

TEST_F(ControllerP2P, KillAndQuitStopTheCore)
{
    configure({QStringLiteral("steps 1000000")});
    make();
    const TaskPtr t = add(kMagnet);
    ASSERT_TRUE(waitFor([&] { return t->status() == TaskStatusActive && t->downloaded() > 0; }));
    const qint64 first = mlnet->starts().value(0);

    cc_->p2p().killMLNET(LKCentralControllerP2P::CoreStop::Stopped);
    EXPECT_EQ(t->status(), TaskStatusPause) << "stopped: active P2P transfers pause";
    EXPECT_TRUE(waitFor([&] { return !FakeMlnet::isAlive(first); }));
    EXPECT_FALSE(cc_->p2p().mlnetIsRunning());

    cc_->commands().bgStartTask(t);
    ASSERT_TRUE(waitFor([&] { return mlnet->starts().size() == 2 && t->status() == TaskStatusActive; }));
    const qint64 second = mlnet->starts().value(1);
    cc_->appWillTerminate(QVariant(), false);
    EXPECT_FALSE(FakeMlnet::isAlive(second));
    EXPECT_EQ(t->status(), TaskStatusActive) << "a quit keeps the statuses for the next start";
}

// P2P off and on as the Preferences window switches them, while the window goes on: a core that
// ignores its stop requests takes seconds to end, and none of them on the main thread.
TEST_F(ControllerP2P, P2POffStopsTheCoreAndPausesTheRowsAtOnceAndOnStartsItAndResumesThem)
{
    configure({QStringLiteral("steps 1000000"), QStringLiteral("ignore-kill"), QStringLiteral("ignore-term")});
    make();
    const TaskPtr t = add(kEd2kLink);
    ASSERT_TRUE(waitFor([&] { return t->status() == TaskStatusActive && t->downloaded() > 0; }));
    const qint64 first = mlnet->starts().value(0);

    Defaults::standard().setInteger(P2PModeOff, K::P2PSwitch);
    cc_->p2p().killMLNET(LKCentralControllerP2P::CoreStop::SwitchedOff);
    // back from the call while the core still runs: the stop did not hold the main thread
    EXPECT_TRUE(FakeMlnet::isAlive(first));
    EXPECT_EQ(t->status(), TaskStatusPause) << "the row shows P2P off at once";
    EXPECT_EQ(t->rate(), 0);
    EXPECT_FALSE(cc_->p2p().mlnetIsRunning());
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(20);
    ASSERT_TRUE(waitFor([&] { return !FakeMlnet::isAlive(first); }, 30000)) << "the stop ends with SIGKILL";
    EXPECT_GT(turns, 10) << "the event loop kept turning meanwhile";
    const qint64 downloaded = t->downloaded();

    Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
    cc_->p2p().p2pSwitchedOn();
    ASSERT_TRUE(waitFor([&] { return mlnet->starts().size() == 2 && cc_->p2p().mlnetIsRunning(); }));
    EXPECT_TRUE(waitFor([&] { return t->status() == TaskStatusActive; })) << "what P2P off paused goes on";
    EXPECT_GE(t->downloaded(), downloaded);
}

// The core's state after a crash is the one it last saved: the program has it save its list once
// it holds a transfer, so a killed core comes back with the transfer and its bytes. The .torrent
// reaches the first core either at once (the core is ready) or from the core's folder once the
// core that the add started is ready. A core that never saved (killed before its save, or a
// program stopped with a core that saves nothing) gets it again from the transfer's own copy, not
// as a bare magnet, and is told to check the data its temporary file holds.
struct TorrentAdd {
    const char* label;
    bool coreReadyFirst;
    bool programRestarts;
    bool coreSaves;
};
const TorrentAdd kTorrentAdds[] = {
    {"AddedWhileTheCoreRuns", true, false, true},
    {"AddedBeforeTheCoreIsUp", false, false, true},
    {"KilledBeforeTheCoreSaved", true, false, false},
    {"ProgramRestartedWithACoreThatSavedNothing", true, true, false},
};
void PrintTo(const TorrentAdd& c, std::ostream* os)
{
    *os << c.label;
}

class ControllerP2PKill : public ControllerP2P, public ::testing::WithParamInterface<TorrentAdd> {};

TEST_P(ControllerP2PKill, ACoreKilledMidDownloadIsRestartedAndTheTorrentFinishesFromWhereItWas)
{
    const TorrentAdd& c = GetParam();
    // saved at its start only, unless told: the transfer added since is what the next core has
    // forgotten; a core that ignores its stop command ends on SIGTERM, without saving
    QStringList conf{QStringLiteral("state stale"), QStringLiteral("steps 400")};
    if (c.programRestarts)
        conf << QStringLiteral("ignore-kill");
    if (!c.coreSaves)
        conf << QStringLiteral("ignore-save");
    configure(conf);
    make();
    if (c.coreReadyFirst) {
        cc_->p2p().startMLNETCore();
        ASSERT_TRUE(waitFor([&] { return !messagesNamed("MLNETLivingDying").isEmpty(); }))
            << "the core said it is ready";
    }
    const QString torrentFile = QDir::homePath() + QStringLiteral("/movie.torrent");
    ASSERT_TRUE(::writeFile(torrentFile, nonCanonicalTorrent()));
    TaskPtr t = add(torrentFile);
    ASSERT_TRUE(t);
    // a core started by the add has its own start and first connection to go through first
    ASSERT_TRUE(waitFor([&] { return t->status() == TaskStatusActive && t->downloaded() > 200; }, 60000))
        << t->status() << " " << t->downloaded() << "\n" << mlnet->log().join(QLatin1Char('\n')).toStdString();
    qint64 lastSaved = 0;
    if (c.coreSaves) {
        ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SAVED 1"))) << "the core was asked to save once it held the transfer";
        // and again while it runs
        const int saves = int(mlnet->logged(QStringLiteral("SAVED ")).size());
        lastSaved = t->downloaded();
        ManualClock clock(Clock::now());
        clock.advance(25);
        ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SAVED "), saves + 1));
    }
    if (c.programRestarts) {
        cc_->waitForBackgroundWork();
        cc_.reset();
        ASSERT_FALSE(FakeMlnet::isAlive(mlnet->starts().value(0)));
        make().initAfterMainWindowDidLoad();
        t = cc_->checkExistenceWithURL(torrentFile);
        ASSERT_TRUE(t);
    } else {
        ::kill(pid_t(mlnet->starts().value(0)), SIGKILL);
    }
    ASSERT_LT(t->downloaded(), 1234) << "stopped mid-download";
    const qint64 before = t->downloaded();
    qint64 lowest = before;
    ASSERT_TRUE(waitFor([&] {
        lowest = std::min(lowest, t->downloaded());
        return t->status() == TaskStatusFinished;
    }, 60000)) << t->status() << "\n" << mlnet->log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(mlnet->starts().size(), 2);
    // a restored core goes on from its last save; one handed the transfer again, from its data
    EXPECT_GE(lowest, c.coreSaves ? lastSaved : before) << "the progress never went back past what the core kept";
    const QStringList handed = mlnet->logged(QStringLiteral("URL "));
    if (c.coreSaves) {
        EXPECT_EQ(handed.size(), 1) << "the restarted core had it from its save: " << handed.join(u'|').toStdString();
        const QStringList restored = mlnet->logged(QStringLiteral("RESTORED "));
        ASSERT_EQ(restored.size(), 1);
        EXPECT_GE(restored[0].section(QLatin1Char(' '), 2).toLongLong(), lastSaved) << "with its bytes as of its last save";
    } else {
        ASSERT_EQ(handed.size(), 2) << handed.join(u'|').toStdString();
        EXPECT_TRUE(handed[1].startsWith(u'/') && handed[1].endsWith(QStringLiteral(".torrent"))) << "not as a magnet: " << handed[1].toStdString();
        const QStringList checked = mlnet->logged(QStringLiteral("VERIFIED "));
        ASSERT_EQ(checked.size(), 1) << "handed again, the core checked the data it had";
        EXPECT_GT(checked[0].section(QLatin1Char(' '), 1).toLongLong(), 0);
    }
    EXPECT_TRUE(mlnet->logged(QStringLiteral("Unable to match URL")).isEmpty());
    EXPECT_EQ(t->downloaded(), 1234);
    QFile done(Defaults::standard().stringForKey(K::P2PDownloadPath) + QStringLiteral("/movie.mkv"));
    ASSERT_TRUE(done.open(QIODevice::ReadOnly));
    const QByteArray bytes = done.readAll();
    ASSERT_EQ(bytes.size(), 1234);
    for (int i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], char((i * 31 + 7) & 0xff)) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Torrent, ControllerP2PKill, ::testing::ValuesIn(kTorrentAdds),
                         [](const ::testing::TestParamInfo<TorrentAdd>& i) { return std::string(i.param.label); });

// A core killed while a magnet link waits for its metadata comes back with its placeholder from
// its saved list, and that placeholder waits for nothing any more: the link given again finds it
// there. The transfer still gets its metadata and finishes.
TEST_F(ControllerP2P, AMagnetWaitingForItsMetadataWhenTheCoreIsKilledStillFinishes)
{
    configure({QStringLiteral("state stale"), QStringLiteral("steps 4"), QStringLiteral("size 8000")});
    make();
    const QString hold = LKPathUtil::mlnetConfigFolder() + QStringLiteral("/hold-metadata");
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    ASSERT_TRUE(::writeFile(hold, QByteArray()));
    const TaskPtr magnet = add(kMagnet);
    ASSERT_TRUE(magnet);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SAVED 1"))) << "the core saved its list with the placeholder";
    ::kill(pid_t(mlnet->starts().value(0)), SIGKILL);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("RESTORED "))) << mlnet->log().join(QLatin1Char(10)).toStdString();
    ASSERT_TRUE(QFile::remove(hold));
    EXPECT_TRUE(waitFor([&] { return magnet->status() == TaskStatusFinished; }, 60000))
        << magnet->status() << " " << magnet->p2pNote().toStdString() << "\n" << mlnet->log().join(QLatin1Char(10)).toStdString();
    EXPECT_EQ(magnet->downloaded(), 8000);
    EXPECT_EQ(mlnet->starts().size(), 2);
}

TEST_F(ControllerP2P, ARestartWithAnOldCoreStateFetchesNothingRemovedOrFinishedAgainAndLosesNothingAdded)
{
    // the core saves when told by the test only: its state after the kill is an old one
    configure({QStringLiteral("state stale"), QStringLiteral("steps 100"), QStringLiteral("ignore-save")});
    make();
    auto link = [](const char* name, char digit) {
        return QStringLiteral("ed2k://|file|%1|4000|%2|/").arg(QLatin1String(name), QString(32, QLatin1Char(digit)));
    };
    const TaskPtr removed = add(link("removed.bin", '1'));
    const TaskPtr finished = add(link("finished.bin", '2'));
    ASSERT_TRUE(removed && finished);
    ASSERT_TRUE(waitFor([&] { return removed->downloaded() > 0 && finished->downloaded() > 0; }));
    // the core saves both while they run; what follows it never saves
    ASSERT_TRUE(LKMLDonkeyCore::webCommand({QStringLiteral("save")}));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SAVED 2")));
    cc_->commands().bgRemoveTask(removed, false, 0);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("REMOVE ")));
    ASSERT_TRUE(waitFor([&] { return finished->status() == TaskStatusFinished; }));
    const TaskPtr added = add(link("added.bin", '3'));
    ASSERT_TRUE(waitFor([&] { return added->status() == TaskStatusActive && added->downloaded() > 0; }));
    const int removes = mlnet->logged(QStringLiteral("REMOVE ")).size();

    ::kill(pid_t(mlnet->starts().value(0)), SIGKILL);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("RESTORED "), 2, 20000)) << "the old state is back in the core";
    // the removed file, brought back, is cancelled; the finished one, brought back unfinished, is
    // only held still (the core's cancel would delete the finished file); the added one goes on
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("REMOVE "), removes + 1, 20000)) << mlnet->log().join(QLatin1Char('\n')).toStdString();
    QString finishedID;
    for (const QString& r : mlnet->logged(QStringLiteral("RESTORED ")))
        if (r.contains(QString(32, QLatin1Char('2'))))
            finishedID = r.section(QLatin1Char(' '), 0, 0);
    ASSERT_FALSE(finishedID.isEmpty());
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("ANSWERED SWITCH ") + finishedID + QStringLiteral(" 0"), 1, 20000))
        << mlnet->log().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitFor([&] { return added->status() == TaskStatusFinished; }, 60000)) << added->status();
    EXPECT_EQ(mlnet->logged(QStringLiteral("REMOVE ")).size(), removes + 1) << "nothing the user kept was cancelled";
    EXPECT_TRUE(mlnet->logged(QStringLiteral("DELETED ")).isEmpty()) << mlnet->logged(QStringLiteral("DELETED ")).join(u'|').toStdString();
    EXPECT_EQ(added->downloaded(), 4000);
    EXPECT_EQ(finished->status(), TaskStatusFinished);
    EXPECT_EQ(finished->downloaded(), 4000) << "a finished record keeps its bytes";
    EXPECT_EQ(cc_->checkExistenceWithURL(link("removed.bin", '1')), nullptr);
    const QDir p2p(Defaults::standard().stringForKey(K::P2PDownloadPath));
    EXPECT_EQ(p2p.entryList(QDir::Files, QDir::Name), (QStringList{QStringLiteral("added.bin"), QStringLiteral("finished.bin")}))
        << "nothing landed a second time";
    {
        QFile kept(p2p.filePath(QStringLiteral("finished.bin")));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        const QByteArray bytes = kept.readAll();
        ASSERT_EQ(bytes.size(), 4000) << "the finished file is whole";
        for (int i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], char((i * 31 + 7) & 0xff)) << "byte " << i;
    }
    // the store keeps the finished record's bytes too
    cc_->waitForBackgroundWork();
    cc_.reset();
    make();
    const TaskPtr again = cc_->checkExistenceWithURL(link("finished.bin", '2'));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->downloaded(), 4000);
}

// The core takes no second torrent of a running one's name and says so in its log alone: the
// transfer fails with the reason, and a later start does not take the first one's file for its own.
TEST_F(ControllerP2P, ASecondTorrentOfARunningOnesNameFailsWithItsReasonAndNeverShowsFinished)
{
    configure({QStringLiteral("state stale"), QStringLiteral("steps 60")});
    make();
    const QString first = QDir::homePath() + QStringLiteral("/movie.torrent");
    ASSERT_TRUE(::writeFile(first, nonCanonicalTorrent()));
    // another torrent (another info-hash) whose file has the same name
    const QString second = QDir::homePath() + QStringLiteral("/movie-again.torrent");
    ASSERT_TRUE(::writeFile(second, QByteArray("d4:infod6:lengthi4321e4:name9:movie.mkv12:piece lengthi16384e6:pieces20:ABCDEFGHIJKLMNOPQRSTee")));
    const TaskPtr running = add(first);
    ASSERT_TRUE(running);
    ASSERT_TRUE(waitFor([&] { return running->status() == TaskStatusActive && running->downloaded() > 0; }));
    const TaskPtr refused = add(second);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(waitFor([&] { return refused->status() == TaskStatusError; })) << refused->status();
    ASSERT_TRUE(refused->lastError());
    EXPECT_EQ(refused->lastError()->text(), QString::fromLatin1(LKCentralControllerP2P::kTorrentNameTakenText).arg(QStringLiteral("movie.mkv")));
    ASSERT_TRUE(waitFor([&] { return running->status() == TaskStatusFinished; }));
    settle();
    EXPECT_EQ(mlnet->logged(QStringLiteral("URL ")).size(), 1) << "the core was not handed what it refuses";
    EXPECT_TRUE(mlnet->logged(QStringLiteral("Unable to match URL")).isEmpty());
    EXPECT_EQ(refused->status(), TaskStatusError);

    // a failed one stays failed; one left blank and running (as an older run left a refused
    // torrent) is not taken for finished by the file of its name (once the first is done, the
    // core takes it)
    for (const bool failed : {true, false}) {
        SCOPED_TRACE(failed ? "failed" : "left running");
        if (!failed)
            cc_->checkExistenceWithURL(second)->setStatus(TaskStatusActive);
        cc_->waitForBackgroundWork();
        cc_.reset();
        make().initAfterMainWindowDidLoad();
        const TaskPtr again = cc_->checkExistenceWithURL(second);
        ASSERT_TRUE(again);
        EXPECT_NE(again->status(), TaskStatusFinished) << "the first torrent's file is not this one's";
        EXPECT_EQ(again->downloaded(), 0);
        if (failed) {
            settle();
            EXPECT_EQ(again->status(), TaskStatusError);
        }
    }
    const TaskPtr done = cc_->checkExistenceWithURL(first);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), TaskStatusFinished);
}

// A .torrent that waits for a free slot keeps a copy of its own; handed over later it reaches the
// core with its trackers. A magnet link in the form made from a .torrent ("tr.0", "tr.1", ...)
// gets its trackers back once the metadata has come, as one with "tr" items does.
TEST_F(ControllerP2P, AQueuedTorrentKeepsItsOwnCopyAndNumberedMagnetTrackersComeBack)
{
    configure({QStringLiteral("drop-magnet-trackers"), QStringLiteral("steps 4"), QStringLiteral("size 8000")});
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    make();
    const TaskPtr first = add(kEd2kLink);
    ASSERT_TRUE(first);
    const QString torrentFile = QDir::homePath() + QStringLiteral("/multi.torrent");
    ASSERT_TRUE(::writeFile(torrentFile, multiFileTorrent()));
    const TaskPtr queued = add(torrentFile);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(QFileInfo::exists(LKCentralControllerP2P::ownTorrentPath(queued->p2pTaskHash())))
        << "the transfer that waits has its own copy";

    const QString numbered = QStringLiteral("magnet:?xt=urn:btih:") + QString(32, QLatin1Char('c'))
        + QStringLiteral("&dn=Numbered&tr.0=http%3A%2F%2Ftier0.example%2Fannounce&tr.1=udp%3A%2F%2Ftier1.example%3A6969");
    Defaults::standard().setInteger(5, K::MaxConcurrentTasks);
    const TaskPtr magnet = add(numbered);
    ASSERT_TRUE(magnet);
    ASSERT_TRUE(waitFor([&] { return magnet->status() == TaskStatusFinished && queued->status() == TaskStatusFinished; }))
        << magnet->status() << " " << queued->status() << "\n" << mlnet->log().join(QLatin1Char(10)).toStdString();
    bool given = false;
    for (const QString& c : mlnet->logged(QStringLiteral("COMMAND tracker ")))
        given = given || c.endsWith(QStringLiteral(" http://tier0.example/announce udp://tier1.example:6969"));
    EXPECT_TRUE(given) << mlnet->logged(QStringLiteral("COMMAND tracker ")).join(QLatin1Char(10)).toStdString();
}

// The core says a file is done while it still lies in its temp folder and moves it into the P2P
// download folder a moment later: the row reads finished only once the file is there, whole. A
// list saved after the move no longer holds the file, so a core killed then lands nothing twice.
TEST_F(ControllerP2P, ARowIsFinishedOnlyOnceItsFileIsInPlaceAndARestartLandsNothingTwice)
{
    configure({QStringLiteral("state stale"), QStringLiteral("steps 4"), QStringLiteral("commit-delay 1500")});
    make();
    const QDir p2p(Defaults::standard().stringForKey(K::P2PDownloadPath));
    const QString done = p2p.filePath(QStringLiteral("my movie.avi"));
    const TaskPtr t = add(kEd2kLink);
    ASSERT_TRUE(t);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("DONE ")));
    const int saves = int(mlnet->logged(QStringLiteral("SAVED ")).size());
    qint64 sizeWhenFinished = -1;
    ASSERT_TRUE(waitFor([&] {
        if (t->status() != TaskStatusFinished)
            return false;
        sizeWhenFinished = QFileInfo(done).exists() ? QFileInfo(done).size() : -1;
        return true;
    }));
    EXPECT_EQ(sizeWhenFinished, 4000) << "the row read finished before its file was in place";
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("COMMITTED ")));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SAVED "), saves + 1)) << "the list is saved once the file is in place";
    ::kill(pid_t(mlnet->starts().value(0)), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return mlnet->starts().size() == 2 && cc_->p2p().mlnetIsRunning(); }));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("GETFILES"), int(mlnet->logged(QStringLiteral("GETFILES")).size()) + 2));
    settle();
    EXPECT_TRUE(mlnet->logged(QStringLiteral("RESTORED ")).isEmpty()) << "the restarted core no longer holds the moved file";
    EXPECT_EQ(p2p.entryList(QDir::Files, QDir::Name), QStringList{QStringLiteral("my movie.avi")})
        << mlnet->log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(QFileInfo(done).size(), 4000);
    EXPECT_EQ(t->status(), TaskStatusFinished);
}

// The worst moment for a kill: the core has moved a done file, and its last saved list still
// holds it done and not moved. A core restarted from such a list moves it again, as an empty file
// beside the user's. No save of the list is asked for while a done file waits to be moved, not
// even the one due every few seconds while another transfer runs, so that list never exists.
TEST_F(ControllerP2P, ACoreKilledRightAfterItMovedAFinishedFileLandsNoEmptyCopy)
{
    configure({QStringLiteral("state stale"), QStringLiteral("steps 60"), QStringLiteral("commit-delay 3000")});
    make();
    const TaskPtr first = add(kEd2kLink);
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitFor([&] { return first->downloaded() >= 2000; }));
    // runs on while the first waits to be moved
    const QString otherLink = QStringLiteral("ed2k://|file|other.avi|4000|") + QString(32, QLatin1Char('e')) + QStringLiteral("|/");
    const TaskPtr other = add(otherLink);
    ASSERT_TRUE(other);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("DONE 1")));
    const int saves = int(mlnet->logged(QStringLiteral("SAVED ")).size());
    {
        // the save due while a transfer runs comes up now
        ManualClock clock(Clock::now());
        clock.advance(25);
        ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("COMMITTED 1"), 1, 20000));
        ::kill(pid_t(mlnet->starts().value(0)), SIGKILL);
    }
    EXPECT_EQ(mlnet->logged(QStringLiteral("SAVED ")).size(), saves) << "the list was saved while a done file waited to be moved";
    ASSERT_TRUE(waitFor([&] { return other->status() == TaskStatusFinished && mlnet->starts().size() == 2; }, 60000))
        << other->status() << "\n" << mlnet->log().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("COMMITTED "), 2));
    settle();
    const QDir p2p(Defaults::standard().stringForKey(K::P2PDownloadPath));
    EXPECT_EQ(p2p.entryList(QDir::Files, QDir::Name), (QStringList{QStringLiteral("my movie.avi"), QStringLiteral("other.avi")}))
        << mlnet->log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(QFileInfo(p2p.filePath(QStringLiteral("my movie.avi"))).size(), 4000);
    EXPECT_EQ(QFileInfo(p2p.filePath(QStringLiteral("other.avi"))).size(), 4000);
    EXPECT_EQ(first->status(), TaskStatusFinished);
}

TEST_F(ControllerP2P, ARefusedLoginIsToldToTheUser)
{
    mlnet->configure({QStringLiteral("password another-one"), QStringLiteral("tick 40")});
    make();
    ASSERT_TRUE(add(kEd2kLink));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("LOGIN refused admin")));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(lock_);
        return forcedNotices_.contains(QLatin1String(LKMLDonkeyAgent::kLoginRefusedText));
    }));
}

// Another local user's program on the core's GUI port refuses our login: the notice says the port
// is taken, not that our user name and password are wrong.
TEST_F(ControllerP2P, AGuiPortHeldByAnotherUserIsToldAsSuch)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "another user's program needs root to start";
    QProcess other;
    other.setProgram(QStringLiteral("/usr/bin/setpriv"));
    other.setArguments({QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                        FakeCoreProcess::programPath(), QStringLiteral("--port"), QString::number(mlnet->guiPort()),
                        QStringLiteral("--password"), QStringLiteral("not ours")});
    other.start();
    ASSERT_TRUE(other.waitForStarted());
    QByteArray said;
    ASSERT_TRUE(waitFor([&] {
        said += other.readAllStandardOutput();
        return said.contains("LISTENING") || other.state() != QProcess::Running;
    }));
    ASSERT_EQ(other.state(), QProcess::Running) << other.readAllStandardError().toStdString();
    make();
    ASSERT_TRUE(add(kEd2kLink));
    const QString told = QString::fromLatin1(LKMLDonkeyAgent::kGuiPortTakenText).arg(mlnet->guiPort());
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(lock_);
        return forcedNotices_.contains(told);
    })) << forcedNotices_.join(u'|').toStdString();
    other.kill();
    other.waitForFinished();
}

TEST_F(ControllerP2P, ASearchWaitsForTheCoreAndEndsWithOrWithoutResults)
{
    const QString script = QDir::homePath() + QStringLiteral("/search.txt");
    ASSERT_TRUE(::writeFile(script, QByteArray("big movie\tBig Movie.avi\t700000000\t00112233445566778899aabbccddeeff\t12\t0\n"
                                             "big movie\tSeen.avi\t5\tffeeddccbbaa99887766554433221100\t1\t1\n")));
    configure({QStringLiteral("script ") + script});
    make();
    cc_->p2p().bgDonkeySearch({QStringLiteral("big"), QStringLiteral("movie")}, 1048576, 0, QStringLiteral("avi"));
    EXPECT_EQ(cc_->p2p().waitingToSearch(), QStringLiteral("big movie")) << "kept until the core reports a server";
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("SEARCH big movie|1048576||avi")));
    ASSERT_TRUE(waitFor([&] { return !messagesNamed("refreshSearchResultList").isEmpty(); }));
    {
        const std::vector<TaskPtr> results = cc_->p2p().resultListCopy();
        ASSERT_EQ(results.size(), 1u) << "a file the core has already is dropped";
        const TaskPtr r = results.front();
        EXPECT_EQ(r->name(), QStringLiteral("Big Movie.avi"));
        EXPECT_EQ(r->availability(), 12);
        EXPECT_EQ(r->status(), TaskStatusSearchResult);
    }
    ASSERT_TRUE(waitFor([&] {
        for (const WindowCall& m : messagesNamed("refreshSearchResultList"))
            if (m.flag)
                return true;
        return false;
    })) << "results that all came early still end the search";
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("CLOSESEARCH 1 1")));

    cc_->p2p().bgDonkeySearch({QStringLiteral("nothing")}, 0, 0, QString());
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("SEARCH nothing|||")));
    EXPECT_TRUE(waitFor([&] { return !messagesNamed("showEmptySearchResultList").isEmpty(); }));
    EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("CLOSESEARCH 1 1"), 2));
}

TEST_F(ControllerP2P, ASearchWithoutAnEd2kServerEndsWithItsReasonAndNothingWaits)
{
    configure({QStringLiteral("no-server")});
    make();
    auto endedForLackOfServer = [&] {
        for (const WindowCall& m : messagesNamed("showEmptySearchResultList"))
            if (m.text == QLatin1String(LKCentralControllerP2P::kNoServerText))
                return true;
        return false;
    };
    // made before the core runs: it waits for a server, a while
    cc_->p2p().bgDonkeySearch({QStringLiteral("big"), QStringLiteral("movie")}, 0, 0, QString());
    EXPECT_EQ(cc_->p2p().waitingToSearch(), QStringLiteral("big movie"));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("GETUPLOADERS"))) << "the core's statistics came in";
    EXPECT_FALSE(endedForLackOfServer()) << "a core just started gets time to find a server";
    ManualClock clock(Clock::now());
    clock.advance(20);
    ASSERT_TRUE(waitFor(endedForLackOfServer)) << "then the search ends, saying why";
    EXPECT_TRUE(cc_->p2p().waitingToSearch().isEmpty());

    // the core has been without a server for long: a new search ends at once, unsent
    {
        window_->clear();
    }
    cc_->p2p().bgDonkeySearch({QStringLiteral("other")}, 0, 0, QString());
    EXPECT_TRUE(cc_->p2p().waitingToSearch().isEmpty()) << "nothing waits";
    ASSERT_TRUE(waitFor(endedForLackOfServer));
    EXPECT_TRUE(mlnet->logged(QStringLiteral("SEARCH")).isEmpty()) << "no server to ask: nothing was sent";
}

TEST_F(ControllerP2P, AMagnetWhoseTrackersTheCoreDropsGetsThemBackAndRowsWithoutSourceSaySo)
{
    configure({QStringLiteral("drop-magnet-trackers"), QStringLiteral("steps 4"), QStringLiteral("size 8000")});
    make();
    // with trackers: only those the core can use go back to it
    const QString tracked = kMagnet + QStringLiteral("&tr=http%3A%2F%2Ftracker.example%2Fannounce&tr=https%3A%2F%2Fsecure.example%2Fa"
                                                     "&tr=udp%3A%2F%2Ftracker.example%3A6969&tr=http%3A%2F%2Fa.example%2F%20x");
    const TaskPtr magnet = add(tracked);
    ASSERT_TRUE(magnet);
    ASSERT_TRUE(waitFor([&] { return magnet->status() == TaskStatusFinished; }))
        << "stuck at " << magnet->downloaded() << ": " << mlnet->log().join(QLatin1Char(10)).toStdString();
    EXPECT_EQ(magnet->downloaded(), 8000);
    bool given = false;
    for (const QString& c : mlnet->logged(QStringLiteral("COMMAND tracker ")))
        given = given || c.endsWith(QStringLiteral(" http://tracker.example/announce udp://tracker.example:6969"));
    EXPECT_TRUE(given) << mlnet->logged(QStringLiteral("COMMAND tracker ")).join(QLatin1Char(10)).toStdString();

    // without trackers nothing can bring sources back: the row says so
    const QString bare = QStringLiteral("magnet:?xt=urn:btih:") + QString(32, QLatin1Char('b')) + QStringLiteral("&dn=Bare");
    const TaskPtr lonely = add(bare);
    ASSERT_TRUE(lonely);
    ASSERT_TRUE(waitFor([&] { return lonely->name() == QStringLiteral("Bare") && lonely->p2pNote() == QLatin1String(LKCentralControllerP2P::kNoSourceNote); }))
        << lonely->p2pNote().toStdString();
    EXPECT_EQ(lonely->status(), TaskStatusActive);
    EXPECT_TRUE(magnet->p2pNote().isEmpty());
}

// A P2P file the core has no source for holds no slot: an HTTP transfer waiting behind it starts
// once the row says "No source", and one added later does not wait. Running transfers keep theirs.
TEST_F(ControllerP2P, ARowWithoutSourceHoldsNoQueueSlot)
{
    configure({QStringLiteral("drop-magnet-trackers"), QStringLiteral("steps 4")});
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    make();
    const TaskPtr lonely = add(QStringLiteral("magnet:?xt=urn:btih:") + QString(32, QLatin1Char('d')) + QStringLiteral("&dn=Lonely"));
    ASSERT_TRUE(lonely);
    ASSERT_TRUE(waitFor([&] { return lonely->status() == TaskStatusActive; }));
    const TaskPtr waiting = add(link(1));
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waitFor([&] { return lonely->p2pNote() == QLatin1String(LKCentralControllerP2P::kNoSourceNote); }))
        << lonely->p2pNote().toStdString();
    EXPECT_TRUE(waitFor([&] { return waiting->status() == TaskStatusActive; })) << waiting->status();
    const TaskPtr later = add(link(2));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status(), TaskStatusInQueue) << "the running HTTP transfer holds the one slot";
    EXPECT_EQ(lonely->status(), TaskStatusActive);
}

TEST_F(ControllerP2P, AnEd2kTransferWithoutAServerSaysSo)
{
    configure({QStringLiteral("no-server"), QStringLiteral("steps 1000000")});
    make();
    const TaskPtr ed2k = add(kEd2kLink);
    ASSERT_TRUE(ed2k);
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("GETFILES")));
    // the core's statistics may come before or after this point: time moves on while the rows are
    // watched, so the grace after the first of them passes whenever it came
    ManualClock clock(Clock::now());
    ASSERT_TRUE(waitFor([&] {
        clock.advance(0.5);
        return ed2k->p2pNote() == QLatin1String(LKCentralControllerP2P::kNoServerNote);
    })) << ed2k->p2pNote().toStdString();
}

TEST_F(ControllerP2P, WithNoCoreInstalledNothingIsFetchedTheRowsSaySoAndTheUserIsToldOnce)
{
    QFile::remove(mlnet->program());
    Defaults::standard().setString(QDir::homePath() + QStringLiteral("/no-core/mlnet"), QLatin1String(LKMLDonkeyCore::kProgramKey));
    QStringList alerts;
    QString alertText;
    std::mutex alertLock;
    AlertPresenter::setPresenter([&](AlertRequest& r) {
        std::lock_guard<std::mutex> g(alertLock);
        alerts << r.title;
        alertText = r.text;
        return int(kAlertNoAnswer);
    });
    make();
    const TaskPtr magnet = add(kMagnet);
    const TaskPtr ed2k = add(kEd2kLink);
    ASSERT_TRUE(magnet && ed2k);
    const QString note = QLatin1String(LKCentralControllerP2P::kNoCoreNote);
    ASSERT_TRUE(waitFor([&] { return magnet->p2pNote() == note && ed2k->p2pNote() == note; }));
    cc_->p2p().bgDonkeySearch({QStringLiteral("big")}, 0, 0, QString());
    ASSERT_TRUE(waitFor([&] {
        for (const WindowCall& m : messagesNamed("showEmptySearchResultList"))
            if (m.text == note)
                return true;
        return false;
    })) << "the search ends, saying why";
    EXPECT_TRUE(cc_->p2p().waitingToSearch().isEmpty());
    settle();
    EXPECT_FALSE(cc_->checkExistenceWithURL(LKAppUtil::p2pModuleURL())) << "no module is fetched";
    EXPECT_EQ(cc_->taskListCopy().size(), 2u) << "no row besides the two transfers";
    EXPECT_FALSE(cc_->p2p().mlnetIsRunning());
    {
        std::lock_guard<std::mutex> g(alertLock);
        EXPECT_EQ(alerts, QStringList{QLatin1String(LKCentralControllerP2P::kNoCoreTitle)}) << "told once";
        // where the settings file is on this desktop (XDG_CONFIG_HOME, else ~/.config)
        EXPECT_TRUE(alertText.contains(QStringLiteral(" ") + Defaults::standard().filePath() + QStringLiteral(" "))) << alertText.toStdString();
        EXPECT_FALSE(alertText.contains(QLatin1String("~/"))) << alertText.toStdString();
    }

    // a core is installed: the rows forget the note, a paused one too, and the others go on
    cc_->commands().bgPauseTask(ed2k);
    ASSERT_TRUE(waitFor([&] { return ed2k->status() == TaskStatusPause; }));
    ASSERT_TRUE(QFile::copy(FakeCoreProcess::programPath(), mlnet->program()));
    QFile::setPermissions(mlnet->program(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Defaults::standard().setString(mlnet->program(), QLatin1String(LKMLDonkeyCore::kProgramKey));
    cc_->p2p().startMLNETCore();
    ASSERT_TRUE(waitFor([&] { return magnet->status() == TaskStatusFinished; }));
    EXPECT_TRUE(magnet->p2pNote().isEmpty());
    EXPECT_EQ(ed2k->status(), TaskStatusPause);
    EXPECT_TRUE(ed2k->p2pNote().isEmpty()) << "the paused row no longer says that no core is installed";
    AlertPresenter::setPresenter({});
}
} // namespace

namespace {
using ::testing::_;
using ::testing::NiceMock;

// The rate report's rules, with the agent mocked.
class RateReports : public ControllerTest {
protected:
    static LKMLDonkeyTaskPtr entry(const QString& key, qint64 status, double age, qint64 downloaded = 0, float speed = 0)
    {
        auto e = std::make_shared<LKMLDonkeyTask>();
        e->setLink(key.toLower());
        e->setStatus(status);
        e->setLastUpdateTime(Clock::now() - age);
        e->setDownloaded(downloaded);
        e->setFileSize(4000);
        e->setCurrSpeed(speed);
        return e;
    }

    static QVariantMap table(std::initializer_list<LKMLDonkeyTaskPtr> entries)
    {
        QVariantMap m;
        for (const LKMLDonkeyTaskPtr& e : entries)
            m.insert(e->link(), QVariant::fromValue(e));
        return m;
    }
};

TEST_F(RateReports, FreshEntriesUpdateStaleOnesAreHandedOverAgain)
{
    const QString ed2kKey = QStringLiteral("urn:ed2k:") + kEd2kHash;
    const QString btKey = QStringLiteral("urn:btih:") + kBtHash.toUpper();
    storeTasks({{kEd2kLink, TaskStatusActive}, {kMagnet, TaskStatusActive}});
    LKCentralController& cc = make();
    auto agent = std::make_shared<NiceMock<MockP2PAgent>>();
    std::atomic<int> readded{0};
    EXPECT_CALL(*agent, resetMLDonkeyTaskStatus(kBtHash)).Times(1);
    EXPECT_CALL(*agent, addTask(kMagnet, true)).WillOnce([&] { ++readded; });
    EXPECT_CALL(*agent, addTask(kEd2kLink, _)).Times(0);
    cc.p2p().setP2PAgentForTesting(agent);
    const TaskPtr ed2k = cc.checkExistenceWithURL(kEd2kLink);
    const TaskPtr magnet = cc.checkExistenceWithURL(kMagnet);
    ASSERT_TRUE(ed2k && magnet);

    cc.p2p().ratesChange(7, 999, table({entry(ed2kKey, TaskStatusActive, 1, 1500, 250.7f), entry(btKey, TaskStatusActive, 45, 100, 9)}));
    EXPECT_EQ(ed2k->downloaded(), 1500);
    EXPECT_EQ(ed2k->rate(), 250);
    EXPECT_EQ(magnet->rate(), 0) << "a stale entry's transfer shows no speed";
    EXPECT_EQ(magnet->downloaded(), 0);
    EXPECT_EQ(cc.speedGovernor()->mlnetUpRate(), 7);
    EXPECT_EQ(cc.speedGovernor()->mlnetDownRate(), 250) << "the transfers' rates, not the core's total";
    ASSERT_TRUE(spinUntil([&] { return readded == 1; }, 5000)) << "the core forgot it: handed over again";

    // an entry being removed speaks for nothing; a state change counts, a finished one stays
    cc.p2p().ratesChange(0, 0, table({entry(ed2kKey, LKMLDonkeyTask::kStatusRemoving, 0, 3000)}));
    EXPECT_EQ(ed2k->downloaded(), 1500);
    cc.p2p().ratesChange(0, 0, table({entry(ed2kKey, TaskStatusPause, 0, 1500)}));
    EXPECT_EQ(ed2k->status(), TaskStatusPause);
    cc.p2p().ratesChange(0, 0, table({entry(ed2kKey, TaskStatusFinished, 0, 4000)}));
    EXPECT_EQ(ed2k->status(), TaskStatusFinished);
    cc.p2p().ratesChange(0, 0, table({entry(ed2kKey, TaskStatusActive, 0, 4000)}));
    EXPECT_EQ(ed2k->status(), TaskStatusFinished);
    cc.waitForBackgroundWork();
}

TEST_F(RateReports, TorrentInformationRules)
{
    const QString magnet2 = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    storeTasks({{kMagnet, TaskStatusTorrentUnreadable}, {magnet2, TaskStatusPause}});
    LKCentralController& cc = make();
    const TaskPtr a = cc.checkExistenceWithURL(kMagnet);
    const TaskPtr b = cc.checkExistenceWithURL(magnet2);
    a->setFilesize(-2);
    auto info = [](const QString& hash, const QString& name, qint64 size, int files) {
        return LKTorrentInfo{hash, name, size, files};
    };
    cc.p2p().handleTorrentInfo(info(kBtHash.toUpper(), kBtHash.toUpper(), 1, 0));
    EXPECT_EQ(a->name(), QStringLiteral("Some Thing")) << "a placeholder named by the hash leaves the name";
    EXPECT_EQ(a->filesize(), -2) << "nor a size of 1";
    EXPECT_EQ(a->status(), TaskStatusActive);
    cc.p2p().handleTorrentInfo(info(kBtHash.toUpper(), QStringLiteral("Real"), 8000, 3));
    EXPECT_EQ(a->name(), QStringLiteral("Real"));
    EXPECT_EQ(a->filesize(), 8000);
    EXPECT_TRUE(a->isMultiFiles());
    cc.p2p().handleTorrentInfo(info(QStringLiteral("abcdefghijklmnopqrstuvwxyz234567"), QStringLiteral("x"), 5, 0));
    EXPECT_EQ(b->status(), TaskStatusPause) << "a paused transfer stays paused";
}
} // namespace

namespace {
// The installed module against the digest this version expects.
TEST_F(ControllerP2P, AModuleOfAnotherVersionIsReplacedOnlyWhenTheUserSaysSo)
{
    Defaults::standard().setString(QString(32, QLatin1Char('0')), QLatin1String(LKMLDonkeyCore::kModuleDigestKey));
    Defaults::standard().setString(QStringLiteral("https://modules.example/mlnet.lksp.7zx"), K::P2PModuleURL);
    Defaults::standard().setString(QString(64, QLatin1Char('a')), K::P2PModuleSHA256);
    for (const qint64 answer : {qint64(0), qint64(1000)}) {
        SCOPED_TRACE(answer);
        make();
        cc_->p2p().setMlnetUpgradeDialogResult(answer);
        ::writeFile(LKMLDonkeyCore::markerPath(), "haha");
        const int asked = messagesNamed("askP2PModuleUpgrade").size();
        cc_->p2p().startMLNETCore();
        // the module is read in the background, then the question comes
        ASSERT_TRUE(waitFor([&] { return messagesNamed("askP2PModuleUpgrade").size() == asked + 1; }));
        if (answer == 1000) {
            EXPECT_FALSE(cc_->p2p().mlnetIsRunning());
            EXPECT_TRUE(cc_->checkExistenceWithURL(LKAppUtil::p2pModuleURL())) << "the new module is downloaded";
            EXPECT_FALSE(QFile::exists(LKMLDonkeyCore::markerPath())) << "the new core gets the first-run options";
        } else {
            EXPECT_TRUE(cc_->p2p().mlnetIsRunning()) << "a refusal keeps the installed core";
            EXPECT_TRUE(mlnet->waitForLog(QStringLiteral("START ")));
        }
        cc_->p2p().killMLNET(LKCentralControllerP2P::CoreStop::Stopped);
        cc_->waitForBackgroundWork();
        cc_.reset();
    }
    // the digest of this very program: no question
    Defaults::standard().setString(LKMLDonkeyCore::moduleDigest(mlnet->program()), QLatin1String(LKMLDonkeyCore::kModuleDigestKey));
    make();
    const int asked = messagesNamed("askP2PModuleUpgrade").size();
    cc_->p2p().startMLNETCore();
    ASSERT_TRUE(waitFor([&] { return cc_->p2p().mlnetIsRunning(); }));
    EXPECT_EQ(messagesNamed("askP2PModuleUpgrade").size(), asked);
}
} // namespace

namespace {
TEST_F(ControllerP2P, AHexMagnetLinkIsFollowedUnderTheCoresBase32Name)
{
    configure({QStringLiteral("steps 2")});
    make();
    // the core names it by the same hash in base32, upper case
    const QString hex = QString::fromLatin1(Base32::decode(kBtHash).value_or(QByteArray()).toHex());
    ASSERT_EQ(hex.size(), 40);
    const TaskPtr t = add(QStringLiteral("magnet:?xt=urn:btih:") + hex + QStringLiteral("&dn=Hex"));
    ASSERT_TRUE(t);
    ASSERT_TRUE(waitFor([&] { return t->status() == TaskStatusFinished; })) << t->status();
    EXPECT_EQ(t->downloaded(), 1000000);
}
} // namespace

namespace {
class SearchAgent : public NiceMock<MockP2PAgent> {
public:
    SearchAgent() { ON_CALL(*this, mlnetConnected()).WillByDefault(::testing::Return(true)); }
    void startSearch(const QString&, qint64, qint64, const QString&) override { ++searches; }
    void closeSearch() override { ++closes; }
    std::atomic<int> searches{0}, closes{0};
};

TEST_F(RateReports, ASearchKeepsAHundredResultsAndStopsWithThePanel)
{
    LKCentralController& cc = make();
    auto agent = std::make_shared<SearchAgent>();
    cc.p2p().setP2PAgentForTesting(agent);
    cc.p2p().bgDonkeySearch({QStringLiteral("many")}, 0, 0, QString());
    EXPECT_EQ(agent->searches, 1);
    auto result = [](int i) {
        auto r = std::make_shared<LKMLDonkeyTask>();
        r->setLink(QStringLiteral("urn:ed2k:%1").arg(i, 32, 16, QLatin1Char('0')));
        r->setFileName(QStringLiteral("r%1.avi").arg(i));
        r->setFileSize(100 + i);
        return LKP2PSearchHit{LKMLDonkeyTask::generateP2PLink(*r), r->fileName(), r->fileSize(), 0};
    };
    for (int i = 1; i <= 101; ++i)
        cc.p2p().handleNewSearchResult(result(i));
    {
        const std::vector<TaskPtr> results = cc.p2p().resultListCopy();
        ASSERT_EQ(results.size(), 100u) << "the 100th is kept, the 101st is not";
        EXPECT_EQ(results.back()->name(), QStringLiteral("r100.avi"));
    }
    EXPECT_EQ(agent->closes, 1) << "the 101st closes the search";
    ASSERT_TRUE(spinUntil([&] { return messagesNamed("refreshSearchResultList").size() == 101; }, 5000));
    EXPECT_TRUE(messagesNamed("refreshSearchResultList").last().flag);
    cc.p2p().handleNewSearchResult(result(102));
    EXPECT_EQ(agent->closes, 1) << "a closed search takes nothing more";

    // a new search, then the panel closes while it runs
    cc.p2p().bgDonkeySearch({QStringLiteral("again")}, 0, 0, QString());
    cc.p2p().handleNewSearchResult(result(1));
    cc.p2p().stopMlnetSearch();
    EXPECT_EQ(agent->closes, 2);
    EXPECT_TRUE(cc.p2p().resultListCopy().empty());
}
} // namespace
