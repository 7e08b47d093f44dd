#pragma once
// The application delegate: the order of start-up and shut-down, the first-run window, every link
// that reaches the program from outside its windows (URL scheme, magnet and ed2k links, .torrent
// files, a second launch, the clipboard), the status item, the task-bar presence and the
// application menus. It owns the central controller and the windows for the whole run.
// The status item and the task-bar presence are in LKAppDelegateTray.cpp, the application menus
// and their commands in LKAppDelegateMenus.cpp, the browser's waiting hand-off in
// LKAppDelegateHandOff.cpp.
#include "LKFirstRunWindow.h"
#include "LKMainWindowController.h"
#include "LKNewTransWindowPort.h"
#include "LKNewURLRouting.h"
#include "controller/LKControllerPort.h"
#include "core/LKLinkIntake.h"
#include "platform/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

class LKChooseRemoteDHPort;
class LKMainWindowPort;
class LKMenuBarIconView;
class LKPrefsWindowPort;
class QAbstractButton;
class QAction;
class QApplication;
class QMenu;
class SingleInstance;

class LKAppDelegate : public QObject, private LKLinkIntake::Target {
    Q_OBJECT
public:
    // Notifications this delegate listens to.
    static constexpr const char* kUiTurnOnMenubar = LKPrefsWindowController::kTurnOnMenubar;
    static constexpr const char* kUiTurnOffMenubar = LKPrefsWindowController::kTurnOffMenubar;
    static constexpr const char* kUiMainWindowClosed = LKMainWindowController::kMainWindowClosed;
    static constexpr const char* kUiShowChooseDH = LKNewTransWindowController::kShowChooseDH;
    static constexpr const char* kUiChooseDHForBT = "uiNotificationChooseDHForBT";
    static constexpr const char* kUiChooseDHForNewURL = LKLinkIntake::kChooseDHForNewURL;
    static constexpr const char* kRdStartRemoteTorrentWithDHSN = LKChooseRemoteDHController::kStartRemoteTorrent;

    // Menu tags.
    static constexpr int kTagCopyAddress = TagCopy;
    static constexpr int kTagRemoteTorrent = 3018;
    static constexpr int kTagChooseDH = 3019;
    static constexpr int kTagNewRemoteTransfer = 3022;
    static constexpr int kTagQuit = 3999;
    static constexpr const char* kTagProperty = LKFirstRunWindow::kTagProperty;

    // Command-line words of the desktop entry's actions.
    static constexpr const char* kArgNewTransfer = "--new-transfer";
    static constexpr const char* kArgPauseAll = "--pause-all";
    static constexpr const char* kArgResumeAll = "--resume-all";
    static constexpr const char* kArgPreferences = "--preferences";
    // The desktop entry puts this before the links it hands on: what follows came through the
    // desktop (a web page or another program), not from the user's own command line.
    static constexpr const char* kArgFromDesktop = "--from-desktop";

    // The upgrade steps' thresholds of the version that ran before.
    static constexpr int kUpgradeReinstallPlugin = 2000;
    static constexpr int kUpgradeOlderPluginLink = 2201;

    // What the delegate is built with; program() gives the real program's.
    static constexpr int kOutcomeBoundMs = 90000;
    struct Options {
        QString bundleVersion;                       // the running build number
        std::function<bool()> firstRun;              // true: the store file did not exist yet
        std::function<void()> firstRunConfirmed;     // the user confirmed the first-run window
        std::function<void(bool reset)> loadDefaults;
        std::function<void(bool on)> switchNPAPIPlugin;
        std::function<void(int tag)> turnOnBrowserExtension;
        // The installed plug-in files of older versions; the second answers whether the older
        // link existed and is gone now.
        std::function<void()> removeInstalledPlugin;
        std::function<bool()> removeOlderPluginLink;
        // The P2P core's settings file after a version change.
        std::function<void()> fixDownloadsIni;
        std::function<std::unique_ptr<LKControllerPort>()> makeController;
        // routing: where the window's drops and the host chooser send links (the delegate's own).
        std::function<std::unique_ptr<LKMainWindowPort>(LKControllerPort& controller, LKNewURLRouting& routing, bool virgin)>
            makeMainWindow;
        std::function<std::unique_ptr<LKNewTransWindowPort>(bool virgin)> makeNewTransWindow;
        // controller: the delegate's, once it exists
        std::function<std::unique_ptr<LKPrefsWindowPort>(std::function<LKControllerPort*()> controller)> makePrefsWindow;
        std::function<std::unique_ptr<LKChooseRemoteDHPort>()> makeChooseRemoteDH;
        std::function<bool()> trayAvailable;
        std::function<void(const QUrl&)> openUrl;
        std::function<QString(const QString& title)> chooseTorrentFile; // "" when cancelled
        // How long the browser's hand-off waits for its transfer's server to answer.
        int outcomeBoundMs = kOutcomeBoundMs;
        static Options program();
    };

    explicit LKAppDelegate(Options options, QObject* parent = nullptr);
    ~LKAppDelegate() override;

    // The desktop program: one instance per user, the delegate's whole run. Answers the exit code.
    static int run(QApplication& app);

    // ---- start-up and shut-down
    void init();
    void awakeFromNib();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void launchMainWindow(QObject* sender);
    void virginWindowButtonClicked(QAbstractButton* button);
    // The first-run window on screen (one at most).
    void showFirstRunWindow();

