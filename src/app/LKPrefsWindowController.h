#pragma once
// The preferences window: a toolbar of five panes (General, UI Settings, Remote, P2P, System) over
// a stack, switched with a short cross-fade (longer while Shift is held). Each pane refreshes its
// controls when it is shown; controls that only hold a setting are bound to it and write at once.
// Closing applies start at login, passes a change of P2P between on and off to the controller and
// the main window, and tells the cloud agent when this computer's remote mode changed.
#include "LKCloudAccountPort.h"
#include "LKPrefsWindowPort.h"
#include "controller/LKCentralController.h"
#include "controller/LKControllerPort.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKLinkIntake.h"
#include "core/LKP2PCoreHost.h"
#include "remote/LKDropboxAgent.h"
#include "remote/LKDropboxSignIn.h"
#include "platform/NotificationCenter.h"

#include <QPointer>
#include <QAbstractAnimation>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QActionGroup;
class QIcon;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolBar;

// Where a pane stands in the toolbar (what the window is opened with)...
enum class PrefsPanePosition : int { General = 0, UISettings = 1, Remote = 2, P2P = 3, System = 4 };
// ...and which refresh it runs: two different numberings of the same five panes.
enum class PrefsPaneNumber : int { General = 1, UISettings = 2, P2P = 3, Remote = 4, System = 5 };

class LKPrefsWindowController : public QWidget, public LKPrefsWindowPort {
    Q_OBJECT
public:
    static constexpr int kPaneCount = 5;
    static constexpr int kCrossFadeMs = 250;
    static constexpr int kSlowCrossFadeMs = 1250;
    static constexpr int kMaxConcurrentTasks = 10;
    static constexpr const char* kTagProperty = "tag";
    static constexpr const char* kIdentifierProperty = "identifier";
    // folder menu items
    static constexpr int kChooseFirstFolder = 502, kChooseSecondFolder = 516, kChooseP2PFolder = 503;
    static constexpr int kClearFirstFolder = 523, kClearSecondFolder = 524;
    // icon placement
    static constexpr int kIconDockAndBar = 1001, kIconDockOnly = 1002, kIconBarOnly = 1003;
    // P2P views
    static constexpr int kEngineLabelTag = 528, kRemoteAddressTag = 529, kServerListTag = 404;
    static constexpr const char* kLocalEngineText = "127.0.0.1:42424 (Local)";
    static constexpr int kDefaultRemoteCorePort = 4001;
    // the remote core's password, typed by the user (the local core's is the P2P engine's own)
    static constexpr const char* kRemotePasswordSecret = LKDefaultsKey::MlnetRemotePassword;
    // notifications
    // the P2P pane turned P2P on; the main window listens
    static constexpr const char* kP2PIsTurnedOnInPrefs = "uiP2PIsTurnedOnInPrefs";
    static constexpr const char* kMlnetToRemoteFailed = LKCentralController::kMlnetToRemoteFailed;
    static constexpr const char* kRemoteModeOffChanged = LKDropboxAgent::kModeOffChanged;
    static constexpr const char* kDropboxAuthorized = LKLinkIntake::kDropboxAuthorized;
    static constexpr const char* kDropboxLinked = LKDropboxSignIn::kLinkedNotification;
    // the tray icon's setting changed; the application delegate listens
    static constexpr const char* kTurnOnMenubar = "uiNotificationTurnOnMenubar";
    static constexpr const char* kTurnOffMenubar = "uiNotificationTurnOffMenubar";
    static constexpr const char* kShowDockMetreIfApplicable = LKCentralController::kShowDockMetreIfApplicable;
    static constexpr const char* kDropBox = "DropBox";
    // remote download through a folder the user's computers share
    static constexpr const char* kSharedFolderProvider = "Folder";

