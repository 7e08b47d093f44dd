// Figures for the transfer list, measured in the real web view (run it under scripts/headless.sh):
//   bench_window [items=10000] [refresh seconds=10] [reference items=2000, 0 leaves it out]
//   1. time to build the list of 10,000 items with one batched call, until the first frame after it
//      is drawn (a long list shows its first screenful first) and until the page has made every
//      item, beside the reference of one script call per item (how a
//      page driven element by element would be filled);
//   2. a switch from the remote panel back to the local list (its rebuild against the 0.4 s slide);
//   3. the main thread's share of one core while the once-a-second refresh runs with five active
//      transfers, over a list of 10,000 and of 100 items.
//   bench_window --startup [items=10000] [rounds=3]
//   4. start-up to a drawn list over a store of 10,000 transfers against an empty store: each
//      start is a new process (the real controller loading the store, the window and its pages),
//      timed from the process's launch to the first frame after the list is in the page (and to the
//      moment every item is made), with the page process's memory once it has settled, and a
//      breakdown of the last start of each: the process's steps, the pages' list calls with their
//      batch sizes and times, the first frame.
//   5. the program's resident memory beside it: idle over the empty store and over 10,000 stored
//      transfers (each once settled), and at its peak while it downloads 500 small files (10 KB to
//      400 KB, five at a time) from a local server (python3 -m http.server), page processes apart.
#include "FakeModel.h"
#include "LKCentralControllerModel.h"
#include "LKIconSchemeHandler.h"
#include "LKListItemBuilder.h"
#include "LKListView.h"
#include "LKMainWindowController.h"
#include "LKPageCall.h"
#include "controller/LKCentralController.h"
#include "core/LKAppUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/TaskStatus.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace {

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

const char* kExt[] = {"iso", "zip", "mkv", "pdf", "tar.gz", "bin", "mp3", "dmg"};

void fill(FakeModel& model, int n)
{
    model.tasks.clear();
    for (int i = 0; i < n; ++i) {
        TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/files/item-%1.%2").arg(i).arg(QLatin1String(kExt[i % 8])), nullptr);
        t->setName(QStringLiteral("a fairly long transfer name number %1 of the benchmark list.%2").arg(i).arg(QLatin1String(kExt[i % 8])));
        t->setStatus(i < 5 ? 1 : (i % 3 == 0 ? 3 : 2));
        t->setCreatedOn(1000000 - i);
        t->setFilesize(100000000);
        t->setDownloaded(qint64(i) * 997 % 100000000);
        t->updateSizes(true);
        model.tasks.push_back(t);
    }
}

int itemCount(LKMainWindowController& w)
{
    return w.webview()->evaluate(QStringLiteral("document.querySelectorAll('li.transfer').length")).toInt();
}

// Every one of n items made, none left for later. Asked every 20 ms, with a question that costs the
// page little: asking without pause slowed down the slices it waits for.
bool allMade(LKMainWindowController& w, int n)
{
    QEventLoop pause;
    QTimer::singleShot(20, &pause, &QEventLoop::quit);
    pause.exec();
    return w.webview()
               ->evaluate(QStringLiteral("listPendingCount()===0&&document.getElementById('transfer-list').childElementCount"))
               .toInt()
        == n;
}

