// The side bar's panels: every switch between them, overlapping slides, the filter and the
// panel kept for the next start.
#include "LKSideBarView.h"
#include "WindowFixture.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QAbstractButton>
#include <QMenu>

namespace {
// Drives a whole window through its panels and checks that the side bar, the page, the cloud view,
// the search bar, the focus and the stored panel number agree afterwards. open() stores the first
// panel, opens the window and only then sets the slide time; a test then switches by click, menu
// item or number. expectAtRest() compares the settled state, so it comes after settle() or a wait
// for the running slides to reach zero.
const int kPanels[] = {PanelAll, PanelDownloading, PanelFinished, PanelSearch, PanelRemote};

// The remote panel has no name of its own here and would fall to "all"; expectAtRest() therefore
// asks the page for its attribute only when another panel is shown.
QString pageName(int panel)
{
    switch (panel) {
    case PanelDownloading: return QStringLiteral("down");
    case PanelFinished: return QStringLiteral("finish");
    case PanelSearch: return QStringLiteral("search");
    default: return QStringLiteral("all");
    }
}

// Reads the number from the defaults and not from the window, so a switch that changes the view
// but forgets to store the panel is noticed.
qint64 storedPanel()
{
    return Defaults::standard().integerForKey(QLatin1String(LKDefaultsKey::ExitFromTab));
}
} // namespace

class PanelsTest : public WindowTest {
protected:
    // The defaults have to be written before openWindow(), as the window takes its first panel
    // from them. The slide time is set afterwards and so governs only later switches, not the
    // opening.
    void open(int first = 0, int slideMs = 0)
    {
        Defaults::standard().setInteger(first, QLatin1String(LKDefaultsKey::ExitFromTab));
        // the search panel takes the focus only while P2P is on
        Defaults::standard().setInteger(P2PModeLocal, QLatin1String(LKDefaultsKey::P2PSwitch));
        openWindow();
        window->switchDurationMs = slideMs;
    }
    // Clicks the middle of the real button, so the button's own signal makes the switch, not a
    // direct call to switchToPanel().
    void clickSideBar(int panel)
    {
        QTest::mouseClick(window->sideBar()->buttonFor(panel), Qt::LeftButton);
    }
    QString shownPanelAttribute() { return js(QStringLiteral("document.getElementById('transfer-list').getAttribute('panel')")).toString(); }
    // With changed false the focus is left out: a window that just opened, or a click on the panel
    // already shown, has made no switch that would move it.
    void expectAtRest(int panel, const QString& why, bool changed = true)
    {
        SCOPED_TRACE(why.toStdString());
        EXPECT_EQ(window->panel(), panel);
        EXPECT_EQ(storedPanel(), panel);
        EXPECT_EQ(window->overlapAnimation(), 0);
        EXPECT_FALSE(window->blackBoard()->isVisible());
        EXPECT_EQ(window->cloudView()->isVisible(), panel == PanelRemote);
        EXPECT_DOUBLE_EQ(window->localPageOpacity(), panel == PanelRemote ? 0.7 : 1.0);
        EXPECT_EQ(window->searchBoundaryContainer()->isVisible(), panel == PanelSearch);
        // Just one button may be checked. For panel 105, that of 105 must be on and the other four
        // off.
        for (int p : kPanels)
            EXPECT_EQ(window->sideBar()->buttonFor(p)->isChecked(), p == panel) << "button " << p;
        // A slide moves the cloud view, so at its end the view must be back at the origin.
        if (panel == PanelRemote)
            EXPECT_EQ(window->cloudView()->geometry().topLeft(), QPoint(0, 0));
        else
            EXPECT_EQ(shownPanelAttribute(), pageName(panel));
        if (!changed)
            return;
        // The search panel hands the focus to its field. Elsewhere the focus may sit on the shown
        // view or on a child of it, since a web view can pass it to an inner widget.
        QWidget* focus = window->focusWidget();
        if (panel == PanelSearch)
            EXPECT_EQ(focus, window->searchField());
        else
            EXPECT_TRUE(focus && (focus == window->shownView() || window->shownView()->isAncestorOf(focus)));
    }
};

TEST_F(PanelsTest, EveryPairOfPanelsBySideBarClick)
{
    open();
    for (int from : kPanels) {
        for (int to : kPanels) {
            // The starting panel is set without a click and left to settle, and the recorded calls
            // are cleared after that, so the counts below belong to the click alone.
            window->switchToPanel(from);
            settle();
            model.calls.clear();
            clickSideBar(to);
            settle();
            const QString why = QStringLiteral("%1 -> %2").arg(from).arg(to);
            expectAtRest(to, why, from != to);
            // A slide happens only when exactly one end is the remote panel: 101 -> 106 and 106 ->
            // 101 slide, while 101 -> 102 and 106 -> 106 do not.
            const bool slide = (from == PanelRemote) != (to == PanelRemote);
            EXPECT_EQ(model.calls.count(QStringLiteral("updateTopButtons")), slide ? 1 : 0) << why.toStdString();
            // Leaving the search panel stops the search once, whichever panel follows; clicking
            // search again while it is shown must not stop it.
            const bool searchClosed = from == PanelSearch && to != PanelSearch;
            EXPECT_EQ(model.calls.count(QStringLiteral("stopMlnetSearch")), searchClosed ? 1 : 0) << why.toStdString();
            if (from == to)
                EXPECT_TRUE(model.calls.isEmpty()) << why.toStdString();
        }
    }
}

