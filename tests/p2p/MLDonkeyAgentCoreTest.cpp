// The agent end to end against the fake core (tests/support/fakecore) on 127.0.0.1.
#include "P2PTestSupport.h"
#include "support/FakeCoreProcess.h"
#include "support/KeyringGuard.h"
#include "support/TorrentFixture.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKCommonUtil.h"
#include "core/TaskStatus.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {
namespace K = LKDefaultsKey;

// Drives a real LKMLDonkeyAgent over a socket and judges it from both ends: by the lines the fake
// core writes, and by the events and reports the RecordingDelegate keeps. SetUp stores two
// different passwords, then startCore or pointAt puts host and port into the shared Defaults, and
// the agent is started after that because it takes its address from there. The core is a separate
// process, so a test waits for a line or a condition before it reads a result. Defaults and the
// keyring outlive a single test, which is why SetUp writes them again and TearDown puts the
// secret's key back.
const QString kPassword = kTestCorePassword;
const QString kLocalPassword = QStringLiteral("the local core's own");
const QString kEd2kHash = QStringLiteral("0123456789abcdef0123456789abcdef");
// The size and the name come back in the checks: the finished task must have 4000 bytes and be
// called "my movie.avi", with %20 decoded to a blank.
const QString kEd2kLink = QStringLiteral("ed2k://|file|my%20movie.avi|4000|") + kEd2kHash + QStringLiteral("|/");
// Reports and the task table are looked up by this exact key, whose hash is in upper case;
// getKeyFromHash answers with the same key in lower case.
const QString kEd2kKey = QStringLiteral("urn:ed2k:") + kEd2kHash.toUpper();
const QString kBtHash = QStringLiteral("mfrggzdfmztwq2lknnwg23tpobyxe43u");
const QString kMagnet = QStringLiteral("magnet:?xt=urn:btih:") + kBtHash + QStringLiteral("&dn=Some%20Thing");
// the core writes a magnet link's hash in upper case
const QString kBtKey = QStringLiteral("urn:btih:") + kBtHash.toUpper();

class AgentAgainstFakeCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        LARKSPAN_REQUIRE_KEYRING();
        LKAppUtil::loadDefaults(true);
        // the fake core is a remote core (127.0.0.1 is not the local core's address), so it needs
        // the password typed for a remote core; the local core's secret must not log in. The
        // local one is an entry of this process alone: the other tests share the keyring.
        LKMLDonkeyAgent::setLoginPasswordSecretKey(localSecretKey());
        ASSERT_TRUE(SecretStore::storeSecret(localSecretKey(), kLocalPassword));
        // startCore gives the fake core this same password, so a login with the local secret would
        // be refused and the test would notice.
        ASSERT_TRUE(SecretStore::storeSecret(QLatin1String(K::MlnetRemotePassword), kPassword));
    }

    void TearDown() override
    {
        // Only the entry named after this process is removed. The remote password stays in the
        // keyring and is stored again by the next SetUp.
        SecretStore::clearSecret(localSecretKey());
        // The key's name is static in the agent and outlives the test. Left as it was, later tests
        // in this process would look for the local password under an entry that has just been
        // cleared.
        LKMLDonkeyAgent::setLoginPasswordSecretKey(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret));
    }

    // Process 4711 gets "mlnetPassword-4711". The name is the same for the whole run, so SetUp and
    // TearDown speak of the same entry.
    static QString localSecretKey()
    {
        return QStringLiteral("mlnetPassword-%1").arg(QCoreApplication::applicationPid());
    }

    // No port is passed, so it is asked of the core once that runs, and only then written to the
    // settings. If the start fails the settings stay untouched and the caller has to stop, hence
    // the ASSERT_TRUE around each call.
    bool startCore(const QStringList& extra = {})
    {
        core = std::make_unique<FakeCoreProcess>(QStringList{QStringLiteral("--password"), kPassword, QStringLiteral("--tick"), QStringLiteral("40")} + extra);
        if (!core->start())
            return false;
        pointAt(core->port());
        return true;
    }

    // Has to come before startMLNET: the agent is told no address directly and finds the core
    // through these two settings.
    static void pointAt(quint16 port)
    {
        Defaults::standard().setString(QStringLiteral("127.0.0.1"), QLatin1String(K::MlnetHost));
        Defaults::standard().setInteger(port, QLatin1String(K::MlnetPort));
    }

    // The short reconnect delay lets a second connection come up well within the 10 s the waits
    // allow. The timeout given here holds for ordinary connections only; a trial of a remote core
    // replaces it with kTrialTimeout.
    void startAgent(double timeout = 10.0)
    {
        agent = std::make_unique<LKMLDonkeyAgent>(&delegate);
        agent->setTimeout(timeout);
        agent->setReconnectDelay(0.1);
        agent->startMLNET();
    }

    // Events add up until clearEvents, so a login after a drop must be asked for with times = 2;
    // with 1 the old event would do. The connected flag is needed as well, because the event of a
    // lost connection stays in the list. qWaitFor runs the event loop meanwhile, without which an
    // agent on this thread could not work.
    bool loggedIn(int times = 1)
    {
        return QTest::qWaitFor([&] {
            return agent->mlnetConnected() && notes.count(P2PEvent::kReadyForTransfers) >= times;
        }, 10000);
    }

    // A loopback port that nothing listens on (it was free a moment ago).
    static quint16 unusedPort()
    {
        // The probe stops listening when it goes out of scope, which frees the port for the core
        // started later. 0 means that listening failed, and the callers assert against it.
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
    }

    static bool waitFor(const std::function<bool()>& condition, int ms = 10000) { return QTest::qWaitFor(condition, ms); }

    // The agent holds a pointer to the delegate. Members are destroyed in reverse order, so
    // standing before the agent keeps the delegate alive until the agent is gone.
    RecordingDelegate delegate;
    RecordingDelegate& notes = delegate;
    std::unique_ptr<FakeCoreProcess> core;
    std::unique_ptr<LKMLDonkeyAgent> agent; // dropped before the core stops
};
} // namespace

