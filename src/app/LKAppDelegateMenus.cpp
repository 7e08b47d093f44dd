// The application menus, their commands and when each is enabled.
#include "LKAppDelegate.h"
#include "LKAppDelegateSupport.h"

#include "LKChooseRemoteDHPort.h"
#include "LKFirstRunWindow.h"
#include "LKMainWindowPort.h"
#include "LKNewTransWindowPort.h"
#include "LKPrefsWindowPort.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QWidget>

namespace K = LKDefaultsKey;
using namespace LKAppDelegateSupport;

// ---------------------------------------------------------------- menus

void LKAppDelegate::newDocument()
{
    // With no main window yet there is nothing to show or reload, so the window held by vwc_, if
    // there is one, comes forward instead and the call ends.
    if (!mwc_) {
        if (vwc_)
            bringForward(vwc_);
        return;
    }
    QWidget* w = mwc_->window();
    // A main window already in sight ends the call here: it is neither raised nor reloaded.
    // showMainWindow counts on this and does the raising itself.
    if (!mwc_->isClosed() && w->isVisible() && !w->isMinimized())
        return;
    // Read before anything is shown, since showing the main window can take the focus. When the
    // new-transfer window had it, that window goes back in front below and the main window is not
    // raised over it.
    const bool newTransWasKey = ntc_ && isKey(ntc_->window());
    if (mwc_->isClosed() || !w->isVisible()) {
        mwc_->showAgain();
        if (newTransWasKey)
            bringForward(ntc_->window());
    }
    // Qt counts a minimized window as visible, so one that was merely minimized skips the branch
    // above and is restored here.
    if (w->isMinimized())
        w->showNormal();
    if (!newTransWasKey)
        bringForward(w);
    // Reached just when the window was closed, hidden or minimized, so its content is brought up
    // to date on its return to the screen.
    mwc_->reloadContent();
}

// Tells a window that newDocument brings back from one that was in sight all along. inSight has to
// be taken before the call, because afterwards the window would look in sight in both cases. The
// extra raise is skipped while the new-transfer window has the focus, and also while vwc_ is set,
// as w is null then.
void LKAppDelegate::showMainWindow()
{
    QWidget* w = mwc_ && !vwc_ ? mwc_->window() : nullptr;
    // newDocument leaves a window in sight where it is; one behind others comes forward here
    const bool inSight = w && !mwc_->isClosed() && w->isVisible() && !w->isMinimized();
    newDocument();
    if (inSight && !(ntc_ && isKey(ntc_->window())))
        bringForward(w);
}
// Works out from the sender how the new-transfer window opens. A button or a menu action replaces
// the origin passed in; another sender, or none, leaves it as given. Remote mode comes from the
// action's tag: "New Remote Transfer..." gives true, "New Transfer..." false, a button false. With
// no sender the program's remote default decides.
void LKAppDelegate::mainMenuNewTransfer(QObject* sender, NewTransOrigin origin)
{
    activate();
    // ntc_ is used without a check from here on, so a false answer has to end the call.
    if (!newTransWindow())
        return;
    QWidget* w = ntc_->window();
    // A window that is already open keeps the origin and mode it was shown with and is just
    // brought forward.
    if (!w->isVisible()) {
        auto* item = qobject_cast<QAction*>(sender);
        if (qobject_cast<QAbstractButton*>(sender))
            origin = NewTransOrigin::Button;
        else if (item)
            origin = NewTransOrigin::Menu;
        bool forceRemote = false;
        if (!sender)
            forceRemote = LKAppUtil::isRemoteAsDefault();
        else if (item)
            forceRemote = item->property(kTagProperty).toInt() == kTagNewRemoteTransfer;
        ntc_->showWindow(origin, forceRemote);
    }
    bringForward(w);
}

// The preferences window is made on first use and kept in pwc_. If the factory gives none, nothing
// opens and the next call tries again.
void LKAppDelegate::mainMenuOpenPreference(int pane)
{
    activate();
    if (!pwc_ && options_.makePrefsWindow) {
        // The factory gets a function instead of the pointer, so the window reads cc_ as it is at
        // the time of asking, even if that was set later.
        pwc_ = options_.makePrefsWindow([this] { return cc_.get(); });
        if (pwc_)
            pwc_->setShowIconOnDock([this] { showIconOnDock(); });
    }
    if (!pwc_)
        return;
    pwc_->showPane(pane);
    bringForward(pwc_->window());
}

