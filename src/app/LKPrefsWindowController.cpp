/*
 * Builds the preferences window and moves it between its panes. Toolbar actions and showPane both
 * go through displayView, which checks the action, refreshes the pane's controls through
 * changeTabTo and then swaps the pane, either with crossFade or directly with fitWindowTo. The
 * desktop and the rest of the program are reached mostly through the functions in s_, which
 * Services::program fills in. The widgets must exist before the observers are registered, and some
 * settings are applied only in closeEvent.
 */
#include "LKPrefsWindowController.h"
#include "remote/LKRemoteFiles.h"

#include "AppVersion.h"
#include "LKDesktopIntegration.h"
#include "LKDropboxAccount.h"
#include "core/LKAppUtil.h"
#include "core/LKBrowserExtension.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPingUser.h"
#include "core/LKCommonUtil.h"
#include "platform/Defaults.h"
#include "platform/SecretStore.h"
#include "platform/TaskBarEntry.h"

#include <QAction>
#include <QActionGroup>
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QThreadPool>
#include <QToolBar>
#include <QVBoxLayout>

namespace K = LKDefaultsKey;

namespace {
Defaults& defaults() { return Defaults::standard(); }

// The row index is also the PrefsPanePosition, the action's index and the stack page, so kPanes
// must keep the order of that enum and of the views array in buildWindow.
struct PaneInfo {
    const char* label;
    const char* image;
    QStyle::StandardPixmap fallback; // where the icon theme lacks the image
    const char* identifier;
};
// in toolbar order
const PaneInfo kPanes[LKPrefsWindowController::kPaneCount] = {
    {"General", "preferences-system", QStyle::SP_DirHomeIcon, "lksp-pref-gen"},
    {"UI Settings", "preferences-desktop", QStyle::SP_DesktopIcon, "lksp-pref-ui"},
    {"Remote", "network-server", QStyle::SP_DriveNetIcon, "lksp-pref-remo"},
    {"P2P", "network-workgroup", QStyle::SP_ComputerIcon, "lksp-pref-p2p"},
    {"System", "applications-system", QStyle::SP_FileDialogDetailedView, "lksp-pref-int"},
};

} // namespace

// showIconOnDock and controller stay empty here and are set by others. The lambdas hold p2pCore by
// value, so the core lives at least as long as a copy of these services.
LKPrefsWindowController::Services LKPrefsWindowController::Services::program(std::shared_ptr<LKP2PCoreHost> p2pCore)
{
    Services s;
    s.chooseFolder = [](QWidget* parent, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
    };
    s.notify = [](const QString& text, bool force) { LKPingUser::notify(text, QString(), force); };
    s.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    s.hideTaskBarProgress = [] { TaskBarEntry::update(QString(), false, 0); };
    s.relinkP2PIncoming = [p2pCore] { p2pCore->relinkIncoming(); };
    // done runs later from the main event loop, never inside this call, so it must itself allow
    // for a window that was destroyed meanwhile.
    s.sendServerList = [p2pCore](const QString& address, std::function<void(LKP2PWebReply)> done) {
        // the request waits for the core's answer: off the main thread, the answer back on it
        QThreadPool::globalInstance()->start([p2pCore, address, done = std::move(done)] {
            const LKP2PWebReply reply = p2pCore->webCommand({QStringLiteral("servers"), address}, 10000);
            QMetaObject::invokeMethod(qApp, [done, reply] { done(reply); }, Qt::QueuedConnection);
        });
    };
    s.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    s.storeSecret = [](const QString& key, const QString& secret) {
        const QString label = key == QLatin1String(LKRemoteFiles::kSharedSecretKey) ? QStringLiteral("Larkspan remote download")
                                                                                 : QStringLiteral("Larkspan remote P2P engine");
        // An empty secret means removal. If clearSecret reports failure, a lookup that finds
        // nothing still counts as success, because the key is then gone either way.
        return secret.isEmpty() ? SecretStore::clearSecret(key) || SecretStore::lookupSecret(key).isNull()
                                : SecretStore::storeSecret(key, secret, label);
    };
    s.lookupSecret = [](const QString& key) { return SecretStore::lookupSecret(key); };
    s.setStartAtLogin = [](bool on) {
        return LKDesktopIntegration::setStartAtLogin(on, QCoreApplication::applicationFilePath());
    };
    s.defaultHandler = [](const QString& type) { return LKDesktopIntegration::defaultHandler(type); };
    s.makeDefaultHandler = [](const QString& type) {
        if (type == QLatin1String("x-scheme-handler/magnet"))
            LKAppUtil::setAsDefaultMagnetApp();
        else if (type == QLatin1String("x-scheme-handler/ed2k"))
            LKAppUtil::setAsDefaultEd2kApp();
        else
            LKAppUtil::setAsDefaultTorrentApp();
    };
    s.isPluginOn = [] { return LKAppUtil::isNPAPIPluginOn(); };
    s.switchPlugin = [](bool on) { LKAppUtil::switchNPAPIPlugin(on); };
    s.openExtensionPage = [](int tag) { LKAppUtil::turnOnBrowserExtension(tag); };
    s.browserHostInstalled = [](int tag) { return LKBrowserExtension::hostInstalled(tag); };
    // Reads the keys held at the moment of the call; keyboardModifiers would give the state as of
    // the last event received.
    s.keyboardModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    s.bundleVersion = larkspanVersion();
    s.cloud = std::make_shared<LKDropboxAccount>();
    return s;
}

