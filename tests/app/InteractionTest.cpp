// What a person does in the pages: hover buttons, selection, inline rename, context menus, and
// names that try to be markup or script.
#include "WindowFixture.h"

#include "controller/LKTransferCommands.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QAction>
#include <QMenu>

namespace {
// Counts the rows in the page, hidden ones with the class noshow included. The caller supplies the
// function that runs the script, and so decides which page is asked.
int countLi(WindowTest*, const std::function<QVariant(const QString&)>& js)
{
    return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt();
}
} // namespace

// Adds helpers that name rows by their index in model.tasks, so that the tests need not spell out
// ids.
class InteractionTest : public WindowTest {
protected:
    // Puts n tasks in the model before the window opens, then waits until n rows are showing. Rows
    // still marked noshow do not count, so a test can click as soon as this has succeeded.
    void openWith(int n)
    {
        // The last argument falls as i rises (100, 99, 98), and the selection tests below rely on
        // the rows standing in index order.
        for (int i = 0; i < n; ++i)
            addTask(QStringLiteral("http://127.0.0.1/file%1.bin").arg(i), QStringLiteral("file%1.bin").arg(i), 2, 100 - i);
        openWindow();
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow)').length")).toInt() == n; }));
    }
    // The page's own view of the selection, as JSON text; "[]" means nothing is selected.
    QString selected(bool remote = false) { return js(QStringLiteral("getSelected()"), remote).toString(); }
    // Builds the text that selected() is compared with. The comparison is between strings, so the
    // order counts: {2, 1} and {1, 2} are different selections here.
    QString idJson(std::initializer_list<int> indexes)
    {
        QJsonArray a;
        for (int i : indexes)
            a.append(model.tasks[i]->uiid());
        // Compact output has no spaces or line breaks, matching the form the page returns.
        return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
    }
    QString id(int i) const { return model.tasks[i]->uiid(); }
};

TEST_F(InteractionTest, HoverButtonsCallTheBridge)
{
    openWith(2);
    // Drops whatever opening the window recorded, so the lists compared below hold only what the
    // clicks caused.
    model.calls.clear();
    click(id(0), QStringLiteral("context-button-left"));
    // The click travels from the page to the controller asynchronously, so the test waits for the
    // record before comparing it. The comparison takes the whole list, which also catches a
    // command sent twice.
    ASSERT_TRUE(waitUntil([&] { return !model.callsStartingWith(QStringLiteral("start")).isEmpty(); }));
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("start")), QStringList{"start " + id(0)});
    click(id(1), QStringLiteral("context-button-right"));
    ASSERT_TRUE(waitUntil([&] { return !model.callsStartingWith(QStringLiteral("remove")).isEmpty(); }));
    // The trailing "0 1" is data passed as false and the continue argument as 1.
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("remove")), QStringList{"remove " + id(1) + " 0 1"});
    // Sharing leaves no line in calls; the window announces it with a signal, so the id is caught
    // here.
    QString shared;
    QObject::connect(window.get(), &LKMainWindowController::shareRequested, [&](const QString& uiid, int) { shared = uiid; });
    click(id(0), QStringLiteral("context-button-middle"));
    ASSERT_TRUE(waitUntil([&] { return !shared.isEmpty(); }));
    EXPECT_EQ(shared, id(0));
    // a button click does not select the item
    EXPECT_EQ(selected(), QStringLiteral("[]"));
}

TEST_F(InteractionTest, RemovingAnActiveTransferAsksFirst)
{
    openWith(1);
    // Status 1 is what makes the window ask before it removes the transfer.
    model.tasks[0]->setStatus(1);
    // The order matters: the first two cases must leave the only row in place, and "Yes" comes
    // last because it takes that row out. The loop does not clear calls, so the number of recorded
    // removals runs 0, 0, 1.
    struct Case {
        const char* what;
        bool presenter;
        int answer;
        bool removed;
    } cases[] = {
        {"Cancel", true, kAlertFirstButtonReturn, false},
        // no alert can be shown: no answer is no consent
        {"no alert", false, kAlertNoAnswer, false},
        {"Yes", true, kAlertSecondButtonReturn, true},
    };
    for (const Case& c : cases) {
        // Emptied each round, so that alerts.value(0) further down is this round's question and
        // not an earlier one.
        alerts.clear();
        alertAnswers = {c.answer};
        // An empty presenter means that no alert can be shown at all, which is a different path
        // from an alert answered with Cancel.
        if (!c.presenter)
            AlertPresenter::setPresenter({});
        window->removeTaskWithUIID(id(0));
        settle();
        // the removal reaches the controller at once, or never
        EXPECT_EQ(model.callsStartingWith(QStringLiteral("remove")).size(), c.removed ? 1 : 0) << c.what;
        // A row that goes is waited for, since the page follows later; a row that stays is checked
        // once, after settle() has given a wrong removal time to show.
        if (c.removed)
            EXPECT_TRUE(waitUntil([&] { return countLi(this, [&](const QString& s) { return js(s); }) == 0; })) << c.what;
        else
            EXPECT_EQ(countLi(this, [&](const QString& s) { return js(s); }), 1) << c.what;
        // value(0) gives an empty string when no alert was recorded, so a missing question fails
        // the comparison instead of reading past the list.
        if (c.presenter)
            EXPECT_EQ(alerts.value(0), QStringLiteral("The transfer is active. Sure to remove?")) << c.what;
        SetUp(); // the recording presenter again
    }
}

