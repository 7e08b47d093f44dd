// Transfer commands, menu validation, the remote list and the torrent hand-over.
#include "WindowFixture.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>

namespace K = LKDefaultsKey;

// Adds helpers for selecting items in the page, finding context menu entries and waiting for the
// list to fill. The tests drive the window and then check either model.calls, the record of what
// it asked of the model, or the content of the page.
class ActionsTest : public WindowTest {
protected:
    void selectInPage(const QList<int>& indexes)
    {
        // The indexes refer to model.tasks, not to the order on screen. The script toggles the
        // class on every item, so whatever was selected before and isn't listed is deselected.
        QJsonArray ids;
        for (int i : indexes)
            ids.append(model.tasks[i]->uiid());
        js(QStringLiteral("(function(ids){document.querySelectorAll('li.transfer').forEach(function(li){li.classList.toggle('selected', ids.indexOf(li.id)>=0);});})(%1)")
               .arg(QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact))));
        settle();
    }
    QAction* contextItem(QMenu* menu, int tag)
    {
        // Context menu actions carry their tag shifted by kContextTagOffset, so the plain tag has
        // to be shifted before the comparison. The result is null when no entry matches.
        for (QAction* a : menu->actions())
            if (a->data().toInt() == tag + kContextTagOffset)
                return a;
        return nullptr;
    }
    void waitForItems(int n)
    {
        // A fatal assertion leaves only the function it stands in, so after a timeout the calling
        // test still goes on.
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == n; }));
    }
};

TEST_F(ActionsTest, PauseAllAndResumeAllAreOneStepOfTheController)
{
    TaskPtr a = addTask(QStringLiteral("http://127.0.0.1/a"), QStringLiteral("a"), 1, 1);
    TaskPtr b = addTask(QStringLiteral("http://127.0.0.1/b"), QStringLiteral("b"), 2, 2);
    addTask(QStringLiteral("http://127.0.0.1/c"), QStringLiteral("c"), 1, 3);
    openWindow();
    using Click = void (LKMainWindowController::*)(const std::optional<QStringList>&);
    // Both commands have the same signature, so a member pointer lets one loop check them alike.
    struct Case {
        Click click;
        const char* call;  // the one call the window makes
        // The trailing space matters: "pause " doesn't match a recorded "pauseAll ...", while a
        // bare "pause" would.
        const char* steps; // the single-transfer calls it must not make
    } cases[] = {
        {&LKMainWindowController::pauseAllClicked, "pauseAll", "pause "},
        {&LKMainWindowController::resumeAllClicked, "resumeAll", "start "},
    };
    for (const Case& c : cases) {
        // A call is recorded as its name, a space and the ids joined by commas. Without a list
        // nothing follows the space, which is why the second expectation is call alone.
        const QString call = QLatin1String(c.call) + QLatin1Char(' ');
        model.calls.clear();
        (window.get()->*c.click)(QStringList{a->uiid(), b->uiid()});
        // not one by one: the queue would start waiting transfers between the steps
        EXPECT_EQ(model.callsStartingWith(QLatin1String(c.call)), (QStringList{call + a->uiid() + "," + b->uiid()}));
        model.calls.clear();
        (window.get()->*c.click)(std::nullopt);
        EXPECT_EQ(model.callsStartingWith(QLatin1String(c.call)), QStringList{call});
        EXPECT_TRUE(model.callsStartingWith(QLatin1String(c.steps)).isEmpty()) << c.call;
    }
}

