// The preferences window: opening and switching panes, each pane's controls against the settings,
// the P2P engine modes and what the window tells the rest of the program when it closes, the
// cloud link and unlink against a stand-in client, and the System pane's desktop files.
#include "LKDesktopIntegration.h"
#include "LKPrefsWindowController.h"
#include "ShellFakes.h"
#include "core/LKAppUtil.h"
#include "core/LKBrowserExtension.h"
#include "core/LKDefaultsKeys.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "support/SpinUntil.h"

#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QAbstractAnimation>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <gtest/gtest.h>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace K = LKDefaultsKey;
using PWC = LKPrefsWindowController;
using Error = LKCloudAccountPort::Error;

namespace {
// This is the same shared store the window reads and writes, so a value a case sets here is what
// the window finds, and what a case reads back is what the window stored.
Defaults& defaults() { return Defaults::standard(); }
QString key(const char* k) { return QLatin1String(k); }

// Account loads and deletes are answered inside the call itself, so a case can check their outcome
// as soon as the window has asked. Sign-in is the one step that waits: startSignIn only counts,
// and the case decides later, through finishSignIn, how it ends.
class FakeCloud : public LKCloudAccountPort {
public:
    bool linked = false;
    bool loading = false;
    int signIns = 0, observersSet = 0, unlinks = 0, accountLoads = 0;
    QStringList deleted;
    Error accountError = Error::None;
    Error deleteError = Error::None;
    Account account{QStringLiteral("dbid:42"), QStringLiteral("Ada Lovelace")};
    SignInObserver observer;

    bool isLinked() const override { return linked; }
    bool signInRunning() const override { return loading; }
    void startSignIn() override { ++signIns; }
    void setSignInObserver(SignInObserver o) override
    {
        // An empty observer replaces the old one without being counted, so observersSet tells how
        // many real registrations were made.
        if (o)
            ++observersSet;
        observer = std::move(o);
    }
    bool requestRunning() const override { return false; }
    void loadAccount(std::function<void(Error, const Account&)> done) override
    {
        // The count goes up before done runs, and done runs before this returns. A case that spins
        // until accountLoads changes therefore finds the window's reaction already complete. The
        // account is passed along even with an error, so the receiver has to look at the error
        // first.
        ++accountLoads;
        done(accountError, account);
    }
    void deletePath(const QString& path, std::function<void(Error)> done) override
    {
        deleted << path;
        done(deleteError);
    }
    void unlinkAll() override
    {
        ++unlinks;
        linked = false;
    }
    void finishSignIn(Error e)
    {
        // The session state is set before the observer is called, because the observer may ask
        // isLinked() while it handles the answer. An observer must have been registered by then:
        // calling an empty std::function throws.
        linked = e == Error::None;
        observer(e);
    }
};

// The fixture replaces the window's surroundings with recorders. What the window does ends up in
// four string lists (posted, alerts, notices, calls), and the cases compare these against the
// settings and the controls. The window itself is created only by open(), so a case can prepare
// settings and switches first.
class PrefsWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        // The serial becomes part of the path the unlink case expects to be deleted,
        // "/.larkspan-host-SERIAL000001". It is written after loadDefaults so that loading cannot
        // replace it.
        defaults().setString(QStringLiteral("SERIAL000001"), key(K::Serial));
        // Only these six notification names are recorded, next to the controller's calls. An empty
        // posted list therefore says nothing about a notification with another name; add a name
        // here before testing for it.
        for (const char* name : {PWC::kP2PIsTurnedOnInPrefs, PWC::kRemoteModeOffChanged, PWC::kDropboxLinked,
                                 PWC::kTurnOnMenubar, PWC::kTurnOffMenubar, PWC::kShowDockMetreIfApplicable})
            regs_.emplace_back(QLatin1String(name), [this](const Notification& n) { posted << n.name; objects << n.object; });
        // Answers an alert by button title instead of by position. With the buttons OK and Help
        // and answer set to "Help", the index is 1 and the result is kAlertFirstButtonReturn + 1.
        // A title the alert does not have yields kAlertNoAnswer.
        AlertPresenter::setPresenter([this](AlertRequest& r) {
            alerts << r.title;
            alertButtons << r.buttonsInOrder();
            const int i = int(r.buttonsInOrder().indexOf(answer));
            return i < 0 ? int(kAlertNoAnswer) : int(kAlertFirstButtonReturn) + i;
        });
    }
    void TearDown() override
    {
        // The window goes first, while the presenter and the lists that its callbacks write to
        // still exist. The presenter holds this fixture's address, so it has to be taken out
        // before the fixture is gone.
        w.reset();
        AlertPresenter::setPresenter({});
    }

    // Most of these callbacks read the fixture's members when they are called, so a case may
    // change chosen, tray, modifiers or serverListReply with the window already open. The
    // exceptions are handlersFromDesktop and programExtensions: they are looked at here, once per
    // window, and have to be set before open() or reopen().
    PWC::Services services()
    {
        PWC::Services s;
        s.chooseFolder = [this](QWidget*, const QString&, const QString&) { return chosen; };
        // The force flag is folded into the text, so one string comparison checks both. "Unlinking
        // failed" without the suffix means the notice was not forced.
        s.notify = [this](const QString& text, bool force) { notices << text + (force ? QStringLiteral(" (forced)") : QString()); };
        s.trayAvailable = [this] { return tray; };
        s.showIconOnDock = [this] { calls << QStringLiteral("showIconOnDock"); };
        s.hideTaskBarProgress = [this] { calls << QStringLiteral("hideProgress"); };
        s.relinkP2PIncoming = [this] { calls << QStringLiteral("relink"); };
        s.sendServerList = [this](const QString& address, std::function<void(LKP2PWebReply)> done) {
            calls << QStringLiteral("servers ") + address;
            done(serverListReply);
        };
        s.openUrl = [this](const QUrl& u) { calls << QStringLiteral("open ") + u.toString(QUrl::FullyEncoded); };
        s.storeSecret = [this](const QString& k, const QString& v) {
            // A case's own function is called before secretsLock is taken, so one that blocks on
            // purpose does not hold the lock while it waits.
            if (storeSecret)
                return storeSecret(k, v);
            std::lock_guard g(secretsLock);
            secrets[k] = v;
            return true;
        };
        s.setStartAtLogin = [this](bool on) { calls << (on ? QStringLiteral("login on") : QStringLiteral("login off")); return true; };
        // The window asks these on a thread of its own that may still ask once the case is over:
        // their answers live as long as they do.
        auto handlers = std::make_shared<QMap<QString, QString>>();
        s.defaultHandler = [handlers](const QString& type) { return handlers->value(type); };
        if (handlersFromDesktop)
            s.defaultHandler = [](const QString& type) { return LKDesktopIntegration::defaultHandler(type); };
        s.makeDefaultHandler = [handlers](const QString& type) { (*handlers)[type] = QStringLiteral("larkspan.desktop"); };
        s.isPluginOn = [this] { return pluginOn; };
        s.switchPlugin = [this](bool on) { pluginOn = on; calls << (on ? QStringLiteral("plugin on") : QStringLiteral("plugin off")); };
        s.openExtensionPage = [this](int tag) { calls << QStringLiteral("extension %1").arg(tag); };
        // Swaps the recorder for the program's real extension code, and lets the pane ask whether
        // the helper's files are really there. Clicks then leave nothing in calls; the case
        // watches the launcher instead.
        if (programExtensions) {
            s.openExtensionPage = [](int tag) { LKAppUtil::turnOnBrowserExtension(tag); };
            s.browserHostInstalled = [](int tag) { return LKBrowserExtension::hostInstalled(tag); };
        }
        s.keyboardModifiers = [this] { return modifiers; };
        s.bundleVersion = QStringLiteral("2.3");
        s.cloud = cloud;
        s.controller = [this] { return &controller; };
        return s;
    }
    // Creates the window on the first call and reuses it afterwards, so a later open() shows the
    // same window again, even a closed one, with its in-memory state intact. The two fade times
    // are short to keep the cases quick and differ clearly, so the animation's duration tells
    // which of them was used.
    PWC& open(int position = LKPrefsWindowPort::kDefaultPane)
    {
        if (!w) {
            w = std::make_unique<PWC>(services());
            w->setCrossFadeDurations(30, 300);
            w->setFinalizeDelayMs(0);
        }
        w->showPane(position);
        return *w;
    }
    void reopen(int position = LKPrefsWindowPort::kDefaultPane)
    {
        w.reset();
        open(position);
    }
    // Relies on the actions being in position order. The window must exist already; a position
    // outside the list gives a null pointer.
    QAction* paneAction(PrefsPanePosition p) { return w->paneActions()->actions().value(int(p)); }

    std::vector<NotificationRegistration> regs_;
    // posted mixes the recorded notifications with the controller's calls in the order they came.
    // calls does the same for the service callbacks, each written as a short string such as "login
    // off". None of the lists empties itself, so a case with several rounds clears them between
    // rounds.
    QStringList posted, alerts, notices, calls;
    LKP2PWebReply serverListReply = LKP2PWebReply::Taken;
    QVariantList objects;
    // what the window tells the controller, in order with the notifications in posted
    class TellingController : public RecordingController {
    public:
        // Writes into the fixture's posted list instead of keeping its own, which is what lets a
        // case check the order of a controller call against a notification.
        TellingController(ShellLog& log, QStringList& posted) : RecordingController(log), posted_(posted) {}
        void p2pSwitchedOn() override { posted_ << QStringLiteral("p2pSwitchedOn"); }
        void p2pSwitchedOff() override { posted_ << QStringLiteral("p2pSwitchedOff"); }
        void remoteLinked(const QString& provider) override { posted_ << QStringLiteral("remoteLinked ") + provider; }
        void remoteUnlinked() override { posted_ << QStringLiteral("remoteUnlinked"); }

    private:
        QStringList& posted_;
    };
    ShellLog shellLog;
    // Has to stay below shellLog and posted: members are built in declaration order, and this one
    // is handed references to both.
    TellingController controller{shellLog, posted};
    QList<QStringList> alertButtons;
    QMap<QString, QString> secrets;
    std::mutex secretsLock; // the keyring is asked on another thread
    std::function<bool(const QString&, const QString&)> storeSecret; // in place of the stand-in above
    // The title of the button that gets pressed in the next alerts. A case sets it before the
    // alert can appear.
    QString answer = QStringLiteral("OK");
    QString chosen;
    bool tray = true;
    bool pluginOn = false;
    bool programExtensions = false; // the extension buttons do what the program's do
    bool handlersFromDesktop = false; // the pane asks the desktop's xdg-mime
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    // Shared with the window, and it outlives each one. Its counters therefore add up across
    // reopen(), and a session linked under one window is still linked for the next.
    std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
    // Declared last so that it is destroyed first among the members, since its callbacks point
    // into the ones above.
    std::unique_ptr<PWC> w;
};
} // namespace

