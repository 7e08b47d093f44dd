#include "core/LKDefaultsKeys.h"
#include "platform/CrashCapture.h"
#include "platform/Defaults.h"
#include "platform/RefTime.h"

#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {
struct Facts {
    QString name, message, thread;
    double timestamp = 0;
};

Facts readFacts()
{
    Defaults& d = Defaults::standard();
    d.reopen();
    return {d.stringForKey(LKDefaultsKey::LKException), d.stringForKey(LKDefaultsKey::LKExceptionMessage),
            d.stringForKey(LKDefaultsKey::LKExceptionThread), d.doubleForKey(LKDefaultsKey::LKExceptionTimestamp)};
}

// Runs the crash program in this test's home folders and answers how it ended.
struct ChildEnd {
    QProcess::ExitStatus status;
    int code; // exit code, or the signal that ended it
    QByteArray output;
};

ChildEnd runChild(const char* mode, bool sendTerm = false)
{
    QProcess child;
    child.setProgram(QStringLiteral(LARKSPAN_BINARY_DIR "/tests/support/crash_child/larkspan_crash_child"));
    child.setArguments({QString::fromLatin1(mode)});
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start();
    EXPECT_TRUE(child.waitForStarted(10000));
    if (sendTerm) {
        while (!child.readAllStandardOutput().contains("ready") && child.waitForReadyRead(10000)) {
        }
        // Twice: the second one must not start a second shut-down.
        kill(pid_t(child.processId()), SIGTERM);
        kill(pid_t(child.processId()), SIGTERM);
    }
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
    }
    return {child.exitStatus(), child.exitCode(), child.readAllStandardOutput()};
}
} // namespace

TEST(CrashCapture, ASegmentationFaultLeavesItsFactsAndStillKillsTheProcess)
{
    Defaults::standard().setString(QStringLiteral("kept"), QStringLiteral("OtherKey"));
    Defaults::standard().synchronize();
    const RefTime before = Clock::now();
    const struct { const char* mode; const char* thread; } cases[] = {
        {"segv-main", "main thread"},
        {"segv-thread", "thread crash-worker"},
    };
    for (const auto& c : cases) {
        const ChildEnd end = runChild(c.mode);
        EXPECT_EQ(end.status, QProcess::CrashExit) << c.mode;
        const Facts f = readFacts();
        EXPECT_EQ(f.name, QStringLiteral("SIGSEGV")) << c.mode;
        EXPECT_EQ(f.message, QStringLiteral("SIGSEGV"));
        EXPECT_TRUE(f.thread.startsWith(QLatin1String(c.thread))) << f.thread.toStdString();
        EXPECT_GE(f.timestamp, before - 1);
        EXPECT_LE(f.timestamp, Clock::now() + 1);
    }
    EXPECT_EQ(Defaults::standard().stringForKey(QStringLiteral("OtherKey")), QStringLiteral("kept"));
}

TEST(CrashCapture, AnExceptionOnAWorkerIsRecordedWithItsThreadAndASecondCrashReplacesIt)
{
    ChildEnd end = runChild("throw-thread");
    EXPECT_EQ(end.status, QProcess::CrashExit);
    Facts f = readFacts();
    EXPECT_EQ(f.name, QStringLiteral("std::runtime_error"));
    EXPECT_EQ(f.message, QStringLiteral("boom on the worker"));
    EXPECT_TRUE(f.thread.contains(QLatin1String("range-worker"))) << f.thread.toStdString();
    EXPECT_FALSE(f.thread.startsWith(QLatin1String("main")));
    const double first = f.timestamp;

    end = runChild("throw-main");
    EXPECT_EQ(end.status, QProcess::CrashExit);
    f = readFacts();
    EXPECT_EQ(f.name, QStringLiteral("std::logic_error"));
    EXPECT_EQ(f.message, QStringLiteral("escaped the loop"));
    EXPECT_TRUE(f.thread.startsWith(QLatin1String("main thread")));
    EXPECT_GE(f.timestamp, first);

    end = runChild("segv-main");
    f = readFacts();
    EXPECT_EQ(f.name, QStringLiteral("SIGSEGV"));
    EXPECT_GE(f.timestamp, first);
}

TEST(CrashCapture, SigtermQuitsOnceThroughTheNormalShutdown)
{
    const ChildEnd end = runChild("sigterm", true);
    EXPECT_EQ(end.status, QProcess::NormalExit);
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(end.output.contains("shutdown 1\n")) << end.output.constData();
    EXPECT_FALSE(end.output.contains("shutdown 2"));
    EXPECT_TRUE(end.output.contains("exited 0"));
    EXPECT_TRUE(readFacts().name.isEmpty()) << "a quit is no crash";
}

// A shut-down held by a request that never ends (a server that takes the connection and never
// answers, no time limit) does not keep the process alive after SIGTERM.
TEST(CrashCapture, SigtermEndsTheProcessWhateverItsShutdownWaitsFor)
{
    const ChildEnd end = runChild("sigterm-request", true);
    EXPECT_EQ(end.status, QProcess::NormalExit) << "ended by the bound, not killed by the test";
    EXPECT_EQ(end.code, 128 + SIGTERM);
    EXPECT_TRUE(end.output.contains("request")) << end.output.constData();
    EXPECT_FALSE(end.output.contains("answered"));
}

// Xlib and Qt's X11 support end the program with exit(1) when the X server goes away. While the
// program's threads run, the process ends at once rather than destroy the static objects (and
// the libraries' globals) under them; once they are joined, exit() takes its usual course.
TEST(CrashCapture, AnExitWhileThreadsRunEndsAtOnceAndAfterTheRunAsUsual)
{
    const struct { const char* mode; bool destroyed; } cases[] = {
        {"exit-running", false},
        {"exit-after-run", true},
    };
    for (const auto& c : cases) {
        const ChildEnd end = runChild(c.mode);
        EXPECT_EQ(end.status, QProcess::NormalExit) << c.mode;
        EXPECT_EQ(end.code, 1) << c.mode;
        EXPECT_EQ(end.output.contains("static destroyed"), c.destroyed) << c.mode;
    }
}

TEST(CrashCapture, ExceptionBoundaryRecordsAndPassesTheExceptionOn)
{
    QString caught;
    std::thread worker([&] {
        QThread::currentThread()->setObjectName(QStringLiteral("governor"));
        try {
            CrashCapture::exceptionBoundary([] { throw std::out_of_range("index 7"); });
        } catch (const std::out_of_range& e) {
            caught = QString::fromLatin1(e.what());
        }
    });
    worker.join();
    EXPECT_EQ(caught, QStringLiteral("index 7"));
    const Facts f = readFacts();
    EXPECT_EQ(f.name, QStringLiteral("std::out_of_range"));
    EXPECT_TRUE(f.thread.endsWith(QLatin1String("governor"))) << f.thread.toStdString();
}
