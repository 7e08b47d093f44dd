#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKSideBarView.h"
#include "LKTitleView.h"
#include "LKTopButton.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKLog.h"
#include "core/LKMessageChannel.h"
#include "core/LKPathUtil.h"
#include "core/LKPingUser.h"
#include "core/LKStringUtil.h"
#include "core/LKURLUtil.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/TaskBarEntry.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QMenuBar>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace {
namespace K = LKDefaultsKey;
using MC = LKMessageChannel;

Defaults& defaults() { return Defaults::standard(); }

bool p2pIsOn()
{
    const qint64 mode = defaults().integerForKey(QLatin1String(K::P2PSwitch));
    return mode == P2PModeLocal || mode == P2PModeRemote;
}

int remoteSPLength() { return int(defaults().stringForKey(QLatin1String(K::RemoteDownloadSP)).size()); }

bool isLive(const TaskPtr& t) { return t && !t->isDeleted(); }

int reducedTag(int tag) { return tag > kContextTagOffset ? tag - kContextTagOffset : tag; }

int alert(const QString& message, const QString& right, const QString& left, const QString& middle = {})
{
    AlertRequest request;
    request.title = message;
    request.rightButton = right;
    request.middleButton = middle;
    request.leftButton = left;
    return AlertPresenter::present(request);
}

TaskPtr taskFromVariant(const QVariant& v)
{
    return v.canConvert<TaskPtr>() ? v.value<TaskPtr>() : TaskPtr();
}
} // namespace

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
    applicationIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    endUserDiagnosticEnabled = [] { return false; };
    notifyUser = [](const QString& text) { LKPingUser::notify(text); };
    dockTileChanged = [](const DockTile& d) {
        TaskBarEntry::update(d.badge, !d.progressHidden, d.percentage);
    };
    buildWindow();
    buildMenus();
    observeNotifications();
    if (cc_)
        cc_->initAfterMainWindowDidLoad();
    panel_ = int(defaults().integerForKey(QLatin1String(K::ExitFromTab)));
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
    explicit HintCloser(QWidget* hint) : QObject(hint), hint_(hint) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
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
    hint->setAttribute(Qt::WA_DeleteOnClose);
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint->setFocusPolicy(Qt::NoFocus);
    hint->setStyleSheet(QStringLiteral("background: #fff6c2; color: #333; border: 1px solid #d9c97a; padding: 8px;"));
    hint->adjustSize();
    auto place = [this, hint] {
        const QPoint top = webviewContainer_->mapTo(this, QPoint(webviewContainer_->width() / 2, 12));
        hint->move(top.x() - hint->width() / 2, top.y());
        hint->raise();
        hint->show();
    };
    QTimer::singleShot(0, hint, place);
    qApp->installEventFilter(new HintCloser(hint));
    connect(qApp, &QGuiApplication::applicationStateChanged, hint, [hint](Qt::ApplicationState s) {
        if (s != Qt::ApplicationActive)
            hint->close();
    });
}

LKMainWindowController::~LKMainWindowController()
{
    registrations_.clear();
}

void LKMainWindowController::buildWindow()
{
    setWindowTitle(QStringLiteral("Larkspan"));
    resize(760, 520);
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
    resumeAllButton_->setEnabled(false);
    pauseAllButton_->setEnabled(false);
    connect(resumeAllButton_, &QAbstractButton::clicked, this, [this] { resumeAllClicked(); });
    connect(pauseAllButton_, &QAbstractButton::clicked, this, [this] { pauseAllClicked(); });
    newTransferButton_ = new QPushButton(tr2("New Transfer"), titleView_);
    newTransferButton_->setObjectName(QStringLiteral("newTransferButton"));
    // left of the separator, where the window buttons sit in a title bar of this kind
    QFont small = newTransferButton_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    newTransferButton_->setFont(small);
    newTransferButton_->setGeometry(8, (LKTitleView::kHeight - 26) / 2, LKTitleView::kVbarX - 14, 26);
    connect(newTransferButton_, &QPushButton::clicked, this, [this] {
        if (newTransferClicked)
            newTransferClicked(newTransferButton_);
    });
    search_ = titleView_->search;
    search_->setPlaceholderText(tr2("Filter"));
    search_->setClearButtonEnabled(true);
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
    connect(this, &LKMainWindowController::sideBarPanelChanged, sbv_, &LKSideBarView::sidebarPanelChanged);
    buildPageArea(body);
    row->addWidget(pages_, 1);
    outer->addWidget(body, 1);
    setCentralWidget(central);

    for (LKListView* view : {webview_, cloudView_}) {
        connect(view, &LKListView::pageLoaded, this, [this, view](bool ok) { pageFinishedLoading(view, ok); });
        connect(view, &LKListView::contextMenuWanted, this,
                [this, view](const QPoint& pos) { showContextMenu(view, pos); });
        view->dropHandler = [this](const QMimeData* data, bool perform) {
            return perform ? performDragOperation(data) : draggingEntered(data);
        };
    }
    // a burst of keystrokes rebuilds the list once, when the typing pauses
    filterTimer_ = new QTimer(this);
    filterTimer_->setSingleShot(true);
    filterTimer_->setInterval(kFilterDelayMs);
    connect(filterTimer_, &QTimer::timeout, this, [this] {
        filterKeyword_ = search_->text();
        updateTransfersVisibility(nullptr);
    });
    connect(search_, &QLineEdit::textChanged, filterTimer_, qOverload<>(&QTimer::start));
}