// ---------------------------------------------------------------- the window

TEST(PrefsPaneNumbering, PositionsAndNumbersAreTwoOrders)
{
    // Remote sits at position 2 but carries number 4, while P2P has 3 in both orders. A plain cast
    // between the two enums would look right for P2P and pick the wrong pane for Remote, so the
    // conversion has to go through paneNumber.
    EXPECT_EQ(PWC::paneNumber(PrefsPanePosition::Remote), PrefsPaneNumber::Remote);
    EXPECT_EQ(int(PrefsPanePosition::Remote), 2);
    EXPECT_EQ(int(PrefsPaneNumber::Remote), 4);
    EXPECT_EQ(int(PWC::paneNumber(PrefsPanePosition::P2P)), 3);
    // Anything outside positions 0 to 4 falls back to General, on both sides: 7 is too high and -1
    // too low, while 4 is the last position that is taken as asked.
    EXPECT_EQ(PWC::positionForOpening(7), PrefsPanePosition::General);
    EXPECT_EQ(PWC::positionForOpening(-1), PrefsPanePosition::General);
    EXPECT_EQ(PWC::positionForOpening(4), PrefsPanePosition::System);
}

TEST_F(PrefsWindowTest, OpensAtThePositionAskedWithItsTitleAndToolbarItem)
{
    struct Case {
        int position;
        const char* title;
        PrefsPanePosition shown;
    } cases[] = {
        {3, "P2P", PrefsPanePosition::P2P},
        {LKPrefsWindowPort::kRemotePane, "Remote", PrefsPanePosition::Remote},
        {7, "General", PrefsPanePosition::General},
        {LKPrefsWindowPort::kDefaultPane, "General", PrefsPanePosition::General},
        {4, "System", PrefsPanePosition::System},
    };
    // One window serves all the cases, so from the second one on this also checks showPane on a
    // window that is already visible: it moves to the new pane without a fade, unlike a click in
    // the toolbar.
    for (const Case& c : cases) {
        open(c.position);
        SCOPED_TRACE(c.position);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->windowTitle(), QLatin1String(c.title));
        EXPECT_EQ(w->shownPane(), c.shown);
        EXPECT_EQ(w->panes()->currentWidget(), w->paneView(c.shown));
        EXPECT_EQ(w->paneActions()->checkedAction(), paneAction(c.shown));
        EXPECT_FALSE(w->isCrossFading()); // opening shows the pane at once
    }
    ASSERT_EQ(w->toolbar()->actions().size(), PWC::kPaneCount);
    EXPECT_TRUE(w->paneActions()->isExclusive());
    // Listed in position order (General, UI Settings, Remote, P2P, System), because the loop below
    // turns the index straight into a position.
    const char* ids[] = {"lksp-pref-gen", "lksp-pref-ui", "lksp-pref-remo", "lksp-pref-p2p", "lksp-pref-int"};
    for (int i = 0; i < PWC::kPaneCount; ++i)
        EXPECT_EQ(w->paneView(PrefsPanePosition(i))->objectName(), QLatin1String(ids[i]));
}

// Every pane's lines are whole in the window fitted to it, opened at it or reached from the
// toolbar: no wrapped text is cut at the top or bottom of its box.
TEST_F(PrefsWindowTest, EveryPaneShowsItsWrappedLinesWhole)
{
    open(0);
    // Positions from 0 up are reached through the toolbar in the window that is already open. The
    // -1 at the end means a new window opened directly at System, since the size is fitted on that
    // way too.
    for (int position : {4, 0, 2, 3, 1, 4, -1}) {
        if (position < 0)
            reopen(4);
        else
            paneAction(PrefsPanePosition(position))->trigger();
        ASSERT_TRUE(spinUntil([&] { return !w->isCrossFading(); }, 5000));
        QWidget* pane = w->panes()->currentWidget();
        // Collects the text of each wrapped label that is lower than its text needs at the label's
        // present width. A label 32 pixels high whose text needs 48 is listed. Labels hidden
        // inside the pane are left out, as their size has not been settled by the layout.
        auto cut = [&] {
            QStringList lines;
            for (QLabel* label : pane->findChildren<QLabel*>())
                if (label->isVisibleTo(pane) && label->wordWrap() && !label->text().isEmpty() &&
                    label->height() < label->heightForWidth(label->width()))
                    lines << label->text();
            return lines;
        };
        // the states read in the background come in, and the window follows them
        spinUntil([&] { return cut().isEmpty(); }, 3000);
        // The wait above may run out without stopping the case. Asking again here makes the
        // failure print the lines that are still cut, together with the position.
        EXPECT_EQ(cut(), QStringList()) << position;
    }
}

TEST_F(PrefsWindowTest, ToolbarSwitchesWithACrossFadeThatShiftSlowsAndKeepsTheTopLeft)
{
    open();
    const QPoint topLeft = w->pos();
    paneAction(PrefsPanePosition::System)->trigger();
    // The shown pane and the title change at the click, not when the fade ends, so both are right
    // even while the old pane is still visible on top.
    EXPECT_EQ(w->shownPane(), PrefsPanePosition::System);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("System"));
    ASSERT_TRUE(w->isCrossFading());
    EXPECT_EQ(w->crossFadeAnimation()->duration(), 30);
    EXPECT_NE(w->findChild<QLabel*>(QStringLiteral("fadingPane")), nullptr); // the old pane, fading out
    // Waits for two things, the end of the animation and the disappearance of the label with the
    // old pane's picture, because the label may be deleted a turn of the event loop later than the
    // animation stops.
    ASSERT_TRUE(spinUntil([&] { return !w->isCrossFading() && !w->findChild<QLabel*>(QStringLiteral("fadingPane")); }, 5000));
    EXPECT_EQ(w->paneView(PrefsPanePosition::System)->graphicsEffect(), nullptr); // the fade leaves nothing behind
    EXPECT_EQ(w->pos(), topLeft);
    // only one toolbar item is on at a time
    int checked = 0;
    for (QAction* a : w->paneActions()->actions())
        checked += a->isChecked();
    EXPECT_EQ(checked, 1);

    // Nothing is pressed on a real keyboard: the window asks keyboardModifiers when it switches,
    // and that callback returns this member.
    modifiers = Qt::ShiftModifier;
    paneAction(PrefsPanePosition::P2P)->trigger();
    ASSERT_TRUE(w->isCrossFading());
    EXPECT_EQ(w->crossFadeAnimation()->duration(), 300);
    EXPECT_EQ(w->crossFadeDuration(true), 300);
    // a switch during a fade ends the fade at once
    paneAction(PrefsPanePosition::General)->trigger();
    // Exactly one picture may be left, the P2P pane now fading out. The one from the fade that was
    // interrupted must be gone at once, and the P2P pane must have lost its effect, or it would
    // come back half transparent later.
    EXPECT_EQ(w->findChildren<QLabel*>(QStringLiteral("fadingPane")).size(), 1);
    EXPECT_EQ(w->paneView(PrefsPanePosition::P2P)->graphicsEffect(), nullptr);
    // These two windows are built without open(), so nobody has shortened their fade times and
    // they report the class's own constants.
    EXPECT_EQ(PWC(services()).crossFadeDuration(true), PWC::kSlowCrossFadeMs);
    EXPECT_EQ(PWC(services()).crossFadeDuration(false), PWC::kCrossFadeMs);
}