LKPrefsWindowController::LKPrefsWindowController(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window), s_(std::move(services))
{
    setObjectName(QStringLiteral("preferencesWindow"));
    buildWindow();
    registrations_.emplace_back(QLatin1String(kDropboxAuthorized), [](const Notification&) {});
    // posted on the P2P engine's own queue
    registrations_.emplace_back(QLatin1String(kMlnetToRemoteFailed), [this](const Notification&) {
        // The queued call runs on the window's thread, and Qt drops it if the window is destroyed
        // first.
        QMetaObject::invokeMethod(this, [this] { remoteMlnetFailed(); }, Qt::QueuedConnection);
    });
    // A value of 10 or more, from the slider or from anywhere else, is written back as the cap.
    maxTasksToken_ = defaults().addObserver(QLatin1String(K::MaxConcurrentTasks), [this](const QString&, const QVariant&, const QVariant& v) {
        // With 15 the observer writes 10; the notification for 10 fails this test and ends there.
        if (v.toLongLong() > kMaxConcurrentTasks) // the rewrite itself is at the cap: no loop
            defaults().setInteger(kMaxConcurrentTasks, QLatin1String(K::MaxConcurrentTasks));
    });
    if (s_.cloud)
        s_.cloud->setSignInObserver([this](LKCloudAccountPort::Error error) {
            // Calls that come while the sign-in still runs are ignored. Once it has ended, no
            // error together with no linked account leaves the button as it is.
            if (s_.cloud->signInRunning())
                return;
            if (error != LKCloudAccountPort::Error::None) {
                s_.notify(tr("Error linking with Dropbox. Please try again later."), true);
                dropboxButtonBackToNormal();
            } else if (s_.cloud->isLinked()) {
                linkButton_->setEnabled(false);
                linkButton_->setText(tr("Finalizing..."));
                // With the window as context, the timer does not fire into a destroyed window.
                QTimer::singleShot(finalizeDelayMs_, this, [this] { setDropboxUsername(); });
            }
        });
    takeP2PBaseline();
    // closeEvent compares the mode with this value and posts kRemoteModeOffChanged only when they
    // differ.
    initialRemoteMode_ = LKAppUtil::isRemoteModeOff();
    relaunchHidden_ = true;
    relaunchHint_->setVisible(false);
}

// The task limit's observer and the sign-in callback both capture this, so they are taken back
// here. The cloud object is shared and can outlive the window.
LKPrefsWindowController::~LKPrefsWindowController()
{
    defaults().removeObserver(maxTasksToken_);
    if (s_.cloud)
        s_.cloud->setSignInObserver({});
}