void LKMainWindowController::buildMenus()
{
    struct Item {
        int tag;
        const char* title;
    };
    const Item items[] = {
        {TagResume, "Resume"}, {TagPause, "Pause"}, {TagOpen, "Open"}, {TagReveal, "Show in Folder"},
        {TagCopy, "Copy Address"}, {TagRemove, "Remove from List"}, {TagRemoveOther, "Remove Data"},
        {TagReportBroken, "Report Broken Transfer"}, {TagResumeAll, "Resume All"}, {TagPauseAll, "Pause All"},
        {TagRemoveAllFinished, "Remove All Complete"}, {TagRemoveAll, "Remove All"},
        {TagResumeAll2, "Resume All"}, {TagPauseAll2, "Pause All"},
    };
    transferMenu_ = new QMenu(tr2("Transfer"), this);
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
            case TagRemoveAllFinished: case TagRemoveAll: mainMenuRemoveAllOrCompleted(a); break;
            default: mainMenuTransferAction(a);
            }
        });
        if (item.tag == TagResumeAll2 || item.tag == TagPauseAll2)
            dockMenu_->addAction(a);
        else
            transferMenu_->addAction(a);
    }
    // the list's own menu: the per-transfer commands with their context tags
    for (int tag : {TagResume, TagPause, TagOpen, TagReveal, TagCopy, TagRemove, TagRemoveOther, TagReportBroken}) {
        QAction* base = action(tag);
        auto* a = new QAction(base->text(), listContextMenu_);
        a->setData(tag + kContextTagOffset);
        listContextMenu_->addAction(a);
    }
    connect(transferMenu_, &QMenu::aboutToShow, this, [this] {
        for (QAction* a : transferMenu_->actions())
            validateMenuItem(a);
    });
    menuBar()->addMenu(transferMenu_);
    buildPanelMenu();
}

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
        registrations_.emplace_back(QLatin1String(name), std::move(fn));
    };
    on(MC::kNotificationName, [this](const Notification& n) { centralControllerToMainThread(n); });
    on(Task::kUpdateIconNotification, [this](const Notification& n) { updateIconForTaskToMainThread(n.object.toString()); });
    on(kUpdateGlobalSpeeds, [this](const Notification& n) { updateGlobalSpeeds(n.object.toList()); });
    on(kP2PIsTurnedOnInPrefs, [this](const Notification&) { p2pIsTurnedOnInPrefs(); });
    on(kRefreshRemoteList, [this](const Notification&) { refreshRemoteTransfers(); });
    on(kUpdateRemoteTransfer, [this](const Notification& n) { updateSingleRemoteTransfer(n.object.toMap()); });
    on(kPerformShareAction, [this](const Notification& n) { Q_EMIT shareActionRequested(n.object); });
    on(kNewTransferWindowAddTask, [this](const Notification& n) { Q_EMIT newTransferWindowAddURL(n.object); });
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
    if (!ok)
        return;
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
        if (localPageReady_)
            return; // later loads of the local page are not handled here
        localPageReady_ = true;
        updateSpeedLimitButtonImage();
        if (turnOnUpload_)
            webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("unhidden")});
        if (panel_ < PanelAll || panel_ > PanelRemote)
            panel_ = PanelAll;
        webview_->call(QStringLiteral("updatePanel"), QJsonArray{panel_});
        if (panel_ == PanelSearch)
            openSearchView();
        doWholeListClearAndReload();
        if (first)
            loadWebView(cloudView_);
    }
    Q_EMIT sideBarPanelChanged(panel_);
}

LKListView* LKMainWindowController::shownView() const
{
    return panel_ == PanelRemote ? cloudView_ : webview_;
}

void LKMainWindowController::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange)
        titleView_->changeUnfocus(!isActiveWindow());
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        updateDockTile();
        shownView()->setFocus(Qt::ActiveWindowFocusReason);
    }
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        hideOtherKindOfPage();
    QMainWindow::changeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// the dispatcher

void LKMainWindowController::centralControllerToMainThread(const Notification& n)
{
    const QVariantMap& m = n.userInfo;
    const QString msg = m.value(QLatin1String(MC::kMsg)).toString();
    const TaskPtr task = taskFromVariant(m.value(QLatin1String(MC::kTask)));
    if (msg == QLatin1String(MC::msgTaskFinishedAndUpdateDockTile)) {
        ++dockCounter_;
        updateDockTile();
    } else if (msg == QLatin1String(MC::msgRemoveAllFinishedWithResult)) {
        for (const QString& id : m.value(QLatin1String(MC::kRemoveAllResult)).toString().split(QLatin1Char(':')))
            if (!id.isEmpty())
                webview_->call(QStringLiteral("removeTransfer"), QJsonArray{id});
    } else if (msg == QLatin1String(MC::msgUpdateSingleTask)) {
        updateSingleTransfer(task, false);
    } else if (msg == QLatin1String(MC::msgRefreshSearchResultList)) {
        refreshSearchResultList(m.value(QLatin1String(MC::kSearchFinished)).toBool());
    } else if (msg == QLatin1String(MC::msgShowEmptySearchResultList)) {
        showEmptyList();
    } else if (msg == QLatin1String(MC::msgMLNETLivingDying)) {
        mlnetTurnedOnOrOff(m.value(QLatin1String(MC::kMlnetLivingDying)).toBool());
    } else if (msg == QLatin1String(MC::msgUpdateTransfersVisibility)) {
        updateTransfersVisibility(task);
    } else if (msg == QLatin1String(MC::msgOpenTaskFailed)) {
        fileNotFoundWhenOpenTask(task);
    } else if (msg == QLatin1String(MC::msgAskP2PModuleUpgrade)) {
        askP2PModuleUpgrade();
    } else if (msg == QLatin1String(MC::msgRemoveTransferFromUI)) {
        if (task)
            removeTransfer(task, true, 1);
    } else if (msg == QLatin1String(MC::msgUpdateTopButtonStatuses)) {
        updateTopButtonStatuses(m.value(QLatin1String(MC::kNewStatuses)).toList());
    } else if (msg == QLatin1String(MC::msgRemoteTransferAdded)) {
        remoteTransferAdded(m);
    } else if (msg == QLatin1String(MC::msgTransferAdded)) {
        transferAdded(m);
    }
}

void LKMainWindowController::askP2PModuleUpgrade()
{
    const int answer = alert(tr2("P2P module needs update, download now?"), tr2("OK"), tr2("Cancel"));
    if (cc_)
        cc_->setMlnetUpgradeDialogResult(answer);
}

void LKMainWindowController::updateTopButtonStatuses(const QVariantList& statuses)
{
    if (statuses.size() < 6)
        return;
    bool s[6];
    for (int i = 0; i < 6; ++i)
        s[i] = statuses.at(i).toBool();
    if (!(s[0] != resumeAllEnabled_ && s[1] != pauseAllEnabled_))
        updateTransfersVisibility(nullptr);
    resumeAllEnabled_ = panel_ == PanelRemote ? s[4] : s[0];
    pauseAllEnabled_ = panel_ == PanelRemote ? s[5] : s[1];
    resumeAllButton_->setEnabled(resumeAllEnabled_);
    pauseAllButton_->setEnabled(pauseAllEnabled_);
    if (defaults().boolForKey(QLatin1String(K::ShowDockMetre))) {
        if (dockTile_.progressHidden == s[2])
            dockTile_.progressHidden = !s[2];
        if (!dockTile_.progressHidden && s[3] && cc_) {
            qint64 done = 0, total = 0;
            for (const TaskPtr& t : cc_->taskList()) {
                if (isLive(t) && t->status() == TaskStatusPause && t->filesize() > 0) {
                    done += t->downloaded();
                    total += t->filesize();
                }
            }
            if (total > 0)
                dockTile_.percentage = done * 100 / total;
        }
        if (!dockTile_.progressHidden)
            dockTile_.paused = s[3];
        if (dockTileChanged)
            dockTileChanged(dockTile_);
    }
    if (recheckSleepPrevention)
        recheckSleepPrevention();
}