TEST_F(PrefsWindowTest, ChoosingTheShownPaneRefreshesItsControlsOnly)
{
    open(3);
    EXPECT_EQ(w->p2pSegments()->checkedId(), 0);
    // Segments and tabs share their numbers: 0 is this computer's core, 1 a remote one, 2 off. The
    // write goes past the window, so the old choice may still show until the click on the already
    // shown pane makes it read the settings again.
    defaults().setInteger(P2PModeOff, key(K::P2PSwitch)); // changed behind the window's back
    paneAction(PrefsPanePosition::P2P)->trigger();
    EXPECT_EQ(w->p2pSegments()->checkedId(), 2);
    EXPECT_EQ(w->p2pTabs()->currentIndex(), 2);
    EXPECT_FALSE(w->isCrossFading());
    EXPECT_EQ(w->shownPane(), PrefsPanePosition::P2P);
}

TEST_F(PrefsWindowTest, CtrlWClosesAndAppliesStartAtLogin)
{
    open();
    defaults().setBool(false, key(K::StartAtLogin));
    QTest::keyClick(w.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(calls, QStringList{QStringLiteral("login off")}); // off even though it was never on
    // The same window is shown again, so calls still holds the "login off" of the first close.
    // That is why the size after the click is expected to be 1 and not 0.
    open(4);
    w->startAtLoginCheck()->click();
    EXPECT_TRUE(defaults().boolForKey(key(K::StartAtLogin)));
    EXPECT_EQ(calls.size(), 1); // the check box alone changes nothing yet
    // Closing is the moment the setting is applied to the desktop. The value stored by the check
    // box is now true, so the second entry is "login on".
    w->close();
    EXPECT_EQ(calls.last(), QStringLiteral("login on"));
}

// ---------------------------------------------------------------- General and UI Settings

TEST_F(PrefsWindowTest, ClearingAFolderIsRefusedWhenTheOtherIsEmpty)
{
    const QString a = QStringLiteral("/srv/a"), b = QStringLiteral("/srv/b");
    struct Case {
        QString first, second;
        int tag;
        QString firstAfter, secondAfter;
        bool refused;
    } cases[] = {
        {a, b, PWC::kClearSecondFolder, a, QString(), false},
        {a, b, PWC::kClearFirstFolder, QString(), b, false},
        {QString(), b, PWC::kClearSecondFolder, QString(), b, true},
        {a, QString(), PWC::kClearFirstFolder, a, QString(), true},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        notices.clear();
        // Each round writes both folders directly, so the rounds do not depend on each other. A
        // refusal must leave both settings exactly as they were: with an empty first folder,
        // clearing the second keeps /srv/b and gives the forced notice.
        defaults().setString(c.first, key(K::HttpDownloadPath));
        defaults().setString(c.second, key(K::HttpDownloadPath2));
        w->folderAction(c.tag)->trigger();
        EXPECT_EQ(defaults().stringForKey(key(K::HttpDownloadPath)), c.firstAfter);
        EXPECT_EQ(defaults().stringForKey(key(K::HttpDownloadPath2)), c.secondAfter);
        EXPECT_EQ(notices, c.refused ? QStringList{QStringLiteral("Can not set both folder empty (forced)")} : QStringList());
    }
    // the cleared folder shows as not set and its clear item goes
    EXPECT_EQ(w->folderButton(1)->text(), QStringLiteral("--- Not Set ---"));
    EXPECT_FALSE(w->folderAction(PWC::kClearSecondFolder)->isVisible());
    // The button shows the last part of the path only. The last round was refused and left /srv/a
    // as the first folder and nothing as the second, which is the state these lines look at.
    EXPECT_EQ(w->folderButton(0)->text(), QStringLiteral("a"));
}

TEST_F(PrefsWindowTest, ChoosingAFolderStoresItsPlainPath)
{
    QTemporaryDir dir;
    // The space is there on purpose: if the choice were stored as a URL it would read
    // "My%20Downloads", and the comparison with the plain path would fail.
    const QString spaced = dir.path() + QStringLiteral("/My Downloads");
    QDir().mkpath(spaced);
    // An existing file that is not a folder, to check that a choice is refused for what it is and
    // not because it does not exist. Opening it for writing creates it.
    QFile file(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    defaults().setString(QStringLiteral("/old/p2p"), key(K::P2PDownloadPath));
    open();
    // The rounds build on one another, since the settings are not reset between them. The
    // cancelled and the refused choice both have to leave "/old/p2p" for the round after. They
    // differ in the relink: a cancelled choice still relinks, a refused one does not. A trailing
    // slash is dropped before storing.
    struct Case {
        int tag;
        QString chosen;
        const char* key;
        QString stored;
        bool refused;
        bool relinked;
    } cases[] = {
        {PWC::kChooseFirstFolder, spaced + QLatin1Char('/'), K::HttpDownloadPath, spaced, false, false},
        {PWC::kChooseSecondFolder, spaced, K::HttpDownloadPath2, spaced, false, false},
        {PWC::kChooseP2PFolder, QString(), K::P2PDownloadPath, QStringLiteral("/old/p2p"), false, true}, // cancelled
        {PWC::kChooseP2PFolder, file.fileName(), K::P2PDownloadPath, QStringLiteral("/old/p2p"), true, false},
        {PWC::kChooseP2PFolder, spaced, K::P2PDownloadPath, spaced, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        calls.clear();
        notices.clear();
        chosen = c.chosen;
        w->folderAction(c.tag)->trigger();
        EXPECT_EQ(defaults().stringForKey(key(c.key)), c.stored);
        EXPECT_EQ(notices.size(), c.refused ? 1 : 0);
        EXPECT_EQ(calls.contains(QStringLiteral("relink")), c.relinked);
    }
    EXPECT_EQ(w->folderButton(0)->text(), QStringLiteral("My Downloads"));
    EXPECT_FALSE(w->folderButton(2)->icon().isNull()); // the P2P folder's own icon
}

TEST_F(PrefsWindowTest, ConcurrencyIsCappedAtTenFromTheSliderOrAnywhereElse)
{
    open();
    w->maxTasksSlider()->setValue(4);
    EXPECT_EQ(defaults().integerForKey(key(K::MaxConcurrentTasks)), 4);
    defaults().setInteger(12, key(K::MaxConcurrentTasks));
    // The 12 was written past the slider and still reads as 10, so the limit is kept by the
    // settings and holds for other writers too. The slider follows the write without the pane
    // being chosen again.
    EXPECT_EQ(defaults().integerForKey(key(K::MaxConcurrentTasks)), 10);
    EXPECT_EQ(w->maxTasksSlider()->value(), 10);
    EXPECT_EQ(w->maxTasksSlider()->maximum(), 10);
    w->maxTasksSlider()->setValue(7);
    reopen();
    EXPECT_EQ(w->maxTasksSlider()->value(), 7);
}

TEST_F(PrefsWindowTest, BoundControlsWriteTheirKeysAndReadThemBack)
{
    open();
    // Each control is found by its object name, which is the settings key it is bound to. Renaming
    // either one alone makes the lookup below return null.
    struct Case {
        const char* key;
        QVariant before, after; // the stored values, as the program reads them
    } checks[] = {
        {K::OpenOnComplete, false, true},
        {K::MonitorClipboard, false, true},
        {K::MuteAudibleNotification, false, true},
        {K::ShowDockMetre, false, true},
        {K::StartAtLogin, false, true},
        {K::RemoteAsDefault, 0, 1},
        {K::RemoteModeOff, 0, 1}, // "download for others" unticked: this computer refuses
    };
    for (const Case& c : checks) {
        SCOPED_TRACE(c.key);
        // The box has to follow this write before it is clicked, because a click only flips what
        // the box shows. ShowDockMetre starts out on: if the box ignored the false written here,
        // the click would store false instead of the expected true.
        defaults().setObject(c.before, key(c.key));
        auto* box = w->findChild<QCheckBox*>(QLatin1String(c.key));
        ASSERT_NE(box, nullptr);
        box->click();
        // Compared as integers because some keys hold a bool and some a number: true and 1 both
        // give 1.
        EXPECT_EQ(defaults().objectForKey(key(c.key)).toInt(), c.after.toInt());
    }
    struct Choice {
        const char* key;
        int index;
        QVariant stored;
    } choices[] = {{K::TrashFileOnRemove, 1, true}, {K::OpenInFinder, 1, true}, {K::RemoteSleep, 1, 1}};
    defaults().setInteger(0, key(K::RemoteModeOff)); // the sleep menu works while remote downloads are accepted
    w->remoteModeOffChanged(false);
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.key);
        auto* combo = w->findChild<QComboBox*>(QLatin1String(c.key));
        ASSERT_NE(combo, nullptr);
        combo->setCurrentIndex(c.index);
        // Stored values differ in type here as well, a bool for the first two menus and the number
        // 1 for the sleep menu, so both sides are reduced to a bool.
        EXPECT_EQ(Defaults::toBool(defaults().objectForKey(key(c.key))), c.stored.toBool());
    }
    reopen();
    for (const Case& c : checks) {
        // RemoteModeOff is left out because it was set back to 0 for the sleep menu above. The
        // comparison goes through std::string since comparing two const char pointers would
        // compare addresses, not text.
        if (std::string(c.key) != K::RemoteModeOff) {
            EXPECT_TRUE(w->findChild<QCheckBox*>(QLatin1String(c.key))->isChecked()) << c.key;
        }
    }
    for (const Choice& c : choices)
        EXPECT_EQ(w->findChild<QComboBox*>(QLatin1String(c.key))->currentIndex(), c.index) << c.key;
}

TEST_F(PrefsWindowTest, IconPlacementFollowsTheSettingsAndNeverLeavesNoWayBack)
{
    struct Case {
        bool dock, bar;
        int tag;
    } cases[] = {{true, true, PWC::kIconDockAndBar}, {false, true, PWC::kIconBarOnly}, {true, false, PWC::kIconDockOnly}};
    open();
    for (const Case& c : cases) {
        defaults().setBool(c.dock, key(K::ShowIconOnDock));
        defaults().setBool(c.bar, key(K::ShowIconOnMenuBar));
        // The first round switches to the pane and the later ones choose the pane already shown.
        // Either way the menu is read again from the two settings just written.
        paneAction(PrefsPanePosition::UISettings)->trigger();
        EXPECT_EQ(w->showIconOn()->currentData().toInt(), c.tag);
    }

    // menu bar only while the task-bar entry shows: it stays until the next start, as the hint says
    defaults().setBool(true, key(K::ShowIconOnDock));
    defaults().setBool(false, key(K::NoDockIconStartup));
    posted.clear();
    // Three things change at once: the dock setting goes off, the startup setting goes on, and the
    // tray is asked for. The task-bar entry itself stays, which is why
    // effectiveAfterRelaunchHidden is still false while the hint is visible.
    w->showIconOnChanged(PWC::kIconBarOnly);
    EXPECT_FALSE(w->effectiveAfterRelaunchHidden());
    EXPECT_FALSE(w->relaunchHint()->isHidden());
    EXPECT_TRUE(defaults().boolForKey(key(K::NoDockIconStartup)));
    EXPECT_FALSE(defaults().boolForKey(key(K::ShowIconOnDock)));
    EXPECT_EQ(posted, QStringList{QLatin1String(PWC::kTurnOnMenubar)});
    // Going back undoes all of it without a restart: the entry is asked for again, the startup
    // setting and the hint go, and the tray icon is turned off.
    w->showIconOnChanged(PWC::kIconDockOnly);
    EXPECT_TRUE(calls.contains(QStringLiteral("showIconOnDock")));
    EXPECT_FALSE(defaults().boolForKey(key(K::NoDockIconStartup)));
    EXPECT_TRUE(w->relaunchHint()->isHidden());
    EXPECT_TRUE(defaults().boolForKey(key(K::ShowIconOnDock)));
    EXPECT_FALSE(defaults().boolForKey(key(K::ShowIconOnMenuBar)));
    EXPECT_EQ(posted.last(), QLatin1String(PWC::kTurnOffMenubar));

    // without a tray, "tray only" would leave no way back to the program
    tray = false;
    // The window is built anew so that the menu is set up with no tray available. The previous
    // step left "dock only" stored, and the refused choice below has to come back to exactly that.
    reopen(1);
    w->showIconOnChanged(PWC::kIconBarOnly);
    EXPECT_TRUE(defaults().boolForKey(key(K::ShowIconOnDock)));
    EXPECT_EQ(w->showIconOn()->currentData().toInt(), PWC::kIconDockOnly);
    auto* model = qobject_cast<QStandardItemModel*>(w->showIconOn()->model());
    EXPECT_FALSE(model->item(w->showIconOn()->findData(PWC::kIconBarOnly))->isEnabled());
    // Dock and bar together stays selectable without a tray, because the task-bar entry still
    // leads back to the program.
    EXPECT_TRUE(model->item(w->showIconOn()->findData(PWC::kIconDockAndBar))->isEnabled());
}

TEST_F(PrefsWindowTest, TaskBarProgressSwitchHidesOrAsksForIt)
{
    open(1);
    auto* box = w->findChild<QCheckBox*>(QLatin1String(K::ShowDockMetre));
    ASSERT_TRUE(box->isChecked());
    box->click();
    // The two directions use different channels. Switching off calls a service that hides the
    // progress at once, while switching on only posts a notification, and whoever knows the
    // current progress decides whether there is something to show.
    EXPECT_EQ(calls, QStringList{QStringLiteral("hideProgress")});
    box->click();
    EXPECT_EQ(posted, QStringList{QLatin1String(PWC::kShowDockMetreIfApplicable)});
}

// ---------------------------------------------------------------- P2P

TEST(PrefsRemoteAddress, HostAndPortRules)
{
    // Without a port the address gets 4001, and a given port must be all digits between 1 and
    // 65535. So "host:70000" and "host:0" are out of range, and "host:+401" is refused although a
    // lenient number parser would take the sign. Spaces around the address are dropped, but one
    // inside makes it invalid.
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"seedbox.lan", true, "seedbox.lan", 4001},
        {"10.0.0.5:4080", true, "10.0.0.5", 4080},
        {"  10.0.0.5:4080 ", true, "10.0.0.5", 4080},
        {"[fd00::5]:4001", true, "fd00::5", 4001},
        {"[::1]", true, "::1", 4001},
        {"host:65535", true, "host", 65535},
        {"host:1", true, "host", 1},
        {"host:70000", false, "", 0},
        {"host:0", false, "", 0},
        {"host:", false, "", 0},
        {"host:40a1", false, "", 0},
        {"host:+401", false, "", 0},
        {":4001", false, "", 0}, // a port without a host
        {"a:b:c", false, "", 0},
        {"fd00::5", false, "", 0}, // IPv6 only in brackets
        {"[fd00::5", false, "", 0},
        {"[not-ip]:4001", false, "", 0},
        {"[::1]4001", false, "", 0},
        {"", false, "", 0},
        {"bad host", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto a = PWC::parseRemoteAddress(QLatin1String(c.text));
        EXPECT_EQ(a.has_value(), c.valid) << c.text;
        // The port and host are looked at only when an address came back and was expected. A wrong
        // verdict has been reported by the line above already, and an empty optional must not be
        // dereferenced.
        if (a && c.valid) {
            EXPECT_EQ(a->host, QLatin1String(c.host)) << c.text;
            EXPECT_EQ(a->port, c.port) << c.text;
        }
    }
    // The way back puts the brackets on an IPv6 address again. Without them "fd00::5:4001" could
    // not be told apart from a longer address.
    EXPECT_EQ(PWC::hostAndPort(QStringLiteral("fd00::5"), 4001), QStringLiteral("[fd00::5]:4001"));
}

