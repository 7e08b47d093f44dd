// One running program: a second launch of the real program hands its links over the socket and
// exits; a stranger's message is dropped.
#include "LKAppDelegate.h"
#include "ShellFakes.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/SingleInstance.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <thread>

namespace {
const QString kProgram = QStringLiteral(LARKSPAN_BINARY_DIR "/src/app/larkspan");

// Runs a second launch while this process keeps serving the socket; answers its exit code.
int secondLaunch(const QStringList& arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LARKSPAN_QUIT_AFTER_MS"), QStringLiteral("3000")); // should it ever start
    p.setProcessEnvironment(env);
    p.start(kProgram, arguments);
    if (!p.waitForStarted(5000))
        return -1;
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 20000)
        QTest::qWait(10);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
        return -2;
    }
    return p.exitCode();
}
} // namespace

TEST(SingleInstanceTest, SocketIsPrivateToItsUser)
{
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    const QString path = SingleInstance::socketPath();
    EXPECT_TRUE(path.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/')));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    SingleInstance second;
    EXPECT_FALSE(second.listen()); // one listener only
}

TEST(SingleInstanceTest, NoRunningProgramTakesNothing)
{
    EXPECT_FALSE(SingleInstance::handOver({QStringLiteral("magnet:?xt=urn:btih:x")}, QDir::currentPath(), 500));
}

TEST(SingleInstanceTest, StaleSocketFileIsReplaced)
{
    {
        SingleInstance gone;
        ASSERT_TRUE(gone.listen());
    }
    QFile stale(SingleInstance::socketPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly)); // left behind by a crash
    stale.close();
    SingleInstance next;
    EXPECT_TRUE(next.listen());
}

// Launches at the same moment decide one after another.
TEST(SingleInstanceTest, StartLockLetsOneLaunchDecideAtATime)
{
    {
        const SingleInstance::StartLock first(0);
        ASSERT_TRUE(first.held());
        const SingleInstance::StartLock second(0);
        EXPECT_FALSE(second.held());
    }
    const SingleInstance::StartLock next(0);
    EXPECT_TRUE(next.held());
}

// A launch beside a running program hands it the arguments, or, when it takes them too late or
// not at all, ends: it never listens beside it (two programs would share one store).
TEST(SingleInstanceTest, ALaunchBesideARunningProgramNeverRunsToo)
{
    const QStringList args{QStringLiteral("http://a.example/f.zip")};
    auto launch = [&](int answerMs) {
        SingleInstance::Start result = SingleInstance::Start::Unshared;
        bool listening = true;
        std::atomic<bool> done{false};
        std::thread t([&] {
            SingleInstance second;
            result = second.start(args, QDir::currentPath(), answerMs);
            listening = second.isListening();
            done = true;
        });
        QElapsedTimer waited;
        waited.start();
        while (!done && waited.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20); // the running program answers
        t.join();
        EXPECT_FALSE(listening);
        return result;
    };
    {
        SingleInstance running;
        ASSERT_TRUE(running.listen());
        QSignalSpy received(&running, &SingleInstance::argumentsReceived);
        EXPECT_EQ(launch(10000), SingleInstance::Start::HandedOver);
        ASSERT_EQ(received.count(), 1);
        EXPECT_EQ(received[0][0].toStringList(), args);
    }
    {
        QLocalServer silent; // listens, never answers
        QLocalServer::removeServer(SingleInstance::socketPath());
        ASSERT_TRUE(silent.listen(SingleInstance::socketPath()));
        EXPECT_EQ(launch(300), SingleInstance::Start::NoAnswer);
    }
    SingleInstance alone;
    EXPECT_EQ(alone.start(args, QDir::currentPath(), 300), SingleInstance::Start::Primary);
    EXPECT_TRUE(alone.isListening());
}

TEST(SingleInstanceTest, MalformedMessageIsDropped)
{
    SingleInstance server;
    ASSERT_TRUE(server.listen());
    QSignalSpy received(&server, &SingleInstance::argumentsReceived);
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::socketPath());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("hello\n{\"args\":[\"larkspan://clearAll/\"]}\n");
    socket.flush();
    QElapsedTimer t;
    t.start();
    while (socket.state() == QLocalSocket::ConnectedState && t.elapsed() < 5000)
        QTest::qWait(10);
    EXPECT_NE(socket.state(), QLocalSocket::ConnectedState);
    EXPECT_EQ(received.count(), 0);
}

TEST(SingleInstanceTest, SecondLaunchHandsItsLinksToTheRunningProgram)
{
    if (!QFileInfo(kProgram).isExecutable())
        GTEST_SKIP() << "the program is not built";
    RunningShell shell;
    ASSERT_TRUE(shell.listening());
    ShellLog& log = shell.log;
    LKAppDelegate& delegate = shell.delegate;

    QTemporaryDir dir;
    const QString torrent = writeTorrent(dir, QStringLiteral("b.torrent"));
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:abcdefghijklmnopqrstuvwxyz234567&tr=udp%3A%2F%2Ft%3A1");
    const QString ed2k = QStringLiteral("ed2k://|file|y.iso|10|0123456789ABCDEF0123456789ABCDEF|/");
    EXPECT_EQ(secondLaunch({QStringLiteral("larkspan://open/?url=http%3A%2F%2Fa.example%2Fs.zip&later"), magnet, ed2k,
                            torrent}),
              0);
    ASSERT_EQ(log.added.size(), 2);
    EXPECT_EQ(log.added[0].links, QStringLiteral("http://a.example/s.zip"));
    EXPECT_TRUE(log.added[0].later);
    // one batch, in the order given
    EXPECT_EQ(log.added[1], (LKAddRequest{.links = magnet + QStringLiteral("\n") + ed2k + QStringLiteral("\n") + torrent
                                              + QStringLiteral("\n")}));

    // no arguments: the window comes forward
    delegate.mainWindow()->window()->hide();
    EXPECT_EQ(secondLaunch({}), 0);
    EXPECT_TRUE(delegate.mainWindow()->window()->isVisible());
}

// A web page opening the scheme reaches the program through the desktop entry, whose mark travels
// over the socket with the link: the page's cookie is not used and a link to this machine waits in
// the new-transfer window. The same link from the user's own command line is taken as it stands.
TEST(SingleInstanceTest, DesktopLaunchIsMarkedOverTheSocket)
{
    if (!QFileInfo(kProgram).isExecutable())
        GTEST_SKIP() << "the program is not built";
    RunningShell shell;
    ASSERT_TRUE(shell.listening());
    ShellLog& log = shell.log;
    const QString link = QStringLiteral("larkspan://open/?url=http%3A%2F%2F127.0.0.1%3A9%2Frouter.cgi&cookie=sid%3D1");

    EXPECT_EQ(secondLaunch({QLatin1String(LKAppDelegate::kArgFromDesktop), link}), 0);
    EXPECT_TRUE(log.added.isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("offer http://127.0.0.1:9/router.cgi")), 1);

    EXPECT_EQ(secondLaunch({link}), 0);
    ASSERT_EQ(log.added.size(), 1);
    EXPECT_EQ(log.added[0].cookie, QStringLiteral("sid=1"));
}
