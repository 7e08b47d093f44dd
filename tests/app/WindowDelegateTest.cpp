// What the main window does for the system around it: whether the computer must stay awake.
#include "LKMainWindowAdapter.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <gtest/gtest.h>

TEST(SleepPrevention, NeededWhileALiveTransferRunsOrRemoteDownloadAsks)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    auto task = [](qint64 status, bool deleted = false) {
        TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/x%1").arg(status), nullptr);
        t->setStatus(status);
        if (deleted)
            t->markDeleted();
        return t;
    };
    struct Case {
        const char* what;
        std::vector<TaskPtr> tasks;
        int remoteSleep; // 0: remote download may keep the computer awake
        QString storage;
        bool needed;
    } cases[] = {
        {"nothing", {}, 1, {}, false},
        {"paused and finished", {task(TaskStatusPause), task(TaskStatusFinished)}, 1, {}, false},
        {"one running", {task(TaskStatusPause), task(TaskStatusActive)}, 1, {}, true},
        {"running but removed", {task(TaskStatusActive, true)}, 1, {}, false},
        {"waiting in the queue", {task(TaskStatusInQueue)}, 1, {}, false},
        {"remote download with a linked service", {}, 0, QStringLiteral("/home/u/Cloud"), true},
        {"remote download without one", {}, 0, {}, false},
    };
    for (const Case& c : cases) {
        d.setInteger(c.remoteSleep, QLatin1String(K::RemoteSleep));
        d.setString(c.storage, QLatin1String(K::RemoteDownloadSP));
        EXPECT_EQ(LKMainWindowAdapter::sleepPreventionNeeded(c.tasks), c.needed) << c.what;
    }
    d.setString(QString(), QLatin1String(K::RemoteDownloadSP));
}
