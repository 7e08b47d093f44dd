// The local core's process: launch, attach, the start line, stop, crashes, against the fake mlnet.
#include "P2PTestSupport.h"
#include "support/FakeMlnet.h"
#include "support/KeyringGuard.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "p2p/LKMLDonkeyCore.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
namespace K = LKDefaultsKey;

// Runs a real agent against a fake core. What the core saw, its arguments, logins and commands, is
// read from the fake's log, and what the agent told its owner is read from the recording delegate.
// Both records grow over a whole test, so a test that starts the agent more than once has to allow
// for the earlier entries.
class CoreProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        LARKSPAN_REQUIRE_KEYRING();
        LKAppUtil::loadDefaults(true);
        // The same password goes to the fake in configure(), so the agent's login is accepted
        // unless a test changes one of the two.
        ASSERT_TRUE(SecretStore::storeSecret(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret), kTestCorePassword));
        Defaults::standard().setString(QDir::homePath() + QStringLiteral("/Downloads/p2p"), K::P2PDownloadPath);
        mlnet = std::make_unique<FakeMlnet>();
        configure();
    }

    void TearDown() override
    {
        // The agent goes first, while the core can still be stopped in the regular way. Killing
        // the core under a live agent would look like a crash to it.
        agent.reset();
        if (mlnet)
            mlnet->killAll();
    }

    // The password line is always included, with the extra behaviours after it. Tests in which the
    // core's users file is to decide about the login call the fake's own configure with an empty
    // list instead.
    void configure(const QStringList& extra = {})
    {
        mlnet->configure(QStringList{QStringLiteral("password ") + kTestCorePassword} + extra);
    }

    // Reset the old agent before calling this a second time: the assignment builds the new agent
    // before it destroys the old one, so two would exist for a moment. The shortened delay and
    // bound are set before startMLNET so that they already hold for this launch.
    void startAgent()
    {
        agent = std::make_unique<LKMLDonkeyAgent>(&delegate, false);
        agent->setReconnectDelay(0.1);
        agent->setStartLineBound(1.0);
        agent->startMLNET();
    }

    // The wait keeps the event loop running, so queued signals arrive meanwhile. The ready events
    // of earlier agents stay counted in the delegate; a test with several starts therefore raises
    // the number or clears the events, or else relies on mlnetConnected() alone to tell the new
    // agent's connection.
    bool connected(int times = 1)
    {
        return QTest::qWaitFor([&] {
            return agent->mlnetConnected() && notes.count(P2PEvent::kReadyForTransfers) >= times;
        }, 15000);
    }

    int restarts() const { return delegate.count(P2PEvent::kNeedsRestart); }

    static QString pidFile() { return LKMLDonkeyCore::pidPath(); }

    // Declared before the agent, which holds its address, and so destroyed after it.
    RecordingDelegate delegate;
    RecordingDelegate& notes = delegate;
    std::unique_ptr<FakeMlnet> mlnet;
    std::unique_ptr<LKMLDonkeyAgent> agent;
};