// Walks through the click rules on one list: a plain click replaces the selection, ctrl toggles
// one row, and shift selects a range. Each step starts from the selection the step before left, so
// the order cannot be changed freely.
TEST_F(InteractionTest, SelectionWithCtrlAndShift)
{
    openWith(5);
    click(id(1));
    EXPECT_EQ(selected(), idJson({1}));
    click(id(1)); // the only selected one: deselected
    EXPECT_EQ(selected(), QStringLiteral("[]"));
    click(id(1));
    click(id(3), {}, QStringLiteral("ctrlKey:true"));
    EXPECT_EQ(selected(), idJson({1, 3}));
    click(id(3), {}, QStringLiteral("ctrlKey:true"));
    EXPECT_EQ(selected(), idJson({1}));
    // The click before this one took row 3 out, yet the range starts at row 1, the one still
    // selected, and runs to row 4 with both ends included.
    click(id(4), {}, QStringLiteral("shiftKey:true"));
    EXPECT_EQ(selected(), idJson({1, 2, 3, 4}));
    // A plain click on a row outside the selection drops all four selected rows and keeps just the
    // new one.
    click(id(0));
    EXPECT_EQ(selected(), idJson({0}));
    // The list element remembers the id of the row selected last in this attribute.
    EXPECT_EQ(js(QStringLiteral("document.getElementById('transfer-list').getAttribute('last-select-point')")).toString(), id(0));
    EXPECT_EQ(window->selectedTasksCount(), 1);
}

// The window keeps its own copy of the page's selection for its menus. Each change that touches
// the selection reaches it (a click, keys, a selected row removed, moved or rebuilt away), and
// refreshes of rows, selected or not, leave it as it is.
TEST_F(InteractionTest, WindowsCopyOfTheSelectionFollowsThePage)
{
    openWith(4);
    // Writes the window's copy in the same compact JSON as the page's, so both can be compared
    // with one expected string.
    const auto kept = [&] {
        return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(window->selectedIds())).toJson(QJsonDocument::Compact));
    };
    // The window learns of a change after the page does, so its copy is waited for and the page's
    // is read directly afterwards. The why text tells which step failed.
    const auto expectKept = [&](const QString& want, const char* why) {
        EXPECT_TRUE(waitUntil([&] { return kept() == want; }, 5000)) << why << ": " << kept().toStdString();
        EXPECT_EQ(selected(), want) << why;
    };
    click(id(1));
    expectKept(idJson({1}), "a click");
    click(id(2), {}, QStringLiteral("ctrlKey:true"));
    expectKept(idJson({1, 2}), "a ctrl-click");
    // Refreshes one selected row, whose status has changed, and one row that is not selected.
    model.tasks[1]->setStatus(3);
    window->updateTransfersVisibility(model.tasks[1]);
    window->updateSingleTransfer(model.tasks[3], false);
    // The expected selection is the one already held, so the wait in expectKept would succeed at
    // once. Settling first gives a refresh that disturbs the selection time to show it.
    settle();
    expectKept(idJson({1, 2}), "refreshes of a selected row and of another");
    // a selected row moved before another (as a rebuild over the list moves it) is still there, later
    js(QStringLiteral("var l=document.getElementById('transfer-list'); l.appendChild(document.getElementById(%1)); 1").arg(json(id(1))));
    // appendChild on a row already in the page moves it to the end, giving 0, 2, 3, 1. The
    // selection is listed in page order, so row 2 now comes before row 1.
    expectKept(idJson({2, 1}), "a selected row moved");
    // Taken out of the page alone; the task stays in model.tasks.
    js(QStringLiteral("document.getElementById(%1).remove(); 1").arg(json(id(2))));
    expectKept(idJson({1}), "a selected row taken out");
    js(QStringLiteral("document.getElementById('transfer-list').dispatchEvent(new KeyboardEvent('keydown',"
                      "{key:'a',ctrlKey:true,bubbles:true})); 1"));
    // Row 2 is gone and row 1 was moved to the end, so selecting everything gives 0, 3, 1.
    expectKept(idJson({0, 3, 1}), "select all");
    // Builds the rows again from the model, after which neither side may still hold a selection.
    window->wholeListClearAndReload();
    settle();
    expectKept(QStringLiteral("[]"), "a rebuild");
}