// The window with the focus decides what is copied. The main window has its own copy; in the
// new-transfer and preferences windows the focused widget's "copy" slot is called by name, so text
// fields of different classes work without a cast.
void LKAppDelegate::copyAction()
{
    if (mwc_ && isKey(mwc_->window())) {
        mwc_->copy();
        return;
    }
    for (QWidget* w : {ntc_ ? ntc_->window() : nullptr, pwc_ ? pwc_->window() : nullptr}) {
        if (isKey(w)) {
            if (QWidget* focus = QApplication::focusWidget())
                QMetaObject::invokeMethod(focus, "copy");
            return;
        }
    }
}

void LKAppDelegate::showHelp()
{
    // a setting, empty until one is given: nothing is opened then
    const QString page = defaults().stringForKey(key(K::HelpPageURL));
    if (page.isEmpty() || !options_.openUrl)
        return;
    QUrl url(page);
    // setQuery replaces the whole query: with bundle version 3.1, a setting that ends in
    // "?lang=en" opens with "?ver=3.1".
    url.setQuery(QStringLiteral("ver=") + options_.bundleVersion);
    options_.openUrl(url);
}

void LKAppDelegate::showLarkspanTwitter()
{
    const QString page = defaults().stringForKey(key(K::SocialPageURL));
    if (!page.isEmpty() && options_.openUrl)
        options_.openUrl(QUrl(page));
}

void LKAppDelegate::quitApp()
{
    QCoreApplication::quit();
}

// Searches by object name, because titles are translated and validateMenuItem changes some of
// them. The result is null for an unknown name, and for every name until buildApplicationMenus has
// run.
QAction* LKAppDelegate::menuAction(const QString& objectName) const
{
    for (QMenu* m : menus_)
        for (QAction* a : m->actions())
            if (a->objectName() == objectName)
                return a;
    return nullptr;
}

// Builds the menus once; a later call finds menus_ filled and returns. The object names and tags
// given here are the ones validateMenuItem compares with, so a change to either has to be made in
// both places.
void LKAppDelegate::buildApplicationMenus()
{
    if (!menus_.isEmpty())
        return;
    auto add = [this](QMenu* menu, const char* name, const QString& title, const QKeySequence& keys, int tag,
                      std::function<void(QAction*)> run) {
        QAction* a = menu->addAction(title);
        a->setObjectName(QLatin1String(name));
        a->setShortcut(keys);
        // Tag 0 means no tag: the property stays unset, and validateMenuItem reads it back as 0
        // and goes on to the name.
        if (tag)
            a->setProperty(kTagProperty, tag);
        // The action is handed to its command so that mainMenuNewTransfer can use it as the sender
        // and read its tag.
        connect(a, &QAction::triggered, this, [a, run] { run(a); });
        return a;
    };
    auto* file = new QMenu(tr("&File"));
    add(file, "newTransfer", tr("New Transfer..."), QKeySequence::New, 0, [this](QAction* a) { mainMenuNewTransfer(a); });
    add(file, "newRemoteTransfer", tr("New Remote Transfer..."), QKeySequence(), kTagNewRemoteTransfer,
        [this](QAction* a) { mainMenuNewTransfer(a); });
    add(file, "openDocument", tr("Open .torrent File..."), QKeySequence::Open, 0, [this](QAction*) { openDocument(); });
    add(file, "downloadRemoteTorrent", tr("Download Torrent to Remote Computer..."), QKeySequence(), kTagRemoteTorrent,
        [this](QAction*) { downloadRemoteTorrent(); });
    add(file, "showChooseRemoteDH", tr("Choose Download Host..."), QKeySequence(), kTagChooseDH,
        [this](QAction*) { showChooseRemoteDH(); });
    file->addSeparator();
    add(file, "quit", tr("Quit"), QKeySequence::Quit, 0, [this](QAction*) { quitApp(); });

    // Preferences at the end of Edit, where Linux programs keep them
    auto* edit = new QMenu(tr("&Edit"));
    add(edit, "copyAddress", tr("Copy Address"), QKeySequence(QStringLiteral("Ctrl+Shift+C")), kTagCopyAddress,
        [this](QAction*) { copyAction(); });
    edit->addSeparator();
    add(edit, "preferences", tr("Preferences..."), QKeySequence::Preferences, 0,
        [this](QAction*) { mainMenuOpenPreference(LKPrefsWindowPort::kDefaultPane); });

    auto* window = new QMenu(tr("&Window"));
    add(window, "newDocument", tr("Main Window"), QKeySequence(QStringLiteral("Ctrl+1")), 0, [this](QAction*) { newDocument(); });
    add(window, "toggleFullScreen", tr("Enter Full Screen"), QKeySequence::FullScreen, 0, [this](QAction*) {
        // The exclusive or flips the full-screen bit alone, so a maximized window is still
        // maximized after going to full screen and back.
        if (QWidget* w = mwc_ ? mwc_->window() : nullptr)
            w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
    });
    add(window, "performClose", tr("Close Window"), QKeySequence::Close, 0, [](QAction*) {
        if (QWidget* w = QApplication::activeWindow())
            w->close();
    });

    auto* help = new QMenu(tr("&Help"));
    add(help, "showHelp", tr("Larkspan Help"), QKeySequence::HelpContents, 0, [this](QAction*) { showHelp(); });
    add(help, "showLarkspanTwitter", tr("Larkspan on the Web"), QKeySequence(), 0, [this](QAction*) { showLarkspanTwitter(); });

    menus_ = {file, edit, window, help};
    // Titles and enabled states are worked out each time a menu is about to open, so the commands
    // need not report changes to the menus. Separators are left out, having no command to check.
    for (QMenu* m : menus_)
        connect(m, &QMenu::aboutToShow, this, [this, m] {
            for (QAction* a : m->actions())
                if (!a->isSeparator())
                    a->setEnabled(validateMenuItem(a));
        });
}