TEST_F(AgentAgainstFakeCore, LogsInAndFollowsAnEd2kAndAMagnetLinkToFinished)
{
    // Few steps let both files finish within the wait; the pause test asks for a million to get
    // the opposite.
    ASSERT_TRUE(startCore({QStringLiteral("--steps"), QStringLiteral("4")}));
    startAgent();
    EXPECT_TRUE(core->waitForLine(QStringLiteral("PROTOCOL 41"))) << "the version message goes first";
    EXPECT_TRUE(core->waitForLine(QStringLiteral("LOGIN ok admin"))) << "user from the settings, password from the keyring";
    EXPECT_TRUE(core->waitForLine(QStringLiteral("INTERESTED 1")));
    ASSERT_TRUE(loggedIn());
    EXPECT_EQ(notes.count(P2PEvent::kConnected), 1);

    agent->addTask(kEd2kLink, true);
    agent->addTask(kMagnet, true);
    EXPECT_TRUE(core->waitForLine(QStringLiteral("URL ") + kEd2kLink));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("URL ") + kMagnet));

    // Both reports are tested for presence before their status is read, since lastFor has nothing
    // to give until the file was in a report.
    ASSERT_TRUE(waitFor([&] {
        const auto e = delegate.lastFor(kEd2kKey);
        const auto b = delegate.lastFor(kBtKey);
        return e && e->status == TaskStatusFinished && b && b->status == TaskStatusFinished;
    }));
    const auto e = delegate.lastFor(kEd2kKey);
    EXPECT_EQ(e->downloaded, 4000);
    EXPECT_EQ(e->fileSize, 4000);
    EXPECT_EQ(e->fileName, QStringLiteral("my movie.avi"));
    EXPECT_EQ(agent->getKeyFromHash(kEd2kHash, -1).second, kEd2kKey.toLower());

    // the placeholder of a magnet link, then the file of its metadata
    ASSERT_EQ(notes.count(P2PEvent::kTorrentInfo), 2);
    // Before its metadata arrives a magnet link has no name but its hash, in upper case as the
    // core writes it. The later event for the same hash brings the real name and the count of two
    // files.
    const QVariantMap placeholder = notes.all(P2PEvent::kTorrentInfo).first().info;
    EXPECT_EQ(placeholder.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoName)).toString(), kBtHash.toUpper());
    const QVariantMap info = notes.all(P2PEvent::kTorrentInfo).last().info;
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoHash)).toString().toLower(), kBtHash);
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoName)).toString(), QStringLiteral("Some Thing"));
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoFileCount)).toInt(), 2);
    // One matching report is enough, since others may hold different rates: the upload sum must be
    // exactly 320, the download sum only above 40.
    bool rated = false;
    for (const auto& r : delegate.reports())
        rated = rated || (r.up == 320 && r.down > 40);
    EXPECT_TRUE(rated) << "TCP and UDP rates are summed";
    EXPECT_TRUE(core->waitForLine(QStringLiteral("GETUPLOADERS")));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("CLIENTINFO ")));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("GETFILES")));
}

