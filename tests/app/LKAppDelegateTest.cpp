// The application delegate: start-up and shut-down order, the first run and the upgrade steps,
// links from the command line, the clipboard offer, the status item and its fallback, the menus.
#include "LKAppDelegate.h"
#include "LKFirstRunWindow.h"
#include "LKMenuBarIconView.h"
#include "ShellFakes.h"
#include "controller/LKCentralController.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPingUser.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace K = LKDefaultsKey;

namespace {
Defaults& defaults()
{
    return Defaults::standard();
}

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(false);
        // the same version as the last run: no upgrade step (the tests of those say otherwise)
        defaults().setString(QStringLiteral("2300"), QLatin1String(K::UpdateFrom));
    }

    std::unique_ptr<LKAppDelegate> start(bool firstRun = false, bool tray = false)
    {
        auto d = std::make_unique<LKAppDelegate>(recordingOptions(log, firstRun, tray));
        d->init();
        d->awakeFromNib();
        d->applicationDidFinishLaunching();
        return d;
    }
    FakeMainWindow* window(LKAppDelegate& d) { return static_cast<FakeMainWindow*>(d.mainWindow()); }

    ShellLog log;
};
} // namespace

TEST_F(AppDelegateTest, StartsAndStopsInOrder)
{
    defaults().setString(QStringLiteral("2300"), QLatin1String(K::UpdateFrom));
    auto d = start();
    EXPECT_EQ(log.events, (QStringList{QStringLiteral("firstRun"), QStringLiteral("loadDefaults"),
                                       QStringLiteral("controller"), QStringLiteral("mainWindow")}));
    EXPECT_EQ(window(*d)->menuCount, 4);
    QWidget* main = d->mainWindow()->window();
    d->applicationWillTerminate();
    EXPECT_FALSE(main->isVisible()); // windows close before the controller stops
    EXPECT_EQ(log.events.mid(4), QStringList{QStringLiteral("appWillTerminate")});
    d->applicationWillTerminate();
    EXPECT_EQ(log.count(QStringLiteral("appWillTerminate")), 1);
}

TEST_F(AppDelegateTest, UpdaterRelaunchLeavesTheCoreRunning)
{
    defaults().setString(QStringLiteral("2300"), QLatin1String(K::UpdateFrom));
    auto d = start();
    d->setDontKillMlnetOnExit(true);
    d->applicationWillTerminate();
    EXPECT_EQ(log.events.last(), QStringLiteral("appWillTerminate keep-core"));
}

TEST_F(AppDelegateTest, FirstRunWaitsForTheConfirmButton)
{
    defaults().removeObjectForKey(QLatin1String(K::UpdateFrom)); // a fresh install
    auto d = start(/*firstRun=*/true);
    ASSERT_NE(d->firstRunWindow(), nullptr);
    EXPECT_EQ(d->controller(), nullptr);
    EXPECT_EQ(log.count(QStringLiteral("controller")), 0);
    // the fresh install's upgrade steps leave the plug-in to the window's choice, the one
    // first-run window stays, and the version is recorded only once the window is confirmed
    EXPECT_EQ(log.count(QStringLiteral("plugin on")) + log.count(QStringLiteral("plugin off")), 0);
    EXPECT_EQ(QApplication::topLevelWidgets().count(d->firstRunWindow()), 1);
    EXPECT_FALSE(defaults().hasKey(QLatin1String(K::UpdateFrom)));
    EXPECT_EQ(log.count(QStringLiteral("firstRunConfirmed")), 0);

    // links that arrive now wait for the main window
    d->handleOpenLocation(QStringLiteral("larkspan://open/?url=http%3A%2F%2Fa.example%2Fq.zip"));
    EXPECT_EQ(d->queuedLinks(), QStringLiteral("http://a.example/q.zip"));

    LKFirstRunWindow* w = d->firstRunWindow();
    // nothing is ticked at first, and no browser plug-in is offered (no current browser loads one)
    for (int tag : {int(BrowserExtensionFirefox), int(BrowserExtensionChrome)})
        EXPECT_FALSE(LKFirstRunWindow::isSelected(w->choiceButton(tag))) << tag;
    EXPECT_EQ(w->choiceButton(BrowserPluginTag), nullptr);
    d->virginWindowButtonClicked(w->choiceButton(BrowserExtensionChrome)); // on now
    log.events.clear();
    w->confirmButton()->click();
    EXPECT_EQ(d->firstRunWindow(), nullptr);
    // the first run counts as done only once the main window is up
    EXPECT_EQ(log.events, (QStringList{QStringLiteral("plugin off"), QStringLiteral("extension 402"),
                                       QStringLiteral("controller"), QStringLiteral("mainWindow virgin"),
                                       QStringLiteral("firstRunConfirmed"), QStringLiteral("bgAddNewTasks")}));
    EXPECT_EQ(defaults().stringForKey(QLatin1String(K::UpdateFrom)), QStringLiteral("2300"));
    EXPECT_EQ(log.added, QList<LKAddRequest>{{.links = QStringLiteral("http://a.example/q.zip")}});
    EXPECT_TRUE(d->isVirgin());
}

