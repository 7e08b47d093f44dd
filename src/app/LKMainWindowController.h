#pragma once
// The main window: the two list pages in their web views, the title bar's pause-all and
// resume-all, the side bar's panels, the search field, the handling of the controller's events,
// the drawing of list items, and the transfer actions and menus.
#include "LKChooseRemoteDHController.h"
#include "LKListItemBuilder.h"
#include "LKMainWindowIds.h"
#include "LKMainWindowModel.h"
#include "LKNewTransWindowController.h"
#include "LKPrefsWindowController.h"
#include "LKShareController.h"
#include "LKWebViewCommandReceiver.h"
#include "controller/LKControllerRemote.h"
#include "core/LKAppUtil.h"
#include "core/LKMessageChannel.h"
#include "core/LKSpeedGovernor.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class LKDimOverlay;
class LKListView;
class LKSideBarView;
class LKSpeedLimitPopover;
class LKTitleView;
class LKTopButton;
class QAbstractAnimation;
class QLabel;
class QAction;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

class LKMainWindowController : public QMainWindow, public LKWebViewCommandReceiverDelegate, public LKMainWindowEvents {
    Q_OBJECT
public:
    // The smallest window whose list still shows every text of an item apart (and that fits a
    // screen 1000 pixels high at scale 2).
    static constexpr int kMinimumWidth = 520;
    static constexpr int kMinimumHeight = 400;
    // notifications this window observes or posts
    static constexpr const char* kUpdateGlobalSpeeds = LKSpeedGovernor::kUpdateGlobalSpeedsNotification;
    static constexpr const char* kP2PIsTurnedOnInPrefs = LKPrefsWindowController::kP2PIsTurnedOnInPrefs;
    static constexpr const char* kPerformShareAction = LKShareController::kPerformShareAction;
    static constexpr const char* kNewTransferWindowAddTask = LKNewTransWindowController::kAddTask;
    static constexpr const char* kRefreshRemoteList = LKAppUtil::kRefreshListNotification;
    static constexpr const char* kUpdateRemoteTransfer = LKControllerRemote::kUpdateRemoteTransfer;
    static constexpr const char* kRemoveDH = LKControllerRemote::kRemoveDH;
    static constexpr const char* kStartRemoteDownloadWithDHSN = LKChooseRemoteDHController::kStartRemoteDownload;

    // The page texts the window writes.
    static constexpr int kSideBarWidth = 66;
    static constexpr int kLeftColumn = 58;
    static constexpr int kRightColumn = 78;
    // How long a context menu waits for the page to mark the item under the pointer.
    static constexpr int kContextMenuWaitMs = 300;
    // How long the filter waits for the next keystroke before it rebuilds the list.
    static constexpr int kFilterDelayMs = 150;

    LKMainWindowController(LKMainWindowModel* cc, bool virgin, QWidget* parent = nullptr);
    ~LKMainWindowController() override;

    // ---- the controller's events (LKMainWindowEvents.cpp)
    void updateSingleTask(const TaskPtr& task) override;
    void transferAdded(const TaskPtr& task, const QString& replaceUiid, bool useOldCreationTime) override;
    void updateTransfersVisibility(const TaskPtr& t) override;
    void removeTransferFromUI(const TaskPtr& task) override;
    void taskFinishedAndUpdateDockTile() override;
    void openTaskFailed(const TaskPtr& task) override;
    void removeAllFinishedWithResult(const QStringList& removedUiids) override;
    void updateTopButtonStatuses(const LKTopButtonStatuses& statuses) override;
    void refreshSearchResultList(bool finished) override;
    void showEmptySearchResultList(const QString& reason) override;
    void MLNETLivingDying(bool living) override;
    void askP2PModuleUpgrade() override;
    void remoteTransferAdded(const LKRemoteRecord& record, const QString& hostName) override;

    // ---- construction
    void updateIconForTaskToMainThread(const QString& uiid);
    void mlnetTurnedOnOrOff(bool on);

