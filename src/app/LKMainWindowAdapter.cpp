/*
 * Owns the main window together with the model beneath it and joins both to the rest of the
 * application. The constructor builds the window over the model, fills its callbacks and connects
 * its signals, so links go to the routing object, add requests to the controller and tile changes
 * to the dock animator. The set functions supply further callbacks once the window is already on
 * screen. closed_ carries state from showAgain to reloadContent, which rebuilds a list only for a
 * window that was away. The destructor takes the parts down in the order of their dependence on
 * one another.
 */
#include "LKMainWindowAdapter.h"

#include "LKDockAnimator.h"
#include "LKMainWindowController.h"
#include "LKShareController.h"
#include "controller/LKControllerPort.h"
#include "LKNewURLRouting.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPingUser.h"
#include "core/LKCommonUtil.h"
#include "platform/Defaults.h"
#include "platform/SleepGuard.h"

#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <utility>

LKMainWindowAdapter::LKMainWindowAdapter(std::unique_ptr<LKMainWindowModel> model, LKControllerPort& controller,
                                         LKNewURLRouting& routing, bool virgin)
    : model_(std::move(model)), cc_(controller), routing_(routing),
      window_(std::make_unique<LKMainWindowController>(model_.get(), virgin))
{
    // The dock tile is the task-bar entry's badge and progress here, and the tray icon's metre.
    window_->dockTileChanged = [](const LKMainWindowController::DockTile& tile) {
        LKDockAnimator& metre = LKDockAnimator::shared();
        metre.setHidden(tile.progressHidden);
        metre.setPercentage(tile.percentage);
        metre.setPaused(tile.paused);
        metre.display(tile.badge);
    };
    window_->endUserDiagnosticEnabled = [] { return LKAppUtil::endUserDiagnosticEnabled(); };
    window_->sendBrokenTransferReport = [](const QString& path) { LKAppUtil::reportBrokenTransfer(path); };
    window_->notifyUser = [](const QString& text) { LKPingUser::notify(text); };
    // The new-transfer window's request goes to the controller as it is.
    QObject::connect(window_.get(), &LKMainWindowController::newTransferWindowAddURL, window_.get(),
                     [this](const LKAddRequest& request) { cc_.bgAddNewTasks(request); });
    // These callbacks capture the adapter itself. The window that holds them is destroyed in the
    // adapter's destructor, so they cannot outlive it.
    window_->addNewURL = [this](const QString& text, bool forceRemote) { routing_.routeNewURL(text, forceRemote); };
    QObject::connect(window_.get(), &LKMainWindowController::startRemoteDownloadRequested, window_.get(),
                     [this](const QString& host) { routing_.startRemoteDownload(host); });
    share_ = std::make_unique<LKShareController>(*window_, model_.get());
    LKMainWindowModel* tasks = model_.get();
    sleepGuard_ = std::make_unique<SleepGuard>([tasks] { return sleepPreventionNeeded(tasks->anyTransferActive()); });
    // Asked at every change of the top buttons, and each answer walks every transfer: in a burst,
    // once a pass of the event loop is enough.
    window_->recheckSleepPrevention = [this] {
        // exchange hands back the old value: the first request of a burst gets false and queues a
        // check, the following ones get true and leave.
        if (std::exchange(sleepRecheckQueued_, true))
            return;
        // With the window as context object, a check still pending when the window is destroyed
        // never runs; the guard is already gone by then.
        QTimer::singleShot(0, window_.get(), [this] {
            // Cleared before the check, so a request made during it queues a new pass instead of
            // being lost.
            sleepRecheckQueued_ = false;
            sleepGuard_->recheck();
        });
    };
    window_->show();
}

void LKMainWindowAdapter::setStatusIconHook(std::function<void(bool on)> changed)
{
    window_->statusIconChanged = std::move(changed);
}

void LKMainWindowAdapter::setNewTransferHook(std::function<void(QObject* sender)> open)
{
    window_->newTransferClicked = std::move(open);
}