    // ---- links from outside
    void handleOpenLocation(const QString& u, LKLinkIntake::Origin origin = LKLinkIntake::Origin::Own);
    bool openFile(const QString& path, LKLinkIntake::Origin origin = LKLinkIntake::Origin::Own);
    void addURLToMainWindow(const QString& text, bool forceRemote);
    // The command line of this launch or of a later one, without the program name.
    void handleArguments(const QStringList& arguments, const QString& workingFolder);
    // A larkspan://open/? link from the browser's helper, which waits to hear whether its
    // transfer is under way before the browser drops its own download: answer("") once it is
    // (its server answered), else answer(why not) — a link already in the list is not added again.
    void handOverAwaitingOutcome(const QString& link, const std::function<void(const QString&)>& answer);
    void openDocument();
    void downloadRemoteTorrent();
    void showChooseRemoteDH();
    void startRemoteTorrent(const QString& hostSerial);
    void openChooseRemoteDH(const QString& sender);
    void closeNewTransWindow();
    bool newTransIsVisible() const;
    void applicationDidBecomeActive();

    // ---- status item and presence
    void turnOnStatusIcon();
    void turnOffStatusIcon();
    // Brings the task-bar entry back now (a placement with it chosen while the program runs without).
    void showIconOnDock();
    // The tray icon shows that finished transfers wait unseen (on), or not.
    void statusIconUpdate(bool on);
    void receiveWakeupNote();
    void statusClicked();
    void applicationDidResignActive();
    bool menuBarOnlyMode() const;

    // ---- menus
    void newDocument();
    // newDocument, and the window (or the first-run window) comes to the front even when it was
    // only behind others: the answer to `larkspan`, a link from outside, a notice's click.
    void showMainWindow();
    // A button opens it from a button, an action from a menu; without a sender, origin says.
    void mainMenuNewTransfer(QObject* sender, NewTransOrigin origin = NewTransOrigin::None);
    void mainMenuOpenPreference(int pane);
    void copyAction();
    void showHelp();
    void showLarkspanTwitter();
    void quitApp();
    bool validateMenuItem(QAction* item);
    // The menus of the main window's menu bar (owned by the delegate).
    const QList<QMenu*>& applicationMenus() const { return menus_; }
    QAction* menuAction(const QString& objectName) const;

    // userNotificationCenter:shouldPresentNotification:: notices show while the program is in the
    // background, or when forced.
    bool shouldPresentNotice(const QVariantMap& userInfo) const;

    // ---- state, for the program and its tests
    LKControllerPort* controller() const { return cc_.get(); }
    LKMainWindowPort* mainWindow() const { return mwc_.get(); }
    LKFirstRunWindow* firstRunWindow() const { return vwc_; }
    LKMenuBarIconView* statusItemView() const { return mbiv_; }
    QMenu* statusMenu() const { return barMenu_; }
    bool hasDockIcon() const { return dockIcon_; }
    LKPrefsWindowPort* prefsWindow() const { return pwc_.get(); }
    bool isVirgin() const { return virgin_; }
    QString queuedLinks() const { return intake_.queued(); }
    LKLinkIntake& intake() { return intake_; }
    void setDontKillMlnetOnExit(bool v) { dontKillMlnetOnExit_ = v; }

private Q_SLOTS:
    void prepareForSleep(bool goingToSleep);

private:
    // LKLinkIntake::Target
    bool controllerExists() const override { return bool(cc_); }
    void addNewTasks(const LKAddRequest& request) override;
    void clearAllTransfers() override;
    void startP2PCore() override;
    bool mainWindowExists() const override { return bool(mwc_); }
    void mainWindowAddNewURL(const QString& text, bool forceRemote) override;
    void askToConnectRemote() override;
    void cloudSignInHandled(bool success) override;
    bool firstRunPending() const override { return bool(vwc_); }
    void offerInNewTransferWindow(const QString& link, bool remote) override;
    // The new-transfer window, made once.
    LKNewTransWindowPort* newTransWindow();

    void applyPresenceRules();
    void buildApplicationMenus();
    void buildStatusMenu();
    void activate();
    bool applicationIsActive() const;
    bool mainWindowVisible() const;
    static bool isKey(QWidget* w);
    void runUpgradeSteps(int previous);

    Options options_;
    LKLinkIntake intake_;
    std::unique_ptr<LKControllerPort> cc_;
    std::unique_ptr<LKNewURLRouting> routing_; // over cc_, from when it is made
    std::unique_ptr<LKMainWindowPort> mwc_;
    std::unique_ptr<LKPrefsWindowPort> pwc_;
    std::unique_ptr<LKNewTransWindowPort> ntc_;
    std::unique_ptr<LKChooseRemoteDHPort> trc_;
    QPointer<LKFirstRunWindow> vwc_;
    LKMenuBarIconView* mbiv_ = nullptr; // the status item with its view, or none
    QMenu* barMenu_ = nullptr;
    QList<QMenu*> menus_;
    bool dontKillMlnetOnExit_ = false;
    bool virgin_ = false;
    bool firstRun_ = false;
    bool dockIcon_ = true;
    bool terminated_ = false;
    std::vector<NotificationRegistration> registrations_;
};
