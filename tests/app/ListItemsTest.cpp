// Items drawn per state, progress, the per-second refresh, what the controller's events change on the pages.
#include "WindowFixture.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

// What the style sheet shows for each local state.
TEST_F(WindowTest, ItemsOfEachStateShowTheirParts)
{
    struct Case {
        qint64 status;
        const char* stateClass;
        bool bar, sizeTotal, rate, timestamp;
        const char* note; // what the item says after its sizes
    } cases[] = {
        {0, "transfer-state-init", true, false, false, false, "none"},
        {1, "transfer-state-active", true, false, true, false, "none"},
        {2, "transfer-state-pause", true, false, false, false, "\"Paused\""},
        {3, "transfer-state-finished", false, true, false, true, "none"},
        {4, "transfer-state-prepare", true, true, false, false, "none"},
        {6, "transfer-state-inqueue", true, true, false, false, "none"},
        {1000, "transfer-state-error", true, false, false, false, "\"Failed\""},
    };
    double t0 = 1000;
    for (const Case& c : cases)
        addTask(QStringLiteral("http://127.0.0.1/f%1.bin").arg(c.status), QStringLiteral("file %1").arg(c.status), c.status, t0++, 1000, 500);
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 7; }));
    auto shown = [&](const QString& id, const char* name) {
        return part(id, QLatin1String(name), QStringLiteral("getComputedStyle(e).display !== 'none'")) == QLatin1String("true");
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const QString id = model.tasks[i]->uiid();
        SCOPED_TRACE(c.stateClass);
        EXPECT_TRUE(js(QStringLiteral("document.getElementById(%1).className").arg(json(id))).toString().contains(QLatin1String(c.stateClass)));
        EXPECT_EQ(shown(id, "progress-bar"), c.bar);
        EXPECT_EQ(shown(id, "size-total"), c.sizeTotal);
        EXPECT_EQ(shown(id, "rate"), c.rate);
        EXPECT_EQ(shown(id, "timestamp"), c.timestamp);
        EXPECT_EQ(part(id, QStringLiteral("display-info"), QStringLiteral("getComputedStyle(e, '::after').content")), QLatin1String(c.note));
        EXPECT_EQ(part(id, QStringLiteral("display-name"), QStringLiteral("e.getAttribute('fullname')")), model.tasks[i]->name());
    }
    // newest first
    EXPECT_EQ(js(QStringLiteral("document.querySelector('li.transfer').id")).toString(), model.tasks.back()->uiid());
    // metre grey when paused
    EXPECT_NE(part(model.tasks[1]->uiid(), QStringLiteral("metre"), QStringLiteral("getComputedStyle(e).backgroundColor")),
              part(model.tasks[2]->uiid(), QStringLiteral("metre"), QStringLiteral("getComputedStyle(e).backgroundColor")));
}

// A P2P row that says why it does not move (no core installed, no source) shows it in any state
// but finished, where the rate part is otherwise hidden.
TEST_F(WindowTest, AP2PRowsNoteShowsInEveryStateButFinished)
{
    const qint64 statuses[] = {1, 2, 4, 6, 3};
    const QString note = QStringLiteral("No P2P core installed");
    double t0 = 1000;
    for (const qint64 s : statuses) {
        addTask(QStringLiteral("magnet:?xt=urn:btih:%1&dn=m%2").arg(QString(32, QLatin1Char(char('a' + s)))).arg(s),
                QStringLiteral("m %1").arg(s), s, t0++, 1000, 0);
        model.tasks.back()->setP2PNote(note);
    }
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 5; }));
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        const QString id = model.tasks[i]->uiid();
        SCOPED_TRACE(statuses[i]);
        const bool finished = statuses[i] == 3;
        EXPECT_EQ(part(id, QStringLiteral("rate"), QStringLiteral("getComputedStyle(e).display !== 'none'")),
                  finished ? QStringLiteral("false") : QStringLiteral("true"));
        if (!finished)
            EXPECT_EQ(part(id, QStringLiteral("rate"), QStringLiteral("e.textContent")), note);
    }
}

TEST_F(WindowTest, PerSecondRefreshMovesProgressInOneBatch)
{
    TaskPtr a = addTask(QStringLiteral("http://127.0.0.1/a.bin"), QStringLiteral("a.bin"), 1, 10, 1000, 100);
    TaskPtr b = addTask(QStringLiteral("http://127.0.0.1/b.bin"), QStringLiteral("b.bin"), 1, 11, 1000, 100);
    TaskPtr c = addTask(QStringLiteral("http://127.0.0.1/c.bin"), QStringLiteral("c.bin"), 2, 12, -2, 0);
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 3; }));
    js(QStringLiteral("window.__batches=0; var f=window.updateItems; window.updateItems=function(){window.__batches++; return f.apply(this, arguments);};"));
    a->setDownloaded(500);
    a->setRate(2000);
    b->setDownloaded(50); // shrinks: jumps
    NotificationCenter::defaultCenter().post(QLatin1String(LKMainWindowController::kUpdateGlobalSpeeds),
                                             QVariantList{QStringLiteral("2 KB/s"), QStringLiteral("0 B/s"),
                                                          QStringList{a->uiid(), b->uiid(), c->uiid()}, 42, 2000});
    settle();
    EXPECT_EQ(js(QStringLiteral("window.__batches")).toInt(), 1);
    EXPECT_EQ(part(a->uiid(), QStringLiteral("metre"), QStringLiteral("e.style.width")), QStringLiteral("50%"));
    EXPECT_EQ(part(a->uiid(), QStringLiteral("metre"), QStringLiteral("e.className")), QStringLiteral("metre with-anim"));
    EXPECT_EQ(part(b->uiid(), QStringLiteral("metre"), QStringLiteral("e.className")), QStringLiteral("metre no-anim"));
    EXPECT_EQ(part(a->uiid(), QStringLiteral("rate"), QStringLiteral("e.textContent")), LKStringUtil::speedToHumanReadable(2000));
    EXPECT_EQ(part(c->uiid(), QStringLiteral("metre"), QStringLiteral("e.style.width")), QString()); // size not known yet
    EXPECT_EQ(js(QStringLiteral("document.getElementById('down-rate').textContent")).toString(), QStringLiteral("2 KB/s"));
    EXPECT_EQ(window->dockTile().percentage, 42);
}

