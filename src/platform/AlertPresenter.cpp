/*
 * Keeps one process-wide presenter behind a mutex and runs it on the main thread to get an alert's
 * answer.
 */
#include "platform/AlertPresenter.h"

#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <mutex>

namespace {
std::mutex g_mutex;
AlertPresenter::Presenter g_presenter;

AlertPresenter::Presenter current()
{
    // The copy is made under the lock and called after its release, so a presenter may itself call
    // setPresenter() without blocking on this mutex.
    std::lock_guard lock(g_mutex);
    return g_presenter;
}
} // namespace

QStringList AlertRequest::buttonsInOrder() const
{
    QStringList buttons;
    for (const QString* b : {&rightButton, &middleButton, &leftButton})
        if (!b->isEmpty())
            buttons << *b;
    return buttons;
}

void AlertPresenter::setPresenter(Presenter presenter)
{
    std::lock_guard lock(g_mutex);
    g_presenter = std::move(presenter);
}

int AlertPresenter::present(AlertRequest& request)
{
    int result = kAlertNoAnswer;
    // The final true makes run() wait, which the captured references to result and request depend
    // on.
    MainThread::run([&] {
        if (const Presenter presenter = current())
            result = presenter(request);
        else
            consoleLog(QStringLiteral("no alert can be shown: %1").arg(request.title));
    }, true);
    return result;
}