// Shows the window as the program would and waits for its list of n items (firstOnly: until the
// page holds the first of them; a long list is made after its first screenful).
bool showUntilListed(LKMainWindowController& w, int n, bool firstOnly = false)
{
    w.applicationIsActive = [] { return true; };
    w.resize(900, 600);
    w.show();
    if (waitUntil([&] {
            if (!w.pagesLoaded())
                return false;
            const int count = itemCount(w);
            return firstOnly ? (count > 0 || n == 0) : count == n;
        }))
        return true;
    std::fprintf(stderr, "the list did not load\n");
    return false;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The page's rebuild timed from inside: its script, and the end of the first frame drawn after it
// (a task queued from the frame's animation callback runs once that frame is done).
void watchRebuilds(LKMainWindowController& w)
{
    w.webview()->evaluate(QStringLiteral(
        "window.__drawnAt=0;if(!window.__wrapped){window.__wrapped=1;(function(){var f=window.rebuildList;window.rebuildList=function(){"
        "var t=performance.now();window.__drawnAt=0;"
        // asked for before the page's own work after the frame, so that it runs first
        "requestAnimationFrame(function(){setTimeout(function(){window.__drawnAt=Date.now();},0);});"
        "f.apply(this,arguments);window.__pageMs=performance.now()-t;};})();}"));
}

// Seconds from startMs (since the epoch) to the end of the first frame after the last rebuild.
double untilDrawn(LKMainWindowController& w, qint64 startMs)
{
    double at = 0;
    waitUntil([&] { return (at = w.webview()->evaluate(QStringLiteral("window.__drawnAt")).toDouble()) > 0; });
    return (at - double(startMs)) / 1000.0;
}

const char* kClearList = "document.getElementById('transfer-list').textContent=''";

// One batched rebuild, until the page holds every item and until it is drawn: from an empty list
// (cleared), or over the items already there, as a panel switch or a filter rebuilds it.
double buildBatched(LKMainWindowController& w, int n, bool cleared = true)
{
    if (cleared)
        w.webview()->evaluate(QLatin1String(kClearList));
    watchRebuilds(w);
    QElapsedTimer t;
    t.start();
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    w.doWholeListClearAndReload();
    const double native = t.elapsed() / 1000.0;
    waitUntil([&] { return allMade(w, n); });
    const double total = t.elapsed() / 1000.0;
    const double drawn = untilDrawn(w, startMs);
    std::printf("  one rebuild %s: native side %.3f s, page script %.3f s, every item made %.3f s, until drawn %.3f s\n",
                cleared ? "from an empty list" : "over the list", native,
                w.webview()->evaluate(QStringLiteral("window.__pageMs")).toDouble() / 1000.0, total, drawn);
    return drawn;
}

// Where the native side of one rebuild goes: the order, the items written as the page call's
// text, and handing that text to the page (its function here does nothing with it).
void nativeBreakdown(LKMainWindowController& w, FakeModel& model)
{
    std::vector<double> order, items, handed;
    qsizetype size = 0;
    for (int r = 0; r < 5; ++r) {
        QElapsedTimer t;
        t.start();
        const LKListItemBuilder builder(PanelAll, QString(), 300);
        const std::vector<TaskPtr> tasks = builder.tasksFilteredAndSorted(model.tasks);
        order.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        LKPageCall call(u"(function(){})", qsizetype(tasks.size()) * 512);
        call.beginArray();
        for (const TaskPtr& task : tasks)
            builder.localItem(call, task, true, true);
        call.endArray();
        const QString script = std::move(call).script();
        items.push_back(t.nsecsElapsed() / 1e6);
        size = script.size();
        t.restart();
        w.webview()->runScript(script);
        handed.push_back(t.nsecsElapsed() / 1e6);
        w.webview()->evaluate(QStringLiteral("1"));
    }
    std::printf("  native side of one rebuild, %zu items (median of 5): order %.1f ms, items written %.1f ms (%.1f M characters), "
                "handed to the page %.1f ms\n",
                model.tasks.size(), median(order), median(items), size / 1e6, median(handed));
}

// The reference: one script call per item, as a page filled element by element (the first n).
double buildPerItem(LKMainWindowController& w, FakeModel& model, int n)
{
    w.webview()->evaluate(QLatin1String(kClearList));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        const TaskPtr& task = model.tasks[i];
        w.webview()->call(QStringLiteral("addNewTransfer"),
                          QJsonArray{task->uiid(), QStringLiteral("transfer-state-") + task->statusString(), task->name(),
                                     task->iconPath(), task->typeString()});
    }
    waitUntil([&] { return itemCount(w) == n; });
    return t.elapsed() / 1000.0;
}