    // What the window needs of the desktop and of other parts of the program; tests set their own.
    struct Services {
        // A folder chosen by the user, empty when cancelled.
        std::function<QString(QWidget* parent, const QString& title, const QString& start)> chooseFolder;
        std::function<void(const QString& text, bool forceShow)> notify;
        std::function<bool()> trayAvailable;
        std::function<void()> showIconOnDock;
        std::function<void()> hideTaskBarProgress;
        // the P2P core's incoming folders are linked to the P2P folder again
        std::function<void()> relinkP2PIncoming;
        // the core's web command "servers" with the address; done runs on the main thread with
        // what the core made of it
        std::function<void(const QString& address, std::function<void(LKP2PWebReply)> done)> sendServerList;
        std::function<void(const QUrl&)> openUrl;
        std::function<bool(const QString& key, const QString& secret)> storeSecret;
        // the secret of that key, a null string when there is none
        std::function<QString(const QString& key)> lookupSecret;
        std::function<bool(bool on)> setStartAtLogin;
        std::function<QString(const QString& type)> defaultHandler;
        std::function<void(const QString& type)> makeDefaultHandler;
        std::function<bool()> isPluginOn;
        std::function<void(bool on)> switchPlugin;
        std::function<void(int tag)> openExtensionPage;
        std::function<bool(int tag)> browserHostInstalled;
        std::function<Qt::KeyboardModifiers()> keyboardModifiers;
        QString bundleVersion;
        // null: no cloud client in this build; the link button stays off
        std::shared_ptr<LKCloudAccountPort> cloud;
        // The controller, told of P2P turned on or off and of remote download linked or unlinked;
        // null before it exists.
        std::function<LKControllerPort*()> controller;
        // the program's, over the P2P engine's core
        static Services program(std::shared_ptr<LKP2PCoreHost> p2pCore);
    };

    explicit LKPrefsWindowController(Services services, QWidget* parent = nullptr);
    ~LKPrefsWindowController() override;

    // ---- the rules, as plain functions
    static PrefsPaneNumber paneNumber(PrefsPanePosition position);
    // A position of the window's opening: out of range (or the default) gives General.
    static PrefsPanePosition positionForOpening(int position);
    int crossFadeDuration(bool shiftHeld) const { return shiftHeld ? slowFadeMs_ : fadeMs_; }
    void setCrossFadeDurations(int normalMs, int slowMs);
    struct RemoteAddress {
        QString host; // without the brackets of an IPv6 address
        int port = kDefaultRemoteCorePort;
        bool portGiven = false;
    };
    // A host (an IPv6 address in brackets), optionally followed by ":" and a port of digits in
    // 1..65535.
    static std::optional<RemoteAddress> parseRemoteAddress(const QString& text);
    // host:port as the engine label shows it (an IPv6 host in brackets)
    static QString hostAndPort(const QString& host, qint64 port);

    // ---- LKPrefsWindowPort
    QWidget* window() override { return this; }
    void showPane(int position) override;
    void setShowIconOnDock(std::function<void()> show) override { s_.showIconOnDock = std::move(show); }

    // ---- the shell
    void displayView(PrefsPanePosition position, bool animate);
    void changeTabTo(int paneNumber);
    PrefsPanePosition shownPane() const;
    bool isCrossFading() const;
    QAbstractAnimation* crossFadeAnimation() const { return fade_; }
    QToolBar* toolbar() const { return toolbar_; }
    QActionGroup* paneActions() const { return actions_; }
    QStackedWidget* panes() const { return stack_; }
    QWidget* paneView(PrefsPanePosition position) const;

    // ---- General and UI Settings
    void setDownloadPath(int tag);
    void refreshFolderChooserIcons();
    void showIconOnChanged(int tag);
    void showProgressOnDockChanged();
    QPushButton* folderButton(int which) const; // 0 first HTTP, 1 second HTTP, 2 P2P
    QAction* folderAction(int tag) const;
    QSlider* maxTasksSlider() const { return maxTasks_; }
    QComboBox* showIconOn() const { return showIconOn_; }
    QLabel* relaunchHint() const { return relaunchHint_; }
    bool effectiveAfterRelaunchHidden() const { return relaunchHidden_; }

    // ---- P2P
    void changeP2PMode(int segment);
    void tabSelected(int identifier);
    void changeMlnetEngine(int mode);
    void updateServerMet();
    static QString serverListReplyText(LKP2PWebReply reply);
    void remoteMlnetFailed();
    void handleP2POnOffChange();
    void takeP2PBaseline();
    // P2P turned off stops the core at once, turned on (this computer's core) starts it.
    void applyP2POnOff();
    QButtonGroup* p2pSegments() const { return p2pSegments_; }
    QStackedWidget* p2pTabs() const { return p2pTabs_; }
    QLabel* engineLabel() const { return engineLabel_; }
    QLineEdit* remoteAddressField() const { return remoteAddress_; }
    QLineEdit* remoteUserField() const { return remoteUser_; }
    QLineEdit* remotePasswordField() const { return remotePassword_; }
    QPushButton* connectButton() const { return connectButton_; }
    QPushButton* backToLocalButton() const { return backToLocal_; }
    QLineEdit* serverListField() const { return serverList_; }