TEST_F(ActionsTest, DefaultActionByStatus)
{
    // Only the torrent at the end depends on this; the plain links in the table start and pause
    // regardless.
    Defaults::standard().setInteger(P2PModeOff, QLatin1String(K::P2PSwitch));
    struct Case {
        qint64 status;
        const char* call; // prefix of the expected call, "" for none
    } cases[] = {{0, "start"}, {2, "start"}, {1000, "start"}, {1, "pause"}, {4, "pause"}, {6, "pause"},
                 {3, "open"}, {5, ""}, {7, ""}};
    for (const Case& c : cases)
        addTask(QStringLiteral("http://127.0.0.1/s%1").arg(c.status), QStringLiteral("s"), c.status, 1);
    TaskPtr bt = addTask(QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"), QStringLiteral("bt"), 2, 2);
    openWindow();
    // The tasks were added in the order of the table, so index i fits both. The torrent was added
    // after them and isn't reached by this loop.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        model.calls.clear();
        window->pauseResumeOpen(model.tasks[i]->uiid());
        // Only the first word of the recorded call is compared, so "start" matches whatever id
        // follows it.
        const QString want = QLatin1String(cases[i].call);
        if (want.isEmpty())
            EXPECT_TRUE(model.calls.isEmpty()) << cases[i].status;
        else
            EXPECT_EQ(model.calls.value(0).section(QLatin1Char(' '), 0, 0), want) << cases[i].status;
    }
    EXPECT_EQ(model.calls.value(0), QString()); // status 7: nothing
    // a paused torrent while P2P is off asks first; "Enable" switches P2P on and starts it
    model.calls.clear();
    // In this question 1001 declines and 1000 is "Enable". After declining, the model must not
    // have been called at all.
    alertAnswers = {1001};
    window->pauseResumeOpen(bt->uiid());
    EXPECT_TRUE(model.calls.isEmpty());
    alertAnswers = {1000};
    window->pauseResumeOpen(bt->uiid());
    EXPECT_EQ(model.calls, QStringList{"start " + bt->uiid()});
    // Enabling stores P2PModeLocal, so the switch is really changed and not just passed over for
    // this one start.
    EXPECT_EQ(Defaults::standard().integerForKey(QLatin1String(K::P2PSwitch)), P2PModeLocal);
}

TEST_F(ActionsTest, RemovingThreeSelectedPassesTheCountWithTheLast)
{
    for (int i = 0; i < 3; ++i)
        addTask(QStringLiteral("http://127.0.0.1/r%1").arg(i), QStringLiteral("r%1").arg(i), 3, 10 - i);
    // With this setting on, TagRemove records 1 for the file and TagRemoveOther, further down,
    // records 0.
    Defaults::standard().setBool(true, QLatin1String(K::TrashFileOnRemove));
    openWindow();
    waitForItems(3);
    selectInPage({0, 1, 2});
    window->mainMenuTransferAction(window->action(TagRemove));
    QStringList want;
    // The last number is the size of the batch and is given only with the final item: 0, 0, 3. The
    // model can thus tell when the batch is complete.
    for (int i = 0; i < 3; ++i)
        want << QStringLiteral("remove %1 1 %2").arg(model.tasks[i]->uiid()).arg(i == 2 ? 3 : 0);
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("remove")), want);
    model.calls.clear();
    selectInPage({0});
    window->mainMenuTransferAction(window->action(TagRemoveOther));
    // A single item is also the last of its batch, so it carries the count 1.
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("remove")), QStringList{"remove " + model.tasks[0]->uiid() + " 0 1"});
}

TEST_F(ActionsTest, CopyGivesEveryLinkOnItsOwnLine)
{
    TaskPtr a = addTask(QStringLiteral("http://127.0.0.1/a.bin"), QStringLiteral("a.bin"), 3, 2);
    // The name holds a space and an ampersand. Unencoded, the ampersand would end the dn parameter
    // and cut the name short.
    TaskPtr bt = addTask(QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"), QStringLiteral("two words&more"), 2, 1);
    openWindow();
    waitForItems(2);
    selectInPage({0, 1});
    // Emptied first, so that the wait below can't be satisfied by text left over from earlier.
    QGuiApplication::clipboard()->clear();
    window->copy();
    ASSERT_TRUE(waitUntil([] { return !QGuiApplication::clipboard()->text().isEmpty(); }));
    const QString text = QGuiApplication::clipboard()->text();
    // With several links each line ends in a newline, the last one included. The single link
    // copied further down has none.
    EXPECT_EQ(text, a->uri() + QStringLiteral("\nmagnet:?xt=urn:btih:") + bt->p2pTaskHash() + QStringLiteral("&dn=") + LKURLUtil::urlEncode(bt->name()) + QLatin1Char('\n'));
    EXPECT_FALSE(text.contains(QStringLiteral("two words")));
    selectInPage({0});
    window->copy();
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == a->uri(); }));
}

