#pragma once
// Runs the main thread's events until a condition holds, bounded so that a fault fails the test
// instead of hanging it.
#include <QCoreApplication>
#include <QDeadlineTimer>

template <typename Pred>
bool spinUntil(Pred pred, int boundMs = 20000)
{
    QDeadlineTimer deadline(boundMs);
    while (!pred() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}
