// Downloads one link with the real HTTP operator, as the program would, and prints how long it
// took: "<bytes> <seconds>". Usage: larkspan_http_driver <link> <folder> <name> [ca-file]
#include "core/Task.h"
#include "http/LKHttpOperator.h"
#include "platform/OperationQueue.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdio>

namespace {
// main polls these fields between sleeps and runs no event loop, so whatever changes them
// meanwhile does so from another thread; hence the atomics.
class Delegate : public LKHTTPOperatorDelegate {
public:
    void addToSpeedGovernor() override { ++connections; }
    void removeFromSpeedGovernor() override { --connections; }
    void restartTask(const TaskPtr&) override { restarted = true; }
    void pausingOperatorFinished(const QString&) override {}
    std::atomic<int> connections{0};
    std::atomic<bool> restarted{false};
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <link> <folder> <name> [ca-file]\n", argv[0]);
        return 2;
    }
    if (argc > 4)
        LKHttpOperator::setCertificateAuthorityFile(QString::fromLocal8Bit(argv[4]));
    TaskPtr task = Task::initWithURL(QString::fromLocal8Bit(argv[1]), nullptr);
    task->setPath(QString::fromLocal8Bit(argv[2]));
    task->setName(QString::fromLocal8Bit(argv[3]));
    task->setCreatedOn(Clock::now());
    task->setStatus(TaskStatusPrepare);

    // Declared ahead of the queue's block because the operator is given its bare address: it has
    // to outlive both.
    Delegate delegate;
    QElapsedTimer timer;
    timer.start();
    {
        OperationQueue queue;
        auto op = LKHttpOperator::initWithTask(task, &delegate);
        queue.addOperation(op);
        // A restart request is only recorded, never carried out, so it has to end the wait just as
        // a finish or an error status does.
        while (task->status() != TaskStatusFinished && task->status() < TaskStatusError && !delegate.restarted.load())
            QThread::msleep(5);
        // The status can settle while connections are still counted; this holds the queue open
        // until each add has had its remove.
        while (delegate.connections.load() > 0)
            QThread::msleep(1);
    }
    // Read after the block, so the figure includes closing connections and destroying the queue:
    // 1500000000 ns prints as 1.500.
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (task->status() != TaskStatusFinished) {
        std::fprintf(stderr, "transfer ended with status %lld\n", task->status());
        return 1;
    }
    std::printf("%lld %.3f\n", task->downloaded(), seconds);
    return 0;
}