    // ---- list items
    void wholeListClearAndReload();   // coalesced: one rebuild for a burst of requests
    void doWholeListClearAndReload(); // at once
    bool showsInPanel(const TaskPtr& t) const;
    void updateSingleTransfer(const TaskPtr& t, bool noCreation, bool addInvisible = false);
    // The page call that refreshes these transfers (TaskPtr values) as they stand now; empty when
    // none of them is left.
    QString itemsRefresh(const QVariantList& items, bool noCreation, bool addInvisible) const;
    // reason: why a search ended without asking (shown in place of "No matching file")
    void showEmptyList(const QString& reason = {});
    void p2pIsTurnedOnInPrefs();
    void startMlnetSpin();
    void updateSpeedLimitButtonImage();
    void refreshRemoteTransfers();
    void updateSingleRemoteTransfer(const QVariantMap& update);
    void updateGlobalSpeeds(const QVariantList& speeds);
    void updateDockTile();
    void fileNotFoundWhenOpenTask(const TaskPtr& t);
    // The id of a remote transfer's item (the one the controller's updates name).
    static QString remoteUiid(const QString& serial, const QString& url);
    int nativeNameWidth() const;

    // ---- panels (LKMainWindowPanels.cpp)
    int panel() const { return panel_; }
    void switchToPanel(int panel) { mainMenuSwitchPanel(panel); }
    // A side-bar button or menu item gives its tag, anything else "all".
    void mainMenuSwitchPanel(QObject* sender);
    void mainMenuSwitchPanel(int panel);
    void sidebarPanelChangedFrom(int from, int to);
    void switchRemote(bool fromSearch);
    void openSearchView();
    void closeSearchView();

    // ---- search bar, recent words and hits (LKMainWindowSearch.cpp)
    enum SearchFieldTag : int { TagSearchType = 508, TagSearchMin = 509, TagSearchMax = 510 };
    void initSearchBoundaryFields();
    // coreChanged: the P2P core has just come up or gone down
    void updateControlsForSearchPanel(bool coreChanged);
    void controlTextDidChange(QLineEdit* field);
    // A field's command ("insertNewline:" for Enter); answers whether it was handled.
    bool control(QLineEdit* field, const QString& command);
    void clearRecentKeyword();
    // Downloads a hit; its icon flies to the side bar's downloading button.
    void addSearchResult(const TaskPtr& hit);
    void startSearchResultAnimation();
    void animationDidStop();
    QLineEdit* searchBoundaryField(int tag) const;
    QMenu* recentMenu() const { return recentMenu_; }
    QLabel* iconView() const { return iconview_; }
    QLabel* animatedIconView() const;
    // How long a hit's icon flies; tests set 0 or a short time.
    int flightDurationMs = 1000;
    // Length of the slide between the local and the remote page; tests set 0.
    int switchDurationMs = 400;
    qint64 overlapAnimation() const { return overlapAnimation_; }
    LKSideBarView* sideBar() const { return sbv_; }
    QWidget* blackBoard() const { return blackBoard_; }
    QWidget* searchBoundaryContainer() const { return searchBoundaryContainer_; }
    LKTitleView* titleView() const { return titleView_; }
    // How bright the local page shows: 0.7 while sunk back behind the remote page.
    double localPageOpacity() const;

    // ---- drops and new links (LKMainWindowDrops.cpp)
    static bool draggingEntered(const QMimeData* data);
    // false: nothing to take from the drop
    bool performDragOperation(const QMimeData* data);
    void hostDisconnected(const QString& serial);
    // Where a link goes: the window's own choice between local and remote, and the application's
    // intake, which makes sure remote download is connected first.
    std::function<void(const QString& text, bool forceRemote)> addNewURL;
    std::function<void(const QString& text, bool forceRemote)> addURLToIntake;
    std::function<void()> closeNewTransWindow;