// A bar that stops sliding ends its slide even in an item scrolled out of sight, whose style the
// page leaves as it was: there a slide that was left ran on, and the page drew frames for it.
TEST_F(WindowTest, BarThatStopsOutOfSightEndsItsSlide)
{
    std::vector<TaskPtr> tasks;
    for (int i = 0; i < 30; ++i)
        tasks.push_back(addTask(QStringLiteral("http://127.0.0.1/s%1.bin").arg(i), QStringLiteral("s%1.bin").arg(i), 1, 100 + i, 1000, 100));
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 30; }));
    // slides long enough to be under way whatever the machine's pace
    js(QStringLiteral("var s=document.createElement('style'); s.textContent='.metre.with-anim{transition-duration:600s}';"
                      "document.head.appendChild(s); 1"));
    QStringList ids;
    for (const TaskPtr& t : tasks)
        ids << t->uiid();
    auto refresh = [&] {
        NotificationCenter::defaultCenter().post(QLatin1String(LKMainWindowController::kUpdateGlobalSpeeds),
                                                 QVariantList{QStringLiteral("1 KB/s"), QStringLiteral("0 B/s"), ids, 50, 1000});
        settle();
    };
    const QString slides = QStringLiteral("document.getAnimations().filter(function(a){return a.effect && a.effect.target &&"
                                          " a.effect.target.classList.contains('metre');}).length");
    for (const TaskPtr& t : tasks)
        t->setDownloaded(600);
    refresh();
    ASSERT_TRUE(waitUntil([&] { return js(slides).toInt() > 0; }));
    // the sliding items out of sight, and a frame drawn without them
    js(QStringLiteral("window.drawn=0; document.getElementById('body').scrollTop=1e6;"
                      "requestAnimationFrame(function(){requestAnimationFrame(function(){drawn=1;});}); 1"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("drawn")).toInt() == 1; }));
    ASSERT_GT(js(slides).toInt(), 0);
    for (const TaskPtr& t : tasks)
        t->setStatus(2);
    refresh();
    EXPECT_EQ(part(tasks.front()->uiid(), QStringLiteral("metre"), QStringLiteral("e.className")), QStringLiteral("metre no-anim"));
    EXPECT_EQ(part(tasks.front()->uiid(), QStringLiteral("metre"), QStringLiteral("e.style.width")), QStringLiteral("60%"));
    EXPECT_EQ(js(slides).toInt(), 0);
}

// A long list is shown before its names are shortened and its icons loaded: every one of them
// ends done all the same, at the width of a resize that came in between.
TEST_F(WindowTest, LongListEndsWithEveryNameShortenedAndEveryIcon)
{
    const QString tail(120, QLatin1Char('x'));
    for (int i = 0; i < 400; ++i)
        addTask(QStringLiteral("http://127.0.0.1/f%1.iso").arg(i), QStringLiteral("name %1 %2.iso").arg(i).arg(tail), i % 2 ? 2 : 3, 1000 + i);
    addTask(QStringLiteral("http://127.0.0.1/short.zip"), QStringLiteral("short.zip"), 3, 5000);
    openWindow(760, 520);
    window->resize(560, 520);
    const QString check = QStringLiteral(
        "(function(){var c=document.createElement('canvas').getContext('2d');"
        "c.font='12px Helvetica, \"Liberation Sans\", \"DejaVu Sans\", sans-serif';"
        "var w=document.getElementById('transfer-list').clientWidth-136;"
        "var all=document.querySelectorAll('li.transfer'); if(all.length!==401) return 'items '+all.length;"
        "for(var i=0;i<all.length;i++){var li=all[i], e=li.getElementsByClassName('display-name')[0];"
        " var full=e.getAttribute('fullname'), t=e.textContent;"
        " if(full==='short.zip'){if(t!==full||e.hasAttribute('title')) return 'short: '+t;}"
        " else if(t.indexOf('\u2026')<0||e.getAttribute('title')!==full||c.measureText(t).width>w) return 'name: '+t;"
        " var icon=li.getAttribute('icon'), img=li.getElementsByClassName('icon-front')[0].firstElementChild;"
        " if(!icon||img.getAttribute('src')!=='lkicon:'+encodeURIComponent(icon)) return 'icon: '+full;}"
        "return 'done';})()");
    EXPECT_TRUE(waitUntil([&] { return js(check).toString() == QLatin1String("done"); })) << js(check).toString().toStdString();
}