TEST_F(AppDelegateTest, AFirstRunWhoseMainWindowNeverCameUpIsNotDone)
{
    LKAppDelegate::Options o = recordingOptions(log, /*firstRun=*/true, false);
    o.makeMainWindow = [](LKControllerPort&, LKNewURLRouting&, bool) { return std::unique_ptr<LKMainWindowPort>(); };
    LKAppDelegate d(std::move(o));
    d.init();
    d.firstRunWindow()->confirmButton()->click();
    EXPECT_EQ(log.count(QStringLiteral("controller")), 1);
    EXPECT_EQ(log.count(QStringLiteral("firstRunConfirmed")), 0);
}

TEST_F(AppDelegateTest, QuitBeforeTheFirstRunIsConfirmedRunsNoControllerWork)
{
    auto d = start(/*firstRun=*/true);
    d->applicationWillTerminate();
    EXPECT_EQ(log.count(QStringLiteral("appWillTerminate")), 0);
}

TEST_F(AppDelegateTest, UpgradeStepsFollowTheVersionThatRanBefore)
{
    struct Case {
        QString updateFrom; // null: missing
        int pluginOn;
        bool firstRunWindow, olderLink;
    } cases[] = {
        {QStringLiteral("2300"), 0, false, false},
        {QStringLiteral("2100"), 1, false, true},
        // the first-run window's choice decides about the plug-in
        {QStringLiteral("1900"), 0, true, true},
        {QString(), 0, true, true},
    };
    for (const Case& c : cases) {
        log = ShellLog();
        if (c.updateFrom.isNull())
            defaults().removeObjectForKey(QLatin1String(K::UpdateFrom));
        else
            defaults().setString(c.updateFrom, QLatin1String(K::UpdateFrom));
        auto d = start();
        const std::string name = c.updateFrom.toStdString();
        EXPECT_EQ(log.count(QStringLiteral("plugin on")), c.pluginOn) << name;
        EXPECT_EQ(d->firstRunWindow() != nullptr, c.firstRunWindow) << name;
        EXPECT_EQ(log.count(QStringLiteral("removeOlderPluginLink")), c.olderLink ? 1 : 0) << name;
        if (d->firstRunWindow()) {
            EXPECT_NE(defaults().stringForKey(QLatin1String(K::UpdateFrom)), QStringLiteral("2300")) << name;
            // confirming the window an upgrade showed makes no second controller
            d->firstRunWindow()->confirmButton()->click();
            EXPECT_EQ(log.count(QStringLiteral("controller")), 1) << name;
            EXPECT_EQ(log.count(QStringLiteral("mainWindow")), 1) << name;
        }
        EXPECT_EQ(defaults().stringForKey(QLatin1String(K::UpdateFrom)), QStringLiteral("2300")) << name;
    }
}

