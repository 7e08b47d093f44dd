// The search panel over the fake controller: the size fields, Enter and its refusals, the
// message box by the core's state, hits shown as text, a hit downloaded with its flight, the
// recent words, and the filter of the list panels.
#include "LKSideBarView.h"
#include "WindowFixture.h"
#include "core/LKCommonUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/RefTime.h"

#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>

namespace {
namespace K = LKDefaultsKey;

// Hits take two steps to reach the page: hit() puts them into the fake controller's results, and
// the page lists them once events().refreshSearchResultList() runs or the window comes back to the
// search panel. A test therefore calls open() first, since that makes the window, then fills the
// results, then fires the event and waits for the page.
class SearchPanelTest : public WindowTest {
protected:
    void open(int panel, bool p2pOn = true)
    {
        // Both settings are written before the window is made, so its first state comes from them:
        // the panel it opens on, and whether the search field is enabled.
        Defaults::standard().setInteger(p2pOn ? P2PModeLocal : P2PModeOff, QLatin1String(K::P2PSwitch));
        Defaults::standard().setInteger(panel, QLatin1String(K::ExitFromTab));
        openWindow();
        // With both durations at 0 a panel switch or a landing icon holds no test up. The
        // durations belong to the window, so they can be set only once it exists; a test that
        // wants to watch a flight raises its duration again after open().
        window->switchDurationMs = 0;
        window->flightDurationMs = 0;
    }
    QLineEdit* field(int tag) { return window->searchBoundaryField(tag); }
    QString message() { return js(QStringLiteral("document.getElementById('message-box').textContent")).toString(); }
    // The message box counts as shown when its element carries no class at all, so a class added
    // to it for another purpose would make this answer false.
    bool messageShown() { return js(QStringLiteral("document.getElementById('message-box').className")).toString().isEmpty(); }
    int shownItems() { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow):not(.hiding)').length")).toInt(); }
    // The key goes to the given field, and settle() afterwards gives the window and the page time
    // to react, so callers can check the outcome straight after the call.
    void enter(QLineEdit* f)
    {
        f->setFocus();
        QTest::keyClick(f, Qt::Key_Return);
        settle();
    }
    TaskPtr hit(const QString& name, qint64 availability, qint64 size = 700000000)
    {
        static int n = 0;
        // The counter is static, so no two hits made in one run of the program share a hash. It is
        // written in hexadecimal and padded to 32 digits: the 10th hit ends in "0a" after thirty
        // zeros.
        const QString hash = QStringLiteral("%1").arg(++n, 32, 16, QLatin1Char('0'));
        TaskPtr t = Task::initWithURL(QStringLiteral("ed2k://|file|f%1.avi|%2|%3|/").arg(n).arg(size).arg(hash), nullptr);
        // The link names the file f1.avi, f2.avi and so on; the name under test is set afterwards,
        // so it may hold characters that would break the link.
        t->setName(name);
        t->setFilesize(size);
        t->setAvailability(availability);
        t->setStatus(TaskStatusSearchResult);
        model.results.push_back(t);
        return t;
    }
    QStringList listedIds()
    {
        // The ids come back as JSON text, such as ["12","13"], and lose their brackets and quotes
        // before the split at the commas. That works as long as no id holds one of these
        // characters. An empty list arrives as [] and, with empty parts skipped, gives an empty
        // list rather than one blank id.
        return js(QStringLiteral("JSON.stringify(Array.prototype.map.call(document.querySelectorAll('#transfer-list li'), function(li){return li.id;}))"))
            .toString().remove(QLatin1Char('[')).remove(QLatin1Char(']')).remove(QLatin1Char('"')).split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    QStringList menuWords()
    {
        QMenu* m = window->recentMenu();
        // Emitting the signal by hand runs what is connected to it, as a real opening would,
        // without putting a menu on the screen that waits for input. The loop below then drops
        // separators, disabled entries and the clearing entry, which leaves the words.
        Q_EMIT m->aboutToShow();
        QStringList out;
        for (QAction* a : m->actions())
            if (a->isEnabled() && !a->isSeparator() && a->objectName() != QLatin1String("clearRecent"))
                out << a->text();
        return out;
    }
};

TEST_F(SearchPanelTest, SizeFieldsKeepANumberAndAUnitAsTyped)
{
    open(PanelSearch);
    struct Case {
        const char* keys;
        const char* text;
        int caret;
    };
    // The keys are typed one by one, so each case also passes through the states before its last
    // key. For "10k" the 1 gives "1 M" with the caret after the digit, the 0 lands there and makes
    // "10 M", and the k turns the unit into K. For "1500" the number passes 1000 M and is
    // rewritten as "1.5 G", so the caret ends at 3 although four keys were typed.
    const Case cases[] = {
        {"5", "5 M", 1},       // the unit comes after the digit, the caret stays after it
        {"0", "", 0},          // nothing but a zero is no bound
        {"10k", "10 K", 2},    // a unit letter typed after the number takes the unit's place
        {"1500", "1.5 G", 3},
        {"2.5", "2.5 M", 3},   // the point waits for its digits: it once gave "25 M"
        {"0.75k", "0.75 K", 4},
    };
    for (int tag : {LKMainWindowController::TagSearchMin, LKMainWindowController::TagSearchMax}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.keys) + " into " + std::to_string(tag));
            QLineEdit* f = field(tag);
            // The field still holds the text of the case before; without clearing it the new keys
            // would join the old number.
            f->clear();
            f->setFocus();
            QTest::keyClicks(f, QLatin1String(c.keys));
            EXPECT_EQ(f->text(), QLatin1String(c.text));
            EXPECT_EQ(f->cursorPosition(), c.caret);
        }
    }
    QTest::keyClicks(field(LKMainWindowController::TagSearchType), QStringLiteral("avi"));
    EXPECT_EQ(field(LKMainWindowController::TagSearchType)->text(), QStringLiteral("avi")) << "the type is taken as typed";
    EXPECT_EQ(field(LKMainWindowController::TagSearchMin)->placeholderText(), QStringLiteral("Min"));
}