TEST_F(PanelsTest, QuickSwitchesKeepTheBackdropUntilTheLastSlideEnds)
{
    open(PanelRemote, 300);
    expectAtRest(PanelRemote, QStringLiteral("first panel 106 without a slide"), false);
    clickSideBar(PanelAll);
    EXPECT_EQ(window->overlapAnimation(), 1);
    EXPECT_TRUE(window->blackBoard()->isVisible());
    // This click comes while the 300 ms slide still runs. The count stays at 1 and does not rise
    // to 2, and the backdrop must not vanish between the two slides.
    clickSideBar(PanelRemote);
    EXPECT_EQ(window->overlapAnimation(), 1); // the first slide ended where it was
    EXPECT_TRUE(window->blackBoard()->isVisible());
    EXPECT_TRUE(window->cloudView()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return window->overlapAnimation() == 0; }, 20000));
    expectAtRest(PanelRemote, QStringLiteral("after 106 -> 101 -> 106"));
    // The full rectangle is compared, not just the corner, to show that the interrupted slide left
    // neither an offset nor a wrong size behind.
    EXPECT_EQ(window->cloudView()->geometry(), window->cloudView()->parentWidget()->rect());
}

TEST_F(PanelsTest, FromSearchToRemoteTheSearchBarStaysForTheSlide)
{
    open(PanelSearch, 300);
    expectAtRest(PanelSearch, QStringLiteral("first panel 105"), false);
    clickSideBar(PanelRemote);
    // Checked right after the click, while the slide runs; expectAtRest() below wants the bar
    // hidden once it has ended.
    EXPECT_TRUE(window->searchBoundaryContainer()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return window->overlapAnimation() == 0; }, 20000));
    expectAtRest(PanelRemote, QStringLiteral("105 -> 106"));
}

TEST_F(PanelsTest, FilterTextIsClearedByTheRemotePanel)
{
    addTask(QStringLiteral("http://127.0.0.1/a.iso"), QStringLiteral("alpha.iso"), 2, 10);
    addTask(QStringLiteral("http://127.0.0.1/b.iso"), QStringLiteral("beta.iso"), 2, 20);
    open(PanelAll);
    // Filtered rows may stay in the page with a class that hides them, so only rows with neither
    // class are counted.
    auto shown = [&] { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow):not(.hiding)').length")).toInt(); };
    ASSERT_TRUE(waitUntil([&] { return shown() == 2; }));
    window->searchField()->setText(QStringLiteral("alpha"));
    ASSERT_TRUE(waitUntil([&] { return shown() == 1; }));
    clickSideBar(PanelRemote);
    // The field is empty as soon as the click returns, but the page takes the filter off later,
    // hence the wait for both rows below.
    EXPECT_TRUE(window->searchField()->text().isEmpty());
    clickSideBar(PanelAll);
    EXPECT_TRUE(waitUntil([&] { return shown() == 2; }));
}

TEST_F(PanelsTest, MenuItemsAndNumbersChooseTheirPanel)
{
    open(PanelAll);
    QAction item;
    item.setData(int(PanelFinished));
    window->mainMenuSwitchPanel(&item);
    EXPECT_EQ(window->panel(), PanelFinished);
    QObject other;
    window->mainMenuSwitchPanel(&other); // no tag: all transfers
    EXPECT_EQ(window->panel(), PanelAll);
    // 103 is the gap between 102 and 104 in the panel numbers; such a number leaves the window on
    // all transfers.
    window->mainMenuSwitchPanel(103); // no such panel
    EXPECT_EQ(window->panel(), PanelAll);
    // the View menu's items
    QMenu* view = window->findChild<QMenu*>(QStringLiteral("panelMenu"));
    ASSERT_TRUE(view);
    QStringList tags;
    for (QAction* a : view->actions())
        tags << QString::number(a->data().toInt());
    // The order matters as well as the tags: the fifth item, at index 4, carries 106 and is
    // triggered next.
    EXPECT_EQ(tags.join(QLatin1Char(' ')), QStringLiteral("101 102 104 105 106"));
    view->actions().at(4)->trigger();
    EXPECT_EQ(window->panel(), PanelRemote);
}

// The panel a closed window showed comes back at the next start.
TEST_F(PanelsTest, StoredPanelIsShownAtTheNextStart)
{
    // Each round stores its panel, opens a window on it and destroys that window, so the next
    // round starts from a new one.
    for (int panel : {PanelFinished, PanelDownloading, PanelSearch, PanelRemote}) {
        open(panel);
        settle();
        expectAtRest(panel, QStringLiteral("start in %1").arg(panel), false);
        window.reset();
    }
}

// Typing a word into the filter rebuilds the list once, after the typing pauses.
TEST_F(PanelsTest, FilterRebuildsOnceForAWordTyped)
{
    addTask(QStringLiteral("http://127.0.0.1/a.iso"), QStringLiteral("alpha.iso"), 2, 10);
    addTask(QStringLiteral("http://127.0.0.1/b.iso"), QStringLiteral("beta.iso"), 2, 20);
    open(PanelAll);
    auto shown = [&] { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow):not(.hiding)').length")).toInt(); };
    ASSERT_TRUE(waitUntil([&] { return shown() == 2; }));
    // Wraps the page's function to count its calls while passing on arguments and result. It goes
    // in after both rows are shown, so building the first list is not counted.
    js(QStringLiteral("window.rebuilds = 0; (function(){ var f = window.rebuildList;"
                      " window.rebuildList = function(){ window.rebuilds++; return f.apply(this, arguments); }; })()"));
    window->searchField()->setFocus();
    QTest::keyClicks(window->searchField(), QStringLiteral("alpha"));
    ASSERT_TRUE(waitUntil([&] { return shown() == 1; }));
    // One row may be left before the last rebuild has run, as "al" already excludes beta.iso.
    // Settling lets any late rebuild show up in the count, where one per key would give 5.
    settle();
    EXPECT_EQ(js(QStringLiteral("window.rebuilds")).toInt(), 1);
}
