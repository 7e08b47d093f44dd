/*
 * Runs the program from launch to exit. run() first offers its arguments to an instance already
 * running, then builds the delegate from a table of factories and calls init() before the event
 * loop starts; upgrade steps and the launch's own arguments follow on the loop's first turn.
 * launchMainWindow() makes the controller, the link routing and the main window, either straight
 * from init() or when the first-run window is confirmed. Links from outside pass through intake_,
 * which calls back into the delegate, while notifications reach it through registrations made in
 * init(). Whether cc_, mwc_ and vwc_ are null tells the methods how far start-up has come.
 */
#include "LKAppDelegate.h"
#include "LKAppDelegateSupport.h"

#include "AlertBox.h"
#include "AppVersion.h"
#include "LKCentralControllerModel.h"
#include "LKChooseRemoteDHController.h"
#include "LKChooseRemoteDHPort.h"
#include "LKFirstRunWindow.h"
#include "LKMainWindowAdapter.h"
#include "LKMainWindowPort.h"
#include "LKMenuBarIconView.h"
#include "LKNewTransWindowController.h"
#include "LKPrefsWindowController.h"
#include "LKPrefsWindowPort.h"
#include "core/LKAppUtil.h"
#include "controller/LKCentralController.h"
#include "controller/LKCentralControllerPort.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKPingUser.h"
#include "p2p/LKMLDonkeyCoreHost.h"
#include "core/LKCommonUtil.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/SingleInstance.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

namespace K = LKDefaultsKey;
using namespace LKAppDelegateSupport;