TEST_F(AgentAgainstFakeCore, PauseResumeRenameAndRemove)
{
    // With a million steps the file is still running when it is paused, resumed and renamed.
    ASSERT_TRUE(startCore({QStringLiteral("--steps"), QStringLiteral("1000000")}));
    startAgent();
    ASSERT_TRUE(loggedIn());
    agent->addTask(kEd2kLink, true);
    // addTask only sends the link. The id is the core's and is known once the core reports the
    // file; until then the lookup answers -1. The lines expected below are built from this id.
    ASSERT_TRUE(waitFor([&] { return agent->getKeyFromHash(kEd2kHash, -1).first >= 0; }));
    const qint64 id = agent->getKeyFromHash(kEd2kHash, -1).first;
    // Looks the entry up anew at each call and dereferences it unchecked, which is fine only
    // because the wait above has seen the file in the table.
    auto entry = [&] { return agent->taskList().value(kEd2kKey); };

    // The flag goes out as the last number of the line: false is sent as "SWITCH id 0", true as
    // "SWITCH id 1".
    EXPECT_TRUE(agent->pauseOrResumeTask(kEd2kHash, false));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("SWITCH %1 0").arg(id)));
    EXPECT_TRUE(waitFor([&] { return entry()->status() == TaskStatusPause; }));
    EXPECT_TRUE(agent->pauseOrResumeTask(kEd2kHash, true));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("SWITCH %1 1").arg(id)));
    EXPECT_TRUE(waitFor([&] { return entry()->status() == TaskStatusActive; }));

    // the core's own rename message keeps blanks and quotes that a console command would split
    const QString name = QStringLiteral("new \"name\" with  blanks \u00e9.avi");
    EXPECT_TRUE(agent->renameTask(kEd2kHash, name));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("RENAME %1 ").arg(id) + name));
    // A name that means the parent folder is turned down with false instead of being sent.
    EXPECT_FALSE(agent->renameTask(kEd2kHash, QStringLiteral("..")));
    EXPECT_EQ(core->countLines(QStringLiteral("COMMAND")), 0);

    EXPECT_FALSE(agent->pauseOrResumeTask(QStringLiteral("ffffffffffffffffffffffffffffffff"), false));
    agent->removeTask(kEd2kHash);
    EXPECT_TRUE(core->waitForLine(QStringLiteral("REMOVE %1").arg(id)));
    EXPECT_FALSE(agent->pauseOrResumeTask(kEd2kHash, true)) << "being removed";
    // The two lines are the pause and the resume from the beginning of the test; the calls that
    // returned false added none.
    EXPECT_EQ(core->countLines(QStringLiteral("SWITCH")), 2) << "unknown and removed files send nothing";
}

