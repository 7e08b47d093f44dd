// The stored pages, the bridge object and the page hosting rules.
#include "WindowFixture.h"

#include "LKPageCall.h"
#include "LKWebViewCommandReceiver.h"
#include "platform/RefTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSignalSpy>

namespace {

struct RecordingDelegate : LKWebViewCommandReceiverDelegate {
    QStringList calls;
    void pauseResumeOpenTaskWithUIID(const QString& id) override { calls << "local-toggle " + id; }
    void removeTaskWithUIID(const QString& id) override { calls << "local-remove " + id; }
    void removeRemoteTaskWithUIID(const QString& id) override { calls << "remote-remove " + id; }
    void pauseResumeRemoteTaskWithUIID(const QString& id) override { calls << "remote-toggle " + id; }
    void shareTaskWithParameter(const QString& p) override { calls << "share " + p; }
    void renameTaskWithUIID(const QString& id, const QString& n) override { calls << "rename " + id + " " + n; }
    void openSpeedLimitPopover() override { calls << "speed"; }
    void learnMore() override { calls << "learn"; }
    void connectRemote() override { calls << "connect"; }
};

} // namespace

// The build-time form of the pages' validity rule: each begins and ends as a whole page must.
TEST(ListPages, StoredPagesAreWholePages)
{
    for (const char* name : {":/pages/larkspan.html", ":/pages/remote.html"}) {
        QFile f{QString::fromLatin1(name)};
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.startsWith("<!DOCTYPE html>")) << name;
        EXPECT_TRUE(text.endsWith("</body></html>\n")) << name;
    }
    for (const char* lib : {":/pages/lib/jquery.js", ":/pages/lib/iscroll.js", ":/pages/lib/expanding.js",
                            ":/pages/list.js", ":/pages/list.css", ":/pages/images/CellList_BlankRemote.png"})
        EXPECT_TRUE(QFile::exists(QLatin1String(lib))) << lib;
}

TEST(Bridge, PublishesExactlyThePagesCalls)
{
    const QMetaObject& mo = LKWebViewCommandReceiver::staticMetaObject;
    QStringList own;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        own << QString::fromLatin1(mo.method(i).name());
    own.sort();
    EXPECT_EQ(own, (QStringList{"connectRemote", "learnMore", "openSpeedLimit", "pauseResumeOpenTask",
                                "removeTask", "renameTask", "selectionChanged", "shareTask", "truncateMiddle"}));
    EXPECT_EQ(mo.propertyCount(), mo.propertyOffset()); // no properties of its own
}

TEST(Bridge, RoutesRemoteIdsAndIgnoresNonText)
{
    RecordingDelegate d;
    LKWebViewCommandReceiver r(&d);
    struct Case {
        const char* id;
        const char* expectToggle;
        const char* expectRemove;
    } cases[] = {
        {"rt:SER-0123", "remote-toggle rt:SER-0123", "remote-remove rt:SER-0123"},
        {"abc", "local-toggle abc", "local-remove abc"},
        {"rt", "local-toggle rt", "local-remove rt"},
    };
    for (const Case& c : cases) {
        d.calls.clear();
        EXPECT_EQ(r.pauseResumeOpenTask(QString::fromLatin1(c.id)), 0);
        EXPECT_EQ(r.removeTask(QString::fromLatin1(c.id)), 0);
        EXPECT_EQ(d.calls, (QStringList{c.expectToggle, c.expectRemove})) << c.id;
    }
    d.calls.clear();
    r.removeTask(QVariant(12));
    r.renameTask(QStringLiteral("a"), QVariant());
    EXPECT_TRUE(d.calls.isEmpty());
}

TEST(Bridge, ShareCallsWithinAThirdOfASecondCountOnce)
{
    ManualClock clock;
    RecordingDelegate d;
    LKWebViewCommandReceiver r(&d);
    r.shareTask(QStringLiteral("z 1")); // the first, right as the page opens, counts too
    clock.advance(1.0);
    r.shareTask(QStringLiteral("a 10"));
    clock.advance(0.1);
    r.shareTask(QStringLiteral("a 10"));
    clock.advance(0.25);
    r.shareTask(QStringLiteral("b 20"));
    EXPECT_EQ(d.calls, (QStringList{"share z 1", "share a 10", "share b 20"}));
}

TEST(Bridge, MiddleTruncation)
{
    const QFont font = LKWebViewCommandReceiver::nameFont();
    const QFontMetricsF fm(font);
    const QString ten = QStringLiteral("abcdefghij");
    const QString shortened = LKWebViewCommandReceiver::stringByTruncateMiddle(ten, int(fm.horizontalAdvance(QStringLiteral("abc…ij"))), font);
    EXPECT_EQ(shortened.count(QChar(0x2026)), 1);
    EXPECT_TRUE(shortened.startsWith(QLatin1Char('a')));
    EXPECT_TRUE(shortened.endsWith(QLatin1Char('j')));
    EXPECT_LT(shortened.size(), ten.size());
    EXPECT_EQ(LKWebViewCommandReceiver::stringByTruncateMiddle(ten, 10000, font), ten);
    EXPECT_EQ(LKWebViewCommandReceiver::stringByTruncateMiddle(QVariant(5), 100, font), QString());
    EXPECT_EQ(LKWebViewCommandReceiver::stringByTruncateMiddle(QString(), 0, font), QString());
    EXPECT_EQ(LKWebViewCommandReceiver::stringByTruncateMiddle(ten, 0, font).size(), 2); // "a…"-like
}

