// Every test process gets an offscreen application object, and every test case fresh home
// folders, with the settings file read from there, and an open message channel: cases run
// together in one process (a whole test program at once) share no settings, recent words, files
// or an earlier quit.
#include "core/LKMessageChannel.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef LARKSPAN_TEST_WIDGETS
#include <QApplication>
// Defined by the window tests: what must happen before the application object exists.
void larkspanTestBeforeApplication();
#else
#include <QGuiApplication>
#endif

namespace {
// A test that crashes says where: the stack of the crashing thread goes to stderr (the run's log
// shows only the output), and then the signal ends the process as it would have.
void printStackAndDie(int sig)
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    const char* head = "\n*** test process stopped by signal ";
    (void)!write(STDERR_FILENO, head, strlen(head));
    const char* name = strsignal(sig);
    (void)!write(STDERR_FILENO, name, strlen(name));
    (void)!write(STDERR_FILENO, "; its stack:\n", 13);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    signal(sig, SIG_DFL);
    raise(sig);
}

void installCrashStack()
{
    void* warm[1];
    backtrace(warm, 1); // loads libgcc now, not inside the handler
    struct sigaction sa {};
    sa.sa_handler = printStackAndDie;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

void makeHomes(const QString& base)
{
    for (const char* dir : {"home", "data", "config", "cache"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(dir));
    qputenv("HOME", (base + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_DATA_HOME", (base + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (base + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (base + QStringLiteral("/cache")).toUtf8());
}

class CaseHomes : public ::testing::EmptyTestEventListener {
public:
    explicit CaseHomes(QString root) : root_(std::move(root)) {}
    void OnTestStart(const ::testing::TestInfo&) override
    {
        if (cases_++ == 0)
            return; // the first case has the process's own
        makeHomes(root_ + QStringLiteral("/case%1").arg(cases_));
        Defaults::standard().reopen();
        LKMessageChannel::reopen(); // a quit in an earlier case shut it
    }

private:
    QString root_;
    int cases_ = 0;
};
} // namespace

int main(int argc, char** argv)
{
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's own report says more
    installCrashStack();
#endif
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/larkspan-case-XXXXXX"));
    if (!root.isValid())
        return 2;
    const QString base = root.path();
    makeHomes(base);
    QDir().mkpath(base + QStringLiteral("/runtime"));
    QFile::setPermissions(base + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (base + QStringLiteral("/runtime")).toUtf8());
    qunsetenv("XDG_DOWNLOAD_DIR");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

#ifdef LARKSPAN_TEST_WIDGETS
    larkspanTestBeforeApplication();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
#else
    QGuiApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseHomes(base));
    const int result = RUN_ALL_TESTS();
    // Written now, while the homes exist: a settings file left to be written at exit would make
    // its folder again under the removed root.
    Defaults::standard().synchronize();
    return result;
}
