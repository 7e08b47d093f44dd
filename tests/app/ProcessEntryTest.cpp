/*
 * Runs the built program as a child process and expects a normal exit with code 0, once with a
 * short quit delay in its environment and once after SIGTERM.
 */
#include "platform/Defaults.h"
#include "support/SpinUntil.h"

#include <QFile>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>

namespace {
// Returns void because ASSERT_TRUE needs that, so the caller owns the process and passes it in.
void startProgram(QProcess& program, const char* quitAfterMs)
{
    program.setProgram(QStringLiteral(LARKSPAN_BINARY_DIR "/src/app/larkspan"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LARKSPAN_QUIT_AFTER_MS"), QString::fromLatin1(quitAfterMs));
    program.setProcessEnvironment(env);
    program.start();
    ASSERT_TRUE(program.waitForStarted(10000));
}

bool defaultsHoldSerial()
{
    QFile f(Defaults::standard().filePath());
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("Serial=");
}
} // namespace

TEST(ProcessEntry, StartsStoresTheHostIdAndQuitsCleanly)
{
    QProcess program;
    startProgram(program, "200");
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(defaultsHoldSerial());
}

TEST(ProcessEntry, SigtermEndsTheProgramNormally)
{
    QProcess program;
    // The 60 s delay outlasts the 30 s wait below, so the timer cannot pass for the signal.
    startProgram(program, "60000");
    ASSERT_TRUE(spinUntil(defaultsHoldSerial)) << "the program got going";
    kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    // A process killed by an unhandled SIGTERM would report CrashExit here.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}