    // ---- actions
    void pauseResumeOpen(const QString& uiid);
    // selection: only these ids; none: every transfer
    void pauseAllClicked(const std::optional<QStringList>& selection = std::nullopt);
    void resumeAllClicked(const std::optional<QStringList>& selection = std::nullopt);
    void removeTransfer(const TaskPtr& t, bool removeData, int allowContinueQueue);
    bool okToRemoveTask(const TaskPtr& t);
    void mainMenuTransferAction(QAction* item);
    void mainMenuRemoveAllOrCompleted(QAction* item);
    void copy();
    void copyLinks(const QStringList& ids); // each on its own line
    void copyToClipboard(const QString& text);
    QString getURL(const QString& uiid);
    TaskPtr obtainTask(const QString& uiid);
    int selectedTasksCount();
    QStringList selectedIds();
    void reportBrokenTransfer();
    bool validateMenuItem(QAction* item);
    // The context menu of a page as it opens: validated copies of listContextMenu's items.
    QMenu* contextMenuForView(LKListView* view);
    // Transfer actions by tag, for the application's menus.
    QAction* action(int tag) const;

    // ---- the bridge's delegate
    void pauseResumeOpenTaskWithUIID(const QString& uiid) override;
    void removeTaskWithUIID(const QString& uiid) override;
    void removeRemoteTaskWithUIID(const QString& uiid) override;
    void pauseResumeRemoteTaskWithUIID(const QString& uiid) override;
    void shareTaskWithParameter(const QString& parameter) override;
    void renameTaskWithUIID(const QString& uiid, const QString& newName) override;
    void openSpeedLimitPopover() override;
    // The popover's close rules: a speed below 1 turns its switch off; the controller is told.
    void popoverDidClose(QObject* popover);
    static void bgNotifySpeedLimitChange_t();
    LKSpeedLimitPopover* speedLimitPopover() const { return poSpeedLimit_; }
    static constexpr const char* kMainWindowClosed = "uiNotificationMainWindowClosed";
    void learnMore() override;
    void connectRemote() override;
    void selectionChangedInPage(bool remote, const QStringList& ids) override;
    // The name a rename asks for, made safe: never ".", "..", or with "/" or NUL; "" when the
    // name is refused (LKTransferCommands::renameRefusal).
    static QString cleanedNewName(const TaskPtr& t, const QString& requested);

    // ---- parts and state, for the application and tests
    LKListView* webview() const { return webview_; }
    LKListView* cloudView() const { return cloudView_; }
    LKListView* shownView() const;
    LKWebViewCommandReceiver* receiver() const { return receiver_; }
    QLineEdit* searchField() const { return search_; }
    QMenu* listContextMenu() const { return listContextMenu_; }
    QMenu* dockMenu() const { return dockMenu_; }
    bool resumeAllEnabled() const { return resumeAllEnabled_; }
    bool pauseAllEnabled() const { return pauseAllEnabled_; }
    qint64 dockCounter() const { return dockCounter_; }
    qint64 webviewCounter() const { return webviewCounter_; }
    bool turnOnUpload() const { return turnOnUpload_; }
    bool pagesLoaded() const;

