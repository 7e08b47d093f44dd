// The new-transfer window: Start's rule, how it opens, where Start sends the links (against a
// stand-in for the download-host chooser and the alert), its hints and switches.
#include "AppVersion.h"
#include "LKNewTransWindowController.h"
#include "core/LKDefaultsKeys.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "support/SpinUntil.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace K = LKDefaultsKey;
using NTC = LKNewTransWindowController;

namespace {
// Stored as this computer's own serial in SetUp, so a local start must name it as its target host;
// kStudio plays the other computer.
const QString kOwnSerial = QStringLiteral("OWN0000000001");
const QString kStudio = QStringLiteral("STUDIO000001");

Defaults& defaults() { return Defaults::standard(); }

// Gives each test a new window whose outward effects end up in lists: posted notifications, alert
// titles, opened addresses and preference panes. The lists keep growing within a test, so a test
// that counts entries clears them between its steps.
class NewTransWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are stored before the window is built further down, so whatever it reads while
        // being constructed is already in place.
        defaults().setString(kOwnSerial, QLatin1String(K::Serial));
        defaults().setString(QStringLiteral("https://larkspan.app/help/remote-download"), QLatin1String(K::RemoteHelpPageURL));
        // These are the three names the window posts. The chooser's answer,
        // kStartRemoteDownloadWithDHSN, is left out because the tests post it themselves; the size
        // of posted therefore counts the window's output alone.
        for (const char* name : {NTC::kAddTask, NTC::kChooseDHForNewURL, NTC::kShowChooseDH})
            regs_.emplace_back(QLatin1String(name), [this](const Notification& n) {
                posted.append({n.name, n.object});
            });
        // Answers an alert at once instead of showing it. The title in answer is looked up in
        // button order: found at index 2 it returns kAlertFirstButtonReturn + 2, and a title that
        // no button carries gives -1 and so kAlertNoAnswer.
        AlertPresenter::setPresenter([this](AlertRequest& r) {
            alerts << r.title;
            const int i = int(r.buttonsInOrder().indexOf(answer));
            return i < 0 ? int(kAlertNoAnswer) : int(kAlertFirstButtonReturn) + i;
        });
        w = std::make_unique<NTC>(false);
        // Both hooks are replaced before any test acts on the window, so a help page or preference
        // pane that is asked for is noted and nothing opens on the desktop.
        w->openUrl = [this](const QUrl& u) { opened << u.toString(); };
        w->setOpenPreferencePane([this](int pane) { panes << pane; });
    }
    void TearDown() override
    {
        // The window goes first, so an alert raised during its destruction would still meet the
        // presenter above. The presenter is then removed because it holds a pointer to this
        // fixture, which is gone by the next test.
        w.reset();
        AlertPresenter::setPresenter({});
    }

    // Being linked is just this stored text here; no account is contacted.
    void linkAccount(bool on) { defaults().setString(on ? QStringLiteral("dropbox") : QString(), QLatin1String(K::RemoteDownloadSP)); }
    void knowHost(const QString& serial, const QString& name)
    {
        // The dictionary is read, extended and written back whole, so hosts added earlier stay in
        // the list; adding a serial a second time replaces its entry.
        QVariantMap hosts = defaults().dictionaryForKey(QLatin1String(K::RemoteHosts));
        hosts.insert(serial, QVariantMap{{QStringLiteral("hostname"), name}});
        defaults().setObject(hosts, QLatin1String(K::RemoteHosts));
    }
    void type(const QString& text)
    {
        // Focus comes first, as it would for a person typing. The text then replaces what the
        // field held, so successive calls do not add up.
        w->urlField()->setFocus();
        w->urlField()->setPlainText(text);
    }
    QStringList postedNames() const
    {
        QStringList names;
        for (const auto& p : posted)
            names << p.first;
        return names;
    }
    // Takes the object of the latest notification. With nothing posted, or an object of another
    // type, the result is a default request, so a comparison fails cleanly instead of reading past
    // the list.
    LKAddRequest request() const { return posted.isEmpty() ? LKAddRequest() : posted.last().second.value<LKAddRequest>(); }

    std::vector<NotificationRegistration> regs_;
    QList<QPair<QString, QVariant>> posted;
    QStringList alerts, opened;
    QList<int> panes;
    // Title of the button the next alert is answered with; a test changes it before the call that
    // raises the alert.
    QString answer = QStringLiteral("Cancel");
    std::unique_ptr<NTC> w;
};
} // namespace

