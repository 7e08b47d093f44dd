// What the main window does for the system around it: whether the computer must stay awake, and
// the speed-limit popover.
#include "LKMainWindowAdapter.h"
#include "LKNumberField.h"
#include "LKSpeedLimitPopover.h"
#include "WindowFixture.h"
#include "controller/LKCentralController.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKSpeedGovernor.h"
#include "platform/Defaults.h"

#include <QCheckBox>
#include <QSettings>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

// Checks window-side decisions against the shared settings in Defaults::standard(), which the
// tests write and read back. The first test passes task lists straight to a static function, while
// the others open a real window through the WindowTest fixture. In those, the page's button or a
// close of the window drives the code, and notification observers count what is announced. Each
// test walks a table of cases in order, and some rows depend on the state the row before left
// behind.
TEST(SleepPrevention, NeededWhileALiveTransferRunsOrRemoteDownloadAsks)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    // The status goes into the link as well, so two tasks of one row have different links.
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
    // Both settings are written anew in each round, since the function is given only the tasks.
    // The last two rows differ in the storage path alone, so that path decides between them.
    for (const Case& c : cases) {
        d.setInteger(c.remoteSleep, QLatin1String(K::RemoteSleep));
        d.setString(c.storage, QLatin1String(K::RemoteDownloadSP));
        EXPECT_EQ(LKMainWindowAdapter::sleepPreventionNeeded(c.tasks), c.needed) << c.what;
    }
    d.setString(QString(), QLatin1String(K::RemoteDownloadSP));
}

// The speed-limit popover opens over the page's button, writes its settings, and on closing turns
// a switch with no speed off and tells the controller once, from another thread; the HTTP
// governor then limits by what it wrote.
class WindowDelegateTest : public WindowTest {};

TEST_F(WindowDelegateTest, CloseRulesReachTheGovernor)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    openWindow();
    // The observer runs on another thread while the test polls these values, hence the atomics.
    std::atomic<int> told{0};
    std::atomic<bool> toldOnMain{false};
    QThread* mainThread = QThread::currentThread();
    // Declared after the variables its callback captures by reference, so it is destroyed before
    // them.
    NotificationRegistration reg(QLatin1String(LKCentralController::kUpdateSpeedLimitValues), [&](const Notification&) {
        if (QThread::currentThread() == mainThread)
            toldOnMain = true;
        // Counted last: once the wait below sees the new count, toldOnMain is already settled for
        // that call.
        ++told;
    });
    std::atomic<qint64> perWorker{-1};
    NotificationRegistration brps(QLatin1String(LKSpeedGovernor::kBRPSChangedNotification),
                                  [&](const Notification& n) { perWorker = n.object.toLongLong(); });
    LKSpeedGovernor governor(false);
    // Two workers share the limit, so 50 KB/s becomes 50 * 1000 / 2 = 25000 bytes per second for
    // each.
    governor.newThreadStarts();
    governor.newThreadStarts();

    // The second row has the download switch on at speed 0, so closing turns it off. In the third,
    // the download stays off although a speed of 80 is entered. The button counts as enabled when
    // either direction is still on after the close.
    struct Case {
        bool download;
        int downloadKBps;
        bool upload;
        int uploadKBps;
        bool downloadAfter, uploadAfter;
        qint64 governorLimit; // bytes per second per worker
        const char* button;
    } cases[] = {
        {true, 50, false, 0, true, false, 25000, "sl-enabled"},
        {true, 0, true, 20, false, true, 0, "sl-enabled"},
        {false, 80, true, 0, false, false, 0, "sl-disabled"},
    };
    for (const Case& c : cases) {
        js(QStringLiteral("document.getElementById('speed-limit').click()"));
        ASSERT_TRUE(waitUntil([&] { return window->speedLimitPopover() && window->speedLimitPopover()->isVisible(); }));
        LKSpeedLimitPopover* po = window->speedLimitPopover();
        // The page gives the rectangle relative to its viewport, and mapToGlobal turns that into
        // screen coordinates, as frameGeometry() uses.
        const QRect button = [&] {
            const QVariantList r = js(QStringLiteral("(function(){var r=document.getElementById('speed-limit').getBoundingClientRect();"
                                                     "return [r.left, r.top, r.width, r.height];})()")).toList();
            return QRect(window->webview()->mapToGlobal(QPoint(r[0].toInt(), r[1].toInt())), QSize(r[2].toInt(), r[3].toInt()));
        }();
        // The popover sits above the button, with a pixel of slack for rounding, and spans the
        // button's horizontal centre.
        EXPECT_LE(po->frameGeometry().bottom(), button.top() + 1);
        EXPECT_TRUE(po->frameGeometry().left() <= button.center().x() && button.center().x() <= po->frameGeometry().right());

        po->downloadSwitch()->setChecked(c.download);
        po->downloadSpeed()->setText(QString::number(c.downloadKBps));
        po->uploadSwitch()->setChecked(c.upload);
        po->uploadSpeed()->setText(QString::number(c.uploadKBps));
        // The settings must already hold the raw input here, before the close applies its rules.
        EXPECT_EQ(d.boolForKey(QLatin1String(K::OverallDownloadLimit)), c.download);
        EXPECT_EQ(d.integerForKey(QLatin1String(K::OverallDownloadSpeed)), c.downloadKBps);
        const int before = told;
        po->close();
        // The notice comes from another thread, so its arrival has to be waited for. Waiting for
        // exactly one more also keeps this round's notice from being taken for the next one's.
        ASSERT_TRUE(waitUntil([&] { return told == before + 1; }, 20000));
        EXPECT_FALSE(toldOnMain);
        EXPECT_EQ(d.boolForKey(QLatin1String(K::OverallDownloadLimit)), c.downloadAfter);
        EXPECT_EQ(d.boolForKey(QLatin1String(K::P2PUploadLimit)), c.uploadAfter);
        // The popover object is still read after close(), so closing must hide it without
        // destroying it.
        EXPECT_EQ(po->downloadSwitch()->isChecked(), c.downloadAfter);
        EXPECT_TRUE(waitUntil([&] { return js(QStringLiteral("document.getElementById('bottom-wrapper').className")).toString()
                                        == QLatin1String(c.button); }));
        // Reset so that a value seen below can only come from this update. In the second row the
        // limit goes from 25000 to off and 0 is posted; in the third it stays off and -1 may
        // remain.
        perWorker = -1;
        governor.updateBRPS();
        if (c.governorLimit > 0)
            EXPECT_EQ(perWorker, c.governorLimit);
        else
            EXPECT_TRUE(perWorker == 0 || perWorker == -1); // off: posted once as 0, then nothing
    }
    // Three closes, three notices: a late second notice from an earlier round would show up here.
    EXPECT_EQ(told, 3);
}