// What asks the page waits for its answer without turning the event loop inside: an event handled
// there (a close, a list rebuild, another command) would run in the middle of the action.
TEST_F(ActionsTest, ActionsThatAskThePageDoNotHandleEventsMidway)
{
    addTask(QStringLiteral("http://127.0.0.1/a.bin"), QStringLiteral("a.bin"), 3, 2);
    addTask(QStringLiteral("http://127.0.0.1/b.bin"), QStringLiteral("b.bin"), 3, 2);
    // The finished record gives the third case something to remove; without a complete remote
    // transfer that command would have nothing to act on.
    model.remotes.push_back(LKRemoteRecord{10, 1, 0, QStringLiteral("finished"), QStringLiteral("http://127.0.0.1/r.bin"),
                                           QStringLiteral("r.bin"), QStringLiteral("SER1"), QString(), QString()});
    openWindow();
    waitForItems(2);
    selectInPage({0});
    struct Case {
        const char* what;
        // Runs before the timer is set, so the waiting done in here, which does turn the event
        // loop, isn't held against the action.
        std::function<void()> prepare;
        std::function<void()> act;
    } cases[] = {
        {"copy", [] {}, [&] { window->copy(); }},
        {"the filter's refresh", [&] { window->searchField()->setText(QStringLiteral("a.bin")); },
         [&] { window->updateTransfersVisibility(nullptr); }},
        {"remove all remote complete",
         [&] {
             window->switchToPanel(PanelRemote);
             // The second argument sends the script to the remote page, which holds the one
             // record, while the main list has two items.
             ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length"), true).toInt() == 1; }));
             alertAnswers = {1001};
         },
         [&] { window->mainMenuRemoveAllOrCompleted(window->action(TagRemoveAllFinished)); }},
    };
    for (const Case& c : cases) {
        c.prepare();
        bool inside = false;
        bool handledInside = false;
        // A timer of zero fires at the next turn of the event loop. If the action turns the loop,
        // it fires while inside is true and records that; otherwise it fires only later, with
        // inside false again.
        QTimer::singleShot(0, window.get(), [&] { handledInside = inside; });
        inside = true;
        c.act();
        inside = false;
        EXPECT_FALSE(handledInside) << c.what;
        // The timer's lambda refers to variables of this iteration, so it has to fire before they
        // go out of scope.
        settle();
    }
}