TEST_F(AgentAgainstFakeCore, SearchesAreAnsweredFromTheScript)
{
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("script")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Columns are parted by tabs: search word, name, size, hash, availability and a mark for files
    // already downloaded. The second ubuntu row carries the mark 1, so only one of the two becomes
    // a result.
    script.write("ubuntu\tubuntu-22.04.iso\t1500000000\tAABBCCDDEEFF00112233445566778899\t42\t0\n"
                 "ubuntu\tubuntu-old.iso\t10\t00112233445566778899AABBCCDDEEFF\t3\t1\n"
                 "debian\tdebian.iso\t20\t99887766554433221100FFEEDDCCBBAA\t5\t0\n");
    // Closing writes the buffered text to disk; the core is started afterwards and would otherwise
    // find an empty script.
    script.close();
    ASSERT_TRUE(startCore({QStringLiteral("--script"), script.fileName()}));
    startAgent();
    ASSERT_TRUE(loggedIn());

    core->command(QStringLiteral("server"));
    ASSERT_TRUE(waitFor([&] { return notes.count(P2PEvent::kSearchReady) == 1; }));
    // A second server is announced on purpose. Whether it stayed without an event is checked at
    // the end, after two searches have been answered.
    core->command(QStringLiteral("server"));

    // A limit of 0 means no limit and is sent as an empty field: 1048576 and 0 give
    // "ubuntu|1048576||iso", while two zeros and no type give "debian|||".
    agent->startSearch(QStringLiteral("ubuntu"), 1048576, 0, QStringLiteral("iso"));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("SEARCH ubuntu|1048576||iso max=100 type=1 net=0")));
    ASSERT_TRUE(waitFor([&] { return notes.count(P2PEvent::kSearchResult) == 1; }));
    const LKP2PSearchHit result = notes.all(P2PEvent::kSearchResult).first().hit;
    EXPECT_EQ(result.name, QStringLiteral("ubuntu-22.04.iso"));
    EXPECT_EQ(result.size, 1500000000);
    EXPECT_EQ(result.availability, 42);
    EXPECT_EQ(result.link, QStringLiteral("ed2k://|file|ubuntu-22.04.iso|1500000000|aabbccddeeff00112233445566778899|/"));
    agent->closeSearch();
    EXPECT_TRUE(core->waitForLine(QStringLiteral("CLOSESEARCH 1 1")));

    agent->startSearch(QStringLiteral("debian"), 0, 0, QString());
    EXPECT_TRUE(core->waitForLine(QStringLiteral("SEARCH debian||| max=100 type=1 net=0")));
    // The count goes on from the first search: one ubuntu result and one debian result make 2.
    ASSERT_TRUE(waitFor([&] { return notes.count(P2PEvent::kSearchResult) == 2; }));
    EXPECT_EQ(notes.count(P2PEvent::kSearchReady), 1) << "only the first server counts";
    EXPECT_EQ(core->countLines(QStringLiteral("QUERYMISMATCH")), 0);
}

TEST_F(AgentAgainstFakeCore, ASilentCoreIsDroppedAfterTheTimeout)
{
    ASSERT_TRUE(startCore());
    // Half a second makes the drop come long before the 10 s wait is over.
    startAgent(0.5);
    ASSERT_TRUE(loggedIn());
    core->command(QStringLiteral("silence"));
    EXPECT_TRUE(waitFor([&] { return !agent->mlnetConnected(); }));
    // Seen from the core's side, so the connection was really closed and not just marked as lost
    // in the agent.
    EXPECT_TRUE(core->waitForLine(QStringLiteral("DISCONNECTED")));
    core->command(QStringLiteral("talk"));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("LOGIN ok")));
    EXPECT_TRUE(loggedIn(2)) << "the agent connects again";
}

