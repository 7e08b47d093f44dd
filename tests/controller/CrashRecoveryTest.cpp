// The headless engine killed with SIGKILL while it downloads from nginx (right after a finish,
// right after a rename, at seeded moments), started again each time and then let finish: every
// link must end as one file of the server's bytes under its record's name, with nothing left over.
#include "support/CrashHarness.h"

#include <QDir>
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