TEST_F(PrefsWindowTest, ARemoteCoreIsStoredWithItsPasswordInTheKeyringAndStarted)
{
    open(3);
    w->p2pSegments()->button(1)->click();
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeLocal); // choosing the tab stores nothing
    EXPECT_FALSE(w->connectButton()->isEnabled());
    EXPECT_FALSE(w->backToLocalButton()->isEnabled());
    EXPECT_EQ(w->engineLabel()->text(), QLatin1String(PWC::kLocalEngineText));
    // Typed key by key, because the connect button has to become enabled from the user's typing
    // alone.
    QTest::keyClicks(w->remoteAddressField(), QStringLiteral("seedbox.lan"));
    EXPECT_TRUE(w->connectButton()->isEnabled());
    w->remoteUserField()->setText(QStringLiteral("ada"));
    w->remotePasswordField()->setText(QStringLiteral("s3cret"));
    w->connectButton()->click();

    // The click only starts the change: the password goes to the keyring on another thread, and
    // the settings and the notification follow its answer. Reading the settings straight after the
    // click would still find the local core.
    ASSERT_TRUE(spinUntil([&] { return !posted.isEmpty(); })) << "the switch follows the keyring's answer";
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetHost)), QStringLiteral("seedbox.lan"));
    EXPECT_EQ(defaults().integerForKey(key(K::MlnetPort)), PWC::kDefaultRemoteCorePort);
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeRemote);
    EXPECT_TRUE(defaults().boolForKey(key(K::DryRunRemoteMlnet)));
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetUser)), QStringLiteral("ada"));
    EXPECT_EQ(w->engineLabel()->text(), QStringLiteral("seedbox.lan:4001"));
    EXPECT_EQ(posted, QStringList{QStringLiteral("p2pSwitchedOn")});
    EXPECT_EQ(secrets.value(QLatin1String(PWC::kRemotePasswordSecret)), QStringLiteral("s3cret"));
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetPass)), QString()); // never in the settings file
    QFile conf(defaults().filePath());
    // Forces the settings out to disk before the file is read. Otherwise the search for the
    // password could succeed merely because the file had not been written yet.
    defaults().synchronize();
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    EXPECT_FALSE(conf.readAll().contains("s3cret"));
    EXPECT_TRUE(w->remotePasswordField()->text().isEmpty());
    EXPECT_TRUE(w->backToLocalButton()->isEnabled());

    // back to this computer's core
    w->backToLocalButton()->click();
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeLocal);
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetHost)), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(defaults().integerForKey(key(K::MlnetPort)), 42424);
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetUser)), QStringLiteral("admin"));
    EXPECT_FALSE(w->backToLocalButton()->isEnabled());
    EXPECT_EQ(w->engineLabel()->text(), QLatin1String(PWC::kLocalEngineText));

    // reopened with a remote core set, the remote tab shows it
    defaults().setString(QStringLiteral("fd00::5"), key(K::MlnetHost));
    // The host is stored bare and the port separately. The brackets appear only when the label is
    // put together, as "[fd00::5]:4080".
    defaults().setInteger(4080, key(K::MlnetPort));
    defaults().setInteger(P2PModeRemote, key(K::P2PSwitch));
    reopen(3);
    EXPECT_EQ(w->p2pSegments()->checkedId(), 1);
    EXPECT_EQ(w->engineLabel()->text(), QStringLiteral("[fd00::5]:4080"));
    EXPECT_TRUE(w->backToLocalButton()->isEnabled());
}