    // ---- Remote
    void refreshRemotePane();
    void linkRemoteDownload();
    bool cloudUsable() const;
    void unlinkRemote();
    // A folder the user's computers share, chosen in a folder chooser, links remote download.
    void linkSharedFolder();
    // The secret every computer of the user signs its requests with, into the keyring.
    void setSharedSecret();
    void remoteModeOffChanged(bool fromControl);
    void setFinalizeDelayMs(int ms) { finalizeDelayMs_ = ms; }
    QString connectingService() const;
    QPushButton* linkButton() const { return linkButton_; }
    QPushButton* unlinkButton() const { return unlinkButton_; }
    QWidget* welcomeGroup() const { return welcomeGroup_; }
    QWidget* linkedGroup() const { return linkedGroup_; }
    QComboBox* remoteSleepSelect() const { return remoteSleep_; }
    QCheckBox* acceptRemoteCheck() const { return acceptRemote_; }

    // ---- System
    void oneClickChanged();
    void updateOneClickImage();
    void refreshDefaultHandlers();
    void refreshBrowserHost();
    // both ask the desktop off the main thread; the pane shows the answer when it comes
    void makeDefault(const QString& type);
    QPushButton* oneClickButton() const { return oneClick_; }
    QLabel* npapiText() const { return npapiText_; }
    QLabel* handlerState() const { return handlerState_; }
    QLabel* extensionState() const { return extensionState_; }
    QCheckBox* startAtLoginCheck() const { return startAtLogin_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    LKControllerPort* controller() const { return s_.controller ? s_.controller() : nullptr; }
    void buildWindow();
    void addPane(PrefsPanePosition position, const QString& label, const QIcon& icon, QWidget* view);
    QWidget* buildGeneralPane();
    QWidget* buildUIPane();
    QWidget* buildRemotePane();
    QWidget* buildP2PPane();
    QWidget* buildSystemPane();
    void crossFade(QWidget* to);
    void fitWindowTo(QWidget* view);
    void selectIconPlacementFromDefaults();
    void updateRemoteViews();
    void setDropboxUsername();
    void dropboxButtonBackToNormal();
    void unlinkingDropboxDone();
    void alert(const QString& title, const QString& text = {});

    Services s_;
    int fadeMs_ = kCrossFadeMs;
    int slowFadeMs_ = kSlowCrossFadeMs;
    int finalizeDelayMs_ = 1500;
    bool origP2POn_ = false;
    // whether P2P is on as far as the core was last told
    bool p2pApplied_ = false;
    bool initialRemoteMode_ = false;
    bool relaunchHidden_ = true;
    quint64 maxTasksToken_ = 0;

    QToolBar* toolbar_ = nullptr;
    QActionGroup* actions_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QPointer<QAbstractAnimation> fade_;
    QStringList labels_;

    QPushButton* folderButtons_[3] = {};
    QMenu* folderMenus_[3] = {};
    QSlider* maxTasks_ = nullptr;
    QComboBox* showIconOn_ = nullptr;
    QLabel* relaunchHint_ = nullptr;
    QCheckBox* dockMetre_ = nullptr;

    QButtonGroup* p2pSegments_ = nullptr;
    QStackedWidget* p2pTabs_ = nullptr;
    QLabel* engineLabel_ = nullptr;
    QLineEdit* remoteAddress_ = nullptr;
    QLineEdit* remoteUser_ = nullptr;
    QLineEdit* remotePassword_ = nullptr;
    int engineChanges_ = 0; // each choice of the P2P engine counts
    void useRemoteEngine(const QString& user, const QString& host, int port);
    QPushButton* connectButton_ = nullptr;
    QPushButton* backToLocal_ = nullptr;
    QLineEdit* serverList_ = nullptr;

    QWidget* welcomeGroup_ = nullptr;
    QWidget* linkedGroup_ = nullptr;
    QLabel* serviceLabel_ = nullptr;
    QPushButton* linkButton_ = nullptr;
    QPushButton* folderButton_ = nullptr;
    QPushButton* unlinkButton_ = nullptr;
    QLineEdit* secretField_ = nullptr;
    QLabel* secretState_ = nullptr;
    QCheckBox* acceptRemote_ = nullptr;
    QComboBox* remoteSleep_ = nullptr;

    QPushButton* oneClick_ = nullptr;
    QLabel* npapiText_ = nullptr;
    QLabel* handlerState_ = nullptr;
    quint64 handlerQuery_ = 0; // the newest question about the default handlers
    void queryDefaultHandlers(const QString& makeDefaultType);
    void showDefaultHandlers(const QStringList& answers);
    QLabel* extensionState_ = nullptr;
    QCheckBox* startAtLogin_ = nullptr;

    std::vector<NotificationRegistration> registrations_;
};
