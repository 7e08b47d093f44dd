// The headless engine killed with SIGKILL while it downloads from nginx (right after a finish,
// right after a rename, at seeded moments), started again each time and then let finish: every
// link must end as one file of the server's bytes under its record's name, with nothing left over.
#include "support/CrashHarness.h"
#include "core/TaskStatus.h"
#include "support/HttpTestServers.h"

#include <QDir>
#include <QMap>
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
// User-Agent, killed with SIGKILL while it runs, or while it waits for its turn behind another
// (its server not asked yet): after the restart it goes on under the same name (not the
// server's nor the link's) and asks as the same browser.
TEST(CrashWhileHandedOverByTheBrowser, TheRestartKeepsTheBrowsersNameAndUserAgent)
{
    const struct {
        const char* what;
        bool underWay; // killed with bytes in, else while it waits for the one transfer's slot
    } cases[] = {{"killed while it runs", true}, {"killed while it waits its turn", false}};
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
        testhttp::makeFile(www + QStringLiteral("/before.bin"), 3000000, 2);
        testhttp::ScriptedServer server;
        ASSERT_TRUE(server.start(www, work + QStringLiteral("/requests.log")));
        // slow enough to be under way at the kill (the one ahead of it only until the restart);
        // the server names the file otherwise
        const QString path = QStringLiteral("/f/link-name.bin?rate=100000&cd=")
            + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("attachment; filename=\"server-name.bin\"")));
        const QString link = server.base() + path, ahead = server.base() + QStringLiteral("/f/before.bin?rate_once=100000");

        crashharness::Options o;
        o.childProgram = QStringLiteral(LARKSPAN_BINARY_DIR "/tests/support/engine_child/larkspan_engine_child");
        o.concurrent = 1;
        const QString links = work + QStringLiteral("/links"), store = work + QStringLiteral("/tasks.sqlite");
        QFile(links).open(QIODevice::WriteOnly); // nothing but what is handed over here
        const auto started = [](const QString& l) { return l.startsWith(QLatin1String("started ")); };
        // the transfers as the engine lists them: link -> status, downloaded
        const auto listed = [&](crashharness::Child& child) {
            QMap<QString, QStringList> out;
            child.send(QStringLiteral("list"));
            child.waitFor(
                [&](const QString& l) {
                    const QStringList f = l.split(QLatin1Char('\t'));
                    if (f.size() >= 4 && f[0] == QLatin1String("transfer"))
                        out.insert(f[1], f.mid(2, 2));
                    return l == QLatin1String("listed");
                },
                10000);
            return out;
        };
        const auto atTheKill = [&](crashharness::Child& child) {
            const auto now = listed(child);
            if (c.underWay)
                return now.value(link).value(1).toLongLong() > 0;
            return now.value(ahead).value(1).toLongLong() > 0 && now.value(link).value(0) == QString::number(TaskStatusInQueue);
        };
        const auto added = [](const QString& l) { return [l](const QString& line) { return line == QStringLiteral("added ") + l; }; };
        {
            crashharness::Child child;
            ASSERT_TRUE(child.start(o, links, downloads, store));
            ASSERT_FALSE(child.waitFor(started, 30000).isEmpty());
            if (!c.underWay) {
                child.send(QStringLiteral("add ") + ahead);
                ASSERT_FALSE(child.waitFor(added(ahead), 10000).isEmpty());
            }
            child.send(QStringLiteral("browser %1\t%2\t%3").arg(link, name, agent));
            ASSERT_FALSE(child.waitFor(added(link), 10000).isEmpty());
            QElapsedTimer waited;
            waited.start();
            while (!atTheKill(child) && waited.elapsed() < 60000) {
            }
            ASSERT_TRUE(atTheKill(child)) << qPrintable(child.lines().join(QLatin1Char('\n')));
            child.kill9();
        }
        const auto askedForIt = [&] {
            QList<QVariantMap> out;
            for (const QVariantMap& r : server.requests())
                if (r.value(QStringLiteral("path")).toString() == path)
                    out << r;
            return out;
        };
        const qsizetype askedBefore = askedForIt().size();
        crashharness::Child child;
        ASSERT_TRUE(child.start(o, links, downloads, store));
        ASSERT_FALSE(child.waitFor(started, 30000).isEmpty());
        const QString finished = child.waitFor([&](const QString& l) { return l.startsWith(QStringLiteral("finished %1 ").arg(link)); }, 120000);
        EXPECT_EQ(finished.toStdString(), QStringLiteral("finished %1 %2").arg(link, name).toStdString())
            << "in the folder: " << qPrintable(QDir(downloads).entryList(QDir::Files | QDir::Hidden).join(QStringLiteral(", ")));
        EXPECT_EQ(testhttp::sha256OfFile(downloads + QLatin1Char('/') + name), sum);
        const QList<QVariantMap> asked = askedForIt();
        ASSERT_GT(asked.size(), askedBefore) << "the restart asked the server nothing";
        for (qsizetype i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].value(QStringLiteral("headers")).toMap().value(QStringLiteral("User-Agent")).toString().toStdString(),
                      agent.toStdString())
                << (i < askedBefore ? "before" : "after") << " the restart, request " << i;
        child.quit(30000);
    }
}