// A keyring that takes its time (a locked one asks for its password) does not stop the window:
// its events run meanwhile, and a choice made before the answer is not overturned by it.
TEST_F(PrefsWindowTest, ASlowKeyringLeavesTheWindowAnswering)
{
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    bool releasedInTime = false;
    storeSecret = [&](const QString& k, const QString& v) {
        std::unique_lock g(m);
        // wait_for returns the condition's value: true if the release came within ten seconds,
        // false if time ran out. Only an event on the window's thread releases it the first time,
        // so a window that waited for the keyring would end up here with false instead of hanging
        // the test forever.
        releasedInTime = cv.wait_for(g, std::chrono::seconds(10), [&] { return released; });
        Q_UNUSED(k);
        Q_UNUSED(v);
        return true;
    };
    auto release = [&] {
        {
            // The flag changes under the mutex, so the waiting thread cannot miss it between its
            // check and its sleep. The block ends before the notification so that the woken thread
            // finds the mutex free.
            std::lock_guard g(m);
            released = true;
        }
        cv.notify_all();
    };
    open(3);
    w->p2pSegments()->button(1)->click();
    w->remoteAddressField()->setText(QStringLiteral("seedbox.lan"));
    // Queued before the click, but it can run only when the window's thread gets back to its event
    // loop.
    QTimer::singleShot(0, w.get(), release); // an event the window handles while the keyring thinks
    w->connectButton()->click();
    // This wait alone would pass with a blocking window too, only ten seconds later. The flag
    // checked next is what tells the two apart.
    ASSERT_TRUE(spinUntil([&] { return !posted.isEmpty(); }));
    EXPECT_TRUE(releasedInTime) << "the window waited for the keyring";
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeRemote);

    // back to this computer's core before the keyring answers: the answer changes nothing
    {
        std::lock_guard g(m);
        released = false;
    }
    posted.clear();
    w->remoteAddressField()->setText(QStringLiteral("other.lan"));
    w->connectButton()->click();
    // The keyring call started by the click before is still held at this point, so the choice of
    // the local core is surely the later one. When the answer then arrives it belongs to a
    // connection nobody wants any more.
    w->backToLocalButton()->click();
    release();
    // An idle pool means the keyring's thread has finished and handed its answer to the main
    // thread. It also means nothing still uses the mutex, the condition variable and the flags,
    // which are local to this body and disappear with it.
    ASSERT_TRUE(spinUntil([&] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }));
    bool after = false; // queued behind the keyring's answer
    MainThread::run([&] { after = true; });
    ASSERT_TRUE(spinUntil([&] { return after; }));
    // A late answer that was obeyed would show here as remote mode and as a "p2pSwitchedOn" in
    // posted.
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeLocal);
    EXPECT_TRUE(posted.isEmpty());
}

TEST_F(PrefsWindowTest, AnInvalidRemoteAddressIsRefusedWithAnAlertOfOneButton)
{
    open(3);
    w->p2pSegments()->button(1)->click();
    w->remoteAddressField()->setText(QStringLiteral(":4001"));
    // The address is checked before anything is stored or sent. After the alert the mode, the
    // host, the keyring and the posted list must all be as if connect had not been tried.
    w->changeMlnetEngine(P2PModeRemote); // Return in the field does the same
    EXPECT_EQ(alerts, QStringList{QStringLiteral("Invalid Address.")});
    EXPECT_EQ(alertButtons.value(0), QStringList{QStringLiteral("OK")}); // no buttons with empty titles
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeLocal);
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetHost)), QStringLiteral("0.0.0.0"));
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(secrets.isEmpty());
}

TEST_F(PrefsWindowTest, P2POffAndOnTakeEffectAtTheSwitchAndTheSearchPanelHearsAtClose)
{
    // Separates what has to happen at the click from what is held back until the window closes.
    // Turning the local core on from off posts kP2PIsTurnedOnInPrefs only at close, while
    // connecting a remote core from off posts nothing further then.
    struct Case {
        int startMode;
        int segment;        // the segment chosen
        const char* remote; // with segment 1: the address connected
        QStringList atSwitch, atClose;
    } cases[] = {
        // the core stops while the window is still open, not when it closes
        {P2PModeLocal, 2, "", {QStringLiteral("p2pSwitchedOff")}, {}},
        {P2PModeOff, 0, "", {QStringLiteral("p2pSwitchedOn")}, {QLatin1String(PWC::kP2PIsTurnedOnInPrefs)}},
        {P2PModeOff, 1, "seedbox.lan:4080", {QStringLiteral("p2pSwitchedOn")}, {}}, // started on connect
        {P2PModeLocal, 0, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startMode * 10 + c.segment);
        // Written before reopen(), so the new window takes this mode as its starting point.
        // Written afterwards it would count as a change made while the window was open.
        defaults().setInteger(c.startMode, key(K::P2PSwitch));
        reopen(3);
        posted.clear();
        objects.clear();
        w->p2pSegments()->button(c.segment)->click();
        if (c.segment == 1) {
            w->remoteAddressField()->setText(QLatin1String(c.remote));
            w->connectButton()->click();
        }
        // With segment 1 the notification comes only after the keyring's answer, so the list is
        // awaited and not read once. When nothing is expected the wait is over immediately, and
        // anything arriving later would turn up in the check at close.
        EXPECT_TRUE(spinUntil([&] { return posted == c.atSwitch; })) << posted.join(u' ').toStdString();
        posted.clear();
        w->close();
        EXPECT_EQ(posted, c.atClose);
    }
    // off, on and off again while the window stays open: each switch once, nothing at close
    defaults().setInteger(P2PModeLocal, key(K::P2PSwitch));
    reopen(3);
    posted.clear();
    // Started as local and ended as off, with one report per click. Closing then has nothing to
    // add, because the core was told at each switch.
    for (int segment : {2, 0, 2})
        w->p2pSegments()->button(segment)->click();
    EXPECT_EQ(posted, (QStringList{QStringLiteral("p2pSwitchedOff"), QStringLiteral("p2pSwitchedOn"), QStringLiteral("p2pSwitchedOff")}));
    posted.clear();
    w->close();
    EXPECT_TRUE(posted.isEmpty());
    // a second close with nothing changed posts nothing again
    w->show();
    w->close();
    EXPECT_TRUE(posted.isEmpty());
}

