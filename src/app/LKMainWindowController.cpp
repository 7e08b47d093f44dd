/*
 * Builds the main window and brings it to its first usable state. The constructor sets default
 * callbacks, makes the widgets and menus, registers for notifications, informs the model and then
 * loads one of the two list pages. pageFinishedLoading takes over from there: it fills the page
 * that has arrived and starts the other one, with panel_, the ready flags and webviewCounter_ as
 * the shared state. Menu commands are told apart by an integer tag in the action's data, while
 * notifications become method calls or signals.
 */
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKScreenPlacement.h"
#include "LKSideBarView.h"
#include "LKTitleView.h"
#include "LKTopButton.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKPingUser.h"
#include "platform/TaskBarEntry.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

using namespace LKMainWindowSupport;

// Looks texts up under one fixed context, so a translation has to be filed under this class name.
// A text without a translation comes back unchanged.
QString LKMainWindowController::tr2(const char* text)
{
    return QCoreApplication::translate("LKMainWindowController", text);
}

// ---------------------------------------------------------------------------------------------
// construction

LKMainWindowController::LKMainWindowController(LKMainWindowModel* cc, bool virgin, QWidget* parent)
    : QMainWindow(parent), cc_(cc), virgin_(virgin)
{
    receiver_ = new LKWebViewCommandReceiver(this, this);
    // Working defaults go in first, so the steps below can already rely on them; the owner may
    // replace them after construction.
    applicationIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    endUserDiagnosticEnabled = [] { return false; };
    notifyUser = [](const QString& text) { LKPingUser::notify(text); };
    dockTileChanged = [](const DockTile& d) {
        TaskBarEntry::update(d.badge, !d.progressHidden, d.percentage);
    };
    buildWindow();
    initSearchBoundaryFields();
    buildMenus();
    observeNotifications();
    // Comes after the widgets, menus and registrations, so whatever the model sends in reply finds
    // them in place. A null model is allowed.
    if (cc_)
        cc_->initAfterMainWindowDidLoad();
    panel_ = int(defaults().integerForKey(QLatin1String(K::ExitFromTab)));
    // A stored 0 counts as no choice. Other values outside the known panels are put right only
    // when the local page has loaded.
    if (panel_ == 0)
        panel_ = PanelAll;
    loadWebView(panel_ == PanelRemote ? cloudView_ : webview_);
    if (virgin_)
        showFirstRunHint();
    virgin_ = false;
}

namespace {
// Closes the first-run hint on the first click or key press anywhere in the program; the press
// itself goes on to where it was meant.
class HintCloser : public QObject {
public:
    // The hint is the filter's parent, so the filter is deleted with it, and Qt drops a deleted
    // filter from the application by itself.
    explicit HintCloser(QWidget* hint) : QObject(hint), hint_(hint) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        // Queued, so the press is delivered first and the hint closes in a later pass of the event
        // loop.
        if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::KeyPress)
            QMetaObject::invokeMethod(hint_, &QWidget::close, Qt::QueuedConnection);
        return false;
    }

private:
    QWidget* hint_;
};
} // namespace

void LKMainWindowController::showFirstRunHint()
{
    // A note over the top of the list, where the first transfer will show. It is part of the
    // window, not a popup: it neither moves to a corner of the screen nor takes the window's input.
    auto* hint = new QLabel(tr2("Open a link with Larkspan, or run \u201clarkspan LINK\u201d, to start your first download."),
                            this);
    hint->setObjectName(QStringLiteral("virginNewTransVC"));
    // Closing deletes the label, and with it go the event filter parented to it and the connection
    // below that uses it as context.
    hint->setAttribute(Qt::WA_DeleteOnClose);
    // Clicks on the note reach the list beneath it, and the application-wide filter still sees
    // them.
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint->setFocusPolicy(Qt::NoFocus);
    hint->setStyleSheet(QStringLiteral("background: #fff6c2; color: #333; border: 1px solid #d9c97a; padding: 8px;"));
    hint->adjustSize();
    auto place = [this, hint] {
        // Centres the hint over the page area, 12 pixels below its top. With an area 600 wide
        // starting at x 66 and a hint 300 wide, the left edge is 66 + 300 - 150 = 216.
        const QPoint top = webviewContainer_->mapTo(this, QPoint(webviewContainer_->width() / 2, 12));
        hint->move(top.x() - hint->width() / 2, top.y());
        hint->raise();
        hint->show();
    };
    // Placed one pass of the event loop later, because during construction the layout has not yet
    // given the page area its real size.
    QTimer::singleShot(0, hint, place);
    qApp->installEventFilter(new HintCloser(hint));
    // Leaving the program closes the hint too, not just a click or a key.
    connect(qApp, &QGuiApplication::applicationStateChanged, hint, [hint](Qt::ApplicationState s) {
        if (s != Qt::ApplicationActive)
            hint->close();
    });
}