TEST_F(CoreProcess, TheCommandLineAndEnvironmentAreExactlyThese)
{
    Defaults& d = Defaults::standard();
    d.setBool(true, K::P2PUploadLimit);
    d.setInteger(7, K::P2PUploadSpeed);
    d.setBool(true, K::OverallDownloadLimit);
    // The two limits are treated differently: the upload limit of 7 reaches the core as 7, but
    // this download limit of 3 is expected as 10 in the arguments below.
    d.setInteger(3, K::OverallDownloadSpeed);
    startAgent();
    ASSERT_TRUE(connected());
    const QString gui = QString::number(mlnet->guiPort());
    const QString web = QString::number(mlnet->webPort());
    const QStringList base{QStringLiteral("</dev/null"), QStringLiteral("-gui_port"), gui, QStringLiteral("-telnet_port"), QStringLiteral("0"),
                           QStringLiteral("-http_port"), web, QStringLiteral("-max_hard_upload_rate"), QStringLiteral("7"),
                           QStringLiteral("-max_hard_download_rate"), QStringLiteral("10"), QStringLiteral("-share_scan_interval"),
                           QStringLiteral("-5"), QStringLiteral("-gui_bind_addr"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("-http_bind_addr"), QStringLiteral("127.0.0.1"), QStringLiteral("-telnet_bind_addr"),
                           QStringLiteral("127.0.0.1")};
    // These options follow the base list only while the marker file does not exist, which is the
    // case for this first launch. The lists are compared whole, so the order counts too.
    const QStringList firstRun{QStringLiteral("-client_name"), QStringLiteral("larkspan"), QStringLiteral("-upnp_port_forwarding"),
                               QStringLiteral("true"), QStringLiteral("-enable_kademlia"), QStringLiteral("true"),
                               QStringLiteral("-buffer_writes"), QStringLiteral("true"), QStringLiteral("-buffer_writes_threshold"),
                               QStringLiteral("10240"), QStringLiteral("-max_opened_connections_2"), QStringLiteral("300"),
                               QStringLiteral("-max_indirect_connections"), QStringLiteral("70")};
    EXPECT_EQ(mlnet->logged(QStringLiteral("ARG ")), base + firstRun) << "\"</dev/null\" is an argument: no shell is involved";
    const QString bin = LKPathUtil::appBinFolder();
    const QString inherited = qEnvironmentVariable("LD_LIBRARY_PATH");
    QStringList env = mlnet->logged(QStringLiteral("ENV "));
    // The order of environment variables has no meaning, so they are sorted before the comparison.
    env.sort();
    // The program's folder goes behind an inherited search path: "/a" becomes "/a:" and the
    // folder. With nothing inherited it stands alone, without a colon, because the loader reads an
    // empty entry as the current directory.
    EXPECT_EQ(env, (QStringList{QStringLiteral("LD_LIBRARY_PATH=") + (inherited.isEmpty() ? bin : inherited + QLatin1Char(':') + bin),
                                QStringLiteral("MLDONKEY_DIR=") + LKPathUtil::mlnetConfigFolder()}));
    EXPECT_EQ(mlnet->logged(QStringLiteral("CWD ")), QStringList{bin});
    QFile marker(LKMLDonkeyCore::markerPath());
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("haha"));
    EXPECT_TRUE(agent->launchedCore());

    const qint64 pid = mlnet->starts().value(0);
    agent->shutDown();
    // Checked without any waiting, so shutDown() may return only once the process is gone.
    EXPECT_FALSE(FakeMlnet::isAlive(pid));
    EXPECT_EQ(mlnet->logged(QStringLiteral("WEB /submit kill auth=")), QStringList{QStringLiteral("admin:") + kTestCorePassword})
        << "the web command logs in with the core's own user";
    EXPECT_FALSE(QFile::exists(pidFile()));
    EXPECT_TRUE(mlnet->logged(QStringLiteral("COMMAND useradd")).isEmpty()) << "a core with a password keeps it";

    // the marker now exists: the next start passes no first-run options
    agent.reset();
    startAgent();
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("START "), 2));
    ASSERT_TRUE(connected());
    const QStringList all = mlnet->logged(QStringLiteral("ARG "));
    // The log holds the arguments of both launches in a row. Skipping the first launch's base and
    // first-run options must leave exactly the base list.
    EXPECT_EQ(all.mid(base.size() + firstRun.size()), base);
}

// The core gets none of the program's descriptors: not a file the program holds open, not a
// socket of its web engine, however they were opened.
TEST_F(CoreProcess, TheCoreInheritsNoDescriptorOfTheProgram)
{
    const QString held = QDir::homePath() + QStringLiteral("/held-open");
    // Opened without O_CLOEXEC, and the socket below without SOCK_CLOEXEC, so both would survive
    // an exec unless the launch itself keeps them from the core.
    const int file = ::open(QFile::encodeName(held).constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const QString socketName = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(sock)).symLinkTarget();
    startAgent();
    // Kept in a variable so that both descriptors stay open during the launch and are still closed
    // when the connection fails; asserting here would return before the closing.
    const bool up = connected();
    ::close(file);
    ::close(sock);
    ASSERT_TRUE(up);
    for (const QString& fd : mlnet->logged(QStringLiteral("FD "))) {
        // The log gives a number, a space and the target. Everything after the first space is
        // taken, so a path that contains spaces stays whole.
        const QString target = fd.section(QLatin1Char(' '), 1);
        EXPECT_NE(target, held) << fd.toStdString();
        EXPECT_NE(target, socketName) << fd.toStdString();
    }
}

