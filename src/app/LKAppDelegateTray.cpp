// The status item with its menu and clicks, and the task-bar presence: which of the two the
// program shows, and how each follows the settings while it runs.
#include "LKAppDelegate.h"
#include "LKAppDelegateSupport.h"

#include "LKMainWindowPort.h"
#include "LKMenuBarIconView.h"
#include "LKNewTransWindowPort.h"
#include "LKPrefsWindowPort.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/NotificationCenter.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QWidget>

namespace K = LKDefaultsKey;
using namespace LKAppDelegateSupport;

// ---------------------------------------------------------------- status item and presence

bool LKAppDelegate::menuBarOnlyMode() const
{
    return defaults().boolForKey(key(K::ShowIconOnMenuBar)) && !defaults().boolForKey(key(K::ShowIconOnDock));
}

void LKAppDelegate::applyPresenceRules()
{
    Defaults& d = defaults();
    if (!d.boolForKey(key(K::ShowIconOnDock)) && !d.boolForKey(key(K::ShowIconOnMenuBar))) {
        d.setBool(true, key(K::ShowIconOnDock));
        d.setBool(true, key(K::ShowIconOnMenuBar));
    }
    // Without a tray the task-bar entry is the only way back to the program.
    const bool tray = options_.trayAvailable && options_.trayAvailable();
    dockIcon_ = d.boolForKey(key(K::ShowIconOnDock)) || !tray;
    d.setBool(!dockIcon_, key(K::NoDockIconStartup));
}

void LKAppDelegate::turnOnStatusIcon()
{
    if (mbiv_)
        return;
    if (!options_.trayAvailable || !options_.trayAvailable()) {
        consoleLog(QStringLiteral("no system tray: Larkspan stays in the task bar"));
        return;
    }
    mbiv_ = new LKMenuBarIconView();
    mbiv_->onClick = [this] { statusClicked(); };
    mbiv_->setModeOn(false);
    if (mwc_)
        buildStatusMenu();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(false);
}

void LKAppDelegate::turnOffStatusIcon()
{
    if (!mbiv_)
        return;
    delete mbiv_;
    mbiv_ = nullptr;
    // Never neither: the window comes back to the task bar.
    showIconOnDock();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(true);
}

void LKAppDelegate::showIconOnDock()
{
    if (dockIcon_ || !mwc_)
        return;
    dockIcon_ = true;
    QWidget* w = mwc_->window();
    const bool shown = w->isVisible();
    w->setWindowFlag(Qt::Tool, false);
    if (shown)
        w->show();
}

void LKAppDelegate::statusIconUpdate(bool on)
{
    if (mbiv_)
        mbiv_->setModeOn(on);
}

void LKAppDelegate::receiveWakeupNote()
{
    statusIconUpdate(mbiv_ && mbiv_->imageName() == QLatin1String(LKMenuBarIconView::kImageOn));
}

void LKAppDelegate::buildStatusMenu()
{
    if (!barMenu_) {
        barMenu_ = new QMenu();
        QAction* show = barMenu_->addAction(tr("Show Larkspan"));
        show->setObjectName(QStringLiteral("trayShowWindow"));
        // once the menu has closed, so that the window comes up after it
        connect(show, &QAction::triggered, this, [this] { showMainWindow(); }, Qt::QueuedConnection);
        barMenu_->addSeparator();
        if (mwc_ && mwc_->dockMenu()) {
            barMenu_->addActions(mwc_->dockMenu()->actions());
            barMenu_->addSeparator();
        }
        QAction* prefs = barMenu_->addAction(tr("Preferences..."));
        prefs->setObjectName(QStringLiteral("trayPreferences"));
        connect(prefs, &QAction::triggered, this, [this] { mainMenuOpenPreference(LKPrefsWindowPort::kDefaultPane); });
        QAction* quit = barMenu_->addAction(tr("Quit"));
        quit->setProperty(kTagProperty, kTagQuit);
        connect(quit, &QAction::triggered, this, &LKAppDelegate::quitApp);
    }
    if (mbiv_)
        mbiv_->setMenu(barMenu_);
}

void LKAppDelegate::statusClicked()
{
    if (!mbiv_)
        return;
    mbiv_->setModeOn(false);
    if (menuBarOnlyMode()) {
        activate();
        newDocument();
        if (barMenu_)
            barMenu_->popup(QCursor::pos());
        return;
    }
    if (applicationIsActive() && mainWindowVisible()) {
        // "Hide the application": its windows go out of the way until the next click.
        mwc_->window()->showMinimized();
        if (newTransIsVisible())
            ntc_->window()->hide();
        return;
    }
    activate();
    newDocument();
}

void LKAppDelegate::applicationDidResignActive()
{
    // Detached menu: the next click on the item reaches statusClicked.
    if (menuBarOnlyMode() && mbiv_)
        mbiv_->setMenu(nullptr);
}