TEST_F(AgentAgainstFakeCore, ARefusedConnectionIsRetriedUntilTheCoreListens)
{
    const quint16 port = unusedPort();
    ASSERT_NE(port, 0);
    pointAt(port);
    agent = std::make_unique<LKMLDonkeyAgent>(&delegate);
    agent->setReconnectDelay(0.4);
    agent->startMLNET();
    // Waiting for a counted attempt proves that the first connection failed before any core
    // existed. Without it the core might be up in time and the retry would go untested.
    ASSERT_TRUE(waitFor([&] { return agent->reconnectAttempts() >= 1; })) << "the first connection is refused";
    EXPECT_FALSE(agent->mlnetConnected());
    // The core takes the port the agent is already trying, so neither the settings nor the agent
    // need to be touched.
    core = std::make_unique<FakeCoreProcess>(QStringList{QStringLiteral("--password"), kPassword, QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(core->start());
    EXPECT_TRUE(loggedIn());
}

TEST_F(AgentAgainstFakeCore, ARemoteCoreIsStillTriedAfterTheFirstTenAttempts)
{
    const quint16 port = unusedPort();
    ASSERT_NE(port, 0);
    pointAt(port);
    agent = std::make_unique<LKMLDonkeyAgent>(&delegate);
    agent->setReconnectDelay(0.02);
    agent->startMLNET();
    // The count must go two past the limit, which shows that the agent carried on beyond it and
    // did not merely reach it.
    ASSERT_TRUE(waitFor([&] { return agent->reconnectAttempts() > LKMLDonkeyAgent::kReconnectAttempts + 1; }));
    // a remote core that restarted comes back later than the first attempts
    core = std::make_unique<FakeCoreProcess>(QStringList{QStringLiteral("--password"), kPassword, QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(core->start());
    EXPECT_TRUE(loggedIn());
}

TEST_F(AgentAgainstFakeCore, AFailedTrialOfARemoteCoreFallsBackToTheLocalCore)
{
    const quint16 port = unusedPort();
    ASSERT_NE(port, 0);
    pointAt(port);
    Defaults& d = Defaults::standard();
    // Marks the configured remote core as being on trial. It must be set before the agent starts;
    // with nothing listening on the port the trial can only fail.
    d.setBool(true, QLatin1String(K::DryRunRemoteMlnet));
    startAgent();
    ASSERT_TRUE(waitFor([&] { return notes.count(P2PEvent::kRemoteFailed) == 1; }));
    // startAgent asked for 10 s, so finding kTrialTimeout here shows that the trial set its own
    // limit.
    EXPECT_EQ(agent->timeout(), LKMLDonkeyAgent::kTrialTimeout);
    EXPECT_FALSE(d.boolForKey(QLatin1String(K::DryRunRemoteMlnet)));
    // The failed trial rewrites the settings themselves: the flag goes off, and host, port and
    // mode now name the local core.
    EXPECT_EQ(d.stringForKey(QLatin1String(K::MlnetHost)), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(d.integerForKey(QLatin1String(K::MlnetPort)), 42424);
    EXPECT_EQ(d.integerForKey(QLatin1String(K::P2PSwitch)), P2PModeLocal);
}

// What the core does wrong, and whether the agent must drop the connection for it.
TEST_F(AgentAgainstFakeCore, BrokenStreams)
{
    // After a senseless length nobody can tell where the next frame begins, so the connection has
    // to go. Where the frame's bounds are still right, a bad body costs that frame alone.
    const struct {
        const char* misbehaviour;
        bool drops;
    } rows[] = {
        {"midframe", true}, {"negative-length", true}, {"oversized-length", true}, {"disconnect", true},
        {"truncated", false}, {"long-strings", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.misbehaviour);
        ASSERT_TRUE(startCore());
        // The delegate lives through all rows. Events left from the row before would satisfy
        // loggedIn at once and spoil the counts of connections and servers below.
        delegate.clearEvents();
        RecordingDelegate& seen = delegate;
        startAgent();
        ASSERT_TRUE(loggedIn());
        core->command(QLatin1String(r.misbehaviour));
        if (r.drops) {
            EXPECT_TRUE(core->waitForLine(QStringLiteral("DISCONNECTED")));
            // a fresh parse state on the new connection: the login goes through again
            EXPECT_TRUE(core->waitForLine(QStringLiteral("LOGIN ok")));
            // One event belongs to the first login and one to the login after the drop, both
            // counted since clearEvents.
            EXPECT_TRUE(waitFor([&] { return seen.count(P2PEvent::kConnected) == 2 && agent->mlnetConnected(); }));
        } else {
            // frames after the broken one are still read on the same connection
            core->command(QStringLiteral("server"));
            EXPECT_TRUE(waitFor([&] { return seen.count(P2PEvent::kSearchReady) == 1; }));
            EXPECT_EQ(core->countLines(QStringLiteral("DISCONNECTED")), 0);
        }
        if (QLatin1String(r.misbehaviour) == QLatin1String("long-strings")) {
            const auto e = agent->taskList().value(QStringLiteral("urn:ed2k:000000000000000000000000000000aa"));
            ASSERT_TRUE(e);
            // 65535 is the largest number a 16-bit length can hold; the name must arrive whole.
            EXPECT_EQ(e->fileName().size(), 65535);
        }
        if (QLatin1String(r.misbehaviour) == QLatin1String("truncated"))
            EXPECT_FALSE(agent->taskList().contains(QStringLiteral("urn:ed2k:00000000000000000000000000000077")));
        // The agent goes first, or it would take the end of the core for a lost connection and
        // start to reconnect.
        agent.reset();
        core.reset();
    }
}

TEST_F(AgentAgainstFakeCore, ARefusedLoginStopsTheAgent)
{
    // startCore would pass the password that SetUp stored, so the core is started by hand with
    // another one, and pointAt must then be called here too.
    core = std::make_unique<FakeCoreProcess>(QStringList{QStringLiteral("--password"), QStringLiteral("another one")});
    ASSERT_TRUE(core->start());
    pointAt(core->port());
    startAgent();
    EXPECT_TRUE(core->waitForLine(QStringLiteral("LOGIN refused admin")));
    EXPECT_TRUE(waitFor([&] { return notes.count(P2PEvent::kRefusedLogin) == 1; }));
    EXPECT_TRUE(agent->loginRefused());
    EXPECT_FALSE(agent->mlnetConnected());
    // Passes when the wait runs out. 1500 ms is fifteen times the reconnect delay of 0.1 s, so a
    // retry would show within it.
    EXPECT_FALSE(core->waitForLine(QStringLiteral("CONNECTED"), 1500)) << "no further attempt with the same login";
}

TEST_F(AgentAgainstFakeCore, ThePasswordStaysOutOfTheDefaultsFile)
{
    // Settings still held in memory must reach the file first, otherwise the search below would
    // prove nothing about them.
    Defaults::standard().synchronize();
    QFile f(Defaults::standard().filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains(kPassword.toUtf8()));
    EXPECT_FALSE(text.contains(kLocalPassword.toUtf8()));
}

TEST_F(AgentAgainstFakeCore, TheLoginPasswordIsTheSecretOfTheCoreInUse)
{
    const struct {
        const char* host;
        QString password;
    } cases[] = {
        {"0.0.0.0", kLocalPassword},
        {"", kLocalPassword},
        {"127.0.0.1", kPassword},
        {"seedbox.lan", kPassword},
    };
    for (const auto& c : cases) {
        // No agent is made: loginPassword is static and goes by the host set at the time of the
        // call.
        Defaults::standard().setString(QLatin1String(c.host), QLatin1String(K::MlnetHost));
        EXPECT_EQ(LKMLDonkeyAgent::loginPassword(), c.password) << c.host;
    }
}

TEST_F(AgentAgainstFakeCore, WritesMadeBeforeTheConnectionWaitBehindTheVersionMessage)
{
    ASSERT_TRUE(startCore());
    // startAgent would start the connection at once, but here the download has to be sent between
    // making the agent and starting it.
    agent = std::make_unique<LKMLDonkeyAgent>(&delegate);
    agent->sendDownload(kEd2kLink);
    agent->startMLNET();
    QString first;
    ASSERT_TRUE(core->waitForLine(QStringLiteral("PROTOCOL"), 10000, &first));
    EXPECT_EQ(first, QStringLiteral("PROTOCOL 41"));
    EXPECT_TRUE(core->waitForLine(QStringLiteral("BEFORELOGIN 8")));
    EXPECT_TRUE(loggedIn());
}

TEST_F(AgentAgainstFakeCore, ARemoteCoreGetsATorrentAsItsMagnetLink)
{
    ASSERT_TRUE(startCore());
    startAgent();
    ASSERT_TRUE(loggedIn());
    // The torrent exists only on the agent's side, so a line with this path would be of no use to
    // a remote core.
    const QString path = QDir::homePath() + QStringLiteral("/one.torrent");
    ASSERT_TRUE(::writeFile(path, multiFileTorrent()));
    agent->startBTTaskWithLocalTorrentFile(path);
    QString line;
    ASSERT_TRUE(core->waitForLine(QStringLiteral("URL "), 10000, &line));
    // The expected hash is computed from the file itself, so the magnet link must name this very
    // torrent.
    EXPECT_TRUE(line.startsWith(QStringLiteral("URL magnet:?xt=urn:btih:") + LKCommonUtil::getHashOfTorrentWithPath(path)))
        << "the remote core cannot read our files: " << line.toStdString();
    EXPECT_FALSE(line.contains(path));
}