TEST_F(NewTransWindowTest, StartLightsUpOnceALineIsALink)
{
    const struct {
        const char* text;
        bool ok;
    } rows[] = {
        {"", false},
        {"   ", false},
        {" \n\t\n ", false},
        {"http://a.example/f.zip", true},
        {"not a link", false},
        {"notes\nhttp://a.example/f.zip\nmore notes", true}, // one acceptable line is enough
        {"\n\nftp://a.example/f.iso", true},
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true},
        {"a\nb\n", false},
    };
    // One window serves all the rows, so the order matters: "not a link" follows an accepted link
    // and thereby checks that Start goes dark again, not just that it lights up.
    w->showWindow(NewTransOrigin::Menu, false);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(NTC::acceptableText(QLatin1String(r.text)), r.ok);
        type(QLatin1String(r.text));
        EXPECT_EQ(w->startButton()->isEnabled(), r.ok);
        // The name of the image in use is kept as a property on the button, which lets the look be
        // checked without comparing pixels.
        EXPECT_EQ(w->startButton()->property(NTC::kImageProperty).toString(),
                  QLatin1String(r.ok ? "Urlbox_Button_Blue" : "Urlbox_Button"));
        // The placeholder follows whether there is any text, not whether the text is usable: three
        // spaces hide it while Start stays disabled.
        EXPECT_EQ(w->placeHolder()->isVisibleTo(w.get()), QLatin1String(r.text).isEmpty());
    }

    // all three lines go on as typed, to this computer
    type(QStringLiteral("notes\nhttp://a.example/f.zip\nmore notes"));
    QTest::mouseClick(w->startButton(), Qt::LeftButton);
    ASSERT_EQ(postedNames(), QStringList{QLatin1String(NTC::kAddTask)});
    // The whole request is compared, so fields not named here must still have their default
    // values.
    EXPECT_EQ(request(), (LKAddRequest{.links = QStringLiteral("notes\nhttp://a.example/f.zip\nmore notes"), .targetHost = kOwnSerial}));
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->urlField()->toPlainText().isEmpty()); // cleared after the start
    EXPECT_FALSE(w->startButton()->isEnabled());
}

TEST_F(NewTransWindowTest, OpenModeByOriginRemoteAsDefaultAndForce)
{
    // Two lines, of which one is a link. The first must never reach the field, which the exact
    // comparison of the field's text below would reveal.
    QGuiApplication::clipboard()->setText(QStringLiteral("secret-token\nhttp://a.example/copied.zip"));
    const struct {
        NewTransOrigin origin;
        bool remoteAsDefault, forced;
        bool remote, pasted;
    } rows[] = {
        {NewTransOrigin::Button, false, false, false, false},
        {NewTransOrigin::Button, true, false, true, false},
        {NewTransOrigin::Button, false, true, false, false}, // a button follows the setting only
        {NewTransOrigin::Menu, true, false, false, false},   // a menu follows the force only
        {NewTransOrigin::Menu, false, true, true, false},
        {NewTransOrigin::ClipboardCheck, false, false, false, true},
        {NewTransOrigin::ClipboardCheck, true, true, true, true},
        {NewTransOrigin::None, true, false, false, true},
    };
    for (const auto& r : rows) {
        // Packs the row into one number for the failure message: the last digit is the force, the
        // one before it the setting, and the rest the origin. A trace ending in 11 had both on.
        SCOPED_TRACE(int(r.origin) * 100 + r.remoteAsDefault * 10 + r.forced);
        const NTC::OpenMode m = NTC::openMode(r.origin, r.remoteAsDefault, r.forced);
        EXPECT_EQ(m.remote, r.remote);
        EXPECT_EQ(m.paste, r.pasted);

        // The rule has just been checked as a pure function; now the same inputs go through the
        // window. The setting has to be stored before showWindow, since that call is given the
        // origin and the force but not the setting.
        defaults().setInteger(r.remoteAsDefault ? 1 : 0, QLatin1String(K::RemoteAsDefault));
        // Text from an earlier use must not survive an opening: rows that paste nothing expect an
        // empty field, and rows that paste expect the copied link alone.
        w->urlField()->setPlainText(QStringLiteral("left over"));
        w->showWindow(r.origin, r.forced);
        EXPECT_EQ(w->isRemote(), r.remote);
        EXPECT_EQ(w->cloudButton()->property(NTC::kImageProperty).toString(),
                  QLatin1String(r.remote ? "Urlbox_RemoteSwitch_On" : "Urlbox_RemoteSwitch"));
        // only the accepted links of the clipboard, ending their line
        EXPECT_EQ(w->urlField()->toPlainText(), r.pasted ? QStringLiteral("http://a.example/copied.zip\n") : QString());
        EXPECT_EQ(w->startButton()->isEnabled(), r.pasted);
        w->closeAndClear();
    }
}