TEST_F(SearchPanelTest, EnterStartsASearchOrSaysWhyNot)
{
    open(PanelSearch);
    struct Case {
        const char* words;
        const char* min;
        const char* max;
        const char* type;
        const char* alert;  // or nothing when the search starts
        const char* search; // what the controller is asked
    };
    // The units are decimal: "10 M" reaches the controller as 10000000 and "1.5 G" as 1500000000,
    // while an empty bound is passed as 0. Equal bounds are accepted, as the row with "5 M" twice
    // shows; the search is refused when the minimum is the larger one.
    const Case cases[] = {
        {"big movie", "10 M", "5 M", "", "Min should be less than Max.", nullptr},
        {"big movie", "10 M", "", "", nullptr, "search [big movie] 10000000 0 []"},
        {"big movie", "5 M", "5 M", "avi", nullptr, "search [big movie] 5000000 5000000 [avi]"},
        {"big movie", "", "1.5 G", "", nullptr, "search [big movie] 0 1500000000 []"},
        {"", "", "", "", "Dude you forgot something?", nullptr},
        {"   ", "", "", "", "Dude you forgot something?", nullptr}, // blanks are no keywords either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.words) + "|" + c.min + "|" + c.max);
        // Calls and alerts pile up in the fixture, so both are emptied for each row; otherwise a
        // search from an earlier row would show up in the check that a refused one asked for
        // nothing.
        model.calls.clear();
        alerts.clear();
        window->searchField()->setText(QLatin1String(c.words));
        field(LKMainWindowController::TagSearchMin)->setText(QLatin1String(c.min));
        field(LKMainWindowController::TagSearchMax)->setText(QLatin1String(c.max));
        field(LKMainWindowController::TagSearchType)->setText(QLatin1String(c.type));
        enter(window->searchField());
        if (c.alert) {
            EXPECT_EQ(alerts, QStringList{QLatin1String(c.alert)});
            EXPECT_TRUE(model.callsStartingWith(QStringLiteral("search")).isEmpty());
            EXPECT_EQ(window->searchField()->text(), QLatin1String(c.words)) << "the fields keep their text";
            EXPECT_EQ(field(LKMainWindowController::TagSearchMin)->text(), QLatin1String(c.min));
        } else {
            EXPECT_TRUE(alerts.isEmpty());
            EXPECT_EQ(model.callsStartingWith(QStringLiteral("search")), QStringList{QLatin1String(c.search)});
            EXPECT_TRUE(js(QStringLiteral("!!document.getElementById('spinner')")).toBool()) << "the spinner turns";
        }
    }
    // Enter in a size field searches as well
    model.calls.clear();
    // The last row left the size and type fields empty, so the words alone decide here and no
    // bound can cause a refusal.
    window->searchField()->setText(QStringLiteral("big movie"));
    enter(field(LKMainWindowController::TagSearchMax));
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("search")).size(), 1);
    // The newest word comes first in the list. The second check makes sure the same word was not
    // also filed among the filter words.
    EXPECT_EQ(LKCommonUtil::recentSearch().value(0), QStringLiteral("big movie"));
    EXPECT_TRUE(LKCommonUtil::recentFilter().isEmpty());

    // leaving the panel stops the search and empties the fields
    window->switchToPanel(PanelAll);
    settle();
    // The calls were cleared before the last Enter, so the single stop counted here comes from
    // that Enter or what followed it, not from the searches of the table.
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("stopMlnetSearch")).size(), 1);
    for (int tag : {LKMainWindowController::TagSearchType, LKMainWindowController::TagSearchMin, LKMainWindowController::TagSearchMax})
        EXPECT_TRUE(field(tag)->text().isEmpty());
}