LKMainWindowController::~LKMainWindowController()
{
    // Events and notifications are cut off while the members their handlers use still exist.
    events_.reset();
    registrations_.clear();
}

void LKMainWindowController::buildWindow()
{
    setWindowTitle(QStringLiteral("Larkspan"));
    resize(760, 520);
    // narrower, an item's time and speed were drawn over its size and name
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    // at any scale, on any screen: a window larger than the screen hides its bottom bar
    LKScreenPlacement::keepOnScreen(this);
    setAcceptDrops(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(230, 230, 230));
    setPalette(pal);

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    titleView_ = new LKTitleView(central);
    resumeAllButton_ = titleView_->resumeB;
    pauseAllButton_ = titleView_->pauseB;
    resumeAllButton_->setToolTip(tr2("Resume All"));
    pauseAllButton_->setToolTip(tr2("Pause All"));
    // Both start disabled, in step with resumeAllEnabled_ and pauseAllEnabled_, which start as
    // false.
    resumeAllButton_->setEnabled(false);
    pauseAllButton_->setEnabled(false);
    // The lambda drops the signal's checked value, so the call takes the default empty selection,
    // which stands for every transfer. The pause button works the same way.
    connect(resumeAllButton_, &QAbstractButton::clicked, this, [this] { resumeAllClicked(); });
    connect(pauseAllButton_, &QAbstractButton::clicked, this, [this] { pauseAllClicked(); });
    newTransferButton_ = new QPushButton(tr2("New Transfer"), titleView_);
    newTransferButton_->setObjectName(QStringLiteral("newTransferButton"));
    // left of the separator, where the window buttons sit in a title bar of this kind
    QFont small = newTransferButton_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    newTransferButton_->setFont(small);
    // Placed by hand, outside any layout: centred vertically, and from x 8 with this width it ends
    // 6 pixels short of the separator.
    newTransferButton_->setGeometry(8, (LKTitleView::kHeight - 26) / 2, LKTitleView::kVbarX - 14, 26);
    connect(newTransferButton_, &QPushButton::clicked, this, [this] {
        if (newTransferClicked)
            newTransferClicked(newTransferButton_);
    });
    search_ = titleView_->search;
    search_->setPlaceholderText(tr2("Filter"));
    search_->setClearButtonEnabled(true);
    // The field takes the focus by a click and not by Tab, so keys stay with the list until the
    // user asks for the filter.
    search_->setFocusPolicy(Qt::ClickFocus);
    outer->addWidget(titleView_);

    auto* body = new QWidget(central);
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sbv_ = new LKSideBarView(body);
    sbv_->setFixedWidth(kSideBarWidth);
    row->addWidget(sbv_);
    connect(sbv_, &LKSideBarView::buttonClicked, this, [this](LKSideBarButton* b) { mainMenuSwitchPanel(b); });
    // The way back: the side bar also follows panel changes that did not start with one of its own
    // buttons.
    connect(this, &LKMainWindowController::sideBarPanelChanged, sbv_, &LKSideBarView::sidebarPanelChanged);
    // pages_ and the two views are null until they are made, and the lines below use them, so this
    // call has to come first.
    buildPageArea(body);
    row->addWidget(pages_, 1);
    outer->addWidget(body, 1);
    setCentralWidget(central);

    // Both pages share the same handlers; each lambda keeps its own view, which tells the handler
    // where the signal came from.
    for (LKListView* view : {webview_, cloudView_}) {
        connect(view, &LKListView::pageLoaded, this, [this, view](bool ok) { pageFinishedLoading(view, ok); });
        connect(view, &LKListView::contextMenuWanted, this,
                [this, view](const QPoint& pos) { showContextMenu(view, pos); });
        // With perform false the page only asks whether the data would be taken; with true the
        // drop is carried out.
        view->dropHandler = [this](const QMimeData* data, bool perform) {
            return perform ? performDragOperation(data) : draggingEntered(data);
        };
    }
    // a burst of keystrokes rebuilds the list once, when the typing pauses
    filterTimer_ = new QTimer(this);
    filterTimer_->setObjectName(QStringLiteral("filterTimer"));
    filterTimer_->setSingleShot(true);
    filterTimer_->setInterval(kFilterDelayMs);
    connect(filterTimer_, &QTimer::timeout, this, [this] { filterTextChanged(); });
    // Each change restarts the timer. With the 150 ms delay, keystrokes at 0, 100 and 200 ms cause
    // one rebuild, at 350 ms.
    connect(search_, &QLineEdit::textChanged, filterTimer_, qOverload<>(&QTimer::start));
}