QString LKMainWindowController::remoteUiid(const QString& serial, const QString& url)
{
    const QByteArray digest = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex();
    return QStringLiteral("rt:%1-%2").arg(serial, QString::fromLatin1(digest));
}

void LKMainWindowController::remoteTransferAdded(const QVariantMap& message)
{
    if (!cc_)
        return;
    const std::optional<LKRemoteRecord> r = cc_->remoteRecordFromMessage(message.value(QLatin1String(MC::kTask)));
    if (!r)
        return;
    const QString id = remoteUiid(r->dhsn, r->URL);
    const QString name = r->name.isEmpty() ? r->URL : r->name;
    // the page adds the item only when it has none with this id
    cloudView_->call(QStringLiteral("addNewRemoteTransfer"),
                     QJsonArray{id, r->status, name, r->iconPath, r->dhsn,
                                message.value(QLatin1String(MC::kDHName)).toString()});
    cloudView_->call(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
    if (panel_ != PanelRemote)
        switchToPanel(PanelRemote);
}

void LKMainWindowController::transferAdded(const QVariantMap& message)
{
    const TaskPtr t = taskFromVariant(message.value(QLatin1String(MC::kTask)));
    if (!isLive(t))
        return;
    // the first transfer is there: the first-run hint has done its work
    if (QWidget* hint = findChild<QLabel*>(QStringLiteral("virginNewTransVC")))
        hint->close();
    const QString replace = message.value(QLatin1String(MC::kReplaceTask)).toString();
    if (!replace.isEmpty()) {
        replaceTorrentTransfer(t, replace);
        return;
    }
    if (message.value(QLatin1String(MC::kUseOldCreationTime)).toInt() == 1) {
        wholeListClearAndReload();
        return;
    }
    if (panel_ == PanelAll || panel_ == PanelDownloading) {
        const QString text = search_->text();
        if (text.isEmpty() || t->name().contains(text, Qt::CaseSensitive)) {
            if (!isVisible())
                wholeListClearAndReload();
            else
                webview_->call(QStringLiteral("addNewTransfer"),
                               QJsonArray{t->uiid(), QStringLiteral("transfer-state-") + t->statusString(), t->name(),
                                          t->iconPath(), t->typeString()});
            // an item made while the list was rebuilt is only refreshed
            updateTransfersVisibility(t);
        } else {
            updateTransfersVisibility(t);
        }
    } else {
        updateTransfersVisibility(t);
    }
    if (panel_ == PanelRemote)
        switchToPanel(PanelAll);
}

bool LKMainWindowController::torrentHandedOver(const TaskPtr& oldTask) const
{
    // The P2P side has the metadata once the core's incoming folder holds a whole copy of the file.
    const QFileInfo original(oldTask->fullPath());
    if (!original.isFile())
        return true; // nothing left to keep
    const QFileInfo copy(QDir(LKPathUtil::mlnetTorrentsFolder()).filePath(QStringLiteral("incoming/") + original.fileName()));
    return copy.isFile() && copy.size() == original.size();
}

void LKMainWindowController::replaceTorrentTransfer(const TaskPtr& added, const QString& oldUiid)
{
    if (!isVisible()) {
        wholeListClearAndReload();
    } else {
        webview_->call(QStringLiteral("replaceTorrentFileWithP2PTransfer"),
                       QJsonArray{oldUiid, added->uiid(), added->name(), added->iconPath(), QString()});
        updateSingleTransfer(added, true);
    }
    TaskPtr old;
    if (cc_)
        for (const TaskPtr& t : cc_->taskList())
            if (t && t->uiid() == oldUiid)
                old = t;
    if (!old || old == added || !cc_)
        return;
    // the .torrent file goes only once the P2P side has its own copy; otherwise only the record
    cc_->bgRemoveTask(old, torrentHandedOver(old), 0);
}

void LKMainWindowController::mlnetTurnedOnOrOff(bool on)
{
    if (on) {
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("unhidden")});
        turnOnUpload_ = true;
    } else {
        if (cc_)
            cc_->stopMlnetSearch();
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("hidden")});
    }
    wholeListClearAndReload();
    updateTransfersVisibility(nullptr);
}

void LKMainWindowController::updateIconForTaskToMainThread(const QString& uiid)
{
    const TaskPtr t = obtainTask(uiid);
    if (t)
        webview_->call(QStringLiteral("flipIcon"), QJsonArray{uiid, t->iconPath()});
}

// ---------------------------------------------------------------------------------------------
// list items

QJsonObject LKMainWindowController::metreFor(qint64 size, qint64 downloaded, bool noAnimation)
{
    QJsonObject m;
    if (size == -2 || size == 0)
        return m; // the bar stays as it is
    double pct = 0;
    float ratio = 0;
    if (size == -1)
        pct = 61.8;
    else if (size > 0)
        pct = double(float(downloaded) * 100.0f / float(size)); // single precision, as the page always drew it
    if (size != 0)
        ratio = float(downloaded) * 100.0f / float(size);
    m.insert(QStringLiteral("width"), QString::asprintf("%f%%", pct));
    m.insert(QStringLiteral("cmp"), double(ratio));
    m.insert(QStringLiteral("noAnim"), noAnimation);
    return m;
}

QJsonObject LKMainWindowController::localItem(const TaskPtr& t, bool withName, bool hidden) const
{
    QJsonObject d;
    d.insert(QStringLiteral("id"), t->uiid());
    d.insert(QStringLiteral("state"), t->statusString());
    d.insert(QStringLiteral("type"), t->typeString());
    d.insert(QStringLiteral("icon"), t->iconPath());
    d.insert(QStringLiteral("hidden"), hidden);
    if (withName)
        d.insert(QStringLiteral("name"), t->name());
    if (panel_ == PanelSearch) {
        d.insert(QStringLiteral("sizeTotal"), t->sizeTotal());
        return d;
    }
    const qint64 status = t->status();
    d.insert(QStringLiteral("eta"), t->timeLeftString());
    d.insert(QStringLiteral("sizeRemain"), t->sizeLeft());
    d.insert(QStringLiteral("sizeDetail"), t->sizeDetail());
    d.insert(QStringLiteral("sizeTotal"), t->sizeTotal());
    d.insert(QStringLiteral("rate"), LKStringUtil::speedToHumanReadable(t->rate()));
    if (status == TaskStatusFinished)
        d.insert(QStringLiteral("timestamp"), LKStringUtil::timeToHumanReadable(t->finishOn()));
    const QJsonObject metre = metreFor(t->filesize(), t->downloaded(), status != TaskStatusActive);
    if (!metre.isEmpty())
        d.insert(QStringLiteral("metre"), metre);
    return d;
}