TEST_F(PrefsWindowTest, AFailedRemoteTrialFromTheEngineQueueRevertsToTheLocalCore)
{
    // Host and mode are set before the window opens, so it comes up as if the remote core had been
    // chosen and its trial were still running.
    defaults().setString(QStringLiteral("seedbox.lan"), key(K::MlnetHost));
    defaults().setInteger(P2PModeRemote, key(K::P2PSwitch));
    defaults().setString(QStringLiteral("https://larkspan.app/configure-remote-p2p-engine.html"), key(K::RemoteEngineHelpPageURL));
    open(3);
    answer = QStringLiteral("Help");
    // Posted from a thread of its own because that is where the engine's failure comes from. The
    // window may touch its controls and show the alert only on the main thread, so the
    // notification has to be carried over.
    QThread* engineQueue = QThread::create([] { NotificationCenter::defaultCenter().post(QLatin1String(PWC::kMlnetToRemoteFailed)); });
    engineQueue->start();
    // The end of the thread does not mean the alert has been shown. It is queued for the main
    // thread, and the spinning below is what lets it run.
    ASSERT_TRUE(engineQueue->wait(5000));
    delete engineQueue;
    ASSERT_TRUE(spinUntil([&] { return !alerts.isEmpty(); }, 5000));
    EXPECT_EQ(alerts, QStringList{QStringLiteral("Failed to Connect Remote P2P Engine")});
    EXPECT_EQ(alertButtons.value(0), (QStringList{QStringLiteral("OK"), QStringLiteral("Help")}));
    // The Help button opens the page from the settings with the bundle version added, "?ver=2.3"
    // here, which comes from the services' bundleVersion.
    EXPECT_TRUE(calls.contains(QStringLiteral("open https://larkspan.app/configure-remote-p2p-engine.html?ver=2.3")));
    // The revert to the local core happens whichever button is pressed; pressing Help does not
    // keep the remote settings.
    EXPECT_EQ(defaults().integerForKey(key(K::P2PSwitch)), P2PModeLocal);
    EXPECT_EQ(defaults().stringForKey(key(K::MlnetHost)), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(w->p2pSegments()->checkedId(), 0);
}

TEST_F(PrefsWindowTest, ServerListAddressReachesTheCoreOnlyWhenItIsHttpAndTheAlertSaysWhatTheCoreMadeOfIt)
{
    open(3);
    using R = LKP2PWebReply;
    struct Case {
        const char* text;
        R reply;
        const char* sent;  // "" when refused before sending
        const char* alert;
    } cases[] = {
        {"ftp://lists.example/server.met", R::Taken, "", "Illegal URL detected."},
        {"javascript:alert(1)", R::Taken, "", "Illegal URL detected."},
        {"http://", R::Taken, "", "Illegal URL detected."},
        {"http://lists.example/server.met?a=1&b=2", R::Taken, "servers http://lists.example/server.met?a=1&b=2",
         "A server list update request has been sent to P2P engine."},
        {"https://lists.example/s+p.met", R::LoginRefused, "servers https://lists.example/s+p.met",
         "The P2P engine refused the server list update: it did not accept Larkspan's login."},
        {"http://lists.example/server.met", R::NoCore, "servers http://lists.example/server.met",
         "The P2P engine is not running; the server list update was not sent."},
        {"http://lists.example/server.met", R::Failed, "servers http://lists.example/server.met",
         "The P2P engine could not take the server list update."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        calls.clear();
        alerts.clear();
        serverListReply = c.reply;
        w->serverListField()->setText(QLatin1String(c.text));
        QTest::keyClick(w->serverListField(), Qt::Key_Return);
        // An empty sent string starts with its terminating zero, so *c.sent is false and the
        // expected list has no entries.
        EXPECT_EQ(calls, *c.sent ? QStringList{QLatin1String(c.sent)} : QStringList());
        EXPECT_EQ(alerts, QStringList{QLatin1String(c.alert)});
    }
}

// ---------------------------------------------------------------- Remote

TEST_F(PrefsWindowTest, LinkingGoesThroughItsStatesAndStoresTheAccount)
{
    open(LKPrefsWindowPort::kRemotePane);
    EXPECT_FALSE(w->welcomeGroup()->isHidden());
    EXPECT_TRUE(w->linkedGroup()->isHidden());
    w->linkButton()->click();
    // startSignIn only counts, so the window stays in its connecting state until the case answers.
    // The button is disabled meanwhile, which keeps a second click from starting another sign-in.
    EXPECT_EQ(cloud->signIns, 1);
    EXPECT_EQ(w->linkButton()->text(), QStringLiteral("Connecting..."));
    EXPECT_FALSE(w->linkButton()->isEnabled());

    cloud->loading = true; // the sign-in page is still loading: not an answer yet
    // The observer is called directly and not through finishSignIn, because that would also mark
    // the session as linked. An answer without an error while the page still loads must not lead
    // to an account load.
    cloud->observer(Error::None);
    EXPECT_EQ(cloud->accountLoads, 0);
    cloud->loading = false;
    // A minute is far longer than the case runs, so the finalizing state holds still long enough
    // to be checked. The next window gets a delay of 0 again from open().
    w->setFinalizeDelayMs(60 * 1000);
    cloud->finishSignIn(Error::None);
    EXPECT_EQ(w->linkButton()->text(), QStringLiteral("Finalizing..."));
    reopen(LKPrefsWindowPort::kRemotePane); // a pending finish dies with its window
    EXPECT_EQ(cloud->accountLoads, 0);

    // the session is linked but the account name never came: it is read at once, no sign-in
    w->linkButton()->click();
    EXPECT_EQ(cloud->signIns, 1);
    EXPECT_EQ(cloud->accountLoads, 1);
    EXPECT_EQ(defaults().stringForKey(key(K::DropboxName)), QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(defaults().stringForKey(key(K::DropboxID)), QStringLiteral("dbid:42"));
    EXPECT_EQ(defaults().stringForKey(key(K::RemoteDownloadSP)), QLatin1String(PWC::kDropBox));
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteModeOff)), 0);
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteAsDefault)), 0);
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteSleep)), 0);
    // Counted, not compared as a whole list, because posted also holds what the controller was
    // told.
    EXPECT_EQ(posted.count(QLatin1String(PWC::kDropboxLinked)), 1);
    EXPECT_EQ(w->linkButton()->text(), QStringLiteral("Dropbox"));
    EXPECT_TRUE(w->welcomeGroup()->isHidden());
    EXPECT_FALSE(w->linkedGroup()->isHidden());
    EXPECT_EQ(w->connectingService(), QStringLiteral("Dropbox (Ada Lovelace)"));

    // linked: the button changes nothing
    w->linkRemoteDownload();
    EXPECT_EQ(cloud->accountLoads, 1);
    EXPECT_EQ(cloud->signIns, 1);
    EXPECT_EQ(cloud->observersSet, 2); // once per window, not once per attempt
}

TEST_F(PrefsWindowTest, LinkingErrorsAreShownAndStoreNothing)
{
    open(LKPrefsWindowPort::kRemotePane);
    w->linkButton()->click();
    cloud->finishSignIn(Error::Failed);
    EXPECT_EQ(notices, QStringList{QStringLiteral("Error linking with Dropbox. Please try again later. (forced)")});
    EXPECT_TRUE(w->linkButton()->isEnabled());
    EXPECT_EQ(w->linkButton()->text(), QStringLiteral("Dropbox"));

    cloud->accountError = Error::Failed;
    // An old name is planted here to show that a failed account load clears the stored account and
    // does not merely skip writing a new one.
    defaults().setString(QStringLiteral("stale"), key(K::DropboxName));
    w->linkButton()->click();
    cloud->finishSignIn(Error::None);
    // Even with a delay of 0 the account load is run from the event loop, so it has not happened
    // yet when finishSignIn returns.
    ASSERT_TRUE(spinUntil([&] { return cloud->accountLoads == 1; }, 5000));
    EXPECT_EQ(notices.last(), QStringLiteral("Error connecting Dropbox account (forced)"));
    EXPECT_EQ(defaults().stringForKey(key(K::DropboxName)), QString());
    EXPECT_EQ(defaults().stringForKey(key(K::DropboxID)), QString());
    EXPECT_EQ(defaults().stringForKey(key(K::RemoteDownloadSP)), QString());
    EXPECT_FALSE(posted.contains(QLatin1String(PWC::kDropboxLinked)));
}