namespace {
QKeySequence listKeyOf(int tag)
{
    switch (tag) {
    case TagOpen: return QKeySequence(Qt::Key_Return);
    case TagRename: return QKeySequence(Qt::Key_F2);
    case TagRemove: return QKeySequence(QKeySequence::Delete);
    default: return QKeySequence();
    }
}
} // namespace

void LKMainWindowController::buildMenus()
{
    struct Item {
        int tag;
        const char* title;
    };
    // The order here is the order in the menus. Resume All and Pause All appear twice under
    // different tags, so the dock menu gets actions of its own.
    const Item items[] = {
        {TagResume, "Resume"}, {TagPause, "Pause"}, {TagOpen, "Open"}, {TagReveal, "Show in Folder"},
        {TagCopy, "Copy Address"}, {TagRename, "Rename"}, {TagRemove, "Remove from List"}, {TagRemoveOther, "Remove Data"},
        {TagReportBroken, "Report Broken Transfer"}, {TagResumeAll, "Resume All"}, {TagPauseAll, "Pause All"},
        {TagRemoveAllFinished, "Remove All Complete"}, {TagRemoveAll, "Remove All"},
        {TagResumeAll2, "Resume All"}, {TagPauseAll2, "Pause All"},
    };
    transferMenu_ = new QMenu(tr2("&Transfer"), this);
    listContextMenu_ = new QMenu(this);
    dockMenu_ = new QMenu(this);
    for (const Item& item : items) {
        auto* a = new QAction(tr2(item.title), this);
        a->setData(item.tag);
        actions_.push_back(a);
        connect(a, &QAction::triggered, this, [this, a] {
            const int tag = reducedTag(a->data().toInt());
            switch (tag) {
            case TagResumeAll: case TagResumeAll2: resumeAllClicked(); break;
            case TagPauseAll: case TagPauseAll2: pauseAllClicked(); break;
            case TagCopy: copy(); break;
            case TagReportBroken: reportBrokenTransfer(); break;
            // Goes to the local page whichever panel is shown; the page knows its selection and
            // later answers through renameTaskWithUIID.
            case TagRename: webview_->call(QStringLiteral("renameSelected")); break;
            case TagRemoveAllFinished: case TagRemoveAll: mainMenuRemoveAllOrCompleted(a); break;
            default: mainMenuTransferAction(a);
            }
        });
        // The list's keys, shown beside their commands; the page takes them itself, so here they
        // act only while the menu is open (never on a key typed into a field).
        if (const QKeySequence keys = listKeyOf(item.tag); !keys.isEmpty()) {
            a->setShortcut(keys);
            a->setShortcutContext(Qt::WidgetShortcut);
        }
        if (item.tag == TagResumeAll2 || item.tag == TagPauseAll2)
            dockMenu_->addAction(a);
        else
            transferMenu_->addAction(a);
    }
    // the list's own menu: the per-transfer commands with their context tags
    for (int tag : {TagResume, TagPause, TagOpen, TagReveal, TagCopy, TagRemove, TagRemoveOther, TagReportBroken}) {
        // Each tag in this loop has an entry in the table above, so the lookup finds an action. A
        // tag added here must be added there as well, or base is null.
        QAction* base = action(tag);
        auto* a = new QAction(base->text(), listContextMenu_);
        // The copies stay out of actions_, so action() goes on finding the original under its
        // plain tag.
        a->setData(tag + kContextTagOffset);
        listContextMenu_->addAction(a);
    }
    // the speed limits, in the menu as well as behind the bottom bar's gauge
    transferMenu_->addSeparator();
    QAction* limits = transferMenu_->addAction(tr2("Speed Limit..."));
    limits->setObjectName(QStringLiteral("speedLimit"));
    connect(limits, &QAction::triggered, this, [this] { openSpeedLimitPopover(); });
    // Checked afresh at each opening. The loop also passes the separator and the speed limit
    // entry, which have no tag: their data reads as 0.
    connect(transferMenu_, &QMenu::aboutToShow, this, [this] {
        for (QAction* a : transferMenu_->actions())
            validateMenuItem(a);
    });
    menuBar()->addMenu(transferMenu_);
    buildPanelMenu();
}

