#include "platform/CrashCapture.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <curl/curl.h>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

namespace {
void fault()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// An object of static storage that a worker uses; its destruction shows in the output.
struct InUse {
    std::atomic<long> reads{0};
    ~InUse()
    {
        std::printf("static destroyed\n");
        std::fflush(stdout);
    }
};

void onNamedThread(const char* name, void (*body)())
{
    std::thread t([name, body] {
        QThread::currentThread()->setObjectName(QString::fromLatin1(name));
        pthread_setname_np(pthread_self(), name);
        body();
    });
    t.join();
}
} // namespace

int main(int argc, char** argv)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // a crash here is the point of the test, not worth a core file
    QCoreApplication app(argc, argv);
    CrashCapture::install();
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "segv-main")
        fault();
    if (mode == "segv-thread")
        onNamedThread("crash-worker", fault);
    if (mode == "throw-thread")
        onNamedThread("range-worker", [] {
            CrashCapture::exceptionBoundary([] { throw std::runtime_error("boom on the worker"); });
        });
    if (mode == "throw-main") {
        try {
            throw std::logic_error("escaped the loop");
        } catch (...) {
            CrashCapture::recordException(std::current_exception());
            throw;
        }
    }
    if (mode == "sigterm-request") {
        // the shut-down makes a request to a server that takes the connection and never answers,
        // with no time limit: nothing ends it but the bound after SIGTERM
        QTcpServer silent;
        silent.listen(QHostAddress::LocalHost);
        const QByteArray url = "http://127.0.0.1:" + QByteArray::number(silent.serverPort()) + "/";
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
            std::printf("request\n");
            std::fflush(stdout);
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.constData());
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            std::printf("answered\n");
            std::fflush(stdout);
        });
        QTimer::singleShot(0, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
        return app.exec();
    }
    if (mode == "exit-running" || mode == "exit-after-run") {
        // exit(1) from inside the loop, as Xlib's and Qt's X11 support do when the X server went
        // away: while a worker uses a static object, or after the worker was joined and the run ended
        CrashCapture::setExitEndsAtOnce(true);
        static InUse inUse;
        static std::atomic<bool> stop{false};
        std::thread worker([] {
            while (!stop.load())
                inUse.reads.fetch_add(1);
        });
        if (mode == "exit-after-run") {
            stop.store(true);
            worker.join();
            CrashCapture::setExitEndsAtOnce(false);
        } else {
            worker.detach();
        }
        QTimer::singleShot(0, [] { std::exit(1); });
        return app.exec();
    }
    if (mode == "sigterm") {
        int shutdowns = 0;
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
            std::printf("shutdown %d\n", ++shutdowns);
            std::fflush(stdout);
        });
        QTimer::singleShot(0, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
        const int result = app.exec();
        std::printf("exited %d\n", result);
        return result;
    }
    return 3; // an unknown mode
}
