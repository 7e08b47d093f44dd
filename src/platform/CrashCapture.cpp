#include "platform/CrashCapture.h"

#include "platform/LKLog.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

namespace {
// Everything the SIGSEGV handler needs is made here, at install; the handler only formats
// numbers into fixed buffers and calls open/write/close.
char g_defaultsPath[4096];
int g_termPipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_terminateRequested{false};
std::atomic<bool> g_terminateBoundArmed{false};
std::terminate_handler g_previousTerminate = nullptr;
std::mutex g_handlerMutex;
std::function<void()> g_terminateRequest;
alignas(16) char g_altStack[64 * 1024];

struct Buffer {
    char data[1024];
    size_t len = 0;
    void add(const char* s)
    {
        while (*s && len < sizeof(data))
            data[len++] = *s++;
    }
    void addUnsigned(unsigned long long v, int minDigits = 1)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < minDigits && n < 24)
            digits[n++] = '0';
        while (n > 0 && len < sizeof(data))
            data[len++] = digits[--n];
    }
    // A thread name as a plain INI value: nothing QSettings would read as quoting, a list or a comment.
    void addSafeName(const char* s)
    {
        for (; *s && len < sizeof(data); ++s) {
            const char c = *s;
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
            data[len++] = plain ? c : '_';
        }
    }
};

void appendThreadDescription(Buffer& b, bool isMain)
{
    char name[17] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    b.add(isMain ? "main thread " : "thread ");
    b.addSafeName(name);
    b.add(" tid ");
    b.addUnsigned((unsigned long long)syscall(SYS_gettid));
}

pid_t g_mainTid = 0;

std::atomic<bool> g_exitEndsAtOnce{false};
constexpr int kExitWhileRunningStatus = 1;

// Objects of thread storage are destroyed first when exit() runs on their thread: before any
// object of static storage and before the functions registered with atexit.
struct ExitWatch {
    ~ExitWatch()
    {
        if (g_exitEndsAtOnce.load())
            _exit(kExitWhileRunningStatus);
    }
};

void writeSegvFacts()
{
    Buffer b;
    // Appended as a second [General] section: the last value of a key wins when the file is read.
    b.add("\n[General]\n");
    b.add(CrashCapture::kExceptionKey);
    b.add("=SIGSEGV\n");
    b.add(CrashCapture::kExceptionMessageKey);
    b.add("=SIGSEGV\n");
    b.add(CrashCapture::kExceptionThreadKey);
    b.add("=");
    appendThreadDescription(b, pid_t(syscall(SYS_gettid)) == g_mainTid);
    b.add("\n");
    b.add(CrashCapture::kExceptionTimestampKey);
    b.add("=");
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long ref = (long long)ts.tv_sec - (long long)Clock::kUnixOffset;
    if (ref < 0)
        b.add("-");
    b.addUnsigned((unsigned long long)(ref < 0 ? -ref : ref));
    b.add(".");
    b.addUnsigned((unsigned long long)(ts.tv_nsec / 1000), 6);
    b.add("\n");
    const int fd = open(g_defaultsPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < b.len) {
        const ssize_t n = write(fd, b.data + done, b.len - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    fsync(fd);
    close(fd);
}

void onTerminateRequest()
{
    char buf[64];
    while (read(g_termPipe[0], buf, sizeof(buf)) > 0) {
    }
    if (g_terminateRequested.exchange(true))
        return; // one shut-down only
    std::function<void()> handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_terminateRequest;
    }
    if (handler)
        handler();
    else
        QCoreApplication::quit();
}

void makeTerminateNotifier()
{
    auto* app = QCoreApplication::instance();
    if (!app || g_termPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { onTerminateRequest(); });
}

QString demangled(const char* name)
{
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const QString out = QString::fromUtf8(status == 0 && d ? d : name);
    std::free(d);
    return out;
}

void onTerminate()
{
    if (std::exception_ptr e = std::current_exception())
        CrashCapture::recordException(e);
    else
        CrashCapture::uncaughtExceptionHandler(QStringLiteral("std::terminate"), QStringLiteral("terminate without an exception"));
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}
} // namespace