void LKMainWindowAdapter::setDelegateHooks(std::function<bool()> applicationIsActive, std::function<void(int pane)> openPreferencePane)
{
    // Replaces the test the window's constructor put in as its default.
    window_->applicationIsActive = std::move(applicationIsActive);
    window_->openPreferencePane = std::move(openPreferencePane);
}

void LKMainWindowAdapter::setDropHooks(std::function<void(const QString& text, bool forceRemote)> addURLToMainWindow,
                                       std::function<void()> closeNewTransWindow)
{
    window_->addURLToIntake = std::move(addURLToMainWindow);
    window_->closeNewTransWindow = std::move(closeNewTransWindow);
}

LKMainWindowAdapter::~LKMainWindowAdapter()
{
    // Built on the window and the model, so it goes before both.
    share_.reset();
    sleepGuard_.reset(); // closes its inhibitor; it reads the model
    window_.reset(); // before the model it reads
}

bool LKMainWindowAdapter::sleepPreventionNeeded(const std::vector<TaskPtr>& tasks)
{
    for (const TaskPtr& t : tasks) {
        if (!t)
            continue;
        // One state per task serves both tests. A deleted transfer does not count, even while its
        // status is still active.
        const Task::ListState state = t->listState();
        if (!state.deleted && state.status == TaskStatusActive)
            return true;
    }
    // Passing false leaves only the remote-download condition to decide.
    return sleepPreventionNeeded(false);
}

bool LKMainWindowAdapter::sleepPreventionNeeded(bool anyTransferActive)
{
    if (anyTransferActive)
        return true;
    return LKAppUtil::isRemoteSleepEnabled()
        && !Defaults::standard().stringForKey(QLatin1String(LKDefaultsKey::RemoteDownloadSP)).isEmpty();
}

QWidget* LKMainWindowAdapter::window()
{
    return window_.get();
}

QString LKMainWindowAdapter::filteredPasteBoardContent()
{
    return clipboard_.filteredContent(LKCommonUtil::obtainProcessedUrlsFromPasteboard(),
                                      [this](const QString& link) { return cc_.checkExistenceWithURL(link); });
}

void LKMainWindowAdapter::reloadContent()
{
    // A window that is visible and was not brought back by showAgain already has its list, so the
    // call does nothing.
    if (!isClosed())
        return;
    closed_ = false;
    if (window_->panel() == PanelSearch)
        return;
    if (window_->panel() == PanelRemote)
        window_->refreshRemoteTransfers();
    else
        window_->wholeListClearAndReload();
}

bool LKMainWindowAdapter::isClosed() const
{
    // After showAgain the window is visible but still counts as closed, until reloadContent clears
    // the flag.
    return closed_ || !window_->isVisible();
}

void LKMainWindowAdapter::showAgain()
{
    closed_ = true; // reloadContent rebuilds what the window missed while it was away
    window_->show();
}

QMenu* LKMainWindowAdapter::dockMenu()
{
    return window_->dockMenu();
}

int LKMainWindowAdapter::selectedTransferCount() const
{
    return window_->selectedTasksCount();
}

void LKMainWindowAdapter::copy()
{
    window_->copy();
}

void LKMainWindowAdapter::installApplicationMenus(const QList<QMenu*>& menus)
{
    // File and Edit before the window's own menus, the rest after them.
    QMenuBar* bar = window_->menuBar();
    // Null when the bar is still empty; then the menus are simply appended in their given order.
    QAction* first = bar->actions().value(0);
    for (int i = 0; i < menus.size(); ++i) {
        // Both insertions use the same anchor, so order is kept: window menus A, B and given menus
        // 0 to 3 end up as 0, 1, A, B, 2, 3.
        if (i < 2 && first)
            bar->insertMenu(first, menus[i]);
        else
            bar->addMenu(menus[i]);
    }
}
