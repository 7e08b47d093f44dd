// The headless engine killed with SIGKILL while it downloads from nginx (right after a finish,
// right after a rename, at seeded moments), started again each time and then let finish: every
// link must end as one file of the server's bytes under its record's name, with nothing left over.
#include "support/CrashHarness.h"
#include "support/HttpTestServers.h"

#include <QDir>
#include <QUrl>
#include <gtest/gtest.h>

namespace {
crashharness::Options shortRun(quint32 seed)
{
    crashharness::Options o;
    o.workDir = QDir::homePath() + QStringLiteral("/crash");
    o.childProgram = QStringLiteral(LARKSPAN_BINARY_DIR "/tests/support/engine_child/larkspan_engine_child");
    o.links = 6;
    o.kills = 4;
    o.seed = seed;
    o.finishTimeoutMs = 120000;
    return o;
}
} // namespace

class CrashRecovery : public ::testing::TestWithParam<quint32> {};

TEST_P(CrashRecovery, EveryLinkEndsAsOneFileWithNothingLeftOver)
{
    QStringList steps;
    crashharness::Options o = shortRun(GetParam());
    o.log = [&steps](const QString& s) { steps << s; };
    const crashharness::Report r = crashharness::run(o);
    const std::string what = (r.summary() + QStringLiteral("\n") + steps.join(QLatin1Char('\n')) + QStringLiteral("\n")
                              + r.problems.join(QLatin1Char('\n'))).toStdString();
    ASSERT_EQ(r.kills, o.kills) << what;
    // The kinds of kill come in turn, so a short run meets the worst moments.
    EXPECT_GE(r.killsAfterFinish, 1) << what;
    EXPECT_GE(r.killsAfterRename, 1) << what;
    EXPECT_TRUE(r.clean()) << what;
    EXPECT_EQ(r.finished, o.links) << what;
    // Only the files themselves lie on disk (blocks are rounded up, a little per file).
    EXPECT_LE(r.diskUse, r.filesTotal + qint64(o.links) * 65536) << what;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashRecovery, ::testing::Values(1u, 2u));

// Pause All, and the engine killed with SIGKILL the moment it is done: the next start finds every
// transfer paused, and starts none of them.
TEST(CrashAfterPauseAll, TheRestartRunsNothingThatWasPaused)
{
    crashharness::Options o = shortRun(1);
    o.links = o.concurrent; // all under way at once
    o.sizes = {20000000};  // none ends before the pause
    o.limitRate = QStringLiteral("200k");
    const crashharness::PauseReport r = crashharness::pauseAllThenKill(o);
    ASSERT_TRUE(r.problems.isEmpty()) << qPrintable(r.problems.join(QLatin1Char('\n')));
    EXPECT_EQ(r.statusesAfterRestart, QList<qint64>(o.links, 2));
}

// A transfer the browser handed over, with the file's name as the browser chose it and its
// User-Agent, killed with SIGKILL while it runs, or before its server has answered: after the
// restart it goes on under the same name (not the server's nor the link's) and asks as the same
// browser.
TEST(CrashWhileHandedOverByTheBrowser, TheRestartKeepsTheBrowsersNameAndUserAgent)
{
    const struct {
        const char* what;
        bool underWay; // killed with bytes in, else before the server let it connect
    } cases[] = {{"killed while it runs", true}, {"killed before its server answered", false}};
    const QString name = QStringLiteral("the browser's name.bin");
    const QString agent = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString work = QDir::homePath() + QStringLiteral("/handed-%1").arg(++n);
        const QString www = work + QStringLiteral("/www"), downloads = work + QStringLiteral("/downloads");
        QDir().mkpath(www);
        QDir().mkpath(downloads);
        const QString sum = testhttp::makeFile(www + QStringLiteral("/link-name.bin"), 3000000);
        const QString open = work + QStringLiteral("/open.flag");
        if (c.underWay)
            QFile(open).open(QIODevice::WriteOnly);
        testhttp::ScriptedServer server;
        ASSERT_TRUE(server.start(www, work + QStringLiteral("/requests.log"), open));
        // slow enough to be under way at the kill; the server names the file otherwise
        const QString link = server.base() + QStringLiteral("/f/link-name.bin?rate=100000&cd=")
            + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("attachment; filename=\"server-name.bin\"")));

        crashharness::Options o;
        o.childProgram = QStringLiteral(LARKSPAN_BINARY_DIR "/tests/support/engine_child/larkspan_engine_child");
        o.concurrent = 1;
        const QString links = work + QStringLiteral("/links"), store = work + QStringLiteral("/tasks.sqlite");
        QFile(links).open(QIODevice::WriteOnly); // nothing but what the browser hands over
        const auto started = [](const QString& l) { return l.startsWith(QLatin1String("started ")); };
        const auto downloaded = [&](crashharness::Child& child) {
            qint64 bytes = -1;
            child.send(QStringLiteral("list"));
            child.waitFor(
                [&](const QString& l) {
                    const QStringList f = l.split(QLatin1Char('\t'));
                    if (f.size() >= 4 && f[0] == QLatin1String("transfer") && f[1] == link)
                        bytes = f[3].toLongLong();
                    return l == QLatin1String("listed");
                },
                10000);
            return bytes;
        };
        qsizetype askedBefore = 0;
        {
            crashharness::Child child;
            ASSERT_TRUE(child.start(o, links, downloads, store));
            ASSERT_FALSE(child.waitFor(started, 30000).isEmpty());
            child.send(QStringLiteral("browser %1\t%2\t%3").arg(link, name, agent));
            ASSERT_FALSE(child.waitFor([&](const QString& l) { return l == QStringLiteral("added ") + link; }, 10000).isEmpty());
            if (c.underWay) {
                QElapsedTimer waited;
                waited.start();
                while (downloaded(child) <= 0 && waited.elapsed() < 60000) {
                }
                ASSERT_GT(downloaded(child), 0) << qPrintable(child.lines().join(QLatin1Char('\n')));
            }
            child.kill9();
            askedBefore = server.requests().size();
        }
        QFile(open).open(QIODevice::WriteOnly);
        crashharness::Child child;
        ASSERT_TRUE(child.start(o, links, downloads, store));
        ASSERT_EQ(child.waitFor(started, 30000), QStringLiteral("started 1"));
        child.send(QStringLiteral("resume all")); // one not yet under way waits to be started
        const QString finished = child.waitFor([](const QString& l) { return l.startsWith(QLatin1String("finished ")); }, 120000);
        EXPECT_EQ(finished.toStdString(), QStringLiteral("finished %1 %2").arg(link, name).toStdString());
        EXPECT_EQ(testhttp::sha256OfFile(downloads + QLatin1Char('/') + name), sum);
        const QList<QVariantMap> asked = server.requests();
        ASSERT_GT(asked.size(), askedBefore) << "the restart asked the server nothing";
        for (qsizetype i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].value(QStringLiteral("headers")).toMap().value(QStringLiteral("User-Agent")).toString().toStdString(),
                      agent.toStdString())
                << (i < askedBefore ? "before" : "after") << " the restart, request " << i;
        child.quit(30000);
    }
}