// A rebuild keeps the items already in the list. What it leaves must be what a rebuild from an
// empty list makes: no selection, removal, fade, flip or open rename of before, and no field the
// new record leaves out; items out of the list go, new ones come in, all in the new order.
TEST_F(WindowTest, RebuildOverTheListEndsAsARebuildFromNothing)
{
    for (int fillers : {0, 250}) { // up to 200 items are finished at once, more after the first frame
        SCOPED_TRACE(fillers);
        model.tasks.clear();
        TaskPtr done = addTask(QStringLiteral("http://127.0.0.1/done.zip"), QStringLiteral("done.zip"), 3, 10, 1000, 1000);
        TaskPtr running = addTask(QStringLiteral("http://127.0.0.1/run.iso"), QStringLiteral("run.iso"), 1, 11, 1000, 400);
        TaskPtr removing = addTask(QStringLiteral("http://127.0.0.1/rm.bin"), QStringLiteral("rm.bin"), 2, 12);
        TaskPtr renaming = addTask(QStringLiteral("http://127.0.0.1/ren.txt"), QStringLiteral("ren.txt"), 2, 13);
        TaskPtr flipping = addTask(QStringLiteral("http://127.0.0.1/flip.pdf"), QStringLiteral("flip.pdf"), 2, 14);
        TaskPtr gone = addTask(QStringLiteral("http://127.0.0.1/gone.mp3"), QStringLiteral("gone.mp3"), 2, 15);
        for (int i = 0; i < fillers; ++i)
            addTask(QStringLiteral("http://127.0.0.1/f%1.iso").arg(i), QStringLiteral("filler %1.iso").arg(i), 2, 100 + i);
        const int count = 6 + fillers;
        openWindow();
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == count; }));

        // state of before: a selection, an open rename, a removal and a flip under way
        click(renaming->uiid());
        click(renaming->uiid(), QStringLiteral("display-name"));
        ASSERT_EQ(js(QStringLiteral("document.querySelectorAll('textarea').length")).toInt(), 1);
        click(done->uiid(), {}, QStringLiteral("ctrlKey:true"));
        js(QStringLiteral("removeTransfer(%1); flipIcon(%2, 'elsewhere.png')").arg(json(removing->uiid()), json(flipping->uiid())));
        ASSERT_TRUE(js(QStringLiteral("document.getElementById(%1).classList.contains('removed')").arg(json(removing->uiid()))).toBool());

        // the records change: no finish time, no size, a longer name, another order, one out, one in
        done->setStatus(2);
        running->setFilesize(-2);
        removing->setName(QStringLiteral("a much longer name for the removed one, long enough to be shortened in the list.bin"));
        renaming->setCreatedOn(1);
        model.tasks.erase(std::find(model.tasks.begin(), model.tasks.end(), gone));
        addTask(QStringLiteral("http://127.0.0.1/new.7z"), QStringLiteral("new.7z"), 0, 16);

        // the list as it ends, once every timer begun before the rebuild would have run
        const QString settled = QStringLiteral(
            "(function(){var l=document.getElementById('transfer-list');"
            "if(window.__late!==1||listPendingCount()||document.querySelectorAll('li.transfer').length!==%1) return '';"
            "var all=l.children; for(var i=0;i<all.length;i++) if(all[i].getAttribute('icon')&&"
            "!all[i].querySelector('.icon-front img').hasAttribute('src')) return '';"
            "return l.innerHTML;})()").arg(count);
        auto rebuilt = [&](bool fromNothing) {
            if (fromNothing)
                js(QStringLiteral("document.getElementById('transfer-list').textContent=''"));
            window->doWholeListClearAndReload();
            js(QStringLiteral("window.__late=0; setTimeout(function(){window.__late=1;}, 600)"));
            QString html;
            waitUntil([&] { return !(html = js(settled).toString()).isEmpty(); });
            return html;
        };
        const QString over = rebuilt(false);
        ASSERT_FALSE(over.isEmpty());
        EXPECT_EQ(js(QStringLiteral("getSelected()")).toString().toStdString(), "[]");
        EXPECT_FALSE(js(QStringLiteral("isRenaming()")).toBool());
        EXPECT_EQ(js(QStringLiteral("document.getElementById(%1)").arg(json(gone->uiid()))).toString(), QString());
        EXPECT_EQ(js(QStringLiteral("document.getElementById('transfer-list').lastElementChild.id")).toString(), renaming->uiid());
        const QString fresh = rebuilt(true);
        qsizetype at = 0;
        while (at < over.size() && at < fresh.size() && over[at] == fresh[at])
            ++at;
        EXPECT_TRUE(over == fresh) << "kept: " << over.mid(at - 150, 300).toStdString() << "\nmade: " << fresh.mid(at - 150, 300).toStdString();

        // an item in sight that the panel no longer shows is hidden at once, as a new one is, not faded
        window->switchDurationMs = 0;
        window->switchToPanel(PanelDownloading);
        settle();
        ASSERT_EQ(js(QStringLiteral("document.getElementById(%1).className").arg(json(running->uiid()))).toString(),
                  QStringLiteral("transfer transfer-state-active"));
        running->setStatus(3);
        window->doWholeListClearAndReload();
        EXPECT_EQ(js(QStringLiteral("document.getElementById(%1).className").arg(json(running->uiid()))).toString(),
                  QStringLiteral("transfer transfer-state-finished noshow"));
        window.reset();
    }
}

