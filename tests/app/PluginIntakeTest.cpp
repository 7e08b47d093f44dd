// The plug-in, loaded into a browser of our own, hands a click to the running program's socket;
// the program's link intake adds the download with the page's cookie and referrer.
#include "FakeBrowser.h"
#include "ShellFakes.h"
#include "support/SpinUntil.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

TEST(PluginIntakeTest, ClickReachesTheLinkIntakeWithCookieAndReferrer)
{
    RunningShell shell;
    ASSERT_TRUE(shell.listening());
    ShellLog& log = shell.log;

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

// The program's switch and the plug-in agree on the layout: the browser finds the library through
// the link, and it registers its types only while switched on.
TEST(PluginIntakeTest, TheProgramSwitchesTheInstalledPlugInOnAndOff)
{
    QDir resources = QFileInfo(QStringLiteral(LARKSPAN_PLUGIN_LIBRARY)).dir();
    ASSERT_TRUE(resources.cd(QStringLiteral("../..")));
    LKAppUtil::setPluginResourceFolder(resources.absolutePath());
    for (bool on : {false, true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        LKAppUtil::switchNPAPIPlugin(on);
        LoadedPlugin plugin(LKAppUtil::pluginLinkPath().toStdString());
        ASSERT_TRUE(plugin.loaded()) << dlerror();
        const std::string mime = plugin.symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription")();
        EXPECT_EQ(!mime.empty(), on) << mime;
    }
    LKAppUtil::setPluginResourceFolder(QString());
}