// The browser's helper waits for its link's outcome: the browser drops its own download only once
// Larkspan's transfer is under way, and goes on with it otherwise, told why.
TEST_F(AppDelegateTest, BrowserHandOffAnswersWithItsTransfersOutcome)
{
    const QString url = QStringLiteral("http://a.example/c.zip");
    const QString link = QStringLiteral("larkspan://open/?ver=1&url=http%3A%2F%2Fa.example%2Fc.zip&cookie=s%3D1");
    const struct {
        const char* name;
        QString link;
        bool known;            // the list has the link already
        const char* outcome;   // the transfer's, once it has one (nullptr: none comes yet)
        const char* answer;
        int added;
    } cases[] = {
        {"under way", link, false, "", "", 1},
        {"failed", link, false, "The server answered 410.", "The server answered 410.", 1},
        {"already in the list", link, true, "", "Larkspan already has this link in its list", 0},
        {"not a link", QStringLiteral("larkspan://open/?ver=1&url=javascript%3Aalert(1)"), false, "", "Larkspan does not take this link", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = ShellLog();
        if (c.known)
            log.existing << url;
        auto d = start();
        std::optional<QString> answer;
        d->handOverAwaitingOutcome(c.link, [&](const QString& why) {
            EXPECT_FALSE(answer) << "answered twice";
            answer = why;
        });
        if (c.added) {
            // no answer while the server has not answered Larkspan
            QCoreApplication::processEvents();
            EXPECT_FALSE(answer);
            log.outcomes.insert(url, QString::fromUtf8(c.outcome));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
        EXPECT_EQ(*answer, QString::fromUtf8(c.answer));
        ASSERT_EQ(log.added.size(), c.added);
        if (c.added)
            EXPECT_EQ(log.added[0].cookie, QStringLiteral("s=1"));
        EXPECT_TRUE(log.withdrawn.isEmpty());
    }

    // a server that has not answered Larkspan in time: the browser goes on, and Larkspan's
    // transfer leaves the list, so that it does not fetch the file too once its server answers
    {
        log = ShellLog();
        LKAppDelegate::Options o = recordingOptions(log, false, false);
        o.outcomeBoundMs = 200;
        LKAppDelegate late(std::move(o));
        late.init();
        late.awakeFromNib();
        late.applicationDidFinishLaunching();
        std::optional<QString> answer;
        late.handOverAwaitingOutcome(link, [&](const QString& why) { answer = why; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
        EXPECT_EQ(*answer, QStringLiteral("the server has not answered Larkspan in time"));
        EXPECT_EQ(log.added.size(), 1);
        EXPECT_EQ(log.withdrawn, QStringList{url});
    }

    // a program the hand-off started adds the link once its list is there, and answers then
    log = ShellLog();
    auto d = start(true);
    std::optional<QString> answer;
    d->handOverAwaitingOutcome(link, [&](const QString& why) { answer = why; });
    log.outcomes.insert(url, QString());
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.added.isEmpty());
    EXPECT_FALSE(answer);
    d->firstRunWindow()->confirmButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    EXPECT_EQ(*answer, QString());
    EXPECT_EQ(log.added.size(), 1);
}

TEST_F(AppDelegateTest, CommandLineFormsReachTheIntake)
{
    auto d = start();
    QTemporaryDir dir;
    const QString torrent = writeTorrent(dir, QStringLiteral("a.torrent"));

    const QString hash = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567");
    d->handleArguments({QStringLiteral("larkspan://open/?url=http%3A%2F%2Fa.example%2Fc.zip&title=C"),
                        QStringLiteral("magnet:?xt=urn:btih:") + hash + QStringLiteral("&tr=udp%3A%2F%2Ft%3A1"),
                        QStringLiteral("ed2k://|file|x.iso|10|0123456789ABCDEF0123456789ABCDEF|/"),
                        QStringLiteral("a.torrent"),
                        QUrl::fromLocalFile(dir.filePath(QStringLiteral("a.torrent"))).toString(),
                        QStringLiteral("--unknown"), QStringLiteral("missing.torrent")},
                       dir.path());
    ASSERT_EQ(log.added.size(), 2);
    EXPECT_EQ(log.added[0].links, QStringLiteral("http://a.example/c.zip"));
    // the links of one command line go together, in the order given
    EXPECT_EQ(log.added[1], (LKAddRequest{.links = QStringLiteral("magnet:?xt=urn:btih:") + hash + QStringLiteral("&tr=udp%3A%2F%2Ft%3A1\n")
                                              + QStringLiteral("ed2k://|file|x.iso|10|0123456789ABCDEF0123456789ABCDEF|/\n")
                                              + torrent + QStringLiteral("\n") + torrent + QStringLiteral("\n")}));

    d->handleArguments({QStringLiteral("--pause-all"), QStringLiteral("--resume-all")}, dir.path());
    EXPECT_EQ(log.count(QStringLiteral("bgPauseAllTasks")), 1);
    EXPECT_EQ(log.count(QStringLiteral("bgResumeAllTasks")), 1);

    // no arguments: the window comes forward
    d->mainWindow()->window()->hide();
    d->handleArguments({}, dir.path());
    EXPECT_TRUE(d->mainWindow()->window()->isVisible());
    EXPECT_EQ(log.count(QStringLiteral("reloadContent")), 1);
}

// What waits for the user's Start opens the new-transfer window filled in: a .torrent the desktop
// opened with a tracker on this machine, and a link the controller stopped at such an address.
TEST_F(AppDelegateTest, WhatALinkFromTheDesktopWouldReachHereIsOfferedInTheNewTransferWindow)
{
    auto d = start();
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("t.torrent")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("d8:announce25:http://127.0.0.1:6969/ann4:infod4:name1:aee");
    f.close();
    d->handleArguments({QStringLiteral("--from-desktop"), f.fileName()}, dir.path());
    EXPECT_EQ(log.count(QStringLiteral("offer ") + f.fileName()), 1);
    EXPECT_TRUE(log.added.isEmpty());

    NotificationCenter::defaultCenter().post(QLatin1String(LKCentralController::kOfferInNewTransferWindow),
                                             QStringLiteral("http://outside.example/led-home"));
    QCoreApplication::processEvents();
    EXPECT_EQ(log.count(QStringLiteral("offer http://outside.example/led-home")), 1);
}

TEST_F(AppDelegateTest, CopiedLinksAreOfferedWhenTheProgramBecomesActive)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("http://a.example/at-start.zip"));
    auto d = start();
    // copy a text, make the program active, answer how often the new-transfer window was opened
    auto copyAndActivate = [&](const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        d->applicationDidBecomeActive();
        QCoreApplication::processEvents();
        return log.count(QStringLiteral("newTransfer"));
    };
    EXPECT_EQ(copyAndActivate(QStringLiteral("http://a.example/at-start.zip")), 0); // never the start-up text
    EXPECT_EQ(copyAndActivate(QStringLiteral("http://a.example/copied.zip")), 1);
    EXPECT_EQ(log.count(QStringLiteral("newTransfer from clipboard")), 1); // it fills itself from the clipboard
    // the new-transfer window is showing: it only comes forward
    EXPECT_EQ(copyAndActivate(QStringLiteral("http://a.example/other.zip")), 1);
    d->closeNewTransWindow();

    // monitoring off: the text is still seen, so it is not offered later either
    defaults().setBool(false, QLatin1String(K::MonitorClipboard));
    EXPECT_EQ(copyAndActivate(QStringLiteral("http://a.example/quiet.zip")), 1);
    defaults().setBool(true, QLatin1String(K::MonitorClipboard));
    EXPECT_EQ(copyAndActivate(QStringLiteral("http://a.example/quiet.zip")), 1);
    EXPECT_EQ(copyAndActivate(QStringLiteral("https://a.example/page.html")), 1);
}

TEST_F(AppDelegateTest, WithoutATrayTheTaskBarEntryStays)
{
    defaults().setBool(false, QLatin1String(K::ShowIconOnDock));
    defaults().setBool(true, QLatin1String(K::ShowIconOnMenuBar));
    auto d = start(false, /*tray=*/false);
    EXPECT_EQ(d->statusItemView(), nullptr);
    EXPECT_TRUE(d->hasDockIcon());
    EXPECT_FALSE(defaults().boolForKey(QLatin1String(K::NoDockIconStartup)));
    EXPECT_FALSE(d->mainWindow()->window()->windowFlags().testFlag(Qt::Tool));
    // the status notifications change nothing
    NotificationCenter::defaultCenter().post(QLatin1String(LKAppDelegate::kUiTurnOnMenubar));
    auto* window = static_cast<FakeMainWindow*>(d->mainWindow());
    ASSERT_TRUE(window->statusIconChanged);
    window->statusIconChanged(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(d->statusItemView(), nullptr);
}

TEST_F(AppDelegateTest, PresenceRulesNeverLeaveNeither)
{
    defaults().setBool(false, QLatin1String(K::ShowIconOnDock));
    defaults().setBool(false, QLatin1String(K::ShowIconOnMenuBar));
    auto d = start(false, /*tray=*/true);
    EXPECT_TRUE(defaults().boolForKey(QLatin1String(K::ShowIconOnDock)));
    EXPECT_TRUE(defaults().boolForKey(QLatin1String(K::ShowIconOnMenuBar)));
    EXPECT_TRUE(d->hasDockIcon());
    EXPECT_NE(d->statusItemView(), nullptr);
}

TEST_F(AppDelegateTest, StatusItemInMenuBarOnlyMode)
{
    defaults().setBool(false, QLatin1String(K::ShowIconOnDock));
    auto d = start(false, /*tray=*/true);
    LKMenuBarIconView* view = d->statusItemView();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(d->hasDockIcon());
    EXPECT_TRUE(defaults().boolForKey(QLatin1String(K::NoDockIconStartup)));
    EXPECT_TRUE(d->mainWindow()->window()->windowFlags().testFlag(Qt::Tool));

    // the status menu: the window, a separator, the dock menu, a separator, Preferences, Quit
    QMenu* menu = d->statusMenu();
    ASSERT_NE(menu, nullptr);
    QList<QAction*> items = menu->actions();
    ASSERT_EQ(items.size(), 7);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Show Larkspan"));
    EXPECT_TRUE(items[1]->isSeparator());
    items = items.mid(2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Pause All"));
    EXPECT_TRUE(items[2]->isSeparator());
    items[3]->trigger();
    EXPECT_EQ(log.count(QStringLiteral("prefs -1")), 1);
    // a placement with the task-bar entry, chosen there, brings the entry back at once
    auto* prefs = static_cast<FakePrefsWindow*>(d->prefsWindow());
    ASSERT_TRUE(prefs && prefs->showIconOnDock);
    prefs->showIconOnDock();
    EXPECT_TRUE(d->hasDockIcon());
    EXPECT_FALSE(d->mainWindow()->window()->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(items[4]->property("tag").toInt(), LKAppDelegate::kTagQuit);
    EXPECT_EQ(view->statusItem()->contextMenu(), menu);
    d->applicationDidResignActive(); // detached while inactive, so a click reaches statusClicked
    EXPECT_EQ(view->statusItem()->contextMenu(), nullptr);
    d->applicationDidBecomeActive();
    EXPECT_EQ(view->statusItem()->contextMenu(), menu);

    // "on" while finished transfers wait unseen; a second turn-on makes no second item
    auto* window = static_cast<FakeMainWindow*>(d->mainWindow());
    ASSERT_TRUE(window->statusIconChanged);
    window->statusIconChanged(true);
    EXPECT_EQ(view->imageName(), QLatin1String(LKMenuBarIconView::kImageOn));
    NotificationCenter::defaultCenter().post(QLatin1String(LKAppDelegate::kUiTurnOnMenubar));
    QCoreApplication::processEvents();
    EXPECT_EQ(d->statusItemView(), view);

    // a click while the menu is open only closes it
    int clicks = 0;
    view->onClick = [&] { ++clicks; };
    view->menuWillOpen();
    view->mouseDown();
    view->mouseUp();
    EXPECT_EQ(clicks, 0);
    view->menuDidClose();
    view->mouseDown();
    EXPECT_EQ(view->imageName(), QLatin1String(LKMenuBarIconView::kImageClicked));
    view->mouseUp();
    EXPECT_EQ(clicks, 1);

    // turning the item off brings the task-bar entry back
    NotificationCenter::defaultCenter().post(QLatin1String(LKAppDelegate::kUiTurnOffMenubar));
    QCoreApplication::processEvents();
    EXPECT_EQ(d->statusItemView(), nullptr);
    EXPECT_TRUE(d->hasDockIcon());
    EXPECT_FALSE(d->mainWindow()->window()->windowFlags().testFlag(Qt::Tool));
}

TEST_F(AppDelegateTest, StatusClickBringsTheWindowOrHidesIt)
{
    auto d = start(false, /*tray=*/true);
    ASSERT_NE(d->statusItemView(), nullptr);
    // beside the task-bar entry too, a right click on the tray icon opens its menu
    EXPECT_EQ(d->statusItemView()->statusItem()->contextMenu(), d->statusMenu());
    ASSERT_NE(d->statusMenu(), nullptr);
    QWidget* w = d->mainWindow()->window();
    w->hide();
    d->statusItemView()->setModeOn(true);
    d->statusClicked();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(d->statusItemView()->modeOn());
    EXPECT_EQ(log.count(QStringLiteral("reloadContent")), 1);
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 20000));
    d->statusClicked(); // active with the window visible: out of the way
    EXPECT_TRUE(w->isMinimized());
}

TEST_F(AppDelegateTest, MenusFollowTheirRules)
{
    auto d = start();
    QAction* copy = d->menuAction(QStringLiteral("copyAddress"));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(d->validateMenuItem(copy));
    window(*d)->selected = 1;
    EXPECT_TRUE(d->validateMenuItem(copy));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy Address"));
    window(*d)->selected = 2;
    EXPECT_TRUE(d->validateMenuItem(copy));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy Addresses"));

    QAction* showMain = d->menuAction(QStringLiteral("newDocument"));
    EXPECT_FALSE(d->validateMenuItem(showMain)); // the main window is visible
    d->mainWindow()->window()->hide();
    EXPECT_TRUE(d->validateMenuItem(showMain));

    d->menuAction(QStringLiteral("newRemoteTransfer"))->trigger();
    EXPECT_EQ(log.count(QStringLiteral("newTransfer remote")), 1);
    d->closeNewTransWindow();
    d->menuAction(QStringLiteral("newTransfer"))->trigger();
    EXPECT_EQ(log.count(QStringLiteral("newTransfer")), 1);
    d->closeNewTransWindow();
    QPushButton titleBarButton;
    d->mainMenuNewTransfer(&titleBarButton);
    EXPECT_EQ(log.count(QStringLiteral("newTransfer button")), 1);
    EXPECT_EQ(log.count(QStringLiteral("newTransfer from button")), 1);
    EXPECT_EQ(log.count(QStringLiteral("newTransfer from menu")), 2);
    d->closeNewTransWindow();
    // the desktop entry's action opens it as a menu does: empty
    d->handleArguments({QLatin1String(LKAppDelegate::kArgNewTransfer)}, QString());
    EXPECT_EQ(log.count(QStringLiteral("newTransfer from menu")), 3);

    // no help address is set as shipped: the item says so and opens nothing
    QAction* help = d->menuAction(QStringLiteral("showHelp"));
    EXPECT_FALSE(d->validateMenuItem(help));
    EXPECT_EQ(help->text(), QStringLiteral("Larkspan Help (no help address is set)"));
    help->trigger();
    EXPECT_EQ(log.events.filter(QStringLiteral("open ")).size(), 0);
    defaults().setString(QStringLiteral("https://larkspan.app/help"), QLatin1String(K::HelpPageURL));
    EXPECT_TRUE(d->validateMenuItem(help));
    EXPECT_EQ(help->text(), QStringLiteral("Larkspan Help"));
    help->trigger();
    EXPECT_EQ(log.count(QStringLiteral("open https://larkspan.app/help?ver=2300")), 1);
    EXPECT_FALSE(d->validateMenuItem(d->menuAction(QStringLiteral("showLarkspanTwitter")))); // no page set

    // a remote action without a linked cloud account asks to connect; "Connect" opens pane 2
    AlertPresenter::setPresenter([](AlertRequest& r) {
        return r.buttonsInOrder().value(0) == QStringLiteral("Connect") ? int(kAlertFirstButtonReturn) : int(kAlertNoAnswer);
    });
    d->downloadRemoteTorrent();
    AlertPresenter::setPresenter({});
    EXPECT_EQ(log.count(QStringLiteral("prefs 2")), 1);
    // the menu item (at the end of Edit, as on Linux) and the desktop entry's action open the first pane
    const auto* edit = qobject_cast<QMenu*>(d->menuAction(QStringLiteral("preferences"))->parent());
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->title(), QStringLiteral("&Edit"));
    EXPECT_EQ(edit->actions().last(), d->menuAction(QStringLiteral("preferences")));
    d->menuAction(QStringLiteral("preferences"))->trigger();
    d->handleArguments({QLatin1String(LKAppDelegate::kArgPreferences)}, QString());
    EXPECT_EQ(log.count(QStringLiteral("prefs -1")), 2);
}

TEST_F(AppDelegateTest, FullScreenAndCloseActOnTheWindows)
{
    auto d = start();
    QWidget* w = d->mainWindow()->window();
    w->show();
    QAction* full = d->menuAction(QStringLiteral("toggleFullScreen"));
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(d->validateMenuItem(full));
    full->trigger();
    EXPECT_TRUE(w->windowState().testFlag(Qt::WindowFullScreen));
    d->validateMenuItem(full);
    EXPECT_EQ(full->text(), QStringLiteral("Exit Full Screen"));
    full->trigger();
    EXPECT_FALSE(w->windowState().testFlag(Qt::WindowFullScreen));

    QAction* close = d->menuAction(QStringLiteral("performClose"));
    ASSERT_NE(close, nullptr);
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }, 20000));
    EXPECT_TRUE(d->validateMenuItem(close));
    close->trigger();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(AppDelegateTest, FirstRunWindowMenusAreDisabledWhileItIsKey)
{
    auto d = start(/*firstRun=*/true);
    QApplication::setActiveWindow(d->firstRunWindow());
    ASSERT_TRUE(d->firstRunWindow()->isActiveWindow());
    EXPECT_FALSE(d->validateMenuItem(d->menuAction(QStringLiteral("quit"))));
}