// A long list is drawn after its first screenful, the rest made in slices. Calls that come before
// the rest is there (a refresh, a removal, a flip, the count of shown items) find each item once,
// and the list ends in the batch's order, as the panel shows it, with what those calls wrote.
TEST_F(WindowTest, LongRebuildMakesTheRestLaterAndMissesNoCall)
{
    const int n = 1000;
    for (int i = 0; i < n; ++i)
        addTask(QStringLiteral("http://127.0.0.1/f%1.iso").arg(i), QStringLiteral("file %1.iso").arg(i), i % 3 ? 2 : 3, 1000 + i);
    const int finished = (n + 2) / 3;
    openWindow();
    const QString settled = QStringLiteral("listPendingCount()===0&&document.querySelectorAll('li.transfer').length");
    ASSERT_TRUE(waitUntil([&] { return js(settled).toInt() == n; }));
    window->switchDurationMs = 0;

    struct Case {
        int panel;
        bool fromEmpty;
        int shown; // items the panel shows
    } cases[] = {
        {PanelAll, true, n},
        {PanelDownloading, true, n - finished},
        {PanelAll, false, n},
        {PanelFinished, false, finished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.panel << (c.fromEmpty ? " from an empty list" : " over the list"));
        window->switchToPanel(c.panel);
        window->doWholeListClearAndReload(); // the item the last case removed comes back
        ASSERT_TRUE(waitUntil([&] { return js(settled).toInt() == n; }));
        // the window's batch, held back, then run with the calls in the same script
        js(QStringLiteral("window.__held=null; window.__real=window.__real||rebuildList;"
                          "rebuildList=function(b){window.__held=b;}"));
        window->doWholeListClearAndReload();
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("!!window.__held")).toBool(); }));
        const QJsonObject during = QJsonDocument::fromJson(js(QStringLiteral(
            "(function(){var b=window.__held; rebuildList=window.__real;"
            "if(%1) document.getElementById('transfer-list').textContent='';"
            "rebuildList(b); updateTransfersVisibility();"
            "var out={pending: listPendingCount(), shown: onshowTransfers()};"
            "var late=b[900], gone=b[950], asked=b[990];"
            "updateItems([Object.assign({}, late, {rate: 'refreshed'})], false, false);"
            "removeTransfer(gone.id); flipIcon(asked.id, 'other.png');"
            "out.late=late.id; out.asked=asked.id; out.goneFinished=gone.state==='finished';"
            "out.ids=b.filter(function(d){return d.id!==gone.id;}).map(function(d){return d.id;});"
            "return JSON.stringify(out);})()").arg(c.fromEmpty ? QStringLiteral("true") : QStringLiteral("false"))).toString().toUtf8()).object();
        EXPECT_GT(during.value(QStringLiteral("pending")).toInt(), 0);
        EXPECT_EQ(during.value(QStringLiteral("shown")).toInt(), c.shown);
        ASSERT_TRUE(waitUntil([&] { return js(settled).toInt() == n - 1; })) << js(settled).toInt();
        ASSERT_TRUE(waitUntil([&] {
            return part(during.value(QStringLiteral("asked")).toString(), QStringLiteral("icon-front"),
                        QStringLiteral("e.firstElementChild.getAttribute('src')")).contains(QLatin1String("other.png"));
        }));

        const QString order = js(QStringLiteral("JSON.stringify(Array.prototype.map.call(document.querySelectorAll('li.transfer'),"
                                                "function(li){return li.id;}))")).toString();
        EXPECT_TRUE(order.toUtf8() == QJsonDocument(during.value(QStringLiteral("ids")).toArray()).toJson(QJsonDocument::Compact));
        EXPECT_EQ(part(during.value(QStringLiteral("late")).toString(), QStringLiteral("rate"), QStringLiteral("e.textContent")),
                  QStringLiteral("refreshed"));
        // shown as the panel shows it: every item, made early or late
        const bool goneShown = c.panel == PanelAll || (c.panel == PanelFinished) == during.value(QStringLiteral("goneFinished")).toBool();
        EXPECT_EQ(js(QStringLiteral("onshowTransfers()")).toInt(), c.shown - (goneShown ? 1 : 0));
        const QString panel = c.panel == PanelAll ? QStringLiteral("all") : c.panel == PanelDownloading ? QStringLiteral("down") : QStringLiteral("finish");
        EXPECT_EQ(js(QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('li.transfer'), function(li){"
                                    "var f=li.classList.contains('transfer-state-finished');"
                                    "var want=%1==='all'||(%1==='finish')===f;"
                                    "return want===li.classList.contains('noshow');}).length")
                         .arg(json(panel)))
                      .toInt(),
                  0);
    }
}

// A long list at start goes to the page twice: the panel's first screenful alone, drawn at once,
// then the whole list after that frame. A rebuild that comes in between is newer and stays.
TEST_F(WindowTest, LongFirstListGoesAsItsFirstScreenfulThenWhole)
{
    const int n = 600;
    for (int i = 0; i < n; ++i)
        addTask(QStringLiteral("http://127.0.0.1/f%1.iso").arg(i), QStringLiteral("file %1.iso").arg(i), i % 3 ? 2 : 3, 1000 + i);
    Defaults::standard().setInteger(PanelFinished, QLatin1String(LKDefaultsKey::ExitFromTab));
    // every rebuild the page is given, from its first
    QWebEngineScript log;
    log.setInjectionPoint(QWebEngineScript::DocumentReady);
    log.setWorldId(QWebEngineScript::MainWorld);
    log.setSourceCode(QStringLiteral(
        "window.__rebuilds=[];(function(){var f=window.rebuildList;window.rebuildList=function(b){"
        "window.__rebuilds.push(b.map(function(d){return d.id+' '+d.state;}));return f.apply(this,arguments);};})();"));
    LKListView::sharedProfile()->scripts()->insert(log);
    openWindow();
    LKListView::sharedProfile()->scripts()->remove(log);
    Defaults::standard().setInteger(PanelAll, QLatin1String(LKDefaultsKey::ExitFromTab));
    const QString settled = QStringLiteral("listPendingCount()===0&&document.querySelectorAll('li.transfer').length");
    ASSERT_TRUE(waitUntil([&] { return js(settled).toInt() == n; }));

    const QJsonArray rebuilds = QJsonDocument::fromJson(js(QStringLiteral("JSON.stringify(window.__rebuilds)")).toString().toUtf8()).array();
    ASSERT_EQ(rebuilds.size(), 2);
    const QJsonArray first = rebuilds[0].toArray(), whole = rebuilds[1].toArray();
    EXPECT_EQ(whole.size(), n);
    ASSERT_GT(first.size(), 12); // more than a window's height
    EXPECT_LT(first.size(), 200);
    // the finished panel's first items, in the whole list's order
    QJsonArray firstFinished;
    for (const QJsonValue& v : whole)
        if (v.toString().endsWith(QLatin1String(" finished")) && firstFinished.size() < first.size())
            firstFinished.append(v);
    EXPECT_EQ(first, firstFinished);
    const QString order = js(QStringLiteral("JSON.stringify(Array.prototype.map.call(document.querySelectorAll('li.transfer'),"
                                            "function(li){return li.id+' '+li.className.split(' ')[1].slice(15);}))")).toString();
    EXPECT_TRUE(order.toUtf8() == QJsonDocument(whole).toJson(QJsonDocument::Compact));

    // the whole list waits for a frame; a rebuild before it is kept
    EXPECT_EQ(js(QStringLiteral("rebuildListAfterFrame(JSON.stringify([[]]), 0); rebuildList([]); "
                                "document.querySelectorAll('li.transfer').length")).toInt(), 0);
    js(QStringLiteral("rebuildListAfterFrame(JSON.stringify([[{id:'late', state:'finished', name:'late.bin', hidden:true}]]), 0);"
                      "rebuildList([{id:'newer', state:'finished', name:'newer.bin', hidden:true}]); updateTransfersVisibility();"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("!!document.getElementById('newer')")).toBool(); }));
    js(QStringLiteral("window.__later=0; setTimeout(function(){window.__later=1;}, 1100)"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("window.__later")).toInt() == 1; }));
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt(), 1);
    EXPECT_FALSE(js(QStringLiteral("!!document.getElementById('late')")).toBool());
}