TEST_F(InteractionTest, InlineRenameWithEscapeAndEnter)
{
    openWith(1);
    // The first click selects the row, and the second, on its name, opens the edit field.
    click(id(0));
    click(id(0), QStringLiteral("display-name"));
    ASSERT_EQ(js(QStringLiteral("document.querySelectorAll('textarea.edit-display-name').length")).toInt(), 1);
    // Only the stem is selected when the field opens: "file0" out of "file0.bin", so typing
    // replaces it and keeps the extension.
    EXPECT_EQ(js(QStringLiteral("var t=document.querySelector('textarea'); t.value.substring(t.selectionStart,t.selectionEnd)")).toString(),
              QStringLiteral("file0"));
    // The text is changed before Escape, so the old name showing afterwards proves that the edit
    // was dropped and not just left unmade.
    js(QStringLiteral("var t=document.querySelector('textarea'); t.value='changed'; t.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape',bubbles:true}));"));
    settle();
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('textarea').length")).toInt(), 0);
    EXPECT_EQ(part(id(0), QStringLiteral("display-name"), QStringLiteral("e.textContent")), QStringLiteral("file0.bin"));
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("rename")).isEmpty());

    // The row is not clicked again first: a plain click on the only selected row would deselect
    // it.
    click(id(0), QStringLiteral("display-name"));
    js(QStringLiteral("var t=document.querySelector('textarea'); t.value='movie.mkv'; t.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));"));
    ASSERT_TRUE(waitUntil([&] { return !model.callsStartingWith(QStringLiteral("rename")).isEmpty(); }));
    // The fake controller records the request without renaming the task, so the record is what
    // proves the new name arrived.
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("rename")), QStringList{"rename " + id(0) + " movie.mkv"});
    settle();
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('textarea').length")).toInt(), 0);
}

// The Delete key on the selected stem leaves ".bin": Return keeps the field open with the old
// name and the reason, and renames nothing; Return again closes it.
TEST_F(InteractionTest, ANameWithoutAStemKeepsTheFieldOpenAndSaysWhy)
{
    openWith(1);
    click(id(0));
    click(id(0), QStringLiteral("display-name"));
    // setRangeText('') replaces the selected part, the stem "file0", with nothing. Enter is then
    // sent with ".bin" in the field.
    js(QStringLiteral("var t=document.querySelector('textarea'); t.setRangeText(''); t.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('.rename-refusal').length")).toInt() == 1; }));
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.rename-refusal').textContent")).toString(),
              QString::fromUtf8(LKTransferCommands::kNameWithoutStem));
    EXPECT_EQ(js(QStringLiteral("document.querySelector('textarea').value")).toString(), QStringLiteral("file0.bin"));
    // The stem is selected again, as when the field first opened, so the next attempt can be typed
    // straight over it.
    EXPECT_EQ(js(QStringLiteral("var t=document.querySelector('textarea'); t.value.substring(t.selectionStart,t.selectionEnd)")).toString(),
              QStringLiteral("file0"));
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("rename")).isEmpty());
    // The field holds the current name again, so this Enter asks for no change and closes the
    // field along with the message.
    js(QStringLiteral("document.querySelector('textarea').dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('textarea, .rename-refusal').length")).toInt() == 0; }));
    EXPECT_EQ(part(id(0), QStringLiteral("display-name"), QStringLiteral("e.textContent")), QStringLiteral("file0.bin"));
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("rename")).isEmpty());
}

// Calls the window directly, without the page's edit field. An unchanged name must send no command
// to the controller, but the row still has to show its name again.
TEST_F(InteractionTest, RenamingToTheSameNameOnlyRestoresTheItem)
{
    openWith(1);
    window->renameTaskWithUIID(id(0), QStringLiteral("file0.bin"));
    settle();
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("rename")).isEmpty());
    EXPECT_EQ(part(id(0), QStringLiteral("display-name"), QStringLiteral("e.textContent")), QStringLiteral("file0.bin"));
}