TEST_F(CoreProcess, ACoreNeverRunsWithoutAPasswordWithOrWithoutAKeyring)
{
    // an entry of this process alone: the other tests share the keyring
    const QString key = QStringLiteral("mlnetPassword-%1").arg(QCoreApplication::applicationPid());
    const QString file = LKPathUtil::mlnetConfigFolder() + QLatin1Char('/') + QLatin1String(LKMLDonkeyAgent::kPasswordFileName);
    // The keyring decides where the new password is kept, and the earlier run decides how the core
    // gets it: through a users file written before its first start, or through a command after a
    // login without a password.
    const struct {
        bool keyring;
        bool ranBefore; // the core has run before, its admin still without a password
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("keyring %1, ran before %2").arg(c.keyring).arg(c.ranBefore).toStdString());
        // Each case starts from nothing: no secret, no password file, no users file and an empty
        // log. Leftovers would either provide a password already or spoil the exact log
        // comparisons below.
        SecretStore::clearSecret(key);
        QFile::remove(file);
        QFile::remove(LKMLDonkeyCore::usersIniPath());
        QFile::remove(LKPathUtil::mlnetConfigFolder() + QStringLiteral("/fake-mlnet.log"));
        // Both settings are static and outlive the agent, so they are put back at the end for the
        // tests that follow in this process.
        LKMLDonkeyAgent::setLoginPasswordSecretKey(key);
        LKMLDonkeyAgent::setKeyringUsed(c.keyring);
        if (c.ranBefore) {
            QFile users(LKMLDonkeyCore::usersIniPath());
            ASSERT_TRUE(users.open(QIODevice::WriteOnly));
            users.write("users2 = [\n  {\n     user_name = admin\n     user_pass = \"31D6CFE0D16AE931B73C59D7E0C089C0\"\n  };]\n");
        }
        mlnet->configure({}); // the core's users file decides
        delegate.clearEvents();
        startAgent();
        ASSERT_TRUE(connected());
        // Looked up only after the connection, because the agent makes the password during its
        // start. It must be in exactly one place, the keyring or the file.
        const QString password = c.keyring ? SecretStore::lookupSecret(key) : QString();
        QFile kept(file);
        if (c.keyring) {
            EXPECT_FALSE(kept.exists());
        } else {
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
            // The mask drops the file type bits: a regular file's mode of 0100600 leaves 0600.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "no other local user reads it";
        }
        const QString used = c.keyring ? password : QString::fromUtf8(kept.readAll());
        EXPECT_GE(used.size(), 16);
        if (c.ranBefore) {
            // the one login that can go in without a password gives the core one at once
            ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("COMMAND useradd admin ")));
            // Comparing the whole list also shows that the password was set just once, and that it
            // is the same one that was kept.
            EXPECT_EQ(mlnet->logged(QStringLiteral("COMMAND useradd admin ")), QStringList{used});
        } else {
            EXPECT_EQ(mlnet->logged(QStringLiteral("USERS ")), QStringList{QStringLiteral("admin set")}) << "the users file was there before the core's first start";
            EXPECT_TRUE(mlnet->logged(QStringLiteral("LOGIN ok admin without a password")).isEmpty());
            EXPECT_TRUE(mlnet->logged(QStringLiteral("COMMAND useradd")).isEmpty());
        }
        agent->shutDown();
        EXPECT_EQ(mlnet->logged(QStringLiteral("WEB /submit kill auth=")), QStringList{QStringLiteral("admin:") + used})
            << "the web commands use the new password";
        // the next start logs in with it
        agent.reset();
        delegate.clearEvents();
        startAgent();
        ASSERT_TRUE(connected());
        // The log covers both starts. In a core that ran before, the single login without a
        // password belongs to the first start, so the second one used the new password; in the
        // other cases there is none at all.
        EXPECT_EQ(mlnet->logged(QStringLiteral("LOGIN ok admin without a password")).size(), c.ranBefore ? 1 : 0);
        agent.reset();
    }
    SecretStore::clearSecret(key);
    LKMLDonkeyAgent::setKeyringUsed(true);
    LKMLDonkeyAgent::setLoginPasswordSecretKey(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret));
}