// A long list draws only the rows in and around the view, on every panel and wherever it is
// scrolled; the undrawn rows keep their room, so the scroll height and the row at each place are
// those of the whole list. A key that moves the selection to an undrawn row brings it into sight.
TEST_F(WindowTest, LongListDrawsOnlyTheRowsNearTheView)
{
    const int n = 2000;
    for (int i = 0; i < n; ++i)
        addTask(QStringLiteral("http://127.0.0.1/r%1.iso").arg(i), QStringLiteral("row %1.iso").arg(i), i % 2 ? 2 : 3, 1000 + i);
    openWindow();
    ASSERT_TRUE(waitUntil([&] {
        return js(QStringLiteral("listPendingCount()===0&&document.querySelectorAll('li.transfer').length")).toInt() == n;
    }));
    window->switchDurationMs = 0;
    auto frames = [&] {
        js(QStringLiteral("window.__drawn=0; requestAnimationFrame(function(){requestAnimationFrame(function(){__drawn=1;});}); 1"));
        return waitUntil([&] { return js(QStringLiteral("window.__drawn")).toInt() == 1; });
    };
    // the panel's rows top to bottom, the drawn ones, the list's height, the row at the view's top
    const QString look = QStringLiteral(
        "(function(){var area=document.getElementById('body'), l=document.getElementById('transfer-list');"
        "var rows=Array.prototype.filter.call(l.children, function(li){return !li.classList.contains('noshow');});"
        "var drawn=rows.filter(function(li){return li.getClientRects().length>0;}).length;"
        "var r=area.getBoundingClientRect(), at=document.elementFromPoint(r.left+200, r.top+1);"
        "var li=at&&at.closest('li.transfer');"
        "return JSON.stringify({rows: rows.length, drawn: drawn, height: l.offsetHeight, top: area.scrollTop,"
        " view: area.clientHeight, atTop: rows.indexOf(li)});})()");
    struct Case {
        int panel;
        int rows; // rows the panel shows
        double at; // where it is scrolled, as a part of the list's height
    } cases[] = {
        {PanelAll, n, 0}, {PanelAll, n, 0.5}, {PanelAll, n, 1},
        {PanelFinished, n / 2, 0.3}, {PanelDownloading, n / 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "panel " << c.panel << " at " << c.at);
        window->switchToPanel(c.panel);
        // the rows the panel leaves fade out first
        ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow)').length")).toInt() == c.rows; }));
        js(QStringLiteral("var a=document.getElementById('body'); a.scrollTop=(a.scrollHeight-a.clientHeight)*%1; 1").arg(c.at));
        ASSERT_TRUE(frames());
        const QJsonObject o = QJsonDocument::fromJson(js(look).toString().toUtf8()).object();
        ASSERT_EQ(o.value(QStringLiteral("rows")).toInt(), c.rows);
        EXPECT_EQ(o.value(QStringLiteral("height")).toInt(), c.rows * 58);
        const int view = o.value(QStringLiteral("view")).toInt();
        EXPECT_GE(o.value(QStringLiteral("drawn")).toInt(), view / 58);
        EXPECT_LE(o.value(QStringLiteral("drawn")).toInt(), view / 58 + 70);
        EXPECT_EQ(o.value(QStringLiteral("atTop")).toInt(), o.value(QStringLiteral("top")).toInt() / 58);
    }

    // the first row selected, the view at the list's end, a key down: the second row, in sight
    window->switchToPanel(PanelAll);
    settle();
    const QString second = js(QStringLiteral("document.getElementById('transfer-list').children[1].id")).toString();
    click(js(QStringLiteral("document.getElementById('transfer-list').children[0].id")).toString());
    js(QStringLiteral("var a=document.getElementById('body'); a.scrollTop=a.scrollHeight; 1"));
    ASSERT_TRUE(frames());
    js(QStringLiteral("document.getElementById('transfer-list').dispatchEvent(new KeyboardEvent('keydown',{key:'ArrowDown',bubbles:true})); 1"));
    ASSERT_TRUE(frames());
    EXPECT_EQ(js(QStringLiteral("getSelected()")).toString(), QStringLiteral("[\"%1\"]").arg(second));
    EXPECT_TRUE(js(QStringLiteral("(function(){var r=document.getElementById(%1).getBoundingClientRect(),"
                                  "v=document.getElementById('body').getBoundingClientRect();"
                                  "return r.height===58&&r.top>=v.top&&r.bottom<=v.bottom;})()").arg(json(second))).toBool());

    // the view's keys move the view whatever row was clicked last, drawn or not; a row is drawn
    // at the view's top and the list's last one at its end
    struct Key {
        const char* key;
        const char* top; // where the view is then
    } keys[] = {{"End", "a.scrollHeight-a.clientHeight"}, {"Home", "0"}, {"PageDown", "a.clientHeight-58"}, {"PageUp", "0"}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        js(QStringLiteral("document.getElementById(%1).dispatchEvent(new KeyboardEvent('keydown',{key:%2,bubbles:true,cancelable:true})); 1")
               .arg(json(second), json(QLatin1String(k.key))));
        ASSERT_TRUE(frames());
        EXPECT_TRUE(js(QStringLiteral("(function(){var a=document.getElementById('body'), r=a.getBoundingClientRect();"
                                      "var top=document.elementFromPoint(r.left+200, r.top+1);"
                                      "var last=document.getElementById('transfer-list').lastElementChild.getBoundingClientRect();"
                                      "return a.scrollTop===(%1)&&!!top&&!!top.closest('li.transfer')&&"
                                      "(%2!=='End'||(last.height===58&&last.bottom===r.bottom));})()")
                           .arg(QLatin1String(k.top), json(QLatin1String(k.key))))
                        .toBool());
    }
}