TEST_F(SearchPanelTest, TheMessageBoxFollowsP2PAndTheCore)
{
    open(PanelSearch, false);
    EXPECT_FALSE(window->searchField()->isEnabled());
    EXPECT_EQ(message(), QStringLiteral("Please enable P2P in Preferences to search ED2K."));
    EXPECT_TRUE(messageShown());
    model.calls.clear();
    // The search field is disabled at this point, so the key goes to a size field, which must not
    // become a way around the switch.
    enter(field(LKMainWindowController::TagSearchMin));
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("search")).isEmpty()) << "no search while P2P is off";

    Defaults::standard().setInteger(P2PModeLocal, QLatin1String(K::P2PSwitch));
    // The setting is written before the notification is posted, so whoever reads it in answer
    // finds P2P already on. The window is not reopened: the field and the message have to change
    // in place.
    NotificationCenter::defaultCenter().post(QLatin1String(LKMainWindowController::kP2PIsTurnedOnInPrefs));
    settle();
    EXPECT_TRUE(window->searchField()->isEnabled());
    EXPECT_EQ(message(), QStringLiteral("Press enter to search"));

    // a search under way keeps its spinner when the core comes up
    window->searchField()->setText(QStringLiteral("x"));
    enter(window->searchField());
    events().MLNETLivingDying(true);
    settle();
    EXPECT_TRUE(js(QStringLiteral("!!document.getElementById('spinner')")).toBool());
    // the core's stop ends it
    events().MLNETLivingDying(false);
    settle();
    EXPECT_EQ(message(), QStringLiteral("Press enter to search"));

    // back on the panel with hits held: they show, the message does not
    hit(QStringLiteral("kept.avi"), 1);
    // The hit was put into the results with no refresh event, so it is the return to the panel
    // that must list it. The window already stands on the search panel, hence the detour over
    // another one.
    window->switchToPanel(PanelAll);
    window->switchToPanel(PanelSearch);
    ASSERT_TRUE(waitUntil([&] { return shownItems() == 1; }));
    EXPECT_FALSE(messageShown());
}