// Without a keyring the password goes into a file of the core's folder: a link planted there by
// another program, to a file that program reads or to one the user keeps, is never written
// through.
TEST_F(CoreProcess, ALinkPlantedWhereThePasswordFileGoesIsNotWrittenThrough)
{
    const QString key = QStringLiteral("mlnetPassword-%1").arg(QCoreApplication::applicationPid());
    LKMLDonkeyAgent::setLoginPasswordSecretKey(key);
    LKMLDonkeyAgent::setKeyringUsed(false);
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    const QString file = LKPathUtil::mlnetConfigFolder() + QLatin1Char('/') + QLatin1String(LKMLDonkeyAgent::kPasswordFileName);
    // The two targets catch different mistakes: writing through the link would create the missing
    // file, and would fill the empty one, which a check for existing content alone would take as
    // free to use.
    for (const bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "a link to an empty file of the user's" : "a link to a file not yet there");
        SecretStore::clearSecret(key);
        QFile::remove(file);
        mlnet->killAll();
        const QString elsewhere = QDir::homePath() + (targetExists ? QStringLiteral("/empty.txt") : QStringLiteral("/picked-up.txt"));
        if (targetExists) {
            QFile f(elsewhere);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        // The name was cleared above because link() fails when something is already there. The
        // link has to be in place before the agent starts, since the password is made during the
        // start.
        ASSERT_TRUE(QFile::link(elsewhere, file));
        mlnet->configure({});
        startAgent();
        // the password is kept, or not, before the core is launched
        (void)mlnet->waitForLog(QStringLiteral("START "));
        // The agent is gone before the target is inspected, so it can no longer write anything.
        // Whether the core was launched at all is left open.
        agent.reset();
        EXPECT_EQ(QFileInfo::exists(elsewhere), targetExists);
        // QFileInfo gives a size of 0 for a missing file too, so this one check serves both
        // rounds.
        EXPECT_EQ(QFileInfo(elsewhere).size(), 0);
        QFile::remove(elsewhere);
    }
    SecretStore::clearSecret(key);
    LKMLDonkeyAgent::setKeyringUsed(true);
    LKMLDonkeyAgent::setLoginPasswordSecretKey(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret));
}

// The users file made before the core's first start is one the core reads, whatever the password:
// a hash that begins with a digit, unquoted, stopped the core at its start.
TEST_F(CoreProcess, TheFirstUsersFileIsReadByTheCoreWhateverThePassword)
{
    const QString key = QStringLiteral("mlnetPassword-digit-%1").arg(QCoreApplication::applicationPid());
    QString password;
    // Looks for a password whose MD4 hash begins with a digit. In lower-case hex the characters 0
    // to 9 sort before a to f, so comparing with '9' is enough. Ten of the sixteen possible first
    // characters qualify, so the loop ends after a few tries.
    for (int i = 0; password.isEmpty(); ++i) {
        const QString p = QStringLiteral("a password %1").arg(i);
        if (QCryptographicHash::hash(p.toUtf8(), QCryptographicHash::Md4).toHex().at(0) <= '9')
            password = p;
    }
    // The agent takes its login from this entry, while the core reads the users file written
    // below. Both must come from the same password for the connection to succeed.
    ASSERT_TRUE(SecretStore::storeSecret(key, password));
    LKMLDonkeyAgent::setLoginPasswordSecretKey(key);
    // as the program writes it for a core that never ran, with a password just made
    QFile::remove(LKMLDonkeyCore::usersIniPath());
    ASSERT_TRUE(LKMLDonkeyCore::writeUsersIni(QStringLiteral("admin"), password));
    mlnet->configure({}); // the core's users file decides
    startAgent();
    EXPECT_TRUE(connected()) << mlnet->log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(mlnet->logged(QStringLiteral("USERS ")), QStringList{QStringLiteral("admin set")});
    agent.reset();
    SecretStore::clearSecret(key);
    LKMLDonkeyAgent::setLoginPasswordSecretKey(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret));
}

