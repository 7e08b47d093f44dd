#pragma once
// The program's one crash recorder. A crash (a C++ exception that nobody catches, on any thread,
// or a segmentation fault) leaves four facts in the defaults: what failed, its text, the thread
// and when; the controller reads them at the next start. A segmentation fault is recorded without
// allocating or taking locks (the text is prepared at install, appended to the defaults file with
// plain system calls), then the signal ends the process as it would have. SIGTERM asks the main
// thread to quit the application once, through its normal shut-down; should that shut-down not be
// over within kTerminateBoundSeconds, the process ends there (exit status 128 + SIGTERM). While the
// program runs, an exit() on its main thread ends the process at once (status 1), no destructor run.
#include <QString>
#include <exception>
#include <functional>

class CrashCapture {
public:
    static constexpr const char* kSegvName = "SIGSEGV";
    static constexpr unsigned kTerminateBoundSeconds = 10;
    // The defaults keys of the four facts.
    static constexpr const char* kExceptionKey = "LKException";
    static constexpr const char* kExceptionMessageKey = "LKExceptionMessage";
    static constexpr const char* kExceptionThreadKey = "LKExceptionThread";
    static constexpr const char* kExceptionTimestampKey = "LKExceptionTimestamp";

    // Installs the SIGTERM and SIGSEGV handlers and the terminate handler; call once, early in
    // main, after the defaults are reachable. Safe to call again.
    static void install();

    // uncaughtExceptionHandler: records the facts for an exception (name, reason) on this thread.
    static void uncaughtExceptionHandler(const QString& name, const QString& reason);
    // The same for a caught exception object (std::exception: its type and what(); else "unknown").
    static void recordException(std::exception_ptr e);
    // The description of the calling thread written as "LKExceptionThread".
    static QString currentThreadDescription();

    // The exception boundary of a thread body: an exception escaping work is recorded and thrown on.
    template <typename Work>
    static void exceptionBoundary(Work&& work)
    {
        try {
            work();
        } catch (...) {
            recordException(std::current_exception());
            throw;
        }
    }

    // What SIGTERM runs on the main thread (once; later signals are ignored). Default: quit the
    // application, whose aboutToQuit shut-down then runs once.
    static void setTerminateRequestHandler(std::function<void()> handler);

    // From on until off: an exit() called on this thread (Xlib and Qt's X11 support call exit(1)
    // from inside a paint or an event when the X server went away) ends the process at once with
    // status 1. Its usual course would destroy the objects of static storage and the libraries'
    // globals while the program's threads still use them. main() turns it on before the program's
    // threads start and off once they are joined, so that its own end runs as usual.
    static void setExitEndsAtOnce(bool on);

    // Signal handlers (installed by install()).
    static void onTerminateSignal(int sig);
    static void onTerminateBoundPassed(int sig);
    static void onSegvSignal(int sig);
};