// ---------------------------------------------------------------- rules

PrefsPaneNumber LKPrefsWindowController::paneNumber(PrefsPanePosition position)
{
    // The two enums differ by more than an offset: Remote is position 2 but number 4, while P2P is
    // 3 in both. A cast would refresh the wrong pane.
    switch (position) {
    case PrefsPanePosition::General: return PrefsPaneNumber::General;
    case PrefsPanePosition::UISettings: return PrefsPaneNumber::UISettings;
    case PrefsPanePosition::Remote: return PrefsPaneNumber::Remote;
    case PrefsPanePosition::P2P: return PrefsPaneNumber::P2P;
    case PrefsPanePosition::System: return PrefsPaneNumber::System;
    }
    return PrefsPaneNumber::General;
}

// For example, kDefaultPane (-1) and 5 fail the range test and give General, while 2 gives Remote.
PrefsPanePosition LKPrefsWindowController::positionForOpening(int position)
{
    return position >= 0 && position < kPaneCount ? PrefsPanePosition(position) : PrefsPanePosition::General;
}

// Takes effect with the next fade; the animations of a running one already have their duration.
void LKPrefsWindowController::setCrossFadeDurations(int normalMs, int slowMs)
{
    fadeMs_ = normalMs;
    slowFadeMs_ = slowMs;
}

// ---------------------------------------------------------------- the shell