namespace {
// The older plug-in link: the current link's name without its leading underscore.
QString olderPluginLinkPath()
{
    const QFileInfo current(LKAppUtil::pluginLinkPath());
    QString name = current.fileName();
    // Just one underscore goes: "_x.so" gives "x.so", "__x.so" gives "_x.so".
    if (name.startsWith(QLatin1Char('_')))
        name.remove(0, 1);
    return current.dir().filePath(name);
}

// The web engine ends a program run by root unless its sandbox is off: run as root, the program
// turns it off and says so once on the console.
void allowWebEngineAsRoot()
{
    // The effective user counts, so a start through sudo is covered too. A variable that is
    // already set keeps its value, whatever it is, and no message is printed.
    if (::geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return;
    // The engine reads this from the environment when it starts, so run() gets here before it
    // builds the delegate and its windows.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    consoleLog(QStringLiteral("running as root: the web engine's sandbox is off (it refuses to start as root otherwise)"));
}

bool removePath(const QString& path)
{
    const QFileInfo info(path);
    // The link test has to come first: isDir() follows links, so a link to a folder would
    // otherwise go to removeRecursively(), which would empty the folder it points to. It also
    // catches a link whose target is gone, for which isFile() is false.
    if (info.isSymLink() || info.isFile())
        return QFile::remove(path);
    if (info.isDir())
        return QDir(path).removeRecursively();
    return false;
}
} // namespace

LKAppDelegate::Options LKAppDelegate::Options::program()
{
    Options o;
    o.bundleVersion = larkspanBuildNumber();
    o.firstRun = [] { return LKAppUtil::firstRun(); };
    o.firstRunConfirmed = [] { LKAppUtil::markFirstRunDone(); };
    o.loadDefaults = [](bool reset) { LKAppUtil::loadDefaults(reset); };
    o.switchNPAPIPlugin = [](bool on) { LKAppUtil::switchNPAPIPlugin(on); };
    o.turnOnBrowserExtension = [](int tag) { LKAppUtil::turnOnBrowserExtension(tag); };
    o.removeInstalledPlugin = [] {
        removePath(LKAppUtil::installedPluginPath());
        removePath(LKAppUtil::pluginLinkPath());
    };
    o.removeOlderPluginLink = [] {
        const QString older = olderPluginLinkPath();
        // exists() follows the link and is false for a dangling one, hence the second test. The
        // answer is true only when something was really removed, and runUpgradeSteps() takes that
        // as its cue to switch the plug-in on.
        return QFileInfo(older).exists() || QFileInfo(older).isSymLink() ? removePath(older) : false;
    };
    // one P2P core for the controller and the windows
    const std::shared_ptr<LKP2PCoreHost> p2pCore = std::make_shared<LKMLDonkeyCoreHost>();
    // The copied pointer keeps the core alive after program() returns; makePrefsWindow holds a
    // copy to the same core.
    o.makeController = [p2pCore] {
        LKCentralController::Options co;
        co.p2pCore = p2pCore;
        return std::make_unique<LKCentralControllerPort>(std::make_unique<LKCentralController>(std::move(co)));
    };
    o.makeMainWindow = [](LKControllerPort& cc, LKNewURLRouting& routing, bool virgin) -> std::unique_ptr<LKMainWindowPort> {
        // The model is built on a reference, so a port without a controller behind it must be
        // turned away first. launchMainWindow() copes with the null window.
        if (!cc.controller())
            return nullptr;
        return std::make_unique<LKMainWindowAdapter>(std::make_unique<LKCentralControllerModel>(*cc.controller()), cc,
                                                     routing, virgin);
    };
    o.makeNewTransWindow = [](bool virgin) { return std::make_unique<LKNewTransWindowController>(virgin); };
    o.makeChooseRemoteDH = [] { return std::make_unique<LKChooseRemoteDHController>(); };
    // The window gets a function to ask for the controller, not a pointer, because the controller
    // may not exist yet when the window is made.
    o.makePrefsWindow = [p2pCore](std::function<LKControllerPort*()> controller) {
        LKPrefsWindowController::Services services = LKPrefsWindowController::Services::program(p2pCore);
        services.controller = std::move(controller);
        return std::make_unique<LKPrefsWindowController>(std::move(services));
    };
    o.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    o.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    o.chooseTorrentFile = [](const QString& title) {
        // A cancelled dialog gives an empty string, which the callers take as "do nothing".
        return QFileDialog::getOpenFileName(nullptr, title.isEmpty() ? QStringLiteral("Open") : title,
                                            QDir::homePath(), QStringLiteral("Torrent files (*.torrent)"));
    };
    return o;
}

LKAppDelegate::LKAppDelegate(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), intake_(*this)
{
}

LKAppDelegate::~LKAppDelegate()
{
    // Both handlers capture this, so they are cleared before anything is torn down. The raw
    // pointers are deleted by hand; the other members follow after this body in reverse order of
    // declaration, so the windows go before routing_, and routing_ before the cc_ it refers to.
    LKPingUser::setShouldPresentHandler({});
    LKPingUser::setActivateHandler({});
    delete mbiv_;
    delete barMenu_;
    qDeleteAll(menus_);
    delete vwc_.data();
}

// ---------------------------------------------------------------- start-up and shut-down

void LKAppDelegate::init()
{
    // Asked before the defaults are loaded, because the answer stands for a store file that did
    // not exist yet. The presence rules and the status icon setting below are read from the
    // defaults, so they come after the load.
    firstRun_ = options_.firstRun ? options_.firstRun() : false;
    if (options_.loadDefaults)
        options_.loadDefaults(false);
    applyPresenceRules();

    auto observe = [this](const char* name, std::function<void(const Notification&)> handler) {
        // A notification posted on the main thread is handled at once; one from another thread is
        // queued to the main thread, which is why the lambda holds its own copy of n. With this as
        // the context object, a queued call is dropped if the delegate is gone by then.
        registrations_.emplace_back(QLatin1String(name), [this, handler](const Notification& n) {
            // Posters may be on any thread; the shell works on the main thread only.
            QMetaObject::invokeMethod(this, [handler, n] { handler(n); }, Qt::AutoConnection);
        });
    };
    observe(kUiTurnOnMenubar, [this](const Notification&) { turnOnStatusIcon(); });
    observe(kUiTurnOffMenubar, [this](const Notification&) { turnOffStatusIcon(); });
    observe(kUiMainWindowClosed, [this](const Notification&) { applicationDidResignActive(); });
    // An empty sender sets neither of the chooser's two modes, see openChooseRemoteDH().
    observe(kUiShowChooseDH, [this](const Notification&) { openChooseRemoteDH(QString()); });
    observe(kUiChooseDHForBT, [this](const Notification&) { openChooseRemoteDH(QString()); });
    observe(kUiChooseDHForNewURL, [this](const Notification&) { openChooseRemoteDH(QString()); });
    observe(kRdStartRemoteTorrentWithDHSN, [this](const Notification& n) { startRemoteTorrent(n.object.toString()); });
    // a transfer from the desktop that led to this machine or its network waits for the user
    observe(LKCentralController::kOfferInNewTransferWindow,
            [this](const Notification& n) { offerInNewTransferWindow(n.object.toString(), false); });

    dontKillMlnetOnExit_ = false;
    // The icon has to exist before launchMainWindow() runs, which builds the status menu only if
    // mbiv_ is set.
    if (defaults().boolForKey(key(K::ShowIconOnMenuBar)))
        turnOnStatusIcon();

    LKPingUser::setShouldPresentHandler([this](const QVariantMap& userInfo) { return shouldPresentNotice(userInfo); });
    LKPingUser::setActivateHandler([this] { showMainWindow(); });

    // Also ahead of the main window, which is handed menus_ as soon as it is made.
    buildApplicationMenus();
    if (firstRun_) {
        showFirstRunWindow();
    } else {
        launchMainWindow(nullptr);
        // The record is only read here. applicationDidFinishLaunching() still needs the old number
        // to choose the upgrade steps, and writes the new one afterwards.
        const QString before = defaults().stringForKey(key(K::UpdateFrom));
        if ((!defaults().hasKey(key(K::UpdateFrom)) || before != options_.bundleVersion) && options_.fixDownloadsIni)
            options_.fixDownloadsIni();
    }
}

bool LKAppDelegate::shouldPresentNotice(const QVariantMap& userInfo) const
{
    // The key's presence is enough; its value is not read.
    if (userInfo.contains(QLatin1String(LKPingUser::kForceShow)))
        return true;
    // A notice is held back only when both hold: with the program active but its main window
    // minimized, it still shows.
    return !(applicationIsActive() && mainWindowVisible());
}

void LKAppDelegate::awakeFromNib()
{
    // The dock-tile views have no task-bar counterpart; the first-run text takes the focus.
    if (vwc_)
        vwc_->introText()->setFocus();
}

void LKAppDelegate::applicationDidFinishLaunching()
{
    if (menuBarOnlyMode() && mwc_)
        bringForward(mwc_->window());
    const QString before = defaults().stringForKey(key(K::UpdateFrom));
    // The texts are compared for equality, so a record of a newer build gets past this line too:
    // with "2400" recorded and build 2300 running, no step applies and the record becomes "2300".
    if (defaults().hasKey(key(K::UpdateFrom)) && before == options_.bundleVersion)
        return;
    bool ok = false;
    // A missing record or one that is not a whole number counts as 0, which is below both
    // thresholds, so both steps run. With "2100" recorded, the step for builds below 2000 is
    // skipped and the one for builds below 2201 runs.
    int previous = before.toInt(&ok);
    if (!ok)
        previous = 0;
    runUpgradeSteps(previous);
    // With the first-run window up, the version is recorded once the user confirms it.
    if (!vwc_)
        defaults().setString(options_.bundleVersion, key(K::UpdateFrom));
}

void LKAppDelegate::runUpgradeSteps(int previous)
{
    // This step goes first because it puts the first-run window up, and the next one looks at vwc_
    // to see whether the user is being asked about the plug-in.
    if (previous < kUpgradeReinstallPlugin) {
        QDir().mkpath(LKPathUtil::tmpFolder());
        if (options_.removeInstalledPlugin)
            options_.removeInstalledPlugin();
        showFirstRunWindow();
    }
    if (previous < kUpgradeOlderPluginLink) {
        // the first-run window's choice decides about the plug-in while it is up
        if (options_.removeOlderPluginLink && options_.removeOlderPluginLink() && options_.switchNPAPIPlugin && !vwc_)
            options_.switchNPAPIPlugin(true);
    }
}

void LKAppDelegate::showFirstRunWindow()
{
    if (!vwc_) {
        vwc_ = new LKFirstRunWindow();
        // Closing the window must not delete it: it stays pending, with vwc_ set, until
        // launchMainWindow() has read its choices and disposes of it.
        vwc_->setAttribute(Qt::WA_DeleteOnClose, false);
        connect(vwc_, &LKFirstRunWindow::confirmed, this, [this](QObject* sender) { launchMainWindow(sender); });
    }
    bringForward(vwc_);
    // Without a status icon, closing the last window ends the program; with one, the program stays
    // reachable and runs on. The cast gives null under a plain core application, which has no such
    // setting.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(!mbiv_);
}

// Comes from init() with a null sender, or from the first-run window with the sender of its
// confirmation. Only the second path reads choices, and it can also occur with the main window
// already running.
void LKAppDelegate::launchMainWindow(QObject* sender)
{
    bool confirmed = false; // the first run counts as done once the main window is up
    if (sender) {
        LKFirstRunWindow* w = vwc_;
        if (w) {
            // The buttons belong to the window, so the choices are copied out before it is given
            // up.
            const bool plugin = LKFirstRunWindow::isSelected(w->choiceButton(BrowserPluginTag));
            QList<int> extensions;
            for (int tag : {int(BrowserExtensionFirefox), int(BrowserExtensionChrome), int(BrowserExtensionSafari)})
                if (LKFirstRunWindow::isSelected(w->choiceButton(tag)))
                    extensions << tag;
            w->hide();
            // This runs inside the window's own confirmed signal, so deleting it on the spot would
            // destroy the sender in the middle of its call.
            w->deleteLater();
            // The QPointer would stay set until the deferred deletion happens, and
            // firstRunPending() would go on answering true for the calls below.
            vwc_ = nullptr;
            if (options_.switchNPAPIPlugin)
                options_.switchNPAPIPlugin(plugin);
            if (options_.turnOnBrowserExtension)
                for (int tag : extensions)
                    options_.turnOnBrowserExtension(tag);
            confirmed = true;
            // applicationDidFinishLaunching() leaves the record unwritten while the window is up,
            // so the confirmation writes it.
            defaults().setString(options_.bundleVersion, key(K::UpdateFrom));
        }
        // An upgrade step can show the first-run window beside a running program. The existing
        // controller and main window are kept; a second controller would replace the one routing_
        // and mwc_ refer to.
        if (cc_) {
            if (confirmed && options_.firstRunConfirmed)
                options_.firstRunConfirmed();
            intake_.replayQueued(); // the window came back through an upgrade step
            return;
        }
    }
    if (!options_.makeController)
        return;
    cc_ = options_.makeController();
    // Holds a reference to the controller, so it is made after cc_ and must not outlive it.
    routing_ = std::make_unique<LKNewURLRouting>(*cc_);
    // True only for a launch through the first-run window; the main window and the new-transfer
    // window are both made with it.
    virgin_ = sender != nullptr;
    if (options_.makeMainWindow)
        mwc_ = options_.makeMainWindow(*cc_, *routing_, virgin_);
    if (mwc_) {
        QWidget* w = mwc_->window();
        if (!dockIcon_) {
            // No task-bar entry: a tool window is left out of it.
            w->setWindowFlag(Qt::Tool, true);
            // Qt hides a window when its flags change, so it has to be shown again.
            w->show();
        }
        mwc_->installApplicationMenus(menus_);
        mwc_->setDelegateHooks([this] { return applicationIsActive(); },
                               [this](int pane) { mainMenuOpenPreference(pane); });
        mwc_->setNewTransferHook([this](QObject* sender) { mainMenuNewTransfer(sender); });
        mwc_->setStatusIconHook([this](bool on) { statusIconUpdate(on); });
        mwc_->setDropHooks([this](const QString& text, bool forceRemote) { addURLToMainWindow(text, forceRemote); },
                           [this] { closeNewTransWindow(); });
    }
    // a tray icon has its menu in every placement: a right click opens it, as on any desktop
    if (mbiv_)
        buildStatusMenu();
    // Without a main window the first run is not marked as done, even though the user has
    // confirmed it.
    if (confirmed && mwc_ && options_.firstRunConfirmed)
        options_.firstRunConfirmed();
    // Last, so that replayed links find the controller, the routing and the window with its hooks
    // in place.
    intake_.replayQueued();
}

void LKAppDelegate::virginWindowButtonClicked(QAbstractButton* button)
{
    LKFirstRunWindow::flip(button);
}

void LKAppDelegate::applicationWillTerminate()
{
    // run() connects this to aboutToQuit and also calls it after the event loop; the second call
    // ends here.
    if (terminated_)
        return;
    terminated_ = true;
    if (ntc_)
        ntc_->window()->close();
    if (pwc_)
        pwc_->window()->close();
    // The windows close while the controller still runs; it is told about the end only after them.
    if (mwc_)
        mwc_->window()->close();
    if (trc_)
        trc_->window()->close();
    if (vwc_)
        vwc_->close();
    if (!cc_)
        return; // the first run was never confirmed: nothing but the defaults to keep
    // The task bar has no quitting picture to show while the transfers store their state.
    cc_->shouldShowQuittingIcon();
    cc_->appWillTerminate(dontKillMlnetOnExit_);
}

// ---------------------------------------------------------------- links from outside

void LKAppDelegate::handleOpenLocation(const QString& u, LKLinkIntake::Origin origin)
{
    intake_.handleOpenLocation(u, origin);
}

bool LKAppDelegate::openFile(const QString& path, LKLinkIntake::Origin origin)
{
    // An open new-transfer window is closed first, so the file is not taken in behind it.
    if (newTransIsVisible())
        closeNewTransWindow();
    intake_.openTorrentFile(path, origin);
    return true;
}

void LKAppDelegate::addURLToMainWindow(const QString& text, bool forceRemote)
{
    intake_.addURLToMainWindow(text, forceRemote);
}

void LKAppDelegate::handleArguments(const QStringList& arguments, const QString& workingFolder)
{
    // A launch without arguments means "show yourself", so run() passes its own arguments on only
    // when there are some.
    if (arguments.isEmpty()) {
        showMainWindow();
        return;
    }
    // At least two characters must precede the colon: "magnet:?xt=..." matches, while
    // "C:\x.torrent" does not and is tried as a path below.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    bool links = false; // the window they go to comes forward
    LKLinkIntake::Origin origin = LKLinkIntake::Origin::Own;
    // the links of one command line are one batch, added in the order given
    intake_.beginBatch();
    // The guard ends the batch on every way out of the function, and so after showMainWindow() at
    // the end.
    const auto endOfBatch = qScopeGuard([this] { intake_.endBatch(); });
    for (const QString& arg : arguments) {
        // Options alone leave the window where it is: "--pause-all" pauses without bringing
        // anything forward, while one link or file among the arguments is enough to do so.
        links = links || !arg.startsWith(QLatin1Char('-'));
        if (arg == QLatin1String(kArgFromDesktop)) {
            // Holds for the arguments after it, not those before: in "a.torrent --from-desktop
            // b.torrent" the first file counts as the user's own and the second as the desktop's.
            origin = LKLinkIntake::Origin::Desktop;
        } else if (arg == QLatin1String(kArgNewTransfer)) {
            mainMenuNewTransfer(nullptr, NewTransOrigin::Menu); // the desktop entry's action
        } else if (arg == QLatin1String(kArgPreferences)) {
            mainMenuOpenPreference(LKPrefsWindowPort::kDefaultPane);
        } else if (arg == QLatin1String(kArgPauseAll)) {
            if (cc_)
                cc_->bgPauseAllTasks();
        } else if (arg == QLatin1String(kArgResumeAll)) {
            if (cc_)
                cc_->bgResumeAllTasks();
        } else if (arg.startsWith(QLatin1Char('-'))) {
            // Reached after the known words have been compared, so a new option needs its branch
            // above this one.
            consoleLog(QStringLiteral("unknown option ignored: ") + arg);
        } else if (arg.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QString path = QUrl(arg).toLocalFile();
            if (!path.isEmpty())
                openFile(path, origin);
        } else if (scheme.match(arg).hasMatch()) {
            handleOpenLocation(arg, origin);
        } else {
            // The arguments may come from a later launch in another folder, so a relative path is
            // resolved against that launch's folder: "a.torrent" sent from /tmp becomes
            // /tmp/a.torrent. An absolute path stays as it is.
            const QString path = QDir(workingFolder.isEmpty() ? QDir::currentPath() : workingFolder).absoluteFilePath(arg);
            if (QFileInfo(path).isFile())
                openFile(path, origin);
            else
                handleOpenLocation(arg, origin); // a wholly percent-encoded link has no scheme to see
        }
    }
    if (links)
        showMainWindow();
}

void LKAppDelegate::openDocument()
{
    activate();
    if (!options_.chooseTorrentFile)
        return;
    const QString title = LKLinkIntake::cloudProviderLinked()
        ? QStringLiteral("Open .torrent file to download on this computer") : QString();
    const QString path = options_.chooseTorrentFile(title);
    // The path travels as a file: URL, so a chosen file takes the same road as a pasted or dropped
    // link.
    if (!path.isEmpty())
        addURLToMainWindow(QUrl::fromLocalFile(path).toString(), false);
}

void LKAppDelegate::downloadRemoteTorrent()
{
    if (!LKLinkIntake::cloudProviderLinked()) {
        askToConnectRemote();
        return;
    }
    // With a default host set, the file dialog comes next and startRemoteTorrent() fills in that
    // host for the empty serial. Otherwise the chooser opens first, and its choice comes back
    // through the notification that init() observes.
    if (!defaults().stringForKey(key(K::RemoteDefaultDH)).isEmpty())
        startRemoteTorrent(QString());
    else
        openChooseRemoteDH(QStringLiteral("torrent"));
}

void LKAppDelegate::showChooseRemoteDH()
{
    openChooseRemoteDH(QStringLiteral("choose"));
}

void LKAppDelegate::startRemoteTorrent(const QString& hostSerial)
{
    activate();
    if (!cc_ || !options_.chooseTorrentFile)
        return;
    const QString path = options_.chooseTorrentFile(QStringLiteral("Download Torrent to Remote Computer"));
    if (path.isEmpty())
        return;
    const QString host = hostSerial.isEmpty() ? defaults().stringForKey(key(K::RemoteDefaultDH)) : hostSerial;
    cc_->bgAddRemoteTorrent(QUrl::fromLocalFile(path).toString(), host);
}

void LKAppDelegate::openChooseRemoteDH(const QString& sender)
{
    activate();
    if (!LKLinkIntake::cloudProviderLinked()) {
        askToConnectRemote();
        return;
    }
    // Made on first use and kept, so later calls bring the same window forward.
    if (!trc_ && options_.makeChooseRemoteDH)
        trc_ = options_.makeChooseRemoteDH();
    if (!trc_)
        return;
    if (sender == QLatin1String("choose"))
        trc_->setJustSelect(true);
    else if (sender == QLatin1String("torrent"))
        trc_->setPreTorrent(true);
    bringForward(trc_->window());
}

void LKAppDelegate::closeNewTransWindow()
{
    if (ntc_)
        ntc_->window()->close();
}

bool LKAppDelegate::newTransIsVisible() const
{
    return ntc_ && ntc_->window()->isVisible();
}

void LKAppDelegate::applicationDidBecomeActive()
{
    // A new-transfer window already open takes precedence: it comes forward, and the clipboard is
    // not looked at this time.
    if (newTransIsVisible()) {
        bringForward(ntc_->window());
        return;
    }
    if (menuBarOnlyMode() && mbiv_ && barMenu_)
        mbiv_->setMenu(barMenu_);
    if (!mwc_)
        return;
    // The filter runs whatever the setting says, so that a text seen now is not offered later.
    const QString text = mwc_->filteredPasteBoardContent();
    // Queued, so the window opens after this change of state has been dealt with and not in the
    // middle of it.
    if (!text.isEmpty() && defaults().boolForKey(key(K::MonitorClipboard)))
        QMetaObject::invokeMethod(this, [this] { mainMenuNewTransfer(nullptr, NewTransOrigin::ClipboardCheck); }, Qt::QueuedConnection);
}

// LKLinkIntake::Target

void LKAppDelegate::addNewTasks(const LKAddRequest& request)
{
    // Like the next two methods, uses cc_ without a test: the caller must have had true from
    // controllerExists().
    cc_->bgAddNewTasks(request);
}

void LKAppDelegate::clearAllTransfers()
{
    cc_->clearAllAfterConfirmation();
}

void LKAppDelegate::startP2PCore()
{
    cc_->startMLNETCore();
}

void LKAppDelegate::mainWindowAddNewURL(const QString& text, bool forceRemote)
{
    // routing_ is made together with cc_ and is null before that, so this too needs a launched
    // controller.
    routing_->routeNewURL(text, forceRemote);
}

void LKAppDelegate::askToConnectRemote()
{
    const int answer = LKCommonUtil::showAlert(
        QStringLiteral("Remote download needs a folder shared with the other computer, or a linked cloud account. "
                       "Choose the folder in Preferences, Remote."),
        QStringLiteral("Remote download is not connected"), QStringLiteral("Cancel"), QString(),
        QStringLiteral("Connect"));
    if (answer == kAlertFirstButtonReturn)
        mainMenuOpenPreference(LKPrefsWindowPort::kRemotePane);
}

void LKAppDelegate::cloudSignInHandled(bool)
{
    // The result is not looked at: preferences that have been opened before come forward after a
    // success and after a failure alike.
    if (pwc_)
        bringForward(pwc_->window());
}

bool LKAppDelegate::applicationIsActive() const
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool LKAppDelegate::mainWindowVisible() const
{
    // Qt counts a minimized window as visible, hence the separate test.
    return mwc_ && mwc_->window()->isVisible() && !mwc_->window()->isMinimized();
}

bool LKAppDelegate::isKey(QWidget* w)
{
    return w && w->isVisible() && w->isActiveWindow();
}

void LKAppDelegate::activate()
{
    if (applicationIsActive())
        return;
    // The first-run window goes before the main window, since its choices are still awaited. A
    // hidden main window is left hidden.
    if (vwc_)
        vwc_->activateWindow();
    else if (mwc_ && mwc_->window()->isVisible())
        mwc_->window()->activateWindow();
}

LKNewTransWindowPort* LKAppDelegate::newTransWindow()
{
    if (!ntc_ && options_.makeNewTransWindow) {
        // virgin_ is read once, when the window is first made. The result stays null if there is
        // no factory or it yields nothing, so callers test it.
        ntc_ = options_.makeNewTransWindow(virgin_);
        if (ntc_)
            ntc_->setOpenPreferencePane([this](int pane) { mainMenuOpenPreference(pane); });
    }
    return ntc_.get();
}

void LKAppDelegate::offerInNewTransferWindow(const QString& link, bool remote)
{
    activate();
    if (!newTransWindow())
        return;
    ntc_->offerLink(link, remote);
    bringForward(ntc_->window());
}

// ---------------------------------------------------------------- the program

int LKAppDelegate::run(QApplication& app)
{
    const QStringList arguments = app.arguments().mid(1);
    const QString cwd = QDir::currentPath();
    // Declared before the delegate and so destroyed after it: the instance stays registered for
    // the delegate's whole life.
    SingleInstance instance;
    // Only Primary and Unshared go on to start the program. Handing the arguments over counts as
    // success and exits with 0, a running instance that stays silent gives 1.
    switch (instance.start(arguments, cwd)) {
    case SingleInstance::Start::HandedOver:
        return 0;
    case SingleInstance::Start::NoAnswer:
        consoleLog(QStringLiteral("Larkspan is running but does not answer; not starting a second one beside it"));
        return 1;
    case SingleInstance::Start::Unshared:
        consoleLog(QStringLiteral("single-instance socket unavailable; links from other launches won't arrive"));
        break;
    case SingleInstance::Start::Primary:
        break;
    }

    allowWebEngineAsRoot();
    // Questions show as real dialogs over the window in front; without this they only reach the console.
    AlertPresenter::setPresenter([](AlertRequest& request) { return AlertBox::run(request, QApplication::activeWindow()); });
    LKAppDelegate delegate(Options::program());
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &delegate, &LKAppDelegate::handleArguments);
    QObject::connect(&instance, &SingleInstance::linkWithOutcomeReceived, &delegate, &LKAppDelegate::handOverAwaitingOutcome);
    // Other states, such as hidden or suspended, are passed over.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &delegate, [&delegate](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive)
            delegate.applicationDidBecomeActive();
        else if (s == Qt::ApplicationInactive)
            delegate.applicationDidResignActive();
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &LKAppDelegate::applicationWillTerminate);
    // After a sleep the status item is drawn again in its state.
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                         &delegate, SLOT(prepareForSleep(bool)));

    delegate.init();
    delegate.awakeFromNib();
    // Runs on the first turn of the event loop. The upgrade steps go before the arguments, so a
    // first-run window they put up is already pending when the links arrive.
    QTimer::singleShot(0, &delegate, [&delegate, arguments, cwd] {
        delegate.applicationDidFinishLaunching();
        if (!arguments.isEmpty())
            delegate.handleArguments(arguments, cwd);
    });
    // A value that is not a number reads as 0, so the program then quits as soon as the loop runs.
    if (qEnvironmentVariableIsSet("LARKSPAN_QUIT_AFTER_MS"))
        QTimer::singleShot(qEnvironmentVariableIntValue("LARKSPAN_QUIT_AFTER_MS"), &app, &QApplication::quit);
    const int code = app.exec();
    // Covers an end of the loop without aboutToQuit; after a normal quit it does nothing more.
    delegate.applicationWillTerminate();
    // Cleared only now, so that questions asked during shut-down still appear as dialogs.
    AlertPresenter::setPresenter({});
    return code;
}

void LKAppDelegate::prepareForSleep(bool goingToSleep)
{
    // The login service sends this signal twice, with true before the sleep and with false after
    // waking; only the second matters here.
    if (!goingToSleep)
        receiveWakeupNote();
}