TEST_F(WindowTest, RemovedAllTakesOffTheNamedItems)
{
    TaskPtr a = addTask(QStringLiteral("http://127.0.0.1/a"), QStringLiteral("a"), 3, 1);
    TaskPtr b = addTask(QStringLiteral("http://127.0.0.1/b"), QStringLiteral("b"), 3, 2);
    TaskPtr c = addTask(QStringLiteral("http://127.0.0.1/c"), QStringLiteral("c"), 3, 3);
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 3; }));
    events().removeAllFinishedWithResult({});
    settle();
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('li.transfer:not(.removed)').length")).toInt(), 3);
    events().removeAllFinishedWithResult({a->uiid(), c->uiid()});
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 1; }));
    EXPECT_EQ(js(QStringLiteral("document.querySelector('li.transfer').id")).toString(), b->uiid());
}

TEST_F(WindowTest, TransferAddedShowsItOnceAndLeavesTheRemotePanel)
{
    openWindow();
    TaskPtr t = addTask(QStringLiteral("http://127.0.0.1/new.iso"), QStringLiteral("new.iso"), 0, 50);
    window->switchToPanel(PanelRemote);
    events().transferAdded(t, {}, false);
    settle();
    EXPECT_EQ(window->panel(), PanelAll);
    events().transferAdded(t, {}, false); // again: only refreshed
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow)').length")).toInt() == 1; }));
    settle();
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt(), 1);
    EXPECT_EQ(js(QStringLiteral("document.getElementById('message-box').className")).toString(), QStringLiteral("hidden"));

    window->switchToPanel(PanelRemote);
    events().transferAdded(t, {}, true);
    settle();
    EXPECT_EQ(window->panel(), PanelRemote);
}

// A page's forty links at once, each started and finished within the same tick: every row ends
// finished, and only the rows that come into the window's sight roll in (the rest ran their
// animations below the window, laying the list out at every frame).
TEST_F(WindowTest, BurstOfNewTransfersEndsInTheirLastStateAndRollsInOnlyInSight)
{
    openWindow();
    // which new rows carry the roll-in when the script that made them ends
    js(QStringLiteral("window.rolled = []; new MutationObserver(function (records) { records.forEach(function (r) {"
                      " r.addedNodes.forEach(function (n) { if (n.classList && n.classList.contains('rolling-in')) rolled.push(n.id); });"
                      " }); }).observe(document.getElementById('transfer-list'), {childList: true}); 1"));
    std::vector<TaskPtr> burst;
    for (int i = 0; i < 40; ++i)
        burst.push_back(addTask(QStringLiteral("http://127.0.0.1/img%1.png").arg(i), QStringLiteral("img%1.png").arg(i), 0, 500));
    for (const TaskPtr& t : burst)
        events().transferAdded(t, {}, false);
    for (const TaskPtr& t : burst) {
        t->setStatus(1);
        events().updateTransfersVisibility(t);
        t->setDownloaded(t->filesize());
        t->setFinishOn(Clock::now());
        t->setStatus(3);
        t->updateSizes(true);
        events().taskFinishedAndUpdateDockTile();
        events().updateTransfersVisibility(t);
    }
    ASSERT_TRUE(waitUntil([&] {
        return js(QStringLiteral("document.querySelectorAll('li.transfer.transfer-state-finished:not(.noshow)').length")).toInt() == 40;
    }));
    settle();
    for (const TaskPtr& t : burst) {
        SCOPED_TRACE(t->name().toStdString());
        EXPECT_FALSE(part(t->uiid(), QStringLiteral("timestamp"), QStringLiteral("e.textContent")).isEmpty());
        EXPECT_EQ(part(t->uiid(), QStringLiteral("display-name"), QStringLiteral("e.getAttribute('fullname')")), t->name());
    }
    // in the order they came, the first at the top
    EXPECT_EQ(js(QStringLiteral("document.querySelector('li.transfer').id")).toString(), burst.front()->uiid());
    const int inSight = js(QStringLiteral("Math.ceil(window.innerHeight / 58)")).toInt();
    ASSERT_GT(inSight, 0);
    ASSERT_LT(inSight, 40);
    QStringList expected;
    for (int i = 0; i < inSight; ++i)
        expected << burst[std::size_t(i)]->uiid();
    EXPECT_EQ(js(QStringLiteral("rolled.join(' ')")).toString().toStdString(), expected.join(QLatin1Char(' ')).toStdString());
}

