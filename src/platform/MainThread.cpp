/*
 * Hands work to the application object's thread through its event loop, or runs it in place.
 */
#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

bool MainThread::isMainThread()
{
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void MainThread::run(std::function<void()> work, bool waitUntilDone)
{
    auto* app = QCoreApplication::instance();
    if (!app) {
        work();
        return;
    }
    // A blocking queued call from the main thread to itself would deadlock, so waiting work runs
    // directly there.
    const bool onMain = QThread::currentThread() == app->thread();
    if (waitUntilDone && onMain) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work),
                              waitUntilDone ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}