bool LKMainWindowController::matchesFilter(const QString& name) const
{
    return filterKeyword_.isEmpty() || name.contains(filterKeyword_, Qt::CaseInsensitive);
}

std::vector<TaskPtr> LKMainWindowController::tasksFilteredAndSorted()
{
    std::vector<TaskPtr> out;
    if (!cc_)
        return out;
    if (panel_ == PanelSearch) {
        out = cc_->resultList();
        std::stable_sort(out.begin(), out.end(),
                         [](const TaskPtr& a, const TaskPtr& b) { return a->availability() > b->availability(); });
        return out;
    }
    for (const TaskPtr& t : cc_->taskList())
        if (isLive(t) && matchesFilter(t->name()))
            out.push_back(t);
    std::stable_sort(out.begin(), out.end(),
                     [](const TaskPtr& a, const TaskPtr& b) { return a->createdOn() > b->createdOn(); });
    return out;
}

void LKMainWindowController::wholeListClearAndReload()
{
    if (rebuildPending_)
        return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (rebuildPending_)
            doWholeListClearAndReload();
    });
}

void LKMainWindowController::doWholeListClearAndReload()
{
    rebuildPending_ = false;
    QJsonArray batch;
    const bool search = panel_ == PanelSearch;
    for (const TaskPtr& t : tasksFilteredAndSorted())
        if (isLive(t))
            batch.append(localItem(t, true, !(search && t->status() == TaskStatusSearchResult)));
    // one call for the whole list; the panel's visibility then shows its items
    webview_->runScript(LKListView::callText(QStringLiteral("rebuildList"), QJsonArray{batch})
                        + QStringLiteral(";updateTransfersVisibility();updateMsgBoxVisibility(")
                        + QString::number(remoteSPLength()) + QLatin1Char(')'));
}

void LKMainWindowController::updateSingleTransfer(const TaskPtr& t, bool noCreation, bool addInvisible)
{
    if (!isLive(t))
        return;
    const bool hidden = !(panel_ == PanelSearch && t->status() == TaskStatusSearchResult);
    webview_->call(QStringLiteral("updateItems"),
                   QJsonArray{QJsonArray{localItem(t, true, hidden)}, noCreation, addInvisible});
}

void LKMainWindowController::updateTransfersVisibility(const TaskPtr& t)
{
    if (t)
        updateSingleTransfer(t, false, true);
    const bool filtering = !search_->text().isEmpty() && panel_ != PanelSearch;
    if (filtering)
        doWholeListClearAndReload();
    webview_->call(QStringLiteral("updateTransfersVisibility"));
    if (filtering && cc_) {
        if (panel_ != PanelRemote) {
            const bool any = !cc_->taskList().empty();
            if (!any || webview_->callAndWait(QStringLiteral("onshowTransfers")).toInt() == 0) {
                showEmptyList();
                return;
            }
        } else {
            const bool any = !cc_->remoteList().empty();
            if (!any || cloudView_->callAndWait(QStringLiteral("onshowTransfers")).toInt() == 0) {
                showEmptyList();
                return;
            }
        }
    }
    updateMsgBoxVisibility(webview_);
}