TEST(PageHosting, OnlyTheOwnPageMayLoad)
{
    const QUrl own(QStringLiteral("qrc:/pages/larkspan.html"));
    EXPECT_TRUE(LKListPage::isOwnPage(QUrl(QStringLiteral("qrc:/pages/larkspan.html")), own));
    EXPECT_TRUE(LKListPage::isOwnPage(QUrl(QStringLiteral("qrc:/pages/larkspan.html#x")), own));
    EXPECT_FALSE(LKListPage::isOwnPage(QUrl(QStringLiteral("qrc:/pages/remote.html")), own));
    EXPECT_FALSE(LKListPage::isOwnPage(QUrl(QStringLiteral("https://example.com/")), own));
    EXPECT_FALSE(LKListPage::isOwnPage(QUrl(QStringLiteral("file:///etc/passwd")), own));
}

TEST_F(WindowTest, PageSideBridgeHasOnlyTheEightCallsAndLinksDoNotNavigate)
{
    openWindow();
    for (bool remote : {false, true}) {
        EXPECT_EQ(js(QStringLiteral("Object.keys(window.LkspReceiver).sort().join(',')"), remote).toString(),
                  QStringLiteral("connectRemote,learnMore,openSpeedLimit,pauseResumeOpenTask,removeTask,renameTask,shareTask,truncateMiddle"));
        EXPECT_EQ(js(QStringLiteral("LkspReceiver.truncateMiddle(42, 100)"), remote).toString(), QString());
    }
    const QUrl before = window->webview()->url();
    QSignalSpy refused(window->webview()->listPage(), &LKListPage::navigationRefused);
    js(QStringLiteral("var a=document.createElement('a'); a.href='https://example.com/'; document.body.appendChild(a); a.click();"
                      "window.open('https://example.com/');"));
    // the refusal is the condition: only after it does the unchanged page mean anything
    ASSERT_TRUE(waitUntil([&] { return refused.size() >= 1; }, 10000));
    EXPECT_EQ(refused.first().first().toUrl(), QUrl(QStringLiteral("https://example.com/")));
    js(QStringLiteral("location.href='file:///etc/passwd';"));
    ASSERT_TRUE(waitUntil([&] {
        return refused.size() >= 2 || !window->webview()->listPage()->consoleErrors().isEmpty();
    }, 10000));
    EXPECT_EQ(window->webview()->url(), before);
    EXPECT_TRUE(js(QStringLiteral("!!document.getElementById('transfer-list')")).toBool())
        << js(QStringLiteral("location.href + ' ' + document.documentElement.outerHTML.length")).toString().toStdString();
    for (const QString& e : window->webview()->listPage()->consoleErrors())
        EXPECT_TRUE(e.contains(QLatin1String("Not allowed to load local resource"))) << e.toStdString();
}

TEST_F(WindowTest, IconsComeThroughTheIconSchemeOnly)
{
    TaskPtr t = addTask(QStringLiteral("http://127.0.0.1/ubuntu.iso"), QStringLiteral("ubuntu.iso"), 1, 3);
    ASSERT_FALSE(t->iconPath().isEmpty());
    openWindow();
    ASSERT_TRUE(waitUntil([&] { return part(t->uiid(), QStringLiteral("icon-front"), QStringLiteral("e.firstElementChild.naturalWidth")) == QLatin1String("32"); }));

    // a PNG outside the icon folder, and a file that only claims to be one inside it
    const QString outside = QDir::homePath() + QStringLiteral("/secret.png");
    QFile::copy(t->iconPath(), outside);
    const QString fake = QFileInfo(t->iconPath()).absolutePath() + QStringLiteral("/fake.png");
    QFile f(fake);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not an image");
    f.close();
    const QString traversal = QFileInfo(t->iconPath()).absolutePath() + QStringLiteral("/../../../home/secret.png");
    EXPECT_EQ(LKIconSchemeHandler::servablePath(QUrl(LKIconSchemeHandler::urlForPath(outside))), QString());
    EXPECT_EQ(LKIconSchemeHandler::servablePath(QUrl(LKIconSchemeHandler::urlForPath(traversal))), QString());
    EXPECT_EQ(LKIconSchemeHandler::servablePath(QUrl(QStringLiteral("file://") + outside)), QString());
    EXPECT_FALSE(LKIconSchemeHandler::servablePath(QUrl(LKIconSchemeHandler::urlForPath(t->iconPath()))).isEmpty());
    for (const QString& path : {outside, fake}) {
        js(QStringLiteral("var im=new Image(); im.id='probe'; im.onload=function(){im.dataset.done='load';};"
                          "im.onerror=function(){im.dataset.done='error';}; im.src=%1; document.body.appendChild(im);")
               .arg(json(LKIconSchemeHandler::urlForPath(path))));
        // the load ends one way or the other; only then does its answer count
        ASSERT_TRUE(waitUntil([&] { return !js(QStringLiteral("document.getElementById('probe').dataset.done || ''")).toString().isEmpty(); }));
        EXPECT_EQ(js(QStringLiteral("document.getElementById('probe').dataset.done")).toString(), QStringLiteral("error")) << path.toStdString();
        EXPECT_EQ(js(QStringLiteral("var p=document.getElementById('probe'); var w=p.naturalWidth; p.remove(); w")).toInt(), 0)
            << path.toStdString();
    }
}