TEST_F(WindowTest, ItemCreatedHiddenAppearsThroughPanelVisibility)
{
    openWindow();
    window->switchToPanel(PanelFinished);
    settle();
    TaskPtr running = addTask(QStringLiteral("http://127.0.0.1/r"), QStringLiteral("r"), 1, 5);
    window->updateSingleTransfer(running, false);
    settle();
    EXPECT_TRUE(part(running->uiid(), QStringLiteral("display-name"), QStringLiteral("1")) == QLatin1String("1"));
    EXPECT_TRUE(js(QStringLiteral("document.getElementById(%1).classList.contains('noshow')").arg(json(running->uiid()))).toBool());
    // finishing it shows it on this panel; the running one fades out and ends hidden
    running->setStatus(3);
    window->updateTransfersVisibility(running);
    settle();
    EXPECT_FALSE(js(QStringLiteral("document.getElementById(%1).classList.contains('noshow')").arg(json(running->uiid()))).toBool());
    running->setStatus(1);
    window->updateTransfersVisibility(running);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.getElementById(%1).classList.contains('noshow')").arg(json(running->uiid()))).toBool(); }));
    EXPECT_EQ(js(QStringLiteral("document.getElementById('message-box').className")).toString(), QString());
}

// The panel's visibility looks again only at the items whose state changed since it last looked:
// on each panel, items that finish or run again in one tick and a new one each end as the panel
// shows them, the others keep what they had, and a switch of the panel looks at every item.
TEST_F(WindowTest, VisibilityFollowsEachChangedItemOnEveryPanel)
{
    std::vector<TaskPtr> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(addTask(QStringLiteral("http://127.0.0.1/v%1").arg(i), QStringLiteral("v%1").arg(i), i % 2 ? 2 : 3, 10 + i));
    openWindow();
    window->switchDurationMs = 0;
    // the items the panel shows wrongly, by id
    const QString wrong = QStringLiteral(
        "Array.prototype.filter.call(document.querySelectorAll('li.transfer'), function(li){"
        "var p=document.getElementById('transfer-list').getAttribute('panel');"
        "var want=p==='all'||(p==='finish')===li.classList.contains('transfer-state-finished');"
        "return want!==(!li.classList.contains('noshow')&&!li.classList.contains('hiding'));})"
        ".map(function(li){return li.id;}).join(' ')");
    int round = 0;
    for (int panel : {PanelDownloading, PanelFinished, PanelAll, PanelDownloading, PanelFinished}) {
        SCOPED_TRACE(testing::Message() << "panel " << panel << ", round " << round);
        window->switchToPanel(panel);
        ASSERT_TRUE(waitUntil([&] { return js(wrong).toString().isEmpty(); }, 10000)) << js(wrong).toString().toStdString();
        for (int k : {round % 8, (round + 3) % 8}) {
            tasks[size_t(k)]->setStatus(tasks[size_t(k)]->status() == 3 ? 1 : 3);
            window->updateTransfersVisibility(tasks[size_t(k)]);
        }
        const TaskPtr fresh = addTask(QStringLiteral("http://127.0.0.1/new%1").arg(round), QStringLiteral("new%1").arg(round),
                                      round % 2 ? 3 : 1, 100 + round);
        window->updateTransfersVisibility(fresh);
        ASSERT_TRUE(waitUntil([&] {
            return js(QStringLiteral("!!document.getElementById(%1)").arg(json(fresh->uiid()))).toBool() && js(wrong).toString().isEmpty();
        }, 10000)) << js(wrong).toString().toStdString();
        ++round;
    }
}

TEST_F(WindowTest, FilterIgnoresCaseAndEmptyResultSaysSo)
{
    addTask(QStringLiteral("http://127.0.0.1/x"), QStringLiteral("Holiday MOVIE.mkv"), 3, 1);
    addTask(QStringLiteral("http://127.0.0.1/y"), QStringLiteral("notes.txt"), 3, 2);
    openWindow();
    window->searchField()->setText(QStringLiteral("movie"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("onshowTransfers()")).toInt() == 1; }));
    // a transfer added under the filter follows the same rule
    TaskPtr added = addTask(QStringLiteral("http://127.0.0.1/z"), QStringLiteral("Another Movie.iso"), 0, 3);
    events().transferAdded(added, {}, false);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("onshowTransfers()")).toInt() == 2; }));
    window->searchField()->setText(QStringLiteral("nothing-like-it"));
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.getElementById('message-box').textContent")).toString() == QLatin1String("No matching transfer"); }));
    EXPECT_EQ(js(QStringLiteral("document.getElementById('message-box').getAttribute('matching-count')")).toString(), QStringLiteral("0"));
}