TEST_F(PrefsWindowTest, UnlinkingClearsTheRemoteStateWhateverTheDeleteAnswers)
{
    // A file that is already gone counts as deleted, so NotFound gives no notice. A real failure
    // gives one, but the local link is removed all the same; otherwise a user without a connection
    // could never unlink.
    struct Case {
        Error deleteError;
        bool notice;
    } cases[] = {{Error::None, false}, {Error::NotFound, false}, {Error::Failed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.deleteError));
        // Provider, account name and session are all set, because a provider without a name would
        // be undone as soon as the pane shows, and there would be nothing left to unlink.
        defaults().setString(QLatin1String(PWC::kDropBox), key(K::RemoteDownloadSP));
        defaults().setString(QStringLiteral("Ada"), key(K::DropboxName));
        LKAppUtil::setRemoteModeOff(false);
        cloud->linked = true;
        cloud->deleteError = c.deleteError;
        cloud->deleted.clear();
        notices.clear();
        posted.clear();
        reopen(LKPrefsWindowPort::kRemotePane);
        w->unlinkButton()->click();
        EXPECT_EQ(cloud->deleted, QStringList{QStringLiteral("/.larkspan-host-SERIAL000001")});
        EXPECT_EQ(notices, c.notice ? QStringList{QStringLiteral("Unlinking failed")} : QStringList());
        EXPECT_EQ(posted.count(QStringLiteral("remoteUnlinked")), 1);
        EXPECT_EQ(defaults().stringForKey(key(K::RemoteDownloadSP)), QString());
        EXPECT_EQ(defaults().stringForKey(key(K::DropboxName)), QString());
        // Unlinking also leaves the computer refusing remote downloads, although the round began
        // by accepting them.
        EXPECT_TRUE(LKAppUtil::isRemoteModeOff());
        EXPECT_FALSE(cloud->linked);
        EXPECT_FALSE(w->welcomeGroup()->isHidden());
    }
    // the unlink notice has told the cloud agent already; the refresh after it is the new baseline
    w->close();
    EXPECT_EQ(posted.count(QLatin1String(PWC::kRemoteModeOffChanged)), 0);
}

TEST_F(PrefsWindowTest, AHalfFinishedLinkIsUndoneWhenThePaneShows)
{
    // The provider is stored but no account name, which marks a link that never got finished.
    // Showing the pane removes the provider and ends the session, so the user starts again from
    // the welcome view.
    defaults().setString(QLatin1String(PWC::kDropBox), key(K::RemoteDownloadSP));
    cloud->linked = true;
    open(LKPrefsWindowPort::kRemotePane);
    EXPECT_EQ(defaults().stringForKey(key(K::RemoteDownloadSP)), QString());
    EXPECT_FALSE(cloud->linked);
}

TEST_F(PrefsWindowTest, RefusingRemoteDownloadsTurnsTheAwakeMenuOff)
{
    defaults().setString(QLatin1String(PWC::kDropBox), key(K::RemoteDownloadSP));
    defaults().setString(QStringLiteral("Ada"), key(K::DropboxName));
    LKAppUtil::setRemoteModeOff(false);
    LKAppUtil::setRemoteSleepEnabled(true);
    open(LKPrefsWindowPort::kRemotePane);
    ASSERT_TRUE(w->acceptRemoteCheck()->isChecked());
    w->acceptRemoteCheck()->click();
    // The check box is the reverse of its key: ticked means RemoteModeOff is 0. Refusing also
    // moves RemoteSleep to 1 and locks its menu, and accepting again sets both keys back to 0 and
    // frees the menu.
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteModeOff)), 1);
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteSleep)), 1);
    EXPECT_FALSE(w->remoteSleepSelect()->isEnabled());
    w->acceptRemoteCheck()->click();
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteModeOff)), 0);
    EXPECT_EQ(defaults().integerForKey(key(K::RemoteSleep)), 0);
    EXPECT_TRUE(w->remoteSleepSelect()->isEnabled());
    w->close();
    EXPECT_FALSE(posted.contains(QLatin1String(PWC::kRemoteModeOffChanged))); // back where it was
    // The window is compared with its state when it was last shown, not by the number of clicks.
    // Two clicks cancelled out before; one click after this showing is a real difference and is
    // posted once.
    open(LKPrefsWindowPort::kRemotePane);
    w->acceptRemoteCheck()->click();
    w->close();
    EXPECT_EQ(posted.count(QLatin1String(PWC::kRemoteModeOffChanged)), 1);
}

// ---------------------------------------------------------------- System

// what Larkspan on Linux catches, as the browser extension does
const QString kPluginOffText =
    QStringLiteral("Catching downloads of archives, disc images, packages and programs (.zip, .iso, .deb, .AppImage, .torrent etc.).");

TEST_F(PrefsWindowTest, PluginButtonShowsTheInstalledStateAndAlerts)
{
    pluginOn = true; // the switch says on, but the browser's link is missing
    open(4);
    EXPECT_FALSE(w->oneClickButton()->isChecked());
    EXPECT_EQ(w->npapiText()->text(), kPluginOffText);

    // The folder is created first because QFile::link makes only the link itself. The link points
    // to an existing temporary folder, which has to live as long as the case does.
    const QString link = LKAppUtil::pluginLinkPath();
    QDir().mkpath(QFileInfo(link).absolutePath());
    QTemporaryDir target;
    ASSERT_TRUE(QFile::link(target.path(), link));
    // Choosing the pane already shown makes it read the state again. Switch and link are now both
    // there, which is what the button needs to show as enabled.
    paneAction(PrefsPanePosition::System)->trigger();
    EXPECT_TRUE(w->oneClickButton()->isChecked());
    EXPECT_EQ(w->npapiText()->text(), QStringLiteral("Enabled. Click again to disable."));

    w->oneClickButton()->click();
    EXPECT_EQ(calls, QStringList{QStringLiteral("plugin off")});
    EXPECT_EQ(alerts, QStringList{QStringLiteral("One-click Plugin Disabled")});
    EXPECT_FALSE(w->oneClickButton()->isChecked());
    EXPECT_EQ(w->npapiText()->text(), kPluginOffText);
}

TEST_F(PrefsWindowTest, MakeDefaultRegistersTheTypeAndShowsWhatTheDesktopAnswers)
{
    open(4);
    const QString others = QStringLiteral("Another program opens: .torrent files, magnet links, eD2k links");
    const QString ours = QStringLiteral("Larkspan opens .torrent files, magnet links and eD2k links.");
    EXPECT_TRUE(spinUntil([&] { return w->handlerState()->text() == others; })) << w->handlerState()->text().toStdString();
    // Each make-default button has the type it registers as its object name.
    for (const QString& type : LKDesktopIntegration::handledTypes())
        w->findChild<QPushButton*>(type)->click();
    EXPECT_TRUE(spinUntil([&] { return w->handlerState()->text() == ours; })) << w->handlerState()->text().toStdString();
    // Browser buttons are told apart by a tag property and not by their text. A button without the
    // property gives 0 and is passed over.
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->property(PWC::kTagProperty).toInt() == LKAppUtil::kBrowserFirefox)
            b->click();
    EXPECT_EQ(calls, QStringList{QStringLiteral("extension 401")});
}

TEST_F(PrefsWindowTest, ASlowDesktopDoesNotHoldTheWindow)
{
    // an xdg-mime that answers only when the test lets it, as one on a busy desktop takes seconds
    QTemporaryDir bin;
    // Two marker files let the test and the script talk: the script creates asked when it is
    // started, and it stays in its loop until the test creates release.
    const QString release = bin.filePath(QStringLiteral("release")), asked = bin.filePath(QStringLiteral("asked"));
    QFile standIn(bin.filePath(QStringLiteral("xdg-mime")));
    ASSERT_TRUE(standIn.open(QIODevice::WriteOnly));
    // Both paths are filled in by one arg call, so a percent sign inside the first path is not
    // taken for the second marker. Whatever type it is asked about, the script answers
    // larkspan.desktop.
    standIn.write(QStringLiteral("#!/bin/sh\ntouch '%1'\nwhile [ ! -e '%2' ]; do sleep 0.02; done\necho larkspan.desktop\n")
                      .arg(asked, release).toUtf8());
    // Closing writes out the buffered script; it has to be complete before the window starts it.
    standIn.close();
    standIn.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // The temporary folder comes first so that its xdg-mime is found before an installed one. The
    // old path stays behind it, since the script needs touch and sleep.
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    handlersFromDesktop = true;
    open(4);
    // the window's events go on while the desktop has not answered
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    // Both conditions together show that the question was under way and the event loop kept
    // turning. A window that waited for the script would let no timer tick.
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(asked) && ticks >= 5; })) << "ticks " << ticks;
    EXPECT_FALSE(QFile::exists(release));
    QFile released(release);
    // Opening the file for writing creates it, which is all the script's loop looks for.
    ASSERT_TRUE(released.open(QIODevice::WriteOnly));
    EXPECT_TRUE(spinUntil([&] { return w->handlerState()->text() == QStringLiteral("Larkspan opens .torrent files, magnet links and eD2k links."); }))
        << w->handlerState()->text().toStdString();
    // The environment belongs to the whole process, so the old path is put back for the cases that
    // run after this one.
    qputenv("PATH", path);
}