    struct DockTile {
        QString badge;
        bool progressHidden = true;
        qint64 percentage = 0;
        bool paused = false;
    };
    const DockTile& dockTile() const { return dockTile_; }
    // Whether the program is the active one (the dock badge counts finishes while it is not).
    std::function<bool()> applicationIsActive;
    // The desktop's hooks for what this window cannot do itself yet.
    std::function<void(const DockTile&)> dockTileChanged;
    // The tray icon: finished transfers wait unseen (on), or no longer (off).
    std::function<void(bool on)> statusIconChanged;
    std::function<bool()> endUserDiagnosticEnabled;
    std::function<void(const QString& path)> sendBrokenTransferReport;
    std::function<void(int pane)> openPreferencePane;
    // The title bar's new-transfer button (the button is the sender).
    std::function<void(QObject* sender)> newTransferClicked;
    std::function<void(const QUrl& url)> openUrl;
    std::function<void(const QString& text)> notifyUser;
    // The sleep guard's check whether its power assertions are still needed.
    std::function<void()> recheckSleepPrevention;

Q_SIGNALS:
    void shareRequested(const QString& uiid, int top);
    void sideBarPanelChanged(int panel);
    // What the share, drop and new-transfer code of the window takes over.
    void shareActionRequested(const QVariant& row);
    void newTransferWindowAddURL(const LKAddRequest& request);
    void startRemoteDownloadRequested(const QString& hostSerial);

protected:
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    void buildPageArea(QWidget* parent);
    void buildPanelMenu();
    void layOutPages();
    void endSwitch(bool towardsRemote, bool fromSearch);
    void hideOtherKindOfPage();
    void clearFilterField();
    void filterTextChanged();
    void buildRecentMenu();
    void buildMenus();
    void showFirstRunHint();
    void observeNotifications();
    void loadWebView(LKListView* view);
    void pageFinishedLoading(LKListView* view, bool ok);
    void showContextMenu(LKListView* view, const QPoint& globalPos);
    void replaceTorrentTransfer(const TaskPtr& added, const QString& oldUiid);
    bool torrentHandedOver(const TaskPtr& oldTask) const;
    void updateMsgBoxVisibility(LKListView* view);
    // The item builder for what the window shows now.
    LKListItemBuilder itemBuilder() const;
    static QString tr2(const char* text);

    LKMainWindowModel* cc_;
    // The pages' selections as they last reported them: menus are built without asking the page.
    QStringList localSelection_;
    QStringList remoteSelection_;
    LKWebViewCommandReceiver* receiver_ = nullptr;
    int panel_ = PanelAll;
    qint64 dockCounter_ = 0;
    qint64 webviewCounter_ = 0;
    qint64 overlapAnimation_ = 0;
    QString cachedNewUrl_;
    QStringList historyUrls_;
    bool dontShowPasteAtStartup_ = true;
    bool searchSpinning_ = false;
    bool closed_ = false;
    bool turnOnUpload_ = false;
    bool virgin_ = false;
    RefTime lastSearchResultUpdate_ = 0;
    // The start of today for the items' times, and when it was found: finding it reads the time
    // zone, and a burst of transfers builds items many times a second.
    mutable RefTime startOfToday_ = 0;
    mutable RefTime startOfTodayFoundAt_ = -1e18;
    QString filterKeyword_;
    bool resumeAllEnabled_ = false;
    bool pauseAllEnabled_ = false;
    bool rebuildPending_ = false;
    bool listGiven_ = false; // the local page has had its first list
    bool localPageReady_ = false;
    bool remotePageReady_ = false;
    DockTile dockTile_;

    LKTitleView* titleView_ = nullptr;
    LKTopButton* resumeAllButton_ = nullptr;
    LKTopButton* pauseAllButton_ = nullptr;
    QPushButton* newTransferButton_ = nullptr;
    LKSideBarView* sbv_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* pages_ = nullptr;
    QWidget* blackBoard_ = nullptr;
    LKDimOverlay* dim_ = nullptr;
    QWidget* searchBoundaryContainer_ = nullptr;
    QLineEdit* typeField_ = nullptr;
    QLineEdit* minField_ = nullptr;
    QLineEdit* maxField_ = nullptr;
    QMenu* recentMenu_ = nullptr;
    QLabel* iconview_ = nullptr;
    QPointer<QLabel> animatedIconView_;
    QAbstractAnimation* switchAnimation_ = nullptr;
    LKSpeedLimitPopover* poSpeedLimit_ = nullptr;
    QTimer* filterTimer_ = nullptr;
    std::function<void()> switchEnd_;
    QWidget* webviewContainer_ = nullptr;
    LKListView* webview_ = nullptr;
    LKListView* cloudView_ = nullptr;
    QMenu* listContextMenu_ = nullptr;
    QMenu* dockMenu_ = nullptr;
    QMenu* transferMenu_ = nullptr;
    std::vector<QAction*> actions_;
    std::vector<NotificationRegistration> registrations_;
    std::optional<LKMessageChannel::Receiver> events_;
};