TEST_F(WindowTest, TopButtonStatusesAndDockProgress)
{
    Defaults::standard().setBool(true, QLatin1String(LKDefaultsKey::ShowDockMetre));
    addTask(QStringLiteral("http://127.0.0.1/p1"), QStringLiteral("p1"), 2, 1, 1000, 250);
    addTask(QStringLiteral("http://127.0.0.1/p2"), QStringLiteral("p2"), 2, 2, 1000, 750);
    addTask(QStringLiteral("http://127.0.0.1/p3"), QStringLiteral("p3"), 2, 3, -1, 10); // unknown size: not counted
    openWindow();
    auto statuses = [](bool s0, bool s1, bool s2, bool s3) { return LKTopButtonStatuses{s0, s1, s2, s3, false, false}; };
    events().updateTopButtonStatuses(statuses(true, false, true, true));
    EXPECT_TRUE(window->resumeAllEnabled());
    EXPECT_FALSE(window->pauseAllEnabled());
    EXPECT_FALSE(window->dockTile().progressHidden);
    EXPECT_TRUE(window->dockTile().paused);
    EXPECT_EQ(window->dockTile().percentage, 50);
    events().updateTopButtonStatuses(statuses(true, false, true, false)); // one runs again
    EXPECT_FALSE(window->dockTile().progressHidden);
    EXPECT_FALSE(window->dockTile().paused);
    events().updateTopButtonStatuses(statuses(false, false, false, false));
    EXPECT_TRUE(window->dockTile().progressHidden);

    // the remote panel's buttons follow the remote transfers alone
    window->switchToPanel(PanelRemote);
    events().updateTopButtonStatuses(LKTopButtonStatuses{false, true, false, false, true, false});
    EXPECT_TRUE(window->resumeAllEnabled());
    EXPECT_FALSE(window->pauseAllEnabled());
    events().updateTopButtonStatuses(LKTopButtonStatuses{true, false, false, false, false, true});
    EXPECT_FALSE(window->resumeAllEnabled());
    EXPECT_TRUE(window->pauseAllEnabled());
}

TEST_F(WindowTest, DockBadgeCountsFinishesWhileInactive)
{
    openWindow();
    bool active = false;
    window->applicationIsActive = [&] { return active; };
    QStringList statusIcon;
    window->statusIconChanged = [&](bool on) { statusIcon << (on ? QStringLiteral("on") : QStringLiteral("off")); };
    for (int i = 0; i < 3; ++i)
        events().taskFinishedAndUpdateDockTile();
    EXPECT_EQ(window->dockTile().badge, QStringLiteral("3"));
    active = true;
    window->updateDockTile();
    EXPECT_EQ(window->dockTile().badge, QString());
    EXPECT_EQ(statusIcon, (QStringList{"on", "on", "on", "off"}));
}

TEST_F(WindowTest, ModuleUpgradeAnswerReachesTheController)
{
    openWindow();
    alertAnswers = {1001};
    events().askP2PModuleUpgrade();
    EXPECT_EQ(model.upgradeAnswer, 1001);
    EXPECT_EQ(alerts.value(0), QStringLiteral("P2P module needs update, download now?"));
}

TEST_F(WindowTest, MissingFileDialog)
{
    TaskPtr t = addTask(QStringLiteral("http://127.0.0.1/gone"), QStringLiteral("gone"), 3, 1);
    openWindow();
    struct Case {
        int answer;
        QStringList calls;
    } cases[] = {
        {1000, {}},
        {1001, {"redownload " + t->uiid()}},
        {1002, {"remove " + t->uiid() + " 0 1"}},
    };
    for (const Case& c : cases) {
        model.calls.clear();
        alertAnswers = {c.answer};
        events().openTaskFailed(t);
        QStringList got = model.callsStartingWith(QStringLiteral("re"));
        EXPECT_EQ(got, c.calls) << c.answer;
    }
}

TEST_F(WindowTest, IconChangeFlipsTheItemIcon)
{
    TaskPtr t = addTask(QStringLiteral("http://127.0.0.1/i.zip"), QStringLiteral("i.zip"), 2, 1);
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 1; }));
    NotificationCenter::defaultCenter().post(QLatin1String(Task::kUpdateIconNotification), t->uiid());
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.getElementById(%1).getAttribute('icon')").arg(json(t->uiid()))).toString() == t->iconPath(); }));
}

TEST_F(WindowTest, CoreStateShowsTheUploadRateAndRemovalFromTheUI)
{
    TaskPtr t = addTask(QStringLiteral("http://127.0.0.1/module.7z"), QStringLiteral("module.7z"), 3, 1);
    openWindow();
    events().MLNETLivingDying(true);
    settle();
    EXPECT_EQ(js(QStringLiteral("document.getElementById('up-rate').className")).toString(), QStringLiteral("unhidden"));
    EXPECT_TRUE(window->turnOnUpload());
    events().MLNETLivingDying(false);
    settle();
    EXPECT_EQ(js(QStringLiteral("document.getElementById('up-rate').className")).toString(), QStringLiteral("hidden"));
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("stopMlnetSearch")).size(), 1);

    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 1; }));
    events().removeTransferFromUI(t);
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("remove")), QStringList{"remove " + t->uiid() + " 1 1"});
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 0; }));
}

TEST_F(WindowTest, RefreshLeavesANameBeingRenamedAlone)
{
    TaskPtr t = addTask(QStringLiteral("http://127.0.0.1/old.bin"), QStringLiteral("old.bin"), 2, 1);
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt() == 1; }));
    click(t->uiid());
    click(t->uiid(), QStringLiteral("display-name"));
    ASSERT_EQ(js(QStringLiteral("document.querySelectorAll('textarea').length")).toInt(), 1);
    t->setName(QStringLiteral("renamed elsewhere.bin"));
    t->setDownloaded(500);
    events().updateSingleTask(t);
    settle();
    EXPECT_EQ(part(t->uiid(), QStringLiteral("display-name"), QStringLiteral("e.getAttribute('fullname')")), QStringLiteral("old.bin"));
    EXPECT_EQ(part(t->uiid(), QStringLiteral("metre"), QStringLiteral("e.style.width")), QStringLiteral("50%"));
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('textarea').length")).toInt(), 1);
}