TEST_F(ActionsTest, MenuValidation)
{
    // Both tasks have status 2, paused, which is why Resume is enabled below and Pause isn't.
    for (int i = 0; i < 2; ++i)
        addTask(QStringLiteral("http://127.0.0.1/m%1").arg(i), QStringLiteral("m%1").arg(i), 2, 5 - i);
    openWindow();
    waitForItems(2);
    Defaults::standard().setBool(true, QLatin1String(K::TrashFileOnRemove));
    Defaults::standard().setBool(true, QLatin1String(K::OpenInFinder));
    selectInPage({0});
    // The caller owns the returned menu and deletes it. A menu reflects the selection at the time
    // it was built, so a new one is needed after the selection changes.
    QMenu* menu = window->contextMenuForView(window->webview());
    EXPECT_TRUE(contextItem(menu, TagOpen)->isVisible());
    EXPECT_FALSE(contextItem(menu, TagReveal)->isVisible());
    EXPECT_FALSE(contextItem(menu, TagRemove)->isVisible()); // one selected: the hover button does it
    EXPECT_FALSE(contextItem(menu, TagPause)->isEnabled());  // paused: nothing to pause
    EXPECT_TRUE(contextItem(menu, TagResume)->isEnabled());
    delete menu;

    // A second selected item brings back the entries that were hidden for one and turns their
    // labels into the batch wording.
    selectInPage({0, 1});
    menu = window->contextMenuForView(window->webview());
    EXPECT_TRUE(contextItem(menu, TagOpen)->isVisible());
    EXPECT_TRUE(contextItem(menu, TagReveal)->isVisible());
    // The two labels match what the removal test records: TagRemove takes the data along,
    // TagRemoveOther only clears the list entry.
    EXPECT_EQ(contextItem(menu, TagRemove)->text(), QStringLiteral("Batch Remove Data"));
    EXPECT_EQ(contextItem(menu, TagRemoveOther)->text(), QStringLiteral("Batch Remove from List"));
    EXPECT_EQ(contextItem(menu, TagCopy)->text(), QStringLiteral("Copy Addresses"));
    EXPECT_TRUE(contextItem(menu, TagOpen)->text().startsWith(QStringLiteral("Batch ")));
    delete menu;

    // the search panel hides the transfer items; back on the list they show again
    QAction* pause = window->action(TagPause);
    window->switchToPanel(PanelSearch);
    // Actions of the main menu are brought up to date only by this call, so it is repeated after
    // each change of panel.
    window->validateMenuItem(pause);
    EXPECT_FALSE(pause->isVisible());
    QAction* resume = window->action(TagResume);
    window->validateMenuItem(resume);
    // On the search panel the resume action takes on another job and another label; back on the
    // list the label must be gone again.
    EXPECT_TRUE(resume->text().endsWith(QStringLiteral("Start Download")));
    window->switchToPanel(PanelAll);
    settle();
    window->validateMenuItem(pause);
    EXPECT_TRUE(pause->isVisible());
    window->validateMenuItem(resume);
    EXPECT_FALSE(resume->text().contains(QStringLiteral("Start Download")));
    // report broken transfer only with diagnostics on
    QAction* report = window->action(TagReportBroken);
    window->validateMenuItem(report);
    EXPECT_FALSE(report->isVisible());
}

TEST_F(ActionsTest, RemoveAllAsksAndRemoteRemovalUsesTheJsonList)
{
    openWindow();
    // In this question 1001 confirms and 1000 cancels, the reverse of the P2P question, where 1000
    // goes ahead.
    alertAnswers = {1000};
    window->mainMenuRemoveAllOrCompleted(window->action(TagRemoveAll));
    EXPECT_TRUE(model.callsStartingWith(QStringLiteral("removeAll")).isEmpty());
    alertAnswers = {1001};
    window->mainMenuRemoveAllOrCompleted(window->action(TagRemoveAllFinished));
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("removeAll")), QStringList{"removeAll 1"});
    // Index 1 is the second question; the cancelled one about removing everything comes first.
    EXPECT_EQ(alerts.value(1), QStringLiteral("Sure to remove all complete transfers?"));

    // remote serials and links may hold ":" and "#"
    for (const char* state : {"finished", "active"}) {
        // The two records share a host and differ in state, so the removal of complete transfers
        // has to pick out just one of them.
        LKRemoteRecord r;
        r.dhsn = QStringLiteral("SER:#1");
        r.URL = QStringLiteral("http://127.0.0.1/") + QLatin1String(state);
        r.status = QLatin1String(state);
        model.remotes.push_back(r);
    }
    window->switchToPanel(PanelRemote);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length"), true).toInt() == 2; }));
    model.calls.clear();
    alertAnswers = {1001};
    window->mainMenuRemoveAllOrCompleted(window->action(TagRemoveAllFinished));
    // The command returns before its work is done, so the call has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return !model.callsStartingWith(QStringLiteral("remote ")).isEmpty(); }));
    // Only the finished record may appear. Its id contains the ":" and "#" of the serial, so it
    // comes through whole only if the ids aren't split at such characters.
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("remote ")),
              QStringList{QStringLiteral("remote %1 [disconnect]").arg(LKMainWindowController::remoteUiid(QStringLiteral("SER:#1"), model.remotes[0].URL))});
}