TEST_F(SearchPanelTest, HitsShowAsTextAndTheQuietEndSaysSo)
{
    // The clock is in place before the search starts, so the 0.15 s added below counts from that
    // start and the test need not sleep.
    ManualClock clock;
    open(PanelSearch);
    window->searchField()->setText(QStringLiteral("movie"));
    enter(window->searchField());
    // names come from the network
    const QString markup = QStringLiteral("<img src=x onerror=\"document.title='owned'\"><b>bold</b> 'q' \\ \"d\".avi");
    // The arrival order and the order by sources are opposite on purpose: the hit with 2 sources
    // comes first and the one with 40 second. Had they agreed, the checks below could not tell
    // which order the page follows.
    const TaskPtr few = hit(markup, 2);
    const TaskPtr many = hit(QStringLiteral("many sources.avi"), 40);
    clock.advance(0.15); // updates while a search runs come at most every 0.1 s from its start
    // The argument tells whether the search is over: false is an update while it still runs, true
    // is its end.
    events().refreshSearchResultList(false);
    ASSERT_TRUE(waitUntil([&] { return listedIds().size() == 2; }));
    EXPECT_EQ(listedIds(), (QStringList{few->uiid(), many->uiid()})) << "in arrival order while it runs";
    EXPECT_FALSE(messageShown()) << "the first hits take the spinner's place";
    EXPECT_EQ(part(few->uiid(), QStringLiteral("display-name"), QStringLiteral("e.textContent")), markup);
    EXPECT_EQ(part(few->uiid(), QStringLiteral("display-name"), QStringLiteral("e.getAttribute('fullname')")), markup);
    // Three signs that the name stayed text: no bold element anywhere in the list, no element of
    // any kind inside a name, and a page title the onerror handler never changed.
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#transfer-list b').length")).toInt(), 0);
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#transfer-list .display-name *').length")).toInt(), 0);
    EXPECT_NE(js(QStringLiteral("document.title")).toString(), QStringLiteral("owned"));
    // Sizes are shown in decimal units too, so 700000000 bytes read as 700 MB.
    EXPECT_EQ(part(many->uiid(), QStringLiteral("size-total"), QStringLiteral("e.textContent")), QStringLiteral("700 MB"));

    // the end re-sorts by sources
    events().refreshSearchResultList(true);
    // Until the sorted list is in the page the ids are still in arrival order, so the wait is for
    // the exact order, not for the count, which does not change.
    ASSERT_TRUE(waitUntil([&] { return listedIds() == QStringList{many->uiid(), few->uiid()}; }));

    // a search without hits ends with its message
    model.results.clear();
    enter(window->searchField());
    EXPECT_TRUE(listedIds().isEmpty()) << "a new search starts on an empty list";
    events().showEmptySearchResultList({});
    settle();
    EXPECT_EQ(message(), QStringLiteral("No matching file"));
    EXPECT_TRUE(messageShown());
}