TEST_F(NewTransWindowTest, StartDecisionTable)
{
    using D = NTC::StartDecision;
    // The questions are asked in a fixed order: remote or not, then account, then host. Row two
    // has an account and a known host yet stays Local; row three has a known host but no account,
    // so it gets ConnectFirst and not Remote.
    const struct {
        bool remote, linked;
        const char* host;
        bool known;
        D decision;
    } rows[] = {
        {false, false, "", false, D::Local},
        {false, true, "STUDIO000001", true, D::Local},
        {true, false, "STUDIO000001", true, D::ConnectFirst},
        {true, true, "STUDIO000001", true, D::Remote},
        {true, true, "STUDIO000001", false, D::ChooseHost}, // the host vanished from the list
        {true, true, "", false, D::ChooseHost},
    };
    for (const auto& r : rows)
        EXPECT_EQ(NTC::startDecision(r.remote, r.linked, QLatin1String(r.host), r.known), r.decision) << r.host << r.remote << r.linked;
}

TEST_F(NewTransWindowTest, RemoteStartGoesToTheDefaultHostOrWaitsForTheChooser)
{
    // A remote start needs all three of these: a linked account, a host in the list, and that
    // host's serial as the default. The later steps take the host away and watch the path change.
    linkAccount(true);
    knowHost(kStudio, QStringLiteral("Studio"));
    defaults().setString(kStudio, QLatin1String(K::RemoteDefaultDH));

    // a default host: straight there
    w->showWindow(NewTransOrigin::Menu, true);
    // The default host is taken over when the window opens, before anything is typed or started.
    EXPECT_EQ(w->chosenHost(), kStudio);
    type(QStringLiteral("http://a.example/one.zip"));
    w->start();
    EXPECT_EQ(request().targetHost, kStudio);

    // the default host has left the list: it is forgotten and the chooser is asked
    defaults().setObject(QVariantMap(), QLatin1String(K::RemoteHosts));
    // Drops the first start's request, so that the list of names below holds what the second start
    // posted and nothing else.
    posted.clear();
    w->showWindow(NewTransOrigin::Menu, true);
    type(QStringLiteral("http://a.example/two.zip"));
    w->start();
    EXPECT_EQ(postedNames(), QStringList{QLatin1String(NTC::kChooseDHForNewURL)});
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->urlField()->toPlainText(), QStringLiteral("http://a.example/two.zip")); // waits for the choice
    EXPECT_TRUE(w->chosenHost().isEmpty());

    // the chooser answers; an unusable serial from another machine changes nothing
    NotificationCenter::defaultCenter().post(QLatin1String(NTC::kStartRemoteDownloadWithDHSN), QStringLiteral("X-1;rm -rf"));
    // Still the one request to the chooser: the answer was dropped without an add-task
    // notification, and the typed link goes on waiting for a usable one.
    EXPECT_EQ(posted.size(), 1);
    knowHost(QStringLiteral("DESK00000002"), QStringLiteral("Desk"));
    NotificationCenter::defaultCenter().post(QLatin1String(NTC::kStartRemoteDownloadWithDHSN), QStringLiteral("DESK00000002"));
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted.last().first, QLatin1String(NTC::kAddTask));
    // The link typed before the chooser was asked is sent together with the serial the chooser
    // answered with, so the text has to outlive the hiding of the window.
    EXPECT_EQ(request(), (LKAddRequest{.links = QStringLiteral("http://a.example/two.zip"), .targetHost = QStringLiteral("DESK00000002")}));
    // Emptying the field is what makes the start happen once: it was the waiting text, and a
    // repeated answer finds none.
    EXPECT_TRUE(w->urlField()->toPlainText().isEmpty());

    // a later answer of the chooser finds nothing to send
    NotificationCenter::defaultCenter().post(QLatin1String(NTC::kStartRemoteDownloadWithDHSN), QStringLiteral("DESK00000002"));
    EXPECT_EQ(posted.size(), 2);
}