// The extension buttons install the browser helper for this user and open the extension; the
// pane's state line says, each time it is shown, which browsers have the helper.
TEST_F(PrefsWindowTest, ExtensionButtonsInstallTheHelperAndTheStateLineFollowsTheFiles)
{
    // Has to come before open(), which is when the services are put together.
    programExtensions = true;
    LKAppUtil::setPluginResourceFolder(QStringLiteral(LARKSPAN_SHARE_FOLDER));
    LKBrowserExtension::setHostProgram(QStringLiteral(LARKSPAN_BROWSER_HOST_PROGRAM));
    QStringList launched;
    // Records each start without running a browser. Reporting google-chrome as failed makes the
    // program go on to the next candidate, which is why the launched list further down has
    // chromium after it.
    LKBrowserExtension::setLauncher([&](const QString& program, const QStringList& args) {
        launched << (QStringList{program} + args).join(QLatin1Char(' '));
        return program != QLatin1String("google-chrome");
    });
    auto button = [this](int tag) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->property(PWC::kTagProperty).toInt() == tag)
                return b;
        // The cast gives this return the same type as the one in the loop; with a bare nullptr the
        // lambda's return type could not be deduced.
        return static_cast<QPushButton*>(nullptr);
    };
    open(4);
    EXPECT_EQ(w->extensionState()->text(),
              QStringLiteral("The browser helper is not installed. A button installs it and opens the extension."));
    button(LKAppUtil::kBrowserFirefox)->click();
    EXPECT_EQ(alerts, QStringList{QStringLiteral("Firefox extension")});
    EXPECT_EQ(w->extensionState()->text(), QStringLiteral("The browser helper is installed for Firefox, not for Chrome / Chromium."));
    button(LKAppUtil::kBrowserChrome)->click();
    EXPECT_EQ(alerts.value(1), QStringLiteral("Chrome / Chromium extension"));
    EXPECT_EQ(w->extensionState()->text(), QStringLiteral("The browser helper is installed for Firefox and Chrome / Chromium."));
    EXPECT_EQ(launched, (QStringList{QStringLiteral("firefox ") + LKBrowserExtension::firefoxPackage(),
                                     QStringLiteral("google-chrome chrome://extensions/"),
                                     QStringLiteral("chromium chrome://extensions/")}));

    // a manifest taken away by hand shows when the pane is shown again
    QFile::remove(LKBrowserExtension::hostManifestPaths(LKAppUtil::kBrowserFirefox).at(0));
    // Leaves the pane and comes back so that it is shown again and looks at the files afresh. The
    // Firefox manifest is gone by now, so only Chrome / Chromium may be named.
    paneAction(PrefsPanePosition::General)->trigger();
    paneAction(PrefsPanePosition::System)->trigger();
    EXPECT_EQ(w->extensionState()->text(), QStringLiteral("The browser helper is installed for Chrome / Chromium, not for Firefox."));
    // The launcher refers to the local list launched, so it must be removed before the case ends.
    // All three settings are global and would otherwise reach the cases after this one.
    LKBrowserExtension::setLauncher({});
    LKBrowserExtension::setHostProgram(QString());
    LKAppUtil::setPluginResourceFolder(QString());
}

TEST(PrefsDesktopFiles, AutostartEntryRoundTripsTheProgramPathAndGoesWhenOff)
{
    // The Exec= value read back the way a desktop reads it: the string escapes first, then the
    // quoting of the command line.
    auto execArguments = [](const QString& value) {
        QString unescaped;
        for (qsizetype i = 0; i < value.size(); ++i) {
            // First pass, undoing the string escapes: backslash-s becomes a space, backslash-n a
            // line break, and any other escaped character stands for itself. A single backslash at
            // the very end has nothing to escape and is kept.
            if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
                const QChar n = value[++i];
                unescaped += n == QLatin1Char('s') ? QChar(' ') : n == QLatin1Char('n') ? QChar('\n') : n;
            } else {
                unescaped += value[i];
            }
        }
        QStringList args;
        QString cur;
        // any remembers that the current argument contained a quote, so a pair of quotes with
        // nothing between them still counts as an argument, an empty one.
        bool quoted = false, any = false;
        for (qsizetype i = 0; i < unescaped.size(); ++i) {
            const QChar c = unescaped[i];
            if (quoted && c == QLatin1Char('\\') && i + 1 < unescaped.size()) {
                // Second pass, inside quotes: the character after a backslash is taken literally.
                // A path's single backslash can thus be written as four in the file; the first
                // pass makes two of them and this one leaves one.
                cur += unescaped[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = !quoted;
                any = true;
            } else if (c == QLatin1Char('%') && i + 1 < unescaped.size() && unescaped[i + 1] == QLatin1Char('%')) {
                // A doubled percent sign stands for a single one, so "100%%" reads as "100%". A
                // lone percent would start a field code in an Exec line.
                cur += c;
                ++i;
            } else if (c == QLatin1Char(' ') && !quoted) {
                // Spaces between arguments end the current one, but several in a row do not
                // produce empty arguments.
                if (any || !cur.isEmpty())
                    args << cur;
                cur.clear();
                any = false;
            } else {
                cur += c;
            }
        }
        // The last argument has no space after it, so it is added here.
        if (any || !cur.isEmpty())
            args << cur;
        return args;
    };
    const QString entry = LKDesktopIntegration::autostartEntryPath();
    EXPECT_EQ(entry, QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/larkspan.desktop"));
    // The three paths cover a space, nothing special, and the characters that need care on an Exec
    // line: quote, dollar, backtick, backslash and percent. Each round overwrites the same entry.
    for (const QString& program : {QStringLiteral("/opt/My Apps/larkspan"), QStringLiteral("/usr/bin/larkspan"),
                                   QStringLiteral("/home/a\"b/$HOME/`x`/back\\slash/100%/larkspan")}) {
        SCOPED_TRACE(program.toStdString());
        ASSERT_TRUE(LKDesktopIntegration::setStartAtLogin(true, program));
        QFile f(entry);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QString exec;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("Exec=")))
                exec = line.mid(5);
        // Expecting a list of exactly one argument catches two errors at once: a character changed
        // on the way, and a path broken apart at its space.
        EXPECT_EQ(execArguments(exec), QStringList{program});
    }
    // A path without special characters is written as it is, with no quotes around it.
    EXPECT_EQ(LKDesktopIntegration::quoteExecArgument(QStringLiteral("/usr/bin/larkspan")), QStringLiteral("/usr/bin/larkspan"));
    // Switching off needs no program path, because the entry is simply deleted. Doing it again
    // with no entry left also counts as success.
    ASSERT_TRUE(LKDesktopIntegration::setStartAtLogin(false, QString()));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(LKDesktopIntegration::setStartAtLogin(false, QString())); // already off
}

TEST(PrefsDesktopFiles, XdgMimeAnswersLarkspanAfterMakeDefault)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
        GTEST_SKIP() << "xdg-mime is not installed";
    // the throw-away home of this test knows the program's desktop entry
    const QString apps = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
    // QFile::copy creates no folders, so the target folder has to exist first. The copy also fails
    // when the target file is already there, so this depends on a fresh home.
    QDir().mkpath(apps);
    ASSERT_TRUE(QFile::copy(QStringLiteral(LARKSPAN_SOURCE_DIR "/resources/larkspan.desktop"), apps + QStringLiteral("/larkspan.desktop")));
    // another program holds magnet links first
    QFile other(apps + QStringLiteral("/other-client.desktop"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("[Desktop Entry]\nType=Application\nName=Other\nExec=true %U\nMimeType=x-scheme-handler/magnet;\n");
    // Written out and closed before xdg-mime runs, as it is another process and sees only what has
    // reached the file.
    other.close();
    // execute waits until the program has ended, so the other client is the registered handler
    // before the next line asks.
    QProcess::execute(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QStringLiteral("other-client.desktop"),
                                                   QStringLiteral("x-scheme-handler/magnet")});
    // Makes sure the answer really comes from the desktop: it names the other program first, so
    // the later larkspan.desktop can only be the result of the two calls that follow.
    EXPECT_EQ(LKDesktopIntegration::defaultHandler(QStringLiteral("x-scheme-handler/magnet")), QStringLiteral("other-client.desktop"));
    LKAppUtil::setAsDefaultMagnetApp();
    LKAppUtil::setAsDefaultTorrentApp();
    EXPECT_EQ(LKDesktopIntegration::defaultHandler(QStringLiteral("x-scheme-handler/magnet")), QStringLiteral("larkspan.desktop"));
    EXPECT_EQ(LKDesktopIntegration::defaultHandler(QStringLiteral("application/x-bittorrent")), QStringLiteral("larkspan.desktop"));
}