TEST_F(AppDelegateTest, NoticesShowInTheBackgroundOrWhenForced)
{
    auto d = start();
    const QVariantMap forced{{QLatin1String(LKPingUser::kForceShow), true}};
    const QVariantMap plain{{QLatin1String(LKPingUser::kFullPath), QStringLiteral("/tmp/x")}};
    d->mainWindow()->window()->hide();
    EXPECT_TRUE(d->shouldPresentNotice(plain));
    d->mainWindow()->window()->show();
    QApplication::setActiveWindow(d->mainWindow()->window());
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 20000));
    EXPECT_FALSE(d->shouldPresentNotice(plain)); // the user sees the window already
    EXPECT_TRUE(d->shouldPresentNotice(forced));
}

TEST_F(AppDelegateTest, WakeRedrawsTheStatusItemInItsState)
{
    auto d = start(false, /*tray=*/true);
    LKMenuBarIconView* view = d->statusItemView();
    ASSERT_NE(view, nullptr);
    d->receiveWakeupNote();
    EXPECT_EQ(view->imageName(), QLatin1String(LKMenuBarIconView::kImageOff));
    view->setModeOn(true);
    d->receiveWakeupNote();
    EXPECT_EQ(view->imageName(), QLatin1String(LKMenuBarIconView::kImageOn));
}