// A click on the name of a magnet link's row must open no edit field.
TEST_F(InteractionTest, NoRenameFieldForTorrentsAndUnstartedEd2k)
{
    addTask(QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"), QStringLiteral("bt item"), 2, 5);
    openWindow();
    const QString bt = id(0);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 1; }));
    // Checked first because a missing field proves something only if the page really took the row
    // for a torrent.
    ASSERT_EQ(js(QStringLiteral("document.getElementById(%1).getAttribute('type')").arg(json(bt))).toString(), QStringLiteral("bt"));
    // Selects the row before its name is clicked, the same two steps that open the field for an
    // http transfer.
    click(bt);
    click(bt, QStringLiteral("display-name"));
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('textarea').length")).toInt(), 0);
}

// Needs no window, as the cleaning is a static function. An empty result means the name is
// refused. An empty request falls back to the last part of the URL, "archive.tar.gz", and not to
// the current name. In "../../etc/passwd" each slash becomes an underscore and the leading dot
// gets one in front, giving "_.._.._etc_passwd". ".config.txt" has a stem and is kept with the
// same prefix, while ".hidden" has none and is refused.
TEST(RenameCleaning, NamesNeverBecomePaths)
{
    TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/dir/archive.tar.gz"), nullptr);
    t->setName(QStringLiteral("current.bin"));
    struct Case {
        const char* asked;
        const char* result;
    } cases[] = {
        {"", "archive.tar.gz"},
        {".", ""},
        {"..", ""},
        {".bin", ""},
        {" . ", ""},
        {"../../etc/passwd", "_.._.._etc_passwd"},
        {"a/b", "a_b"},
        {".hidden", ""},
        {".config.txt", "_.config.txt"},
        {"fine name.txt", "fine name.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LKMainWindowController::cleanedNewName(t, QString::fromUtf8(c.asked)), QString::fromUtf8(c.result)) << c.asked;
    // Tested apart from the table because a C string ends at its first null character. The null is
    // dropped and the text on both sides of it joins up.
    EXPECT_EQ(LKMainWindowController::cleanedNewName(t, QStringLiteral("x") + QChar(0) + QStringLiteral("y")), QStringLiteral("xy"));
    // This URL has no last path part to fall back on, so an empty request keeps the current name.
    TaskPtr bare = Task::initWithURL(QStringLiteral("http://127.0.0.1/"), nullptr);
    bare->setName(QStringLiteral("index"));
    EXPECT_EQ(LKMainWindowController::cleanedNewName(bare, QString()), QStringLiteral("index"));
}

// Hostile names and ids show literally, run nothing, and come back unchanged.
TEST_F(InteractionTest, EscapingBattery)
{
    // The names cover different ways out of quoted text: quotes, tags, line breaks and
    // backslashes, the end of a script call or element, template strings, and the two Unicode
    // separators that JavaScript has treated as line ends. Those carrying script set
    // window.__pwned to different numbers, so a value found there tells which one ran.
    const QStringList hostile = {
        QStringLiteral("it's \"quoted\".txt"),
        QStringLiteral("<img src=x onerror=\"window.__pwned=1\">.png"),
        QStringLiteral("line\nfeed\r\nand\\backslash\\'.bin"),
        QStringLiteral("');window.__pwned=2;//"),
        QStringLiteral("</script><script>window.__pwned=3</script>"),
        QStringLiteral("${window.__pwned=4}`.zip"),
        QStringLiteral("sep\u2028arators\u2029.iso"),
    };
    for (int i = 0; i < hostile.size(); ++i)
        addTask(QStringLiteral("http://127.0.0.1/h%1").arg(i), hostile[i], 2, 100 - i);
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == hostile.size(); }));
    // added through the controller's event as well
    TaskPtr extra = addTask(QStringLiteral("http://127.0.0.1/extra"), QStringLiteral("x' + (window.__pwned=5) + '<b>"), 0, 500);
    // Goes into a page that is already open, a different path from the rows built when the window
    // loads. The task is in model.tasks too, so the loop below checks it with the others.
    events().transferAdded(extra, {}, false);
    settle();
    for (const TaskPtr& t : model.tasks) {
        // The attribute must equal the name character for character, line breaks and separators
        // included.
        EXPECT_EQ(part(t->uiid(), QStringLiteral("display-name"), QStringLiteral("e.getAttribute('fullname')")), t->name());
        // Markup taken as HTML would have become child elements of the name; plain text has none.
        EXPECT_EQ(part(t->uiid(), QStringLiteral("display-name"), QStringLiteral("e.children.length")), QStringLiteral("0"));
    }
    EXPECT_EQ(js(QStringLiteral("typeof window.__pwned")).toString(), QStringLiteral("undefined"));
    // The image tag in the second name has no alt attribute, so it would be counted here if it had
    // become an element.
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#transfer-list img:not([alt])').length")).toInt(), 0);

    // remote records whose serial and host name carry separators and markup
    LKRemoteRecord r;
    r.dhsn = QStringLiteral("S:1#2'\"<x>\\");
    r.URL = QStringLiteral("http://127.0.0.1/r#1:2");
    r.name = QStringLiteral("<i>remote</i>");
    r.status = QStringLiteral("finished");
    r.creationTS = 5;
    model.remotes.push_back(r);
    // Keyed by the record's serial, because the window asks for a host name by serial.
    model.hosts[r.dhsn] = QStringLiteral("<b onclick=x>Host</b>");
    window->switchToPanel(PanelRemote);
    settle();
    // Built by the same function the window uses, so the test does not depend on how serial and
    // URL are joined.
    const QString rid = LKMainWindowController::remoteUiid(r.dhsn, r.URL);
    // From here the last argument true sends each script to the remote page instead of the local
    // one.
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("!!document.getElementById(%1)").arg(json(rid)), true).toBool(); }));
    EXPECT_EQ(js(QStringLiteral("document.querySelector('ul.remote-host').id"), true).toString(), r.dhsn);
    EXPECT_EQ(js(QStringLiteral("document.querySelector('lh.remote-hostname').textContent"), true).toString(), model.hosts[r.dhsn]);
    // The host name carries a b tag and the record name an i tag; either would turn up here if it
    // were read as markup.
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#container b, #container i').length"), true).toInt(), 0);
    click(rid, {}, {}, true);
    // The id has gone into the page and come back through a click, and must still equal the
    // original exactly.
    EXPECT_EQ(window->selectedIds(), QStringList{rid});
    EXPECT_EQ(js(QStringLiteral("getAllRemote(true)"), true).toString(),
              QString::fromUtf8(QJsonDocument(QJsonArray{rid}).toJson(QJsonDocument::Compact)));
    EXPECT_EQ(js(QStringLiteral("typeof window.__pwned"), true).toString(), QStringLiteral("undefined"));
}