TEST_F(ActionsTest, RemoteListGroupsByHostNewestFirst)
{
    struct R {
        const char* host;
        const char* url;
        const char* name;
        double created;
    } recs[] = {
        {"B", "http://127.0.0.1/b1", "b1", 10}, {"A", "http://127.0.0.1/a1", "a1", 10},
        {"A", "http://127.0.0.1/a2", "a2", 30}, {"A", "http://127.0.0.1/a3", "a3", 10},
        {"A", "http://127.0.0.1/dir/", "/", 5},
    };
    // The records go in with host B first and A's request times out of order, so the order
    // expected below can't simply be that of insertion.
    for (const R& x : recs) {
        LKRemoteRecord r;
        r.dhsn = QLatin1String(x.host);
        r.URL = QLatin1String(x.url);
        r.name = QLatin1String(x.name);
        r.creationTS = x.created;
        r.status = QStringLiteral("queue");
        model.remotes.push_back(r);
    }
    model.hosts["A"] = QStringLiteral("Alpha");
    model.hosts["B"] = QStringLiteral("Beta");
    openWindow();
    window->switchToPanel(PanelRemote);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length"), true).toInt() == 5; }));
    // Each group's element id is the host's serial and its first child shows the host's name, here
    // "Alpha" for A.
    EXPECT_EQ(js(QStringLiteral("Array.from(document.querySelectorAll('ul.remote-host')).map(function(u){return u.id+'='+u.firstElementChild.textContent}).join(',')"), true).toString(),
              QStringLiteral("A=Alpha,B=Beta"));
    // equal request times keep the order they came in
    EXPECT_EQ(js(QStringLiteral("Array.from(document.querySelectorAll('li.transfer .display-name')).map(function(e){return e.getAttribute('fullname')}).join(',')"), true).toString(),
              QStringLiteral("a2,a1,a3,/,b1"));
    // The status word "queue" from the record is shown to the user as "In Queue".
    EXPECT_EQ(part(LKMainWindowController::remoteUiid(QStringLiteral("B"), QStringLiteral("http://127.0.0.1/b1")),
                   QStringLiteral("rate"), QStringLiteral("e.textContent"), true),
              QStringLiteral("In Queue"));

    // an update refills the item; a new icon flips it
    QVariantMap update{{"uiid", LKMainWindowController::remoteUiid(QStringLiteral("B"), QStringLiteral("http://127.0.0.1/b1"))},
                       {"url", QStringLiteral("http://127.0.0.1/b1")}, {"name", QStringLiteral("b1")},
                       {"status", QStringLiteral("finished")}, {"size", 2000}, {"icon", QString()}};
    // These are the same keys that LKRemoteTask::updateDictionary() produces without a
    // replacement. The uiid decides which item gets refilled.
    NotificationCenter::defaultCenter().post(QLatin1String(LKMainWindowController::kUpdateRemoteTransfer), update);
    settle();
    const QString b1 = update.value("uiid").toString();
    EXPECT_EQ(part(b1, QStringLiteral("rate"), QStringLiteral("e.textContent"), true), QStringLiteral("Finished"));
    EXPECT_EQ(part(b1, QStringLiteral("size-total"), QStringLiteral("e.textContent"), true), LKStringUtil::byteToHumanReadable(2000));

    // a record added by the requester without a name shows its link
    LKRemoteRecord added;
    added.dhsn = QStringLiteral("C");
    added.URL = QStringLiteral("http://127.0.0.1/noname");
    added.status = QStringLiteral("x-init");
    // The host's name comes along with the record, as C isn't among model.hosts.
    events().remoteTransferAdded(added, QStringLiteral("Gamma"));
    settle();
    const QString cid = LKMainWindowController::remoteUiid(QStringLiteral("C"), added.URL);
    EXPECT_EQ(part(cid, QStringLiteral("display-name"), QStringLiteral("e.getAttribute('fullname')"), true), added.URL);
    EXPECT_EQ(part(cid, QStringLiteral("rate"), QStringLiteral("e.textContent"), true), QStringLiteral("Requesting"));
    // querySelector returns the first match, so this shows that the group of a newly added host
    // goes to the top, above A and B.
    EXPECT_EQ(js(QStringLiteral("document.querySelector('ul.remote-host').id"), true).toString(), QStringLiteral("C"));
}