// Closing stores the panel on disk at once and tells the application only in menu-bar-only mode.
TEST_F(WindowDelegateTest, ClosingStoresThePanelAndTellsTheMenuBarMode)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    openWindow();
    // Nothing waits between switching the panel and closing, so the switch gets no duration.
    window->switchDurationMs = 0;
    int closedNotes = 0;
    NotificationRegistration reg(QLatin1String(LKMainWindowController::kMainWindowClosed), [&](const Notification&) { ++closedNotes; });
    // Only the row with the menu bar icon on and the Dock icon off expects a notice.
    struct Case {
        int panel;
        bool menuBar, dock;
        int notes;
    } cases[] = {
        {PanelFinished, true, false, 1},
        {PanelRemote, true, true, 0},
        {PanelDownloading, false, true, 0},
    };
    for (const Case& c : cases) {
        d.setBool(c.menuBar, QLatin1String(K::ShowIconOnMenuBar));
        d.setBool(c.dock, QLatin1String(K::ShowIconOnDock));
        // The round before closed the window, so it is shown again first.
        window->show();
        window->switchToPanel(c.panel);
        // Cleared after showing and switching, so that only the close is counted.
        closedNotes = 0;
        window->close();
        QTest::qWait(0);
        EXPECT_EQ(closedNotes, c.notes) << c.panel;
        // Read through the settings file's path and not through Defaults, so a value kept only in
        // Defaults would not pass.
        QSettings onDisk(d.filePath(), QSettings::IniFormat);
        EXPECT_EQ(onDisk.value(QLatin1String(K::ExitFromTab)).toInt(), c.panel);
        // the page of the other kind is hidden
        if (c.panel == PanelRemote)
            EXPECT_TRUE(window->webview()->parentWidget()->isHidden());
        else
            EXPECT_TRUE(window->cloudView()->isHidden());
    }
}