TEST_F(CoreProcess, WebCommandsGoToTheConfiguredPortWithTheLoginAndSayWhetherTheCoreTookThem)
{
    startAgent();
    ASSERT_TRUE(connected());
    // The address contains ?, = and &, which have a meaning of their own in a web request. The
    // core must log it in one piece, so it has to be escaped on the way.
    const QString list = QStringLiteral("http://lists.example/server.met?a=1&b=2");
    EXPECT_TRUE(LKMLDonkeyCore::webCommand({QStringLiteral("servers"), list}));
    EXPECT_EQ(mlnet->logged(QStringLiteral("WEB /submit servers ")), QStringList{list + QStringLiteral(" auth=admin:") + kTestCorePassword});
    // another login than the core's: refused with 401, and said
    const QString key = QStringLiteral("mlnetPassword-wrong-%1").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(SecretStore::storeSecret(key, QStringLiteral("not the core's")));
    LKMLDonkeyAgent::setLoginPasswordSecretKey(key);
    EXPECT_FALSE(LKMLDonkeyCore::webCommand({QStringLiteral("servers"), list}));
    LKMLDonkeyAgent::setLoginPasswordSecretKey(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret));
    SecretStore::clearSecret(key);
    // The refused command reached the core as well and is logged as the second entry; the false
    // result came from the core's answer and not from a failed connection.
    EXPECT_EQ(mlnet->logged(QStringLiteral("WEB /submit servers ")).size(), 2);
    EXPECT_TRUE(mlnet->logged(QStringLiteral("WEB /submit servers ")).last().endsWith(QStringLiteral(" refused")));
    // a core that is not there
    agent->shutDown();
    EXPECT_FALSE(LKMLDonkeyCore::webCommand({QStringLiteral("servers"), list}, 1000));
}

TEST_F(CoreProcess, TheStartLineIsFoundHoweverItArrives)
{
    // The delegate's events are not cleared between the modes, so each round waits for one more
    // ready event than the round before: 1, 2, then 3.
    int round = 0;
    for (const char* mode : {"split", "chatty", "never"}) {
        SCOPED_TRACE(mode);
        configure({QStringLiteral("start ") + QLatin1String(mode)});
        startAgent();
        EXPECT_TRUE(connected(++round)) << "a core that never prints its line is connected to after a bound";
        agent.reset();
    }
    // One launch for each mode and no restart: a late, broken up or missing start line must not be
    // taken for a failed core.
    EXPECT_EQ(mlnet->starts().size(), 3);
    EXPECT_EQ(restarts(), 0);
}

TEST_F(CoreProcess, ALiveCoreIsAttachedToAndStoppedAtTheEnd)
{
    QProcess running;
    running.setProgram(mlnet->program());
    // The same arguments and environment the program would use, without the first-run options, so
    // that the agent meets the kind of core it would have launched itself.
    running.setArguments(LKMLDonkeyCore::arguments(false));
    running.setProcessEnvironment(LKMLDonkeyCore::environment());
    running.start();
    ASSERT_TRUE(running.waitForStarted());
    // The agent learns of a running core through the pid file. Started before that file exists, it
    // would launch a second core.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(pidFile()); }, 10000));
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("ARG -share_scan_interval")));

    startAgent();
    ASSERT_TRUE(connected());
    EXPECT_EQ(mlnet->starts().size(), 1) << "attached, not launched";
    EXPECT_FALSE(agent->launchedCore());
    EXPECT_EQ(agent->corePid(), running.processId());
    EXPECT_TRUE(QFile::exists(LKMLDonkeyCore::markerPath())) << "the first-run marker is written also when attaching";

    agent.reset();
    EXPECT_TRUE(running.waitForFinished(10000)) << "the attached core is stopped with the agent";
}

TEST_F(CoreProcess, AStalePidFileNeverReachesAnotherProcess)
{
    // Stands for a process that was given the number of a core long gone: the pid in the file is
    // alive but belongs to another program.
    QProcess unrelated;
    unrelated.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(unrelated.waitForStarted());
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    QFile f(pidFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(unrelated.processId()));
    f.close();

    // Zero means that no core is running. The process exists, so the check has to compare its
    // program with the one given and not just look for the pid.
    EXPECT_EQ(LKMLDonkeyCore::checkMlnetRunning(mlnet->program()), 0);
    startAgent();
    ASSERT_TRUE(connected()) << "a new core is launched";
    EXPECT_TRUE(agent->launchedCore());
    agent.reset();
    EXPECT_EQ(unrelated.state(), QProcess::Running) << "neither attached to nor signalled";
    // nor by a stop sequence that finds the stale file
    LKMLDonkeyCore::stopCore(unrelated.processId(), mlnet->program(), true, 500);
    EXPECT_EQ(unrelated.state(), QProcess::Running);
    // Gives a late signal time to take effect. False means that the process did not end within the
    // wait, which state() alone could miss.
    EXPECT_FALSE(unrelated.waitForFinished(200));
    unrelated.kill();
    unrelated.waitForFinished();
}