TEST_F(ActionsTest, EmptyRemotePageOffersToConnect)
{
    openWindow();
    window->switchToPanel(PanelRemote);
    settle();
    js(QStringLiteral("updateMsgBoxVisibility(0)"), true);
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#message-box button').length"), true).toInt(), 2);
    int pane = 0;
    // Replaces the window's hook for opening the preferences, so the test learns the requested
    // pane without a dialog.
    window->openPreferencePane = [&](int p) { pane = p; };
    // The second of the two buttons is the one that leads to the preferences, to pane 2.
    js(QStringLiteral("document.querySelectorAll('#message-box button')[1].click()"), true);
    ASSERT_TRUE(waitUntil([&] { return pane == 2; }));
    js(QStringLiteral("updateMsgBoxVisibility(3)"), true);
    EXPECT_EQ(js(QStringLiteral("document.getElementById('message-box').textContent"), true).toString(), QStringLiteral("Download to Remote Computer"));
}

// The .torrent's record goes, but its file stays until the P2P side has its own copy.
TEST_F(ActionsTest, TorrentReplacementKeepsTheFileUntilHandedOver)
{
    const QString folder = QDir::homePath() + QStringLiteral("/Downloads");
    QDir().mkpath(folder);
    // The first pass has no copy on the P2P side, so the file must stay; the second has one, so
    // the file may go along with the record.
    for (bool handedOver : {false, true}) {
        model.tasks.clear();
        model.calls.clear();
        TaskPtr old = addTask(QStringLiteral("http://127.0.0.1/x.torrent"), QStringLiteral("x.torrent"), 3, 1);
        old->setPath(folder);
        QFile f(old->fullPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A minimal bencoded dictionary whose info part holds just the name "x".
        f.write("d4:infod4:name1:xee");
        f.close();
        const QString incoming = LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/incoming");
        // Cleared in both passes: a leftover copy would make the first look handed over, and
        // QFile::copy doesn't overwrite an existing file in the second.
        QDir(incoming).removeRecursively();
        if (handedOver) {
            QDir().mkpath(incoming);
            // The copy keeps the file name of the download, x.torrent.
            QFile::copy(old->fullPath(), incoming + QStringLiteral("/x.torrent"));
        }
        TaskPtr p2p = addTask(QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"), QStringLiteral("x"), 4, 1);
        // The window is opened in the first pass only. In the second it still shows the earlier
        // tasks, so its list has to be rebuilt from the model.
        if (!window)
            openWindow();
        else
            window->doWholeListClearAndReload();
        // The old item must be on the page first; otherwise its absence at the end would prove
        // nothing.
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("!!document.getElementById(%1)").arg(json(old->uiid()))).toBool(); }));
        events().transferAdded(p2p, old->uiid(), false);
        // The number after the id says whether the file goes too: 0 in the first pass, 1 in the
        // second. The count stays 0 because this isn't a removal the user asked for.
        EXPECT_EQ(model.callsStartingWith(QStringLiteral("remove")),
                  QStringList{QStringLiteral("remove %1 %2 0").arg(old->uiid()).arg(int(handedOver))});
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("!!document.getElementById(%1)").arg(json(p2p->uiid()))).toBool(); }));
        EXPECT_FALSE(js(QStringLiteral("!!document.getElementById(%1)").arg(json(old->uiid()))).toBool());
    }
}

TEST_F(ActionsTest, RemoteLinkIsLookedUpByTheDigest)
{
    LKRemoteRecord r;
    // The serial itself contains a dash, so cutting the id at its first dash would not give the
    // digest.
    r.dhsn = QStringLiteral("AB-CD");
    r.URL = QStringLiteral("http://127.0.0.1/remote.iso");
    r.status = QStringLiteral("active");
    model.remotes.push_back(r);
    openWindow();
    window->switchToPanel(PanelRemote);
    const QString id = LKMainWindowController::remoteUiid(r.dhsn, r.URL);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("!!document.getElementById(%1)").arg(json(id)), true).toBool(); }));
    click(id, {}, {}, true);
    window->copy();
    // An MD5 digest is 32 hex digits and stands at the end of the id, so right(32) finds it
    // whatever the serial looks like. The copied link carries this digest in place of the
    // transfer's own address.
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == QStringLiteral("http://remote/") + id.right(32); }));
}