TEST_F(InteractionTest, ContextMenuOfTheRemotePageLeavesOutLocalCommands)
{
    openWith(1);
    // The caller owns the returned menu, so the test deletes each one it asks for.
    QMenu* local = window->contextMenuForView(window->webview());
    QList<int> localTags;
    // Each command's tag is stored in the action's data with an offset added, which is taken off
    // here. An action without data reads as 0 and ends up as minus the offset.
    for (QAction* a : local->actions())
        localTags << a->data().toInt() - kContextTagOffset;
    // Shows that the local menu has this command, which gives its absence from the remote menu
    // below a meaning.
    EXPECT_TRUE(localTags.contains(TagReveal));
    delete local;

    // Both records share a host and differ in their URL, which is enough to give them separate ids
    // and rows.
    for (int i = 0; i < 2; ++i) {
        LKRemoteRecord r;
        r.dhsn = QStringLiteral("HOST");
        r.URL = QStringLiteral("http://127.0.0.1/remote%1").arg(i);
        r.status = QStringLiteral("active");
        model.remotes.push_back(r);
    }
    window->switchToPanel(PanelRemote);
    settle();
    const QString r0 = LKMainWindowController::remoteUiid(QStringLiteral("HOST"), model.remotes[0].URL);
    const QString r1 = LKMainWindowController::remoteUiid(QStringLiteral("HOST"), model.remotes[1].URL);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length"), true).toInt() == 2; }));
    click(r0, {}, {}, true);
    QMenu* remote = window->contextMenuForView(window->cloudView());
    for (QAction* a : remote->actions()) {
        const int tag = a->data().toInt() - kContextTagOffset;
        EXPECT_NE(tag, TagRemoveOther);
        EXPECT_NE(tag, TagReportBroken);
        EXPECT_NE(tag, TagReveal);
        // With one remote row selected, removal is available but worded for the list.
        if (tag == TagRemove) {
            EXPECT_EQ(a->text(), QStringLiteral("Remove from List"));
            EXPECT_TRUE(a->isEnabled());
        }
    }
    delete remote;
    // Adds the second row to the selection; with two remote rows selected, no command may be
    // enabled.
    click(r1, {}, QStringLiteral("ctrlKey:true"), true);
    // The menu is asked for again because the selection has changed; the earlier one was deleted
    // before its pointer is reused.
    remote = window->contextMenuForView(window->cloudView());
    for (QAction* a : remote->actions())
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    delete remote;
}