TEST_F(NewTransWindowTest, RemoteWithoutALinkedAccountAsksToConnectFirst)
{
    linkAccount(false);
    w->showWindow(NewTransOrigin::Menu, true);
    type(QStringLiteral("http://a.example/f.zip"));

    // One row for each way out of the alert: leave it, read the help page, or go to the
    // preferences. None of them starts the transfer, so the same typed link serves all three rows.
    const struct {
        const char* answer;
        bool pane;
        bool page;
    } rows[] = {{"Cancel", false, false}, {"Learn more", false, true}, {"Connect", true, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer);
        // The recorders accumulate, and the checks below expect exactly one alert and at most one
        // pane or page for this row.
        alerts.clear();
        opened.clear();
        panes.clear();
        answer = QLatin1String(r.answer);
        w->start();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts.first(), QStringLiteral("Do you want to connect this Larkspan with Larkspan on other computers?"));
        EXPECT_EQ(panes, r.pane ? QList<int>{2} : QList<int>{});
        // The address is the help page stored in SetUp with the build number appended as its ver
        // parameter.
        EXPECT_EQ(opened, r.page ? QStringList{QStringLiteral("https://larkspan.app/help/remote-download?ver=") + larkspanBuildNumber()}
                                 : QStringList{});
        EXPECT_TRUE(posted.isEmpty()); // nothing is started
        // The link stays in the field after each answer, so it need not be typed again once the
        // account is connected.
        EXPECT_EQ(w->urlField()->toPlainText(), QStringLiteral("http://a.example/f.zip"));
    }

    // choosing a remote target asks the same, and forgets any host
    answer = QStringLiteral("Cancel");
    alerts.clear();
    w->chooseRemoteTarget();
    EXPECT_EQ(alerts.size(), 1);
    // Cancelling the question does not switch the window back to this computer; it stays remote,
    // just without a host.
    EXPECT_TRUE(w->isRemote());
    EXPECT_TRUE(w->chosenHost().isEmpty());

    // linked: choosing a target opens the chooser instead
    linkAccount(true);
    w->chooseRemoteTarget();
    EXPECT_EQ(postedNames(), QStringList{QLatin1String(NTC::kShowChooseDH)});
}