TEST_F(CoreProcess, ACoreThatIgnoresItsStopIsKilled)
{
    // The fake disregards both the web command and the termination signal, so the stop sequence
    // has to go on to its last step, a forced kill.
    configure({QStringLiteral("ignore-term"), QStringLiteral("ignore-kill")});
    startAgent();
    ASSERT_TRUE(connected());
    const qint64 pid = mlnet->starts().value(0);
    agent->shutDown(); // returns although the core ignores every stop it is asked for
    EXPECT_FALSE(FakeMlnet::isAlive(pid));
    EXPECT_EQ(restarts(), 0) << "a stop is no crash";
}

TEST_F(CoreProcess, ACrashAsksTheOwnerForARestartOnce)
{
    // The delay leaves time to connect first, so the core is lost from an established connection
    // and not during the launch.
    configure({QStringLiteral("die-after 1500")});
    startAgent();
    ASSERT_TRUE(connected());
    const qint64 pid = mlnet->starts().value(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts() >= 1; }, 15000));
    // both ends of the crash, the connection's and the process's, have come; the owner's answer,
    // the stop, runs on the agent's queue after what they set going
    ASSERT_TRUE(QTest::qWaitFor([&] { return !agent->mlnetConnected() && !FakeMlnet::isAlive(pid); }, 10000));
    agent->shutDown();
    // The lost connection and the ended process are both signs of the same crash, and each could
    // ask for a restart. Together they may lead to one request only.
    EXPECT_EQ(restarts(), 1);
    EXPECT_FALSE(agent->mlnetConnected());
}

TEST_F(CoreProcess, ALiveCoreThatCannotBeReachedAgainIsRestartedAfterTenTries)
{
    // Only the connection is closed and the process lives on, so the agent has to notice the loss
    // by its failed reconnects. The short reconnect delay set in startAgent() lets the tries pass
    // within the wait.
    configure({QStringLiteral("close-gui-after 1000")});
    startAgent();
    ASSERT_TRUE(connected());
    const qint64 pid = mlnet->starts().value(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts() >= 1; }, 15000));
    EXPECT_GE(agent->reconnectAttempts(), LKMLDonkeyAgent::kReconnectAttempts);
    // The agent asks its owner and leaves the process alone; stopping it is part of the restart
    // the owner carries out.
    EXPECT_TRUE(FakeMlnet::isAlive(pid)) << "the owner's restart stops it";
    EXPECT_EQ(restarts(), 1);
}

TEST_F(CoreProcess, AMissingLibraryIsToldAndNotRestarted)
{
    configure({QStringLiteral("library-error")});
    startAgent();
    // This log line shows that the fake really ran before the test waits for the core's pid to
    // become 0. Otherwise a pid that was not set yet could pass for a finished stop.
    ASSERT_TRUE(mlnet->waitForLog(QStringLiteral("CWD ")));
    // the stop sequence ran, and cut the process's signals off: nothing is left to ask for a restart
    ASSERT_TRUE(QTest::qWaitFor([&] { return agent->corePid() == 0; }, 10000)) << "the stop sequence ran";
    EXPECT_EQ(restarts(), 0);
    EXPECT_FALSE(agent->mlnetConnected());
}

TEST_F(CoreProcess, AModuleWithoutItsExecBitIsRepairedOnce)
{
    // Sets the complete permissions, so the exec bit is gone for the owner, the group and others
    // alike.
    QFile::setPermissions(mlnet->program(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    startAgent();
    ASSERT_TRUE(connected());
    EXPECT_TRUE(QFileInfo(mlnet->program()).isExecutable());
    // The fake logs a start only when it really runs, so an attempt refused for the missing bit
    // would not be counted; the repair leads to one running core and not two.
    EXPECT_EQ(mlnet->starts().size(), 1);
}
} // namespace