TEST_F(SearchPanelTest, ChosenHitsAreAddedAndOnlyTheFirstOfTwoFlies)
{
    open(PanelSearch);
    const TaskPtr a = hit(QStringLiteral("a.avi"), 3);
    const TaskPtr b = hit(QStringLiteral("b.avi"), 2);
    events().refreshSearchResultList(true);
    ASSERT_TRUE(waitUntil([&] { return listedIds().size() == 2; }));
    // open() set the duration to 0. Two seconds leave time for the second click to fall within the
    // first hit's flight.
    window->flightDurationMs = 2000;
    model.calls.clear();
    click(a->uiid(), QStringLiteral("context-button-left"));
    ASSERT_TRUE(waitUntil([&] { return model.callsStartingWith(QStringLiteral("add ")).size() == 1; }));
    QLabel* flying = window->animatedIconView();
    ASSERT_TRUE(flying);
    EXPECT_TRUE(flying->isVisible());
    // the flight starts at the hit's row
    const QWidget* content = window->centralWidget();
    // The row's top is measured inside the page, so the web view's own offset in the central
    // widget is added to compare it with the icon's position.
    const int rowTop = window->webview()->mapTo(content, QPoint(0, 0)).y()
        + js(QStringLiteral("document.getElementById(%1).getBoundingClientRect().top").arg(json(a->uiid()))).toInt();
    // The icon may already have moved a little by the time it is read, so the check allows 30
    // pixels either way.
    EXPECT_NEAR(window->iconView()->y(), rowTop + 13, 30);
    click(b->uiid(), QStringLiteral("context-button-left"));
    ASSERT_TRUE(waitUntil([&] { return model.callsStartingWith(QStringLiteral("add ")).size() == 2; }));
    // The second hit is still added, as the two calls show; the icon on its way is the same object
    // as before and is not started anew.
    EXPECT_EQ(window->animatedIconView(), flying) << "a second hit during a flight does not fly";
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("add ")), (QStringList{"add " + a->uri(), "add " + b->uri()}));
    ASSERT_TRUE(waitUntil([&] { return !flying->isVisible(); }, 10000)) << "the icon goes when it has landed";
    const QWidget* downloading = window->sideBar()->buttonFor(PanelDownloading);
    const QPoint target = downloading->mapTo(content, QPoint(0, 0));
    // The button's corner is mapped to the central widget's coordinates first. A button at (0,
    // 100) would put the icon at (4, 76).
    EXPECT_EQ(flying->pos(), QPoint(target.x() + 4, target.y() + 8 - 32)) << "it lands on the downloading button";

    // "Start Download" with both selected downloads each
    model.calls.clear();
    click(a->uiid());
    click(b->uiid(), {}, QStringLiteral("ctrlKey:true"));
    // The menu action works on the selection, so both rows must be in it before the action is
    // called.
    ASSERT_EQ(window->selectedTasksCount(), 2);
    window->mainMenuTransferAction(window->action(TagResume));
    ASSERT_TRUE(waitUntil([&] { return model.callsStartingWith(QStringLiteral("add ")).size() == 2; }));
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("add ")), (QStringList{"add " + a->uri(), "add " + b->uri()}));
}

// The end of a search lists its hits again, most sources first: a hit chosen while it ran stays
// chosen, so "Start Download" from its menu downloads it rather than nothing.
TEST_F(SearchPanelTest, AHitSelectedWhileTheSearchRanStaysSelectedWhenItEnds)
{
    ManualClock clock;
    open(PanelSearch);
    const TaskPtr few = hit(QStringLiteral("few.avi"), 2);
    const TaskPtr many = hit(QStringLiteral("many.avi"), 40);
    clock.advance(0.15);
    events().refreshSearchResultList(false);
    ASSERT_TRUE(waitUntil([&] { return listedIds().size() == 2; }));
    click(few->uiid());
    // The click happens in the page and the window learns of it afterwards. Ending the search
    // before the window knows the selection would test nothing.
    ASSERT_TRUE(waitUntil([&] { return window->selectedIds() == QStringList{few->uiid()}; }));
    events().refreshSearchResultList(true);
    ASSERT_TRUE(waitUntil([&] { return listedIds() == QStringList{many->uiid(), few->uiid()}; }));
    settle();
    // The selection lives in two places, the marked row in the page and the ids the window holds,
    // and the rebuilt list must leave both in agreement.
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#transfer-list li.selected').length")).toInt(), 1);
    EXPECT_EQ(window->selectedIds(), QStringList{few->uiid()});
    model.calls.clear();
    window->mainMenuTransferAction(window->action(TagResume));
    ASSERT_TRUE(waitUntil([&] { return !model.callsStartingWith(QStringLiteral("add ")).isEmpty(); }));
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("add ")), QStringList{"add " + few->uri()});
}