// Answers null for an unknown tag, so callers must either test the result or be sure the tag is in
// the table of buildMenus.
QAction* LKMainWindowController::action(int tag) const
{
    for (QAction* a : actions_)
        if (a->data().toInt() == tag)
            return a;
    return nullptr;
}

void LKMainWindowController::observeNotifications()
{
    auto on = [this](const char* name, std::function<void(const Notification&)> fn) {
        // The registrations live in this vector and last until the destructor clears it.
        registrations_.emplace_back(QLatin1String(name), std::move(fn));
    };
    events_.emplace(*this);
    on(Task::kUpdateIconNotification, [this](const Notification& n) { updateIconForTaskToMainThread(n.object.toString()); });
    on(kUpdateGlobalSpeeds, [this](const Notification& n) { updateGlobalSpeeds(n.object.toList()); });
    on(kP2PIsTurnedOnInPrefs, [this](const Notification&) { p2pIsTurnedOnInPrefs(); });
    on(kRefreshRemoteList, [this](const Notification&) { refreshRemoteTransfers(); });
    on(kUpdateRemoteTransfer, [this](const Notification& n) { updateSingleRemoteTransfer(n.object.toMap()); });
    on(kPerformShareAction, [this](const Notification& n) { Q_EMIT shareActionRequested(n.object); });
    // Unpacked here into its own type; a payload of some other type would arrive as a default-made
    // request.
    on(kNewTransferWindowAddTask, [this](const Notification& n) { Q_EMIT newTransferWindowAddURL(n.object.value<LKAddRequest>()); });
    on(kStartRemoteDownloadWithDHSN, [this](const Notification& n) { Q_EMIT startRemoteDownloadRequested(n.object.toString()); });
    on(kRemoveDH, [this](const Notification& n) { hostDisconnected(n.object.toString()); });
}

bool LKMainWindowController::pagesLoaded() const
{
    return localPageReady_ && remotePageReady_;
}

void LKMainWindowController::loadWebView(LKListView* view)
{
    view->loadOwnPage();
}

void LKMainWindowController::pageFinishedLoading(LKListView* view, bool ok)
{
    // A failed load moves neither the counter nor the flags, so a later successful one is still
    // treated as the first.
    if (!ok)
        return;
    // Counts the good loads of both pages together. Starting on the remote panel, the remote page
    // makes it 1 and starts the local one; that makes it 2, and nothing further is started.
    ++webviewCounter_;
    const bool first = webviewCounter_ == 1;
    if (view == cloudView_) {
        if (remotePageReady_)
            return;
        remotePageReady_ = true;
        refreshRemoteTransfers();
        layOutPages();
        if (first)
            loadWebView(webview_);
    } else {
        // Leaves before the signal at the end as well, so a reload does not touch the side bar.
        if (localPageReady_)
            return; // later loads of the local page are not handled here
        localPageReady_ = true;
        updateSpeedLimitButtonImage();
        // Applied now in case the flag was set before the page could take calls.
        if (turnOnUpload_)
            webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("unhidden")});
        // Corrected before the page and the side bar are told, so both get a panel that exists.
        if (panel_ < PanelAll || panel_ > PanelRemote)
            panel_ = PanelAll;
        webview_->call(QStringLiteral("updatePanel"), QJsonArray{panel_});
        if (panel_ == PanelSearch)
            openSearchView();
        // The immediate form rather than the coalesced one, so the list is requested before the
        // other page starts loading.
        doWholeListClearAndReload();
        if (first)
            loadWebView(cloudView_);
    }
    // Gives the side bar its starting panel, after any correction of panel_ above.
    Q_EMIT sideBarPanelChanged(panel_);
}

LKListView* LKMainWindowController::shownView() const
{
    // The local page serves every panel but the remote one, search included.
    return panel_ == PanelRemote ? cloudView_ : webview_;
}

void LKMainWindowController::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange)
        titleView_->changeUnfocus(!isActiveWindow());
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        // On activation the tile is brought up to date, as its badge counts transfers finished
        // while the program was not active, and the shown page gets the keyboard.
        updateDockTile();
        shownView()->setFocus(Qt::ActiveWindowFocusReason);
    }
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        hideOtherKindOfPage();
    // Reached for every kind of change, handled above or not, so the base class misses none.
    QMainWindow::changeEvent(event);
}