void LKPrefsWindowController::buildWindow()
{
    setWindowTitle(tr("Preferences"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The window follows its layout's size hint and cannot be resized by hand, so the fixed size
    // that fitWindowTo gives the stack decides the window's size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("LKPreferencesToolbar"));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    actions_ = new QActionGroup(this);
    // Checking one action in displayView thereby unchecks the one of the pane being left.
    actions_->setExclusive(true);
    stack_ = new QStackedWidget(this);
    layout->addWidget(toolbar_);
    layout->addWidget(stack_);

    QWidget* views[kPaneCount] = {buildGeneralPane(), buildUIPane(), buildRemotePane(), buildP2PPane(), buildSystemPane()};
    for (int i = 0; i < kPaneCount; ++i)
        addPane(PrefsPanePosition(i), tr(kPanes[i].label),
                QIcon::fromTheme(QLatin1String(kPanes[i].image), style()->standardIcon(kPanes[i].fallback)), views[i]);
}

// The stack, the action group and labels_ grow together here and are later indexed by position, so
// panes must be added in position order with none left out before another.
void LKPrefsWindowController::addPane(PrefsPanePosition position, const QString& label, const QIcon& icon, QWidget* view)
{
    if (!view)
        return;
    view->setObjectName(QLatin1String(kPanes[int(position)].identifier));
    auto* margins = view->layout();
    if (margins)
        margins->setContentsMargins(20, 16, 20, 16);
    stack_->addWidget(view);
    // Lets eventFilter see the layout requests of this pane.
    view->installEventFilter(this);
    QAction* a = toolbar_->addAction(icon, label);
    a->setCheckable(true);
    a->setObjectName(label);
    a->setData(int(position));
    actions_->addAction(a);
    labels_ << label;
    // triggered is not emitted by setChecked, so displayView can check the action without calling
    // itself again.
    connect(a, &QAction::triggered, this, [this, position] { displayView(position, true); });
}

QWidget* LKPrefsWindowController::paneView(PrefsPanePosition position) const
{
    return stack_->widget(int(position));
}

PrefsPanePosition LKPrefsWindowController::shownPane() const
{
    // An empty stack reports index -1, which is turned into General.
    return PrefsPanePosition(qMax(0, stack_->currentIndex()));
}

bool LKPrefsWindowController::isCrossFading() const
{
    // fade_ is a QPointer: it becomes null by itself once the group has been deleted after
    // stopping.
    return fade_ && fade_->state() == QAbstractAnimation::Running;
}

void LKPrefsWindowController::showPane(int position)
{
    if (stack_->count() == 0)
        return;
    const PrefsPanePosition p = positionForOpening(position);
    // Read before anything is shown: only a window that was hidden is centred, and one already
    // open stays where the user put it.
    const bool wasVisible = isVisible();
    displayView(p, false);
    if (!wasVisible) {
        // displayView has fitted the window by now, so the centre is worked out from the size of
        // the pane being opened.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect r = frameGeometry();
            r.moveCenter(screen->availableGeometry().center());
            move(r.topLeft());
        }
    }
    show();
}

void LKPrefsWindowController::displayView(PrefsPanePosition position, bool animate)
{
    QWidget* view = paneView(position);
    if (!view)
        return;
    if (QAction* a = actions_->actions().value(int(position)))
        a->setChecked(true);
    // the pane's controls are right before it is seen
    changeTabTo(int(paneNumber(position)));
    setWindowTitle(labels_.value(int(position)));
    // Choosing the shown pane again still refreshes its controls, but it neither fades nor refits.
    if (stack_->currentWidget() == view)
        return;
    if (animate && isVisible())
        crossFade(view);
    else {
        // Deleting a running fade triggers its clean-up, so no old picture or half-transparent
        // pane stays behind. Without a fade this deletes null, which does nothing.
        delete fade_.data();
        fitWindowTo(view);
    }
}

void LKPrefsWindowController::fitWindowTo(QWidget* view)
{
    // Only the shown pane counts for the size, so the window fits it; the top-left stays.
    const QPoint topLeft = pos();
    // (the stack would take the tallest of all panes whose height follows their width)
    QSize size = view->sizeHint().expandedTo(view->minimumSizeHint());
    // Wrapped text needs the height that belongs to the chosen width. If the minimum height is 300
    // and the text needs 320 at that width, the pane gets 320.
    if (view->hasHeightForWidth())
        size.setHeight(qMax(view->minimumSizeHint().height(), view->heightForWidth(size.width())));
    // Leaving early when the size is already fixed to this value keeps one fit from setting off
    // another through eventFilter.
    if (stack_->currentWidget() == view && stack_->size() == size && stack_->minimumSize() == size)
        return;
    stack_->setCurrentWidget(view);
    stack_->setFixedSize(size);
    adjustSize();
    if (isVisible())
        move(topLeft);
}

bool LKPrefsWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // A line of the shown pane that changes once the window was fitted to it (a state read in the
    // background, a longer status) fits the window again: no wrapped text is cut in its box.
    if (event->type() == QEvent::LayoutRequest && watched == stack_->currentWidget()) {
        // Waits one turn of the event loop so that the request is handled before the size hints
        // are read. By then the pane may be deleted, replaced or fading, so this is checked again;
        // a fade does its own fit at the end.
        QTimer::singleShot(0, this, [this, view = QPointer<QWidget>(static_cast<QWidget*>(watched))] {
            if (view && view == stack_->currentWidget() && !fade_)
                fitWindowTo(view);
        });
    }
    return QWidget::eventFilter(watched, event);
}