// From the remote panel back to all transfers: the list is rebuilt under the slide. Until the page
// holds every item again, and until the slide has ended. cleared: the list is emptied first, so
// every item is made anew.
void switchBack(LKMainWindowController& w, int n, bool cleared)
{
    w.switchDurationMs = 0;
    w.switchToPanel(PanelRemote);
    if (cleared)
        w.webview()->evaluate(QLatin1String(kClearList));
    watchRebuilds(w);
    w.switchDurationMs = 400;
    QElapsedTimer t;
    t.start();
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    w.switchToPanel(PanelAll);
    const double native = t.elapsed() / 1000.0;
    const double drawn = untilDrawn(w, startMs);
    waitUntil([&] { return w.overlapAnimation() == 0; });
    const double slid = t.elapsed() / 1000.0;
    waitUntil([&] { return allMade(w, n); });
    std::printf("switch 106 -> 101, %d items%s: native side %.3f s, drawn %.3f s, slide ended %.3f s (slide 0.400 s), "
                "every item made %.3f s\n",
                n, cleared ? ", list emptied first" : "", native, drawn, slid, t.elapsed() / 1000.0);
}

// Main-thread CPU per wall second while the governor's report arrives once a second.
struct Load {
    double mainShare, processShare, handlerMsPerSecond;
};

Load refreshLoad(LKMainWindowController& w, FakeModel& model, int seconds)
{
    QStringList active;
    for (int i = 0; i < 5; ++i)
        active << model.tasks[i]->uiid();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double cpu0 = threadCpuSeconds();
    double handler = 0;
    QElapsedTimer wall;
    wall.start();
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < 5; ++i) {
            const TaskPtr& t = model.tasks[i];
            t->setDownloaded(t->downloaded() + 1000000);
            t->setRate(1000000 + i);
            t->updateSizes(true);
        }
        const double h0 = threadCpuSeconds();
        NotificationCenter::defaultCenter().post(QLatin1String(LKMainWindowController::kUpdateGlobalSpeeds),
                                                 QVariantList{QStringLiteral("5 MB/s"), QStringLiteral("0 B/s"), active, 40, 5000000});
        handler += threadCpuSeconds() - h0;
        QEventLoop second;
        QTimer::singleShot(1000, &second, &QEventLoop::quit);
        second.exec();
    }
    w.webview()->evaluate(QStringLiteral("1"));
    const double cpu = threadCpuSeconds() - cpu0;
    const double elapsed = wall.elapsed() / 1000.0;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    const double process = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    return {cpu / elapsed, process / elapsed, handler * 1000 / seconds};
}

// ---- start-up

// A store file of n transfers, paused or finished (nothing to resume at start).
bool writeStore(const QString& path, int n)
{
    std::unique_ptr<LKCoreDataAgent> agent = LKCoreDataAgent::create(path);
    if (!agent)
        return false;
    for (int i = 0; i < n; ++i) {
        TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/files/item-%1.%2").arg(i).arg(QLatin1String(kExt[i % 8])),
                                      agent->tasksManagedObjectContext());
        t->setName(QStringLiteral("a fairly long transfer name number %1 of the benchmark list.%2").arg(i).arg(QLatin1String(kExt[i % 8])));
        t->setStatus(i % 3 == 0 ? 3 : 2);
        t->setCreatedOn(1000000 - i);
        t->setFilesize(100000000);
        t->setDownloaded(i % 3 == 0 ? 100000000 : qint64(i) * 997 % 100000000);
    }
    agent->saveToPersistentStoreImmediately();
    agent->stop();
    return true;
}