TEST_F(SearchPanelTest, RecentWordsByKind)
{
    open(PanelAll);
    for (const char* w : {"older", "newer"}) {
        window->searchField()->setText(QLatin1String(w));
        enter(window->searchField());
    }
    // The words are listed newest first, the reverse of the order they were entered in.
    EXPECT_EQ(LKCommonUtil::recentFilter(), (QStringList{"newer", "older"}));
    EXPECT_TRUE(LKCommonUtil::recentSearch().isEmpty()) << "filter words are not search words";
    EXPECT_EQ(menuWords(), (QStringList{"newer", "older"}));

    window->switchToPanel(PanelSearch);
    settle();
    window->searchField()->setText(QStringLiteral("rock & roll"));
    enter(window->searchField());
    // Qt takes a single "&" in a menu text as the mark of a shortcut letter, so a literal one is
    // doubled in the menu, while the field gets it back single.
    EXPECT_EQ(menuWords(), QStringList{"rock && roll"}) << "the search panel lists its own words";
    // a word chosen from the menu goes back into the field
    for (QAction* a : window->recentMenu()->actions())
        if (a->text() == QLatin1String("rock && roll"))
            a->trigger();
    EXPECT_EQ(window->searchField()->text(), QStringLiteral("rock & roll"));

    // Clearing goes by the panel the window is on, which is the search panel here.
    window->clearRecentKeyword();
    EXPECT_TRUE(LKCommonUtil::recentSearch().isEmpty());
    EXPECT_EQ(LKCommonUtil::recentFilter().size(), 2) << "clearing in the search panel keeps the filter words";
    EXPECT_TRUE(menuWords().isEmpty());
}

TEST_F(SearchPanelTest, TheFilterNarrowsEachListAsTyped)
{
    // The records are in the model before the window opens, so its first listing already holds
    // them. The names differ in case as well: "alp" has to find "Alpha.iso".
    addTask(QStringLiteral("http://127.0.0.1/a.iso"), QStringLiteral("Alpha.iso"), 2, 10);
    addTask(QStringLiteral("http://127.0.0.1/b.iso"), QStringLiteral("beta.iso"), 2, 20);
    model.remotes.push_back(LKRemoteRecord{10, 1, 0, QStringLiteral("active"), QStringLiteral("http://h/alpha.bin"),
                                           QStringLiteral("alpha.bin"), QStringLiteral("H1"), QString(), QString()});
    model.remotes.push_back(LKRemoteRecord{10, 2, 0, QStringLiteral("active"), QStringLiteral("http://h/gamma.bin"),
                                           QStringLiteral("gamma.bin"), QStringLiteral("H1"), QString(), QString()});
    open(PanelAll);
    // The remote list is looked up with true as the second argument of js(), unlike the rows
    // counted by shownItems().
    auto shownRemote = [&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length"), true).toInt(); };
    ASSERT_TRUE(waitUntil([&] { return shownItems() == 2; }));
    QTest::keyClicks(window->searchField(), QStringLiteral("alp"));
    ASSERT_TRUE(waitUntil([&] { return shownItems() == 1; }));
    window->searchField()->clear();
    ASSERT_TRUE(waitUntil([&] { return shownItems() == 2; })) << "an emptied filter shows every transfer again";

    window->switchToPanel(PanelRemote);
    ASSERT_TRUE(waitUntil([&] { return shownRemote() == 2; }));
    window->searchField()->setFocus();
    QTest::keyClicks(window->searchField(), QStringLiteral("gam"));
    ASSERT_TRUE(waitUntil([&] { return shownRemote() == 1; })) << "the remote list narrows too";
    EXPECT_TRUE(js(QStringLiteral("!!document.getElementById(%1)").arg(json(LKMainWindowController::remoteUiid(QStringLiteral("H1"), QStringLiteral("http://h/gamma.bin")))), true).toBool());

    // in the search panel the text waits for Enter
    window->switchToPanel(PanelSearch);
    settle();
    model.calls.clear();
    auto* filterTimer = window->findChild<QTimer*>(QStringLiteral("filterTimer"));
    ASSERT_TRUE(filterTimer);
    // The spy is set up before the typing so that the timeout cannot slip past it. Waiting for it
    // matters: a check made before the pause is over would find no search whatever the panel did.
    QSignalSpy filtered(filterTimer, &QTimer::timeout);
    QTest::keyClicks(window->searchField(), QStringLiteral("beta"));
    ASSERT_TRUE(filtered.wait(10000)) << "the filter's pause after the last keystroke ends";
    settle();
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("search")).isEmpty());
}
} // namespace