void CrashCapture::install()
{
    if (g_installed.exchange(true)) {
        makeTerminateNotifier();
        return;
    }
    g_mainTid = pid_t(syscall(SYS_gettid));
    const QString path = Defaults::standard().filePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray local = QFile::encodeName(path);
    if (size_t(local.size()) < sizeof(g_defaultsPath))
        std::memcpy(g_defaultsPath, local.constData(), size_t(local.size()) + 1);

    if (pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_termPipe[0] = g_termPipe[1] = -1;

    // A stack overflow faults with no stack left: the handler runs on a stack of its own.
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    sigaltstack(&ss, nullptr);

    struct sigaction term {};
    term.sa_handler = &CrashCapture::onTerminateSignal;
    sigemptyset(&term.sa_mask);
    term.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &term, nullptr);

    struct sigaction bound {};
    bound.sa_handler = &CrashCapture::onTerminateBoundPassed;
    sigemptyset(&bound.sa_mask);
    sigaction(SIGALRM, &bound, nullptr);

    struct sigaction segv {};
    segv.sa_handler = &CrashCapture::onSegvSignal;
    sigemptyset(&segv.sa_mask);
    segv.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigaction(SIGSEGV, &segv, nullptr);

    g_previousTerminate = std::set_terminate(&onTerminate);

    if (QCoreApplication::instance())
        makeTerminateNotifier();
    else
        qAddPreRoutine(&makeTerminateNotifier);
}

void CrashCapture::uncaughtExceptionHandler(const QString& name, const QString& reason)
{
    Defaults& d = Defaults::standard();
    d.setString(name, QString::fromLatin1(CrashCapture::kExceptionKey));
    d.setString(reason, QString::fromLatin1(CrashCapture::kExceptionMessageKey));
    d.setString(currentThreadDescription(), QString::fromLatin1(CrashCapture::kExceptionThreadKey));
    d.setDouble(Clock::now(), QString::fromLatin1(CrashCapture::kExceptionTimestampKey));
    // The process is about to end: the facts must be on disk first.
    d.synchronize();
}

void CrashCapture::recordException(std::exception_ptr e)
{
    if (!e)
        return;
    QString name, reason;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        name = demangled(typeid(ex).name());
        reason = QString::fromUtf8(ex.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        name = type ? demangled(type->name()) : QStringLiteral("unknown");
        reason = QStringLiteral("an exception that is not a std::exception");
    }
    uncaughtExceptionHandler(name, reason);
}

QString CrashCapture::currentThreadDescription()
{
    Buffer b;
    appendThreadDescription(b, QCoreApplication::instance() ? MainThread::isMainThread() : pid_t(syscall(SYS_gettid)) == g_mainTid);
    QString text = QString::fromLatin1(b.data, qsizetype(b.len));
    if (QThread* t = QThread::currentThread(); t && !t->objectName().isEmpty())
        text += QStringLiteral(" ") + t->objectName();
    return text;
}

void CrashCapture::setTerminateRequestHandler(std::function<void()> handler)
{
    std::lock_guard lock(g_handlerMutex);
    g_terminateRequest = std::move(handler);
}

void CrashCapture::setExitEndsAtOnce(bool on)
{
    thread_local ExitWatch watch;
    (void)watch;
    g_exitEndsAtOnce.store(on);
}

void CrashCapture::onTerminateSignal(int)
{
    // The shut-down takes locks and writes files: it runs on the main thread, woken by the pipe.
    // Whatever it waits for (a request in flight, a blocked main thread), the process ends once
    // the bound has passed; what the program keeps is written as it goes, as for a kill.
    const int saved = errno;
    if (!g_terminateBoundArmed.exchange(true))
        alarm(kTerminateBoundSeconds);
    if (g_termPipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(g_termPipe[1], &byte, 1);
    }
    errno = saved;
}

void CrashCapture::onTerminateBoundPassed(int)
{
    static const char text[] = "the shut-down after SIGTERM took too long; ending now\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof(text) - 1);
    _exit(128 + SIGTERM);
}

void CrashCapture::onSegvSignal(int sig)
{
    writeSegvFacts();
    // The handler was reset to the default action: raised again, the signal ends the process
    // when the handler returns (a fault of the code also simply recurs).
    signal(sig, SIG_DFL);
    raise(sig);
}