void LKMainWindowController::updateMsgBoxVisibility(LKListView* view)
{
    view->call(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
}

void LKMainWindowController::refreshSearchResultList(bool finished)
{
    if (panel_ != PanelSearch || !p2pIsOn() || !cc_)
        return;
    std::vector<TaskPtr> hits = cc_->resultList();
    if (finished)
        std::stable_sort(hits.begin(), hits.end(),
                         [](const TaskPtr& a, const TaskPtr& b) { return a->availability() > b->availability(); });
    if (searchSpinning_) {
        webview_->call(QStringLiteral("hideMessage"));
        searchSpinning_ = false;
    }
    const RefTime now = Clock::now();
    if (!finished && now - lastSearchResultUpdate_ < 0.1)
        return;
    lastSearchResultUpdate_ = now;
    const QFont font = LKWebViewCommandReceiver::nameFont();
    const int width = nativeNameWidth();
    QJsonArray batch;
    for (const TaskPtr& h : hits) {
        if (!h)
            continue;
        QJsonObject d;
        d.insert(QStringLiteral("id"), h->uiid());
        d.insert(QStringLiteral("state"), QStringLiteral("search-result"));
        d.insert(QStringLiteral("type"), h->typeString());
        d.insert(QStringLiteral("icon"), h->iconPath());
        d.insert(QStringLiteral("name"), h->name());
        d.insert(QStringLiteral("shownName"), LKWebViewCommandReceiver::stringByTruncateMiddle(h->name(), width, font));
        d.insert(QStringLiteral("sizeTotal"), LKStringUtil::byteToHumanReadable(h->filesize()));
        batch.append(d);
    }
    webview_->call(QStringLiteral("appendSearchResults"), QJsonArray{batch, finished});
}

int LKMainWindowController::nativeNameWidth() const
{
    return std::max(0, width() - kSideBarWidth - kLeftColumn - kRightColumn);
}

void LKMainWindowController::showEmptyList()
{
    if (panel_ == PanelSearch && cc_ && !cc_->waitingToSearch().isEmpty())
        return;
    shownView()->call(QStringLiteral("showMessage"),
                      QJsonArray{panel_ == PanelSearch ? tr2("No matching file") : tr2("No matching transfer"), 0});
}

void LKMainWindowController::p2pIsTurnedOnInPrefs()
{
    const qint64 mode = defaults().integerForKey(QLatin1String(K::P2PSwitch));
    if (panel_ == PanelSearch && (mode == P2PModeLocal || mode == P2PModeRemote))
        webview_->call(QStringLiteral("showMessage"), QJsonArray{tr2("Press enter to search"), QString()});
}

void LKMainWindowController::startMlnetSpin()
{
    webview_->call(QStringLiteral("startSpinner"));
    webview_->runScript(QStringLiteral("$('#stop-spin').attr('id','spinner')"));
    searchSpinning_ = true;
}

void LKMainWindowController::updateSpeedLimitButtonImage()
{
    const bool on = defaults().boolForKey(QLatin1String(K::OverallDownloadLimit))
        || defaults().boolForKey(QLatin1String(K::P2PUploadLimit));
    webview_->call(QStringLiteral("setElementClass"),
                   QJsonArray{QStringLiteral("bottom-wrapper"), on ? QStringLiteral("sl-enabled") : QStringLiteral("sl-disabled")});
}

QString LKMainWindowController::remoteStatusLabel(const QString& status)
{
    static const QHash<QString, const char*> labels = {
        {QStringLiteral("active"), "Downloading"}, {QStringLiteral("error"), "Error"},
        {QStringLiteral("finished"), "Finished"}, {QStringLiteral("x-init"), "Requesting"},
        {QStringLiteral("x-rejected"), "Rejected by Remote"}, {QStringLiteral("pause"), "Paused"},
        {QStringLiteral("queue"), "In Queue"}, {QStringLiteral("x-missing"), "Removed on Remote Computer"},
    };
    return tr2(labels.value(status, "Unknown"));
}

QString LKMainWindowController::remoteShownName(const QString& name, const QString& url)
{
    if (!name.isEmpty())
        return name;
    QString last = url.section(QLatin1Char('/'), -1);
    if (last.isEmpty())
        last = QUrl(url).fileName();
    if (last.isEmpty() || last == QLatin1String("/"))
        return url;
    return last;
}

void LKMainWindowController::sortRemoteRecords(std::vector<LKRemoteRecord>& records)
{
    std::stable_sort(records.begin(), records.end(), [](const LKRemoteRecord& a, const LKRemoteRecord& b) {
        if (a.dhsn != b.dhsn)
            return a.dhsn < b.dhsn;
        return a.creationTS > b.creationTS; // strict: equal times keep their order
    });
}

QJsonObject LKMainWindowController::remoteItem(const LKRemoteRecord& r) const
{
    const QString name = remoteShownName(r.name, r.URL);
    QJsonObject d;
    d.insert(QStringLiteral("id"), remoteUiid(r.dhsn, r.URL));
    d.insert(QStringLiteral("state"), r.status);
    d.insert(QStringLiteral("name"), name);
    d.insert(QStringLiteral("shownName"),
             LKWebViewCommandReceiver::stringByTruncateMiddle(name, nativeNameWidth(), LKWebViewCommandReceiver::nameFont()));
    d.insert(QStringLiteral("url"), r.URL);
    d.insert(QStringLiteral("icon"), r.iconPath);
    const bool sizeKnown = r.filesize > 0 || (r.filesize == 0 && r.status == QLatin1String("finished"));
    d.insert(QStringLiteral("sizeText"), sizeKnown ? LKStringUtil::byteToHumanReadable(r.filesize) : tr2("Unknown"));
    d.insert(QStringLiteral("rate"), remoteStatusLabel(r.status));
    return d;
}

void LKMainWindowController::refreshRemoteTransfers()
{
    if (panel_ != PanelRemote || !cc_)
        return;
    std::vector<LKRemoteRecord> records;
    for (LKRemoteRecord& r : cc_->remoteList())
        if (matchesFilter(r.name))
            records.push_back(std::move(r));
    sortRemoteRecords(records);
    QJsonArray groups;
    QJsonObject group;
    QJsonArray groupItems;
    QString serial;
    bool started = false;
    for (const LKRemoteRecord& r : records) {
        if (!started || r.dhsn != serial) {
            if (started) {
                group.insert(QStringLiteral("items"), groupItems);
                groups.append(group);
            }
            started = true;
            serial = r.dhsn;
            group = QJsonObject{{QStringLiteral("serial"), serial}, {QStringLiteral("hostName"), cc_->hostName(serial)}};
            groupItems = QJsonArray();
        }
        groupItems.append(remoteItem(r));
    }
    if (started) {
        group.insert(QStringLiteral("items"), groupItems);
        groups.append(group);
    }
    cloudView_->call(QStringLiteral("rebuildRemote"), QJsonArray{groups});
    if (records.empty()) {
        if (search_->text().isEmpty())
            updateMsgBoxVisibility(cloudView_);
        else
            showEmptyList();
    }
}

void LKMainWindowController::updateSingleRemoteTransfer(const QVariantMap& update)
{
    if (panel_ != PanelRemote)
        return;
    for (const char* key : {"uiid", "url", "name", "status", "size"})
        if (!update.contains(QLatin1String(key)))
            return;
    const QString uiid = update.value(QStringLiteral("uiid")).toString();
    const qint64 size = update.value(QStringLiteral("size")).toLongLong();
    const QString replace = update.value(QStringLiteral("replace")).toString();
    if (!replace.isEmpty()) {
        cloudView_->call(QStringLiteral("replaceTorrentFileWithP2PTransfer"),
                         QJsonArray{replace, uiid, update.value(QStringLiteral("name")).toString(),
                                    update.value(QStringLiteral("icon")).toString(), LKStringUtil::byteToHumanReadable(size)});
        return;
    }
    LKRemoteRecord r;
    r.URL = update.value(QStringLiteral("url")).toString();
    r.name = update.value(QStringLiteral("name")).toString();
    r.status = update.value(QStringLiteral("status")).toString();
    r.filesize = size;
    r.iconPath = update.value(QStringLiteral("icon")).toString();
    QJsonObject d = remoteItem(r);
    d.insert(QStringLiteral("id"), uiid); // the update names its item
    cloudView_->call(QStringLiteral("updateRemoteItem"), QJsonArray{d});
}

void LKMainWindowController::updateGlobalSpeeds(const QVariantList& speeds)
{
    if (speeds.size() < 4)
        return;
    webview_->call(QStringLiteral("setRates"), QJsonArray{speeds.at(0).toString(), speeds.at(1).toString()});
    dockTile_.percentage = speeds.at(3).toLongLong();
    if (dockTileChanged)
        dockTileChanged(dockTile_);
    // one batch for every transfer the governor names
    QJsonArray batch;
    const QStringList ids = speeds.at(2).toStringList();
    if (!ids.isEmpty() && cc_) {
        const QSet<QString> wanted(ids.begin(), ids.end());
        for (const TaskPtr& t : cc_->taskList())
            if (isLive(t) && wanted.contains(t->uiid()))
                batch.append(localItem(t, true, true));
    }
    if (!batch.isEmpty())
        webview_->call(QStringLiteral("updateItems"), QJsonArray{batch, false, false});
}

void LKMainWindowController::updateDockTile()
{
    const qint64 old = dockCounter_;
    const bool active = applicationIsActive && applicationIsActive();
    if (active)
        dockCounter_ = 0;
    dockTile_.badge = (!active && dockCounter_ > 0) ? QString::number(dockCounter_) : QString();
    if (dockTileChanged)
        dockTileChanged(dockTile_);
    if (dockCounter_ >= 1)
        NotificationCenter::defaultCenter().post(QLatin1String(kUpdateStatusIcon), QStringLiteral("YES"));
    else if (old >= 1)
        NotificationCenter::defaultCenter().post(QLatin1String(kUpdateStatusIcon), QStringLiteral("NO"));
}

void LKMainWindowController::fileNotFoundWhenOpenTask(const TaskPtr& t)
{
    if (!t)
        return;
    const int answer = alert(tr2("File not available."), tr2("Cancel"), tr2("Remove Transfer"), tr2("Redownload"));
    if (answer == kAlertSecondButtonReturn && cc_)
        cc_->bgRedownloadTask(t);
    else if (answer == kAlertThirdButtonReturn)
        removeTransfer(t, false, 1);
}

// ---------------------------------------------------------------------------------------------
// actions

TaskPtr LKMainWindowController::obtainTask(const QString& uiid)
{
    if (!cc_ || uiid.startsWith(QLatin1String(LKWebViewCommandReceiver::kRemotePrefix)))
        return nullptr;
    const std::vector<TaskPtr> list = panel_ == PanelSearch ? cc_->resultList() : cc_->taskList();
    for (const TaskPtr& t : list)
        if (t && t->uiid() == uiid)
            return t;
    return nullptr;
}

QString LKMainWindowController::getURL(const QString& uiid)
{
    if (uiid.startsWith(QLatin1String(LKWebViewCommandReceiver::kRemotePrefix))) {
        // the digest is the last part: a serial could hold a "-" itself
        const qsizetype dash = uiid.lastIndexOf(QLatin1Char('-'));
        if (dash < 0 || !cc_)
            return QString();
        return cc_->getRemoteURL(uiid.mid(dash + 1, 32));
    }
    const TaskPtr t = obtainTask(uiid);
    if (!t)
        return QString();
    if (t->isTorrent())
        return QLatin1String(LKURLUtil::kMagnetPrefix) + t->p2pTaskHash() + QStringLiteral("&dn=") + LKURLUtil::urlEncode(t->name());
    return t->uri();
}

void LKMainWindowController::pauseResumeOpen(const QString& uiid)
{
    const TaskPtr t = obtainTask(uiid);
    if (!isLive(t) || !cc_)
        return;
    const qint64 s = t->status();
    if (t->isP2P() && (s == TaskStatusPause || s == TaskStatusActiveAtLastQuit) && !p2pIsOn() && !cc_->mlnetIsRunning()) {
        const int answer = alert(tr2("Larkspan needs to enable P2P functions to proceed. Do you want to enable P2P?"),
                                 tr2("Enable"), tr2("Cancel"));
        if (answer == kAlertFirstButtonReturn) {
            defaults().setInteger(P2PModeLocal, QLatin1String(K::P2PSwitch));
            cc_->bgStartTask(t);
        }
        return;
    }
    if (s == TaskStatusInit || s == TaskStatusPause || s >= TaskStatusError)
        cc_->bgStartTask(t);
    else if (s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusInQueue)
        cc_->bgPauseTask(t);
    else if (s == TaskStatusFinished)
        cc_->bgOpenTask(t, -1);
    else if (s == TaskStatusSearchResult && addSearchResult)
        addSearchResult(t);
}

void LKMainWindowController::pauseAllClicked(const std::optional<QStringList>& selection)
{
    if (!cc_)
        return;
    if (panel_ == PanelRemote) {
        cc_->pauseStartAllRemoteTasks(false);
        cc_->bgUpdateTopButtonsStatus();
        return;
    }
    // One step in the controller: pausing them one by one would let the queue start the waiting
    // transfers between the pauses.
    cc_->bgPauseAllTasks(selection.value_or(QStringList()));
}

void LKMainWindowController::resumeAllClicked(const std::optional<QStringList>& selection)
{
    if (!cc_)
        return;
    if (panel_ == PanelRemote) {
        cc_->pauseStartAllRemoteTasks(true);
        cc_->bgUpdateTopButtonsStatus();
        return;
    }
    int started = 0;
    const int limit = LKAppUtil::maxConcurrentTransfers();
    for (const TaskPtr& t : cc_->taskList()) {
        if (!isLive(t) || (selection && !selection->contains(t->uiid())))
            continue;
        const qint64 s = t->status();
        if (!(s == TaskStatusInit || s == TaskStatusPause || s == TaskStatusActiveAtLastQuit || s >= TaskStatusError))
            continue;
        if (!t->isP2P()) {
            if (started >= limit) {
                t->setStatus(TaskStatusInQueue);
                continue;
            }
            ++started;
        } else if (!p2pIsOn()) {
            continue;
        }
        cc_->bgStartTask(t);
    }
    cc_->bgUpdateTopButtonsStatus();
}

bool LKMainWindowController::okToRemoveTask(const TaskPtr& t)
{
    if (!isLive(t))
        return true;
    const qint64 s = t->status();
    if (s == TaskStatusActive || s == TaskStatusPrepare)
        // only an explicit "Yes" removes: no answer (no alert could show) keeps the transfer
        return alert(tr2("The transfer is active. Sure to remove?"), tr2("Cancel"), tr2("Yes")) == kAlertSecondButtonReturn;
    return true;
}

void LKMainWindowController::removeTransfer(const TaskPtr& t, bool removeData, int allowContinueQueue)
{
    if (!t || !okToRemoveTask(t))
        return;
    webview_->call(QStringLiteral("removeTransfer"), QJsonArray{t->uiid()});
    if (cc_)
        cc_->bgRemoveTask(t, removeData, allowContinueQueue);
}

QStringList LKMainWindowController::selectedIds()
{
    return shownView() == cloudView_ ? remoteSelection_ : localSelection_;
}

int LKMainWindowController::selectedTasksCount()
{
    return int(selectedIds().size());
}

void LKMainWindowController::selectionChangedInPage(bool remote, const QStringList& ids)
{
    (remote ? remoteSelection_ : localSelection_) = ids;
}

void LKMainWindowController::mainMenuTransferAction(QAction* item)
{
    if (!item || !cc_ || selectedTasksCount() < 1)
        return;
    const QStringList ids = selectedIds();
    if (ids.isEmpty())
        return;
    const int tag = reducedTag(item->data().toInt());
    switch (tag) {
    case TagPause:
        if (ids.size() == 1)
            pauseResumeOpen(ids.first());
        else
            pauseAllClicked(ids);
        break;
    case TagResume:
        if (ids.size() == 1)
            pauseResumeOpen(ids.first());
        else
            resumeAllClicked(ids);
        break;
    case TagOpen:
    case TagReveal:
        for (const QString& id : ids)
            if (const TaskPtr t = obtainTask(id))
                cc_->bgOpenTask(t, tag == TagOpen ? 0 : 1);
        break;
    case TagRemove:
    case TagRemoveOther:
        if (panel_ == PanelRemote) {
            if (ids.size() == 1 && tag == TagRemove)
                removeRemoteTaskWithUIID(ids.first());
            break;
        }
        {
            const bool trash = defaults().boolForKey(QLatin1String(K::TrashFileOnRemove));
            const bool removeData = tag == TagRemove ? trash : !trash;
            for (qsizetype i = 0; i < ids.size(); ++i)
                if (const TaskPtr t = obtainTask(ids.at(i)))
                    removeTransfer(t, removeData, i == ids.size() - 1 ? int(ids.size()) : 0);
        }
        break;
    default:
        break;
    }
}

void LKMainWindowController::mainMenuRemoveAllOrCompleted(QAction* item)
{
    if (!item || !cc_)
        return;
    const bool finishedOnly = item->data().toInt() == TagRemoveAllFinished
        || item->data().toInt() == TagRemoveAllFinished + kContextTagOffset;
    const bool remote = panel_ == PanelRemote;
    QString message, left;
    if (finishedOnly) {
        message = remote ? tr2("Sure to remove all remote complete transfers?") : tr2("Sure to remove all complete transfers?");
        left = remote ? tr2("Remove All Remote Complete") : tr2("Remove All Complete");
    } else {
        message = remote ? tr2("Sure to remove ALL remote transfers?") : tr2("Sure to remove ALL transfers?");
        left = remote ? tr2("Remove All Remote") : tr2("Remove All");
    }
    if (alert(message, tr2("Cancel"), left) != kAlertSecondButtonReturn)
        return;
    if (remote) {
        const QVariant answer = cloudView_->callAndWait(QStringLiteral("getAllRemote"), QJsonArray{finishedOnly});
        for (const QVariant& v : QJsonDocument::fromJson(answer.toString().toUtf8()).array().toVariantList())
            if (v.typeId() == QMetaType::QString)
                removeRemoteTaskWithUIID(v.toString());
    } else {
        cc_->bgRemoveAll(finishedOnly);
    }
}

void LKMainWindowController::copy()
{
    if (QWidget* focus = QApplication::focusWidget(); focus && qobject_cast<QTextEdit*>(focus)) {
        qobject_cast<QTextEdit*>(focus)->copy();
        return;
    }
    if (search_->hasFocus() && search_->hasSelectedText()) {
        search_->copy();
        return;
    }
    if (shownView()->callAndWait(QStringLiteral("isRenaming")).toBool()) {
        shownView()->page()->triggerAction(QWebEnginePage::Copy);
        return;
    }
    const int n = selectedTasksCount();
    if (n <= 0)
        return;
    const QStringList ids = selectedIds();
    if (ids.size() == 1) {
        copyToClipboard(getURL(ids.first()));
        return;
    }
    QString text;
    for (const QString& id : ids) {
        const QString link = getURL(id);
        if (!link.isEmpty())
            text += link + QLatin1Char('\n');
    }
    if (!text.isEmpty())
        copyToClipboard(text);
}

void LKMainWindowController::copyToClipboard(const QString& text)
{
    if (text.isNull())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
    data->setText(text);
    clipboard->setMimeData(data);
}

void LKMainWindowController::reportBrokenTransfer()
{
    if (panel_ == PanelRemote)
        return;
    const QStringList ids = selectedIds();
    if (ids.size() != 1)
        return;
    const TaskPtr t = obtainTask(ids.first());
    if (!t)
        return;
    auto notify = [this](const QString& text) {
        if (notifyUser)
            notifyUser(text);
    };
    if (t->isP2P()) {
        notify(tr2("Can not report P2P transfer issues."));
        return;
    }
    const QByteArray digest = QCryptographicHash::hash(t->httpURL().toString(QUrl::FullyEncoded).toUtf8(),
                                                       QCryptographicHash::Md5).toHex().left(10);
    const QString path = QStringLiteral("%1/lksp.%2.rbt.txt").arg(LKPathUtil::tmpFolder(), QString::fromLatin1(digest));
    if (QFileInfo::exists(path) && sendBrokenTransferReport)
        sendBrokenTransferReport(path);
    else
        notify(tr2("No diagnostics record found. Please re-run this transfer and try again."));
}

// ---------------------------------------------------------------------------------------------
// menus

void LKMainWindowController::applySelectionStatus(QAction* item, int tag, int n)
{
    if (n < 1) {
        item->setEnabled(false);
        return;
    }
    const QStringList ids = selectedIds();
    if (ids.size() == 1) {
        const TaskPtr t = obtainTask(ids.first());
        if (t && t->isDeleted()) {
            item->setEnabled(false);
            return;
        }
    }
    if (tag != TagPause && tag != TagResume) {
        item->setEnabled(true);
        return;
    }
    bool canAct = false;
    for (const QString& id : ids) {
        const TaskPtr t = obtainTask(id);
        const qint64 s = isLive(t) ? t->status() : 0;
        if (tag == TagPause)
            canAct = canAct || !(s == TaskStatusInit || s == TaskStatusPause || s == TaskStatusFinished);
        else
            canAct = canAct || !(s == TaskStatusActive || s == TaskStatusFinished || s == TaskStatusPrepare || s == TaskStatusInQueue);
    }
    item->setEnabled(canAct);
}

bool LKMainWindowController::validateMenuItem(QAction* item)
{
    if (!item)
        return false;
    const int raw = item->data().toInt();
    const int t = reducedTag(raw);
    const bool context = raw > kContextTagOffset;
    const int n = selectedTasksCount();
    auto hide = [item] {
        item->setVisible(false);
        item->setEnabled(false);
        return false;
    };
    item->setVisible(true);
    item->setEnabled(true);
    if (n >= 2 && panel_ == PanelRemote) {
        item->setEnabled(false);
        return false;
    }
    auto batch = [item, n](const QString& title) { item->setText(n >= 2 ? tr2("Batch ") + title : title); };
    auto plainTitle = [item] {
        QString s = item->text();
        const QString prefix = tr2("Batch ");
        return s.startsWith(prefix) ? s.mid(prefix.size()) : s;
    };
    if (panel_ == PanelSearch) {
        if (t == TagResume)
            batch(tr2("Start Download"));
        else if (t >= 1001 && t != TagCopy)
            return hide();
    } else if (t == TagResume) {
        batch(tr2("Resume"));
    }
    const bool openInFinder = defaults().boolForKey(QLatin1String(K::OpenInFinder));
    if (context && n <= 1) {
        if (t == TagOpen && !openInFinder)
            return hide();
        if (t == TagReveal && openInFinder)
            return hide();
    }
    if (t == TagRemove || t == TagRemoveOther) {
        if (context && panel_ == PanelRemote) {
            if (t == TagRemove) {
                item->setText(tr2("Remove from List"));
                item->setEnabled(n > 0);
                return n > 0;
            }
            if (n <= 1)
                return hide();
        } else if (context && t == TagRemove && n <= 1) {
            return hide();
        } else {
            const bool trash = defaults().boolForKey(QLatin1String(K::TrashFileOnRemove));
            const bool data = t == TagRemove ? trash : !trash;
            batch(data ? tr2("Remove Data") : tr2("Remove from List"));
        }
        applySelectionStatus(item, t, n);
        return item->isEnabled();
    }
    if (t == TagCopy) {
        item->setText(n < 2 ? tr2("Copy Address") : tr2("Copy Addresses"));
        applySelectionStatus(item, t, n);
        return item->isEnabled();
    }
    if (t == TagPause || t == TagOpen || t == TagResume || t == TagReveal) {
        batch(plainTitle());
        applySelectionStatus(item, t, n);
        return item->isEnabled();
    }
    switch (t) {
    case TagResumeAll: case TagResumeAll2: item->setEnabled(resumeAllEnabled_); break;
    case TagPauseAll: case TagPauseAll2: item->setEnabled(pauseAllEnabled_); break;
    case TagReportBroken:
        if (!(endUserDiagnosticEnabled && endUserDiagnosticEnabled()))
            return hide();
        item->setEnabled(n == 1);
        break;
    case TagRemoveAllFinished:
        item->setText(panel_ == PanelRemote ? tr2("Remove All Remote Complete") : tr2("Remove All Complete"));
        item->setEnabled(cc_ && cc_->finishedCountGreaterThanZero(panel_ == PanelRemote));
        break;
    case TagRemoveAll:
        item->setText(panel_ == PanelRemote ? tr2("Remove All Remote") : tr2("Remove All"));
        item->setEnabled(cc_ && cc_->transferCountGreaterThanZero(panel_ == PanelRemote));
        break;
    default:
        break;
    }
    return item->isEnabled();
}

QMenu* LKMainWindowController::contextMenuForView(LKListView* view)
{
    if (view->identifier() == QLatin1String("fsweb"))
        return nullptr;
    auto* menu = new QMenu(this);
    for (QAction* base : listContextMenu_->actions()) {
        const int tag = base->data().toInt();
        const int reduced = reducedTag(tag);
        if (view->isRemote() && (reduced == TagRemoveOther || reduced == TagReportBroken || reduced == TagReveal))
            continue;
        auto* a = new QAction(base->text(), menu);
        a->setData(tag);
        validateMenuItem(a);
        connect(a, &QAction::triggered, this, [this, a] {
            const int t = reducedTag(a->data().toInt());
            if (t == TagCopy)
                copy();
            else if (t == TagReportBroken)
                reportBrokenTransfer();
            else
                mainMenuTransferAction(a);
        });
        menu->addAction(a);
    }
    return menu;
}

void LKMainWindowController::showContextMenu(LKListView* view, const QPoint& globalPos)
{
    // The item under the pointer becomes the selection first; the menu opens on the page's
    // answer, or on the selection known so far when the page is slow to give one.
    auto done = std::make_shared<bool>(false);
    QPointer<LKListView> guard(view);
    auto open = [this, guard, globalPos, done](const QVariant& answer) {
        if (*done || !guard)
            return;
        *done = true;
        if (answer.typeId() == QMetaType::QString) {
            QStringList ids;
            for (const QJsonValue& v : QJsonDocument::fromJson(answer.toString().toUtf8()).array())
                if (v.isString())
                    ids << v.toString();
            selectionChangedInPage(guard->isRemote(), ids);
        }
        QMenu* menu = contextMenuForView(guard);
        if (!menu)
            return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(globalPos);
    };
    view->page()->runJavaScript(QStringLiteral("rightClickTask(),getSelected()"), open);
    QTimer::singleShot(kContextMenuWaitMs, this, [open] { open(QVariant()); });
}

// ---------------------------------------------------------------------------------------------
// the bridge's delegate

void LKMainWindowController::pauseResumeOpenTaskWithUIID(const QString& uiid)
{
    if (panel_ == PanelSearch) {
        if (const TaskPtr hit = obtainTask(uiid); hit && addSearchResult)
            addSearchResult(hit);
        return;
    }
    pauseResumeOpen(uiid);
}

void LKMainWindowController::removeTaskWithUIID(const QString& uiid)
{
    if (const TaskPtr t = obtainTask(uiid))
        removeTransfer(t, defaults().boolForKey(QLatin1String(K::TrashFileOnRemove)), 1);
}

void LKMainWindowController::removeRemoteTaskWithUIID(const QString& uiid)
{
    cloudView_->call(QStringLiteral("removeTransfer"), QJsonArray{uiid});
    if (cc_)
        cc_->pauseStartRemoveRemoteTask(uiid, QStringLiteral("disconn"));
}

void LKMainWindowController::pauseResumeRemoteTaskWithUIID(const QString& uiid)
{
    if (cc_)
        cc_->pauseStartRemoveRemoteTask(uiid, QString());
}

void LKMainWindowController::shareTaskWithParameter(const QString& parameter)
{
    // the position is the last word: the id before it may hold blanks
    const qsizetype blank = parameter.lastIndexOf(QLatin1Char(' '));
    if (blank < 0)
        return;
    Q_EMIT shareRequested(parameter.left(blank), int(parameter.mid(blank + 1).toDouble()));
}

QString LKMainWindowController::cleanedNewName(const TaskPtr& t, const QString& requested)
{
    QString name = requested;
    if (name.isEmpty())
        name = t->httpURL().fileName();
    name = LKPathUtil::safeFileName(name);
    if (name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    if (name.isEmpty())
        name = t->name();
    return name;
}

void LKMainWindowController::renameTaskWithUIID(const QString& uiid, const QString& newName)
{
    const TaskPtr t = obtainTask(uiid);
    if (!isLive(t)) {
        webview_->call(QStringLiteral("finishRename"), QJsonArray{uiid, QJsonValue()});
        return;
    }
    const QString name = cleanedNewName(t, newName);
    if (name == t->name() || name.isEmpty()) {
        webview_->call(QStringLiteral("finishRename"), QJsonArray{uiid, t->name()});
        updateSingleTransfer(t, true);
        return;
    }
    webview_->call(QStringLiteral("finishRename"), QJsonArray{uiid, name});
    if (cc_)
        cc_->bgRenameTask(t, name);
}

void LKMainWindowController::learnMore()
{
    const QString page = defaults().stringForKey(QLatin1String(K::RemoteHelpPageURL));
    if (openUrl && !page.isEmpty())
        openUrl(QUrl(QStringLiteral("%1?ver=%2").arg(page, QCoreApplication::applicationVersion())));
}

void LKMainWindowController::connectRemote()
{
    if (openPreferencePane)
        openPreferencePane(2);
}