// Resident and proportional memory (kB) of one process.
std::pair<qint64, qint64> memoryOf(qint64 pid)
{
    auto field = [](const QString& file, const QByteArray& key) -> qint64 {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
        return -1;
    };
    return {field(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:"),
            field(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss:")};
}

// The web engine's page processes (renderers) started by this process.
QList<qint64> pageProcesses()
{
    QList<qint64> out;
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool number = false;
        const qint64 pid = it.fileName().toLongLong(&number);
        if (!number)
            continue;
        QFile cmd(dir + QStringLiteral("/cmdline"));
        if (!cmd.open(QIODevice::ReadOnly) || !cmd.readAll().contains("--type=renderer"))
            continue;
        // its parent is this process or one of this process's helpers (the zygote)
        for (qint64 p = pid; p > 1;) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
            if (!stat.open(QIODevice::ReadOnly))
                break;
            const QByteArray text = stat.readAll();
            const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
            const QByteArray parent = rest.value(1);
            if (parent == self) {
                out << pid;
                break;
            }
            p = parent.toLongLong();
        }
    }
    return out;
}

// Logs every call of the pages' list functions made from outside a page function: its name, its
// batch's size (-1 without one), when it began (ms since the epoch) and its time in the page.
const char* kCallLog =
    "(function(){window.__calls=[];var depth=0;"
    "addEventListener('load',function(){window.__loadedAt=Date.now();});"
    "['rebuildList','updateItems','addNewTransfer','updateTransfersVisibility','updateMsgBoxVisibility','updatePanel',"
    "'rebuildRemote','setElementClass','setRates'].forEach(function(name){var f=window[name];"
    "if(typeof f!=='function')return;window[name]=function(){var at=Date.now(),t=performance.now();++depth;"
    // the end of the first frame after the first rebuild (asked for before the page's own work after it)
    "if(name==='rebuildList'&&!window.__listDrawnAt)requestAnimationFrame(function(){setTimeout(function(){"
    "window.__listDrawnAt=window.__listDrawnAt||Date.now();},0);});"
    "try{return f.apply(this,arguments);}finally{--depth;if(depth===0)window.__calls.push([name,"
    "Array.isArray(arguments[0])?arguments[0].length:-1,at,performance.now()-t]);}};});})();";

// One start in this process: prints the moment the list is drawn (ms since the epoch), the moment
// every item is in it, then the page processes' memory after a settling time. "mark" and "call"
// lines give the breakdown.
// Downloads every link of base/0.bin ... base/<count-1>.bin through the controller and answers the
// peak resident memory (kB) of this process and of the page processes meanwhile, and how many ended
// finished.
struct Busy {
    qint64 ownPeak = 0, pagesPeak = 0;
    int finished = 0;
};
Busy downloadMany(LKCentralController& cc, const QString& base, int count)
{
    Busy b;
    QTemporaryDir folder;
    Defaults::standard().setString(folder.path(), QLatin1String(LKDefaultsKey::HttpDownloadPath));
    QStringList links;
    for (int i = 0; i < count; ++i)
        links << QStringLiteral("%1/%2.bin").arg(base).arg(i);
    cc.bgAddNewTasks({.links = links.join(QLatin1Char('\n'))});
    const auto sample = [&] {
        b.ownPeak = std::max(b.ownPeak, memoryOf(QCoreApplication::applicationPid()).first);
        qint64 pages = 0;
        for (qint64 pid : pageProcesses())
            pages += memoryOf(pid).first;
        b.pagesPeak = std::max(b.pagesPeak, pages);
    };
    const auto done = [&] {
        int finished = 0, ended = 0;
        for (const TaskPtr& t : cc.taskListCopy()) {
            finished += t->status() == TaskStatusFinished;
            ended += t->status() == TaskStatusFinished || t->status() >= TaskStatusError;
        }
        b.finished = finished;
        return ended >= count;
    };
    QElapsedTimer since;
    since.start();
    while (!done() && since.elapsed() < 300000) {
        sample();
        QEventLoop pass;
        QTimer::singleShot(100, &pass, &QEventLoop::quit);
        pass.exec();
    }
    sample();
    return b;
}

int startupChild(const QString& store, int n, const QString& busyBase, int busyCount)
{
    auto mark = [](const char* what, double at = double(QDateTime::currentMSecsSinceEpoch())) {
        std::printf("mark %.0f %s\n", at, what);
    };
    mark("main");
    QWebEngineScript log;
    log.setName(QStringLiteral("callLog"));
    log.setInjectionPoint(QWebEngineScript::DocumentReady);
    log.setWorldId(QWebEngineScript::MainWorld);
    log.setSourceCode(QLatin1String(kCallLog));
    LKListView::sharedProfile()->scripts()->insert(log);
    LKAppUtil::loadDefaults(true);
    LKCentralController::Options o;
    o.storePath = store;
    o.startSpeedGovernorLoop = false;
    o.backgroundThreads = 4;
    QElapsedTimer load;
    load.start();
    LKCentralController cc(o);
    std::printf("store %.3f\n", load.elapsed() / 1000.0);
    mark("store loaded");
    LKCentralControllerModel model(cc);
    mark("controller ready");
    LKMainWindowController w(&model, false);
    mark("window made");
    // connected after the window's own handlers: these run once the window has handled the load
    QObject::connect(w.webview(), &LKListView::pageLoaded, [&] { mark("local page handled (list handed over)"); });
    QObject::connect(w.cloudView(), &LKListView::pageLoaded, [&] { mark("remote page handled"); });
    if (!showUntilListed(w, n, true))
        return 1;
    mark("first items in the page");
    for (LKListView* view : {w.webview(), w.cloudView()})
        mark(view == w.webview() ? "local page loaded (its load event)" : "remote page loaded (its load event)",
             view->evaluate(QStringLiteral("window.__loadedAt||0")).toDouble());
    double at = 0;
    waitUntil([&] { return (at = w.webview()->evaluate(QStringLiteral("window.__listDrawnAt||0")).toDouble()) > 0; });
    std::printf("drawn %.0f\n", at);
    waitUntil([&] { return allMade(w, n); });
    std::printf("complete %lld\n", QDateTime::currentMSecsSinceEpoch());
    for (LKListView* view : {w.webview(), w.cloudView()}) {
        const QVariantList calls = view->evaluate(QStringLiteral("window.__calls||[]")).toList();
        for (const QVariant& c : calls) {
            const QVariantList f = c.toList();
            std::printf("call %.0f %.1f %lld %s %s\n", f.value(2).toDouble(), f.value(3).toDouble(), f.value(1).toLongLong(),
                        view == w.webview() ? "local" : "remote", qPrintable(f.value(0).toString()));
        }
    }
    QEventLoop settle;
    QTimer::singleShot(5000, &settle, &QEventLoop::quit);
    settle.exec();
    qint64 rss = 0, pss = 0;
    for (qint64 pid : pageProcesses()) {
        const auto m = memoryOf(pid);
        rss += m.first;
        pss += m.second;
    }
    const auto own = memoryOf(QCoreApplication::applicationPid());
    std::printf("memory %lld %lld %lld\n", rss, pss, own.first);
    if (busyCount > 0) {
        const Busy b = downloadMany(cc, busyBase, busyCount);
        std::printf("busy %lld %lld %d\n", b.ownPeak, b.pagesPeak, b.finished);
    }
    cc.waitForBackgroundWork();
    cc.appWillTerminate(QVariant(), true);
    return 0;
}

struct Start {
    double drawn = -1, complete = -1, store = 0;
    qint64 pageRss = 0, pagePss = 0, ownRss = 0;
    qint64 busyOwn = -1, busyPages = -1; // peaks while downloading; -1 when not asked
    int busyFinished = 0;
    std::vector<std::pair<double, QString>> steps; // seconds from the launch, what
};

// Where one start's time went, in order, in seconds from the launch.
void printBreakdown(const Start& s, int n)
{
    std::vector<std::pair<double, QString>> steps = s.steps;
    steps.emplace_back(s.drawn, QStringLiteral("first frame of the list drawn"));
    steps.emplace_back(s.complete, QStringLiteral("every item in the page"));
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::printf("  breakdown, %d transfers (s from the launch):\n", n);
    for (const auto& [at, what] : steps)
        std::printf("    %.3f %s\n", at, qPrintable(what));
}

// Runs one start in a new process over a copy of the store.
Start startOnce(const QString& program, const QString& store, int n, const QString& busyBase = QString(), int busyCount = 0)
{
    Start r;
    QTemporaryDir home;
    const QString copy = home.filePath(QStringLiteral("tasks.sqlite"));
    if (!QFile::copy(store, copy))
        return r;
    QProcess p; // the new process makes its own home folders
    p.setProcessChannelMode(QProcess::SeparateChannels);
    const qint64 launched = QDateTime::currentMSecsSinceEpoch();
    p.start(program, {QStringLiteral("--startup-child"), copy, QString::number(n), busyBase, QString::number(busyCount)});
    if (!p.waitForFinished(180000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        const double since = (w.value(1).toDouble() - double(launched)) / 1000.0;
        if (w.value(0) == "mark" && w.value(1).toDouble() > 0)
            r.steps.emplace_back(since, QString::fromUtf8(line.mid(line.indexOf(' ', 5) + 1)));
        else if (w.value(0) == "call" && w.size() >= 6)
            r.steps.emplace_back(since, QStringLiteral("%1 page: %2(%3) for %4 s")
                                            .arg(QString::fromUtf8(w[4]), QString::fromUtf8(w[5]),
                                                 w[3].toLongLong() < 0 ? QString() : QString::fromUtf8(w[3]))
                                            .arg(w[2].toDouble() / 1000.0, 0, 'f', 3));
        else if (w.value(0) == "drawn")
            r.drawn = (w.value(1).toDouble() - double(launched)) / 1000.0;
        else if (w.value(0) == "complete")
            r.complete = (w.value(1).toDouble() - double(launched)) / 1000.0;
        else if (w.value(0) == "store")
            r.store = w.value(1).toDouble();
        else if (w.value(0) == "memory" && w.size() >= 4) {
            r.pageRss = w[1].toLongLong();
            r.pagePss = w[2].toLongLong();
            r.ownRss = w[3].toLongLong();
        } else if (w.value(0) == "busy" && w.size() >= 4) {
            r.busyOwn = w[1].toLongLong();
            r.busyPages = w[2].toLongLong();
            r.busyFinished = w[3].toInt();
        }
    }
    return r;
}

int startupBench(const QString& program, int n, int rounds)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
    const QString full = dir.filePath(QStringLiteral("full.sqlite"));
    if (!writeStore(empty, 0) || !writeStore(full, n)) {
        std::fprintf(stderr, "the stores could not be written\n");
        return 1;
    }
    std::vector<double> none, many;
    Start lastNone, lastMany;
    // alternating, so that a change in the machine's load touches both alike
    for (int r = 0; r < rounds; ++r) {
        lastNone = startOnce(program, empty, 0);
        lastMany = startOnce(program, full, n);
        if (lastNone.drawn < 0 || lastMany.drawn < 0) {
            std::fprintf(stderr, "a start failed\n");
            return 1;
        }
        none.push_back(lastNone.drawn);
        many.push_back(lastMany.drawn);
        std::printf("start-up to a drawn list: no transfers %.3f s, %d transfers %.3f s (every item in the page %.3f s; store "
                    "loaded in %.3f s); page "
                    "processes %lld / %lld MB (resident), %lld / %lld MB (proportional); program %lld / %lld MB\n",
                    lastNone.drawn, n, lastMany.drawn, lastMany.complete, lastMany.store, lastNone.pageRss / 1024, lastMany.pageRss / 1024,
                    lastNone.pagePss / 1024, lastMany.pagePss / 1024, lastNone.ownRss / 1024, lastMany.ownRss / 1024);
    }
    printBreakdown(lastNone, 0);
    printBreakdown(lastMany, n);
    const double a = median(none), b = median(many);
    std::printf("start-up, median of %d: no transfers %.3f s, %d transfers %.3f s, ratio %.1fx (goal: at most 2x)\n", rounds, a,
                n, b, b / a);

    // 500 small files from a local server, five at a time, in one more start over the empty store
    constexpr int kBusyFiles = 500;
    const QString www = dir.filePath(QStringLiteral("www"));
    QDir().mkpath(www);
    for (int i = 0; i < kBusyFiles; ++i) {
        const qint64 size = qint64(std::llround(std::exp(std::log(10000.0) + (std::log(400000.0) - std::log(10000.0)) * i / (kBusyFiles - 1))));
        QFile f(QStringLiteral("%1/%2.bin").arg(www).arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, char('a' + i % 26))) != size) {
            std::fprintf(stderr, "the served files could not be written\n");
            return 1;
        }
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess server;
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                                             QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("--directory"), www});
    server.waitForStarted();
    QElapsedTimer up;
    up.start();
    bool listening = false;
    while (!listening && up.elapsed() < 10000 && server.state() == QProcess::Running) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        listening = s.waitForConnected(200);
        if (!listening)
            server.waitForFinished(100);
    }
    if (!listening) {
        std::fprintf(stderr, "python3 -m http.server did not start\n");
        return 1;
    }
    const Start busy = startOnce(program, empty, 0, QStringLiteral("http://127.0.0.1:%1").arg(port), kBusyFiles);
    server.kill();
    server.waitForFinished();
    std::printf("program resident memory: idle %lld MB, with %d stored transfers %lld MB, during %d small transfers %lld MB at "
                "its peak (%d of them finished); page processes %lld / %lld / %lld MB\n",
                lastNone.ownRss / 1024, n, lastMany.ownRss / 1024, kBusyFiles, busy.busyOwn / 1024, busy.busyFinished,
                lastNone.pageRss / 1024, lastMany.pageRss / 1024, busy.busyPages / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    LKIconSchemeHandler::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    AlertPresenter::setPresenter([](AlertRequest&) { return int(kAlertFirstButtonReturn); });
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--startup-child"))
        return startupChild(args.value(2), args.value(3).toInt(), args.value(4), args.value(5).toInt());
    if (args.value(1) == QLatin1String("--startup"))
        return startupBench(QCoreApplication::applicationFilePath(), args.size() > 2 ? std::max(1, args.value(2).toInt()) : 10000,
                            args.size() > 3 ? std::max(1, args.value(3).toInt()) : 3);
    const int n = argc > 1 ? std::max(10, atoi(argv[1])) : 10000;
    const int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 10;
    // the reference takes minutes: 0 leaves it out
    const int referenceItems = argc > 3 ? std::max(0, atoi(argv[3])) : 2000;

    FakeModel model;
    fill(model, n);
    LKMainWindowController w(&model, false);
    if (!showUntilListed(w, n))
        return 1;

    std::vector<double> batched;
    for (int r = 0; r < 3; ++r)
        batched.push_back(buildBatched(w, n));
    const double b = median(batched);
    std::printf("build %d items: batched %.3f s until drawn (median of 3)\n", n, b);
    std::vector<double> over;
    for (int r = 0; r < 3; ++r)
        over.push_back(buildBatched(w, n, false));
    std::printf("rebuild of %d items over the list: %.3f s until drawn (median of 3)\n", n, median(over));
    nativeBreakdown(w, model);
    // the reference grows faster than linearly; it is measured on a part of the list
    const int refN = std::min(n, referenceItems);
    if (refN > 0) {
        const double p = buildPerItem(w, model, refN);
        const double bPart = buildBatched(w, n) * refN / n;
        std::printf("reference, one script call per item, first %d items: %.3f s (batched, same share of the list: %.3f s, ratio %.1fx)\n",
                    refN, p, bPart, p / bPart);
    }

    for (int r = 0; r < 3; ++r)
        switchBack(w, n, true);
    for (int r = 0; r < 3; ++r)
        switchBack(w, n, false);

    w.doWholeListClearAndReload();
    waitUntil([&] { return allMade(w, n); });
    {
        QEventLoop settle;
        QTimer::singleShot(2000, &settle, &QEventLoop::quit);
        settle.exec();
    }
    const Load big = refreshLoad(w, model, seconds);
    std::printf("refresh, 5 active, %d items: main thread %.1f%% of a core (whole process %.1f%%; the refresh handler "
                "itself %.2f ms a second) over %d s\n",
                n, big.mainShare * 100, big.processShare * 100, big.handlerMsPerSecond, seconds);

    w.hide();
    FakeModel small;
    fill(small, 100);
    LKMainWindowController w2(&small, false);
    w2.resize(900, 600);
    w2.show();
    waitUntil([&] { return w2.pagesLoaded() && itemCount(w2) == 100; });
    QEventLoop settle; // icons and the first frames come in before the measurement
    QTimer::singleShot(2000, &settle, &QEventLoop::quit);
    settle.exec();
    const Load few = refreshLoad(w2, small, seconds);
    std::printf("refresh, 5 active, 100 items: main thread %.1f%% of a core (whole process %.1f%%; the refresh handler "
                "itself %.2f ms a second) over %d s\n",
                few.mainShare * 100, few.processShare * 100, few.handlerMsPerSecond, seconds);
    return 0;
}