// Returns whether the item is enabled and, for the copy, full-screen and help items, also sets the
// title that fits the moment. Tags are tested before names, so a tagged item is settled by its
// tag. While vwc_ has the focus, every item is disabled.
bool LKAppDelegate::validateMenuItem(QAction* item)
{
    if (vwc_ && isKey(vwc_))
        return false;
    const int tag = item->property(kTagProperty).toInt();
    if (tag == kTagCopyAddress) {
        // The selection count gives both answers: 0 disables the item, 1 reads "Copy Address", 2
        // or more reads "Copy Addresses". Without a main window the count is 0.
        const int selected = mwc_ ? mwc_->selectedTransferCount() : 0;
        item->setText(selected >= 2 ? tr("Copy Addresses") : tr("Copy Address"));
        return selected > 0;
    }
    // These three wait while the window of trc_ is on screen.
    if (tag == kTagRemoteTorrent || tag == kTagChooseDH || tag == kTagNewRemoteTransfer)
        return !(trc_ && trc_->window()->isVisible());
    const QString name = item->objectName();
    if (name == QLatin1String("newDocument"))
        return !mainWindowVisible();
    if (name == QLatin1String("toggleFullScreen")) {
        const bool full = mwc_ && mwc_->window()->isFullScreen();
        item->setText(full ? tr("Exit Full Screen") : tr("Enter Full Screen"));
        return mainWindowVisible();
    }
    if (name == QLatin1String("performClose"))
        return QApplication::activeWindow() != nullptr;
    if (name == QLatin1String("showLarkspanTwitter"))
        return !defaults().stringForKey(key(K::SocialPageURL)).isEmpty();
    if (name == QLatin1String("showHelp")) {
        const bool set = !defaults().stringForKey(key(K::HelpPageURL)).isEmpty();
        item->setText(set ? tr("Larkspan Help") : tr("Larkspan Help (no help address is set)"));
        return set;
    }
    // Enabled when the window exists already or there is a factory to make it.
    if (name == QLatin1String("newTransfer") || name == QLatin1String("newRemoteTransfer"))
        return bool(options_.makeNewTransWindow) || bool(ntc_);
    if (name == QLatin1String("preferences"))
        return bool(options_.makePrefsWindow) || bool(pwc_);
    // Items with no rule of their own, such as "openDocument" and "quit", stay enabled.
    return true;
}