TEST_F(NewTransWindowTest, RemotePopoverNamesTheHostAsPlainText)
{
    EXPECT_EQ(NTC::remoteChoiceTitle(QStringLiteral("Studio")), QStringLiteral("Remote Computer (Studio)"));
    // The width follows the text between two limits: one letter gives the lower, 224, and 400 wide
    // letters the upper, 1000. The 30 letters below must land strictly between them, which proves
    // the text is measured at all.
    EXPECT_EQ(NTC::remotePopoverWidth(QStringLiteral("x")), 224);
    EXPECT_EQ(NTC::remotePopoverWidth(QString(400, QLatin1Char('W'))), 1000);
    const int mid = NTC::remotePopoverWidth(QString(30, QLatin1Char('W')));
    EXPECT_GT(mid, 224);
    EXPECT_LT(mid, 1000);

    linkAccount(true);
    // A name as another machine might report it, with a line break, an ampersand and markup in one
    // string, so that one label shows how all three are treated.
    knowHost(kStudio, QStringLiteral("Studio & Co\n<b>x</b>"));
    defaults().setString(kStudio, QLatin1String(K::RemoteDefaultDH));
    w->showWindow(NewTransOrigin::Menu, false);
    w->indicatorButtonClicked();
    // The popover need not be on screen when the click handler returns, so its appearance is
    // waited for before its contents are checked.
    ASSERT_TRUE(spinUntil([&] { return w->remotePopover()->isVisible(); }, 5000));
    EXPECT_EQ(w->cloudButton()->property(NTC::kImageProperty).toString(), QStringLiteral("Urlbox_RemoteSwitch_clicked"));
    // one line, "&" shown as itself (a button would read it as a shortcut), markup not read
    EXPECT_EQ(w->useDefaultButton()->text(), QStringLiteral("Remote Computer (Studio && Co <b>x</b>)"));
    EXPECT_GE(w->remotePopover()->width(), 224);

    // choosing: the local control by its tag, anything else remote; the popover closes
    w->chooseRemoteMethod(NTC::kRemoteTag);
    EXPECT_TRUE(w->isRemote());
    EXPECT_FALSE(w->remotePopover()->isVisible());
    // The switch leaves its clicked image when the popover closes and shows the mode that was
    // chosen.
    EXPECT_EQ(w->cloudButton()->property(NTC::kImageProperty).toString(), QStringLiteral("Urlbox_RemoteSwitch_On"));
    w->chooseRemoteMethod(NTC::kLocalTag);
    EXPECT_FALSE(w->isRemote());

    // Refused are an empty serial, one with a hyphen and one of 65 letters; the twelve letters and
    // digits of kStudio pass. The hyphen rule is also enough to refuse the "X-1;rm -rf" answer in
    // the chooser test.
    EXPECT_FALSE(NTC::isValidHostSerial(QString()));
    EXPECT_FALSE(NTC::isValidHostSerial(QStringLiteral("AB-CD")));
    EXPECT_FALSE(NTC::isValidHostSerial(QString(65, QLatin1Char('A'))));
    EXPECT_TRUE(NTC::isValidHostSerial(kStudio));
}

TEST_F(NewTransWindowTest, PasteEndsTheLineAndTheClipboardSwitchStoresItsState)
{
    w->showWindow(NewTransOrigin::Menu, false);
    // The clipboard is filled after the window is shown, so the text can only arrive through the
    // paste itself and not through the opening.
    QGuiApplication::clipboard()->setText(QStringLiteral("http://a.example/pasted.zip"));
    w->urlField()->paste();
    EXPECT_EQ(w->urlField()->toPlainText(), QStringLiteral("http://a.example/pasted.zip\n"));
    EXPECT_EQ(w->urlField()->textCursor().position(), w->urlField()->toPlainText().size()); // on the new, empty line
    EXPECT_TRUE(w->startButton()->isEnabled());
    w->urlField()->paste();
    // Because the first paste left the cursor on a new line, the second link gets a line of its
    // own instead of being joined to the end of the first.
    EXPECT_EQ(w->urlField()->toPlainText(), QStringLiteral("http://a.example/pasted.zip\nhttp://a.example/pasted.zip\n"));

    // Showing the window brings the switch in line with the stored value, so the setting is
    // written first. The two clicks then go on and off again, and the stored value and the image
    // must follow both times.
    defaults().setBool(false, QLatin1String(K::MonitorClipboard));
    w->showWindow(NewTransOrigin::Menu, false);
    EXPECT_FALSE(w->monitorClipButton()->isChecked());
    QTest::mouseClick(w->monitorClipButton(), Qt::LeftButton);
    EXPECT_TRUE(defaults().boolForKey(QLatin1String(K::MonitorClipboard)));
    EXPECT_EQ(w->monitorClipButton()->property(NTC::kImageProperty).toString(), QStringLiteral("Urlbox_ClipSwitch_On"));
    QTest::mouseClick(w->monitorClipButton(), Qt::LeftButton);
    EXPECT_FALSE(defaults().boolForKey(QLatin1String(K::MonitorClipboard)));
    EXPECT_EQ(w->monitorClipButton()->property(NTC::kImageProperty).toString(), QStringLiteral("Urlbox_ClipSwitch"));
}

