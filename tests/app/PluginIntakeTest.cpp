// The plug-in, loaded into a browser of our own, hands a click to the running program's socket;
// the program's link intake adds the download with the page's cookie and referrer.
#include "FakeBrowser.h"
#include "LKAppDelegate.h"
#include "ShellFakes.h"
#include "support/SpinUntil.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

TEST(PluginIntakeTest, ClickReachesTheLinkIntakeWithCookieAndReferrer)
{
    LKAppUtil::loadDefaults(false);
    Defaults::standard().setString(QStringLiteral("2300"), QLatin1String(LKDefaultsKey::UpdateFrom));
    ShellLog log;
    LKAppDelegate delegate(recordingOptions(log));
    delegate.init();
    SingleInstance server;
    ASSERT_TRUE(server.listen());
    QObject::connect(&server, &SingleInstance::argumentsReceived, &delegate, &LKAppDelegate::handleArguments);

    FakePage page;
    FakePage::current() = &page;
    LoadedPlugin plugin(LARKSPAN_PLUGIN_LIBRARY);
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    ASSERT_EQ(plugin.initialise(), NPERR_NO_ERROR);

    QString bigCookie;
    for (int i = 0; bigCookie.size() < 64 * 1024; ++i)
        bigCookie += QStringLiteral("k%1=v&=#+%; ").arg(i);
    bigCookie.truncate(64 * 1024);
    const struct {
        const char* name;
        QString url, cookie, referrer;
        QString cookieAdded; // line ends would reach request headers: the intake drops such a cookie
    } cases[] = {
        {"blanks and keys in values", QStringLiteral("http://f.example/a b&later=1.zip"),
         QStringLiteral("sid=1; a=b&remote#x"), QStringLiteral("http://r.example/?q=1&url=x#top"),
         QStringLiteral("sid=1; a=b&remote#x")},
        {"non-ASCII", QStringLiteral("http://f.example/\u00e9t\u00e9.iso"), QStringLiteral("n=\u20ac"),
         QStringLiteral("http://r.example/\u00fc"), QStringLiteral("n=\u20ac")},
        {"64 KiB cookie", QStringLiteral("http://f.example/big.iso"), bigCookie, QStringLiteral("http://r.example/"), bigCookie},
        {"line ends", QStringLiteral("http://f.example/c.zip"), QStringLiteral("a=1\r\nX-Evil: 1"),
         QStringLiteral("http://r.example/"), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.added.clear();
        page.cookie = c.cookie.toStdString();
        page.referrer = c.referrer.toStdString();
        PluginInstance instance(plugin.entries());
        ASSERT_EQ(instance.created(), NPERR_NO_ERROR);
        instance.click(c.url.toStdString());
        ASSERT_TRUE(spinUntil([&] { return !log.added.isEmpty(); }));
        const QVariantMap added = log.added[0].toMap();
        EXPECT_EQ(added.value(QStringLiteral("url")).toString(), c.url);
        EXPECT_EQ(added.value(QStringLiteral("cookie")).toString(), c.cookieAdded);
        EXPECT_EQ(added.value(QStringLiteral("refer")).toString(), c.referrer);
        EXPECT_FALSE(added.value(QStringLiteral("later")).toBool());
    }
    EXPECT_EQ(page.live, 0);
}