void LKPrefsWindowController::crossFade(QWidget* to)
{
    delete fade_.data(); // a running fade ends now, with what it leaves behind
    // Where the service is not set, Shift counts as not held.
    const bool shift = s_.keyboardModifiers && (s_.keyboardModifiers() & Qt::ShiftModifier);
    // The old pane fades out as a picture over the new one, which fades in.
    QWidget* from = stack_->currentWidget();
    // Must be taken before fitWindowTo, which makes the new pane current and changes the stack's
    // size.
    const QPixmap picture = from ? from->grab() : QPixmap();
    fitWindowTo(to);
    auto* group = new QParallelAnimationGroup(this);
    // The widget owns its effect and deletes it when another or null is set; the group owns the
    // animation. The start opacity is set at once, so the pane is not drawn at full strength
    // before the animation begins.
    auto fade = [&](QWidget* w, qreal start, qreal end) {
        auto* effect = new QGraphicsOpacityEffect(w);
        effect->setOpacity(start);
        w->setGraphicsEffect(effect);
        auto* anim = new QPropertyAnimation(effect, "opacity", group);
        anim->setDuration(crossFadeDuration(shift));
        anim->setStartValue(start);
        anim->setEndValue(end);
        anim->setEasingCurve(QEasingCurve::InOutQuad);
        group->addAnimation(anim);
    };
    QPointer<QLabel> ghost;
    if (!picture.isNull()) {
        ghost = new QLabel(stack_);
        ghost->setObjectName(QStringLiteral("fadingPane"));
        // Clicks during the fade reach the new pane beneath the picture.
        ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
        ghost->setPixmap(picture);
        // The picture is measured in device pixels: at a pixel ratio of 2, one of 800 by 600
        // covers 400 by 300 here.
        ghost->setGeometry(QRect(QPoint(0, 0), picture.deviceIndependentSize().toSize()));
        ghost->show();
        ghost->raise();
        fade(ghost, 1.0, 0.0);
    }
    fade(to, 0.0, 1.0);
    // stopped or finished, the switch leaves nothing behind
    connect(group, &QObject::destroyed, to, [this, to, ghost] {
        to->setGraphicsEffect(nullptr);
        delete ghost.data();
        // the pane as it is drawn now (polished on its first showing) decides the size
        QTimer::singleShot(0, to, [this, to] {
            if (to == stack_->currentWidget() && !fade_)
                fitWindowTo(to);
        });
    });
    // While this is set, eventFilter does not refit the window, so the size stays steady during
    // the fade.
    fade_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// number is a PrefsPaneNumber and not a toolbar position; a value outside that enum refreshes
// nothing.
void LKPrefsWindowController::changeTabTo(int number)
{
    switch (PrefsPaneNumber(number)) {
    case PrefsPaneNumber::General:
        refreshFolderChooserIcons();
        break;
    case PrefsPaneNumber::UISettings:
        selectIconPlacementFromDefaults();
        break;
    case PrefsPaneNumber::P2P: {
        takeP2PBaseline();
        const qint64 mode = defaults().integerForKey(QLatin1String(K::P2PSwitch));
        // The segments stand in the order local, remote, off. A stored mode that is neither local
        // nor off selects remote.
        const int index = mode == P2PModeLocal ? 0 : mode == P2PModeOff ? 2 : 1;
        p2pTabs_->setCurrentIndex(index);
        if (QAbstractButton* b = p2pSegments_->button(index))
            b->setChecked(true);
        if (index == 1)
            tabSelected(P2PModeRemote);
        break;
    }
    case PrefsPaneNumber::Remote:
        refreshRemotePane();
        break;
    case PrefsPaneNumber::System:
        updateOneClickImage();
        refreshDefaultHandlers();
        refreshBrowserHost();
        break;
    }
}

bool LKPrefsWindowController::event(QEvent* event)
{
    // The P2P baseline is taken anew at each activation, as it is in the constructor and whenever
    // the P2P pane is refreshed.
    if (event->type() == QEvent::WindowActivate)
        takeP2PBaseline();
    return QWidget::event(event);
}

void LKPrefsWindowController::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Close)) {
        // Goes through closeEvent, so the shortcut applies the same settings as closing the window
        // by its button.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LKPrefsWindowController::closeEvent(QCloseEvent* event)
{
    // The stored setting is applied at each close, whether or not it was changed in this window.
    if (s_.setStartAtLogin)
        s_.setStartAtLogin(defaults().boolForKey(QLatin1String(K::StartAtLogin)));
    handleP2POnOffChange();
    if (LKAppUtil::isRemoteModeOff() != initialRemoteMode_) {
        // The baseline moves before the notification goes out, so closing again without another
        // change posts nothing.
        initialRemoteMode_ = LKAppUtil::isRemoteModeOff();
        NotificationCenter::defaultCenter().post(QLatin1String(kRemoteModeOffChanged));
    }
    event->accept();
}

void LKPrefsWindowController::alert(const QString& title, const QString& text)
{
    // showAlert takes the text before the title, the reverse of this method's order.
    LKCommonUtil::showAlert(text, title, QString(), QString(), tr("OK"));
}