// The window from the keyboard: the focus starts in the links field; there Return ends a line,
// Tab moves on to the switches (no tab in a link) and Ctrl+Return starts; Return on a focused
// button presses that button, on Start it starts.
TEST_F(NewTransWindowTest, TheKeyboardAloneFinishesTheWindow)
{
    const QString link = QStringLiteral("http://127.0.0.1/keys.bin");
    auto* cloud = w->findChild<QToolButton*>(QStringLiteral("cloudButton"));
    auto* close = w->findChild<QPushButton*>(QStringLiteral("closeButton"));
    auto* startButton = w->findChild<QPushButton*>(QStringLiteral("startButton"));
    // The keys below are sent straight to these widgets, so a renamed object must stop the test
    // here rather than crash it on a null pointer.
    ASSERT_TRUE(cloud && close && startButton);
    // Each entry's keys run with the link already typed and the focus back in the field; entries
    // that press a button move the focus there themselves. The last two columns tell whether a
    // task is added and whether the window stays open.
    const struct {
        const char* what;
        std::function<void()> keys;
        bool started, open;
    } cases[] = {
        {"Ctrl+Return in the field", [&] { QTest::keyClick(w->urlField(), Qt::Key_Return, Qt::ControlModifier); }, true, false},
        {"Return on Start", [&] { startButton->setFocus(); QTest::keyClick(startButton, Qt::Key_Return); }, true, false},
        {"Return on the close button", [&] { close->setFocus(); QTest::keyClick(close, Qt::Key_Return); }, false, false},
        {"Return in the field", [&] { QTest::keyClick(w->urlField(), Qt::Key_Return); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the add-task notification of an earlier case would count as a start for
        // the two cases that must not start.
        posted.clear();
        w->showWindow(NewTransOrigin::Menu, false);
        EXPECT_EQ(w->focusWidget(), w->urlField());
        QTest::keyClicks(w->urlField(), link);
        QTest::keyClick(w->urlField(), Qt::Key_Tab);
        EXPECT_EQ(w->focusWidget(), cloud);
        // Compared right after Tab, this shows that the key moved the focus and left no character
        // behind in the link.
        EXPECT_EQ(w->urlField()->toPlainText(), link);
        // Tab has just moved the focus to the cloud switch, so it is put back before the case's
        // own keys.
        w->urlField()->setFocus();
        c.keys();
        EXPECT_EQ(postedNames().contains(QLatin1String(NTC::kAddTask)), c.started);
        if (c.started)
            EXPECT_EQ(request().links, link);
        EXPECT_EQ(w->isVisible(), c.open);
        // The last case leaves its window open, and the link is still in the field when nothing
        // was started; closing and clearing gives each case the same beginning.
        w->closeAndClear();
    }
}

TEST_F(NewTransWindowTest, FirstRunHintsAndWhatClosesThem)
{
    // not the first run: no hints
    w->showWindow(NewTransOrigin::Menu, false);
    EXPECT_EQ(w->clipHint(), nullptr);
    w->closeAndClear();

    // The first-run flag is given at construction, so a new window replaces the fixture's. It does
    // not have the openUrl and preference pane hooks from SetUp; steps added here should not rely
    // on them.
    w = std::make_unique<NTC>(true);
    w->showWindow(NewTransOrigin::Menu, false);
    ASSERT_NE(w->clipHint(), nullptr);
    ASSERT_NE(w->remoteHint(), nullptr);
    // The order is clipboard hint, then remote hint, in every comparison below. Both pointers are
    // dereferenced, which is why the assertions above must come first.
    auto shown = [&] { return QPair<bool, bool>(w->clipHint()->isVisible(), w->remoteHint()->isVisible()); };
    // one at a time: the clipboard's once the remote one is closed
    EXPECT_EQ(shown(), qMakePair(false, true));
    QTest::mouseClick(w->remoteHint(), Qt::LeftButton);
    EXPECT_EQ(shown(), qMakePair(true, false));

    // An id naming one hint closes that hint, press or not. Any other id closes both, but only on
    // a real press, and "poNewTrans" closes neither even then.
    const struct {
        const char* id;
        bool press;
        bool clip, remote; // still shown after
    } rows[] = {
        {"poNewTrans", true, true, true},
        {"somewhere", false, true, true}, // a hit test that is no press in the window
        {"poClip", false, false, true},
        {"poRemote", false, true, false},
        {"somewhere", true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        // Both are shown again for each row, since the row before may have closed one or both.
        w->clipHint()->show();
        w->remoteHint()->show();
        w->closePopover(QLatin1String(r.id), r.press);
        EXPECT_EQ(shown(), qMakePair(r.clip, r.remote));
    }

    // a click on a hint closes that hint; typing closes both
    w->clipHint()->show();
    w->remoteHint()->show();
    QTest::mouseClick(w->clipHint(), Qt::LeftButton);
    EXPECT_EQ(shown(), qMakePair(false, true));
    w->clipHint()->show();
    // A single letter is enough; the text need not be a link for the hints to give way.
    type(QStringLiteral("h"));
    EXPECT_EQ(shown(), qMakePair(false, false));

    // they follow the window when it moves, and go with it however it is hidden (the program's
    // "hide the application" hides it directly)
    w->clipHint()->show();
    w->remoteHint()->show();
    const QPoint clipAt = w->clipHint()->pos(), remoteAt = w->remoteHint()->pos();
    w->move(w->pos() + QPoint(40, 30));
    // The window's move may be reported later through the event loop, so the test waits for the
    // first hint to leave its old place and then compares both offsets with the window's own (40,
    // 30).
    EXPECT_TRUE(spinUntil([&] { return w->clipHint()->pos() != clipAt; }));
    EXPECT_EQ(w->clipHint()->pos() - clipAt, QPoint(40, 30));
    EXPECT_EQ(w->remoteHint()->pos() - remoteAt, QPoint(40, 30));
    w->hide();
    EXPECT_EQ(shown(), qMakePair(false, false));

    // hints are shown once, at the first showing
    w->closeAndClear();
    w->showWindow(NewTransOrigin::Menu, false);
    EXPECT_EQ(shown(), qMakePair(false, false));
}

TEST(NewTransWindowViews, DragStopsAtTheTopOfTheAvailableScreen)
{
    // The window moves by the pointer's distance from the grab point (20, 20): pointer (60, 50)
    // gives (+40, +30), so (100, 300) becomes (140, 330). In the last row 300 - 420 is -120, which
    // is raised to the top limit 32, while x is not limited.
    const struct {
        QPoint from;
        QPointF pointer;
        QPoint to;
    } rows[] = {
        {{100, 300}, {60, 50}, {140, 330}},  // down and right: follows
        {{100, 300}, {-20, 10}, {60, 290}},  // left and up a little
        {{100, 300}, {20, -200}, {100, 80}}, // up, still below the top
        {{100, 300}, {20, -400}, {100, 32}}, // would rise above it: stops there
    };
    for (const auto& r : rows)
        EXPECT_EQ(NTC::draggedTopLeft(r.from, r.pointer, QPointF(20, 20), 32), r.to) << r.pointer.y();
}

TEST(NewTransWindowViews, CloseButtonShowsItsHoverImageWhileThePointerIsOver)
{
    NTC w(false);
    w.show();
    // The events are sent directly to the button and handled before sendEvent returns, so neither
    // a real pointer nor any waiting is needed.
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QCoreApplication::sendEvent(w.closeButton(), &enter);
    EXPECT_EQ(w.closeButton()->property(NTC::kImageProperty).toString(), QStringLiteral("Button_CloseWindow_Hover"));
    QCoreApplication::sendEvent(w.closeButton(), &leave);
    EXPECT_EQ(w.closeButton()->property(NTC::kImageProperty).toString(), QStringLiteral("Button_CloseWindow"));
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    // The type has to be masked out and compared whole: Qt::Tool is made of several bits that
    // other window types share, so testing it with a plain "and" would also accept some of those.
    EXPECT_EQ(w.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    // Without wrapping, a long link stays on one visible line, matching the rule of one link to a
    // line.
    EXPECT_EQ(w.urlField()->lineWrapMode(), QPlainTextEdit::NoWrap);
}