// The calls of one tick reach the page as one script: still in the order they were made, a call
// that fails ends only itself (and is reported as before), and of a refresh asked for twice only
// the last runs, after what was queued before it.
TEST_F(WindowTest, PageCallsOfOneTickKeepTheirOrderAndTheirOwnErrors)
{
    openWindow();
    LKListView* view = window->webview();
    js(QStringLiteral("window.__log=[];window.note=function(x){__log.push(x);};"
                      "window.refreshOnce=function(x){__log.push('refresh '+x);};"));
    const int errorsBefore = int(view->listPage()->consoleErrors().size());
    view->callOnce(QStringLiteral("refreshOnce"), QJsonArray{1});
    view->call(QStringLiteral("note"), QJsonArray{QStringLiteral("a")});
    view->call(QStringLiteral("noSuchPageFunction"));
    view->callOnce(QStringLiteral("refreshOnce"), QJsonArray{2});
    view->call(QStringLiteral("note"), QJsonArray{QStringLiteral("b")});
    // an answer waits for everything queued before it
    EXPECT_EQ(js(QStringLiteral("__log.join(',')")).toString(), QStringLiteral("a,refresh 2,b"));
    ASSERT_TRUE(waitUntil([&] { return view->listPage()->consoleErrors().size() > errorsBefore; }));
    EXPECT_TRUE(view->listPage()->consoleErrors().last().contains(QLatin1String("noSuchPageFunction")))
        << view->listPage()->consoleErrors().last().toStdString();
}

namespace {
// An item refresh that logs its items and the state they are in when it goes to the page, through
// the page's note().
LKListView::ItemsScript notingItems(const QString& state)
{
    return [&state](const QVariantList& items) {
        QStringList ids;
        for (const QVariant& v : items)
            ids << v.toString();
        return LKPageCall::callText(QStringLiteral("note"), QJsonArray{ids.join(QLatin1Char('+')) + QLatin1Char(' ') + state});
    };
}
} // namespace

// An item's refresh is made from its state when it goes to the page, so one asked for twice in a
// tick goes once. But a call queued between the two has its text already (a progress bar's
// fill, say): the item is refreshed after it again, or the page ends with that call's state.
TEST_F(WindowTest, AnItemRefreshedAgainAfterAnotherCallIsRefreshedAfterIt)
{
    openWindow();
    LKListView* view = window->webview();
    js(QStringLiteral("window.__log=[];window.note=function(x){__log.push(x);};"));
    QString state = QStringLiteral("running");
    const LKListView::ItemsScript build = notingItems(state);
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("x"), QStringLiteral("x"), build);
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("x"), QStringLiteral("x"), build);
    view->call(QStringLiteral("note"), QJsonArray{QStringLiteral("x at 80%")});
    state = QStringLiteral("finished");
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("x"), QStringLiteral("x"), build);
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("y"), QStringLiteral("y"), build);
    EXPECT_EQ(js(QStringLiteral("__log.join(',')")).toString(), QStringLiteral("x finished,x at 80%,x+y finished"));
}

// The list's visibility and message refreshes that every status change asks for read the page as
// it stands when they run: items refreshed after them still join the refresh queued before them,
// which runs first, and an item already in it is not refreshed again after them.
TEST_F(WindowTest, ItemRefreshesJoinAcrossWholeListRefreshes)
{
    openWindow();
    LKListView* view = window->webview();
    js(QStringLiteral("window.__log=[];window.note=function(x){__log.push(x);};"
                      "window.refreshOnce=function(x){__log.push('refresh '+x);};"));
    QString state = QStringLiteral("running");
    const LKListView::ItemsScript build = notingItems(state);
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("x"), QStringLiteral("x"), build);
    view->callOnce(QStringLiteral("refreshOnce"), QJsonArray{1});
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("y"), QStringLiteral("y"), build);
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("x"), QStringLiteral("x"), build);
    view->callOnce(QStringLiteral("refreshOnce"), QJsonArray{2});
    // another kind, and an item after a call of its own, still go after what came before them
    view->refreshItem(QStringLiteral("other"), QStringLiteral("z"), QStringLiteral("z"), build);
    view->call(QStringLiteral("note"), QJsonArray{QStringLiteral("x at 80%")});
    view->refreshItem(QStringLiteral("kind"), QStringLiteral("x"), QStringLiteral("x"), build);
    state = QStringLiteral("finished");
    EXPECT_EQ(js(QStringLiteral("__log.join(',')")).toString(),
              QStringLiteral("x+y finished,refresh 2,z finished,x at 80%,x finished"));
}
