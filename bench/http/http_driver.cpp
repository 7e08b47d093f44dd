// Downloads one link with the real HTTP operator, as the program would, and prints how long it
// took and over how many connections: "<bytes> <seconds> <connections>".
// Usage: larkspan_http_driver <link> <folder> <name> [--ca <file>] [--limit <bytes/s per connection>]
// --limit announces the speed governor's per-connection limit, as the governor does, every 0.5 s.
#include "platform/LKCurl.h"
#include "core/LKSpeedGovernor.h"
#include "core/Task.h"
#include "http/LKHttpOperator.h"
#include "http/LKHttpWorkerThread.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
class Delegate : public LKHTTPOperatorDelegate {
public:
    void addToSpeedGovernor() override
    {
        ++connections;
        ++opened;
    }
    void removeFromSpeedGovernor() override { --connections; }
    void restartTask(const TaskPtr&) override { restarted = true; }
    void pausingOperatorFinished(const QString&) override {}
    // the run's end is read from the record's status
    void transferFinished(const TaskPtr&) override {}
    void transferFailed(const TaskPtr&, const LKError&) override {}
    void transferNeedsLogin(const TaskPtr&) override {}
    void transferRenamed(const TaskPtr&, const QString&, const QString&) override {}
    std::atomic<int> connections{0}, opened{0};
    std::atomic<bool> restarted{false};
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <link> <folder> <name> [--ca <file>] [--limit <bytes/s>]\n", argv[0]);
        return 2;
    }
    qint64 limit = 0;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ca") == 0)
            LKCurl::setCertificateAuthorityFile(QString::fromLocal8Bit(argv[i + 1]));
        else if (std::strcmp(argv[i], "--limit") == 0)
            limit = QByteArray(argv[i + 1]).toLongLong();
    }
    LKHttpWorkerThread::observeLimit(); // as in the program, where the governor runs all along
    std::atomic<bool> done{false};
    std::thread governor([&] {
        while (limit > 0 && !done.load()) {
            NotificationCenter::defaultCenter().post(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification), limit);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    TaskPtr task = Task::initWithURL(QString::fromLocal8Bit(argv[1]), nullptr);
    task->setPath(QString::fromLocal8Bit(argv[2]));
    task->setName(QString::fromLocal8Bit(argv[3]));
    task->setCreatedOn(Clock::now());
    task->setStatus(TaskStatusPrepare);

    Delegate delegate;
    QElapsedTimer timer;
    timer.start();
    {
        OperationQueue queue;
        auto op = LKHttpOperator::initWithTask(task, &delegate);
        queue.addOperation(op);
        while (task->status() != TaskStatusFinished && task->status() < TaskStatusError && !delegate.restarted.load())
            QThread::msleep(5);
        while (delegate.connections.load() > 0)
            QThread::msleep(1);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    done.store(true);
    governor.join();
    if (task->status() != TaskStatusFinished) {
        std::fprintf(stderr, "transfer ended with status %lld\n", task->status());
        return 1;
    }
    std::printf("%lld %.3f %d\n", task->downloaded(), seconds, delegate.opened.load());
    return 0;
}
