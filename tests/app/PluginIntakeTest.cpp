// The plug-in, loaded into a browser of our own, hands a click to the running program's socket;
// the program's link intake adds the download with the page's cookie and referrer.
#include "FakeBrowser.h"
#include "AppVersion.h"
#include "ShellFakes.h"
#include "core/LKPathUtil.h"
#include "support/SpinUntil.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>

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
        const LKAddRequest added = log.added[0];
        EXPECT_EQ(added.links, c.url);
        EXPECT_EQ(added.cookie, c.cookieAdded);
        EXPECT_EQ(added.referer, c.referrer);
        EXPECT_FALSE(added.later);
    }
    EXPECT_EQ(page.live, 0);
}

// The program's switch and the plug-in agree on the layout: while on, the browser finds the
// library through the link and it registers its types; while off, the link is gone and the
// installed copy registers none.
TEST(PluginIntakeTest, TheProgramSwitchesTheInstalledPlugInOnAndOff)
{
    QDir resources = QFileInfo(QStringLiteral(LARKSPAN_PLUGIN_LIBRARY)).dir();
    ASSERT_TRUE(resources.cd(QStringLiteral("../..")));
    LKAppUtil::setPluginResourceFolder(resources.absolutePath());
    const QString copiedLibrary = LKAppUtil::installedPluginPath() + QStringLiteral("/Contents/libLarkspanPlugin.so");
    for (bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        LKAppUtil::switchNPAPIPlugin(on);
        EXPECT_EQ(QFileInfo(LKAppUtil::pluginLinkPath()).isSymLink(), on);
        LoadedPlugin plugin((on ? LKAppUtil::pluginLinkPath() : copiedLibrary).toStdString());
        ASSERT_TRUE(plugin.loaded()) << dlerror();
        const std::string mime = plugin.symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription")();
        EXPECT_EQ(!mime.empty(), on) << mime;
    }
    LKAppUtil::setPluginResourceFolder(QString());
}

namespace {
// The transfer that the store holds for a link: its referrer and cookies, or nothing.
std::optional<std::pair<QString, QString>> storedTransfer(const QString& url)
{
    sqlite3* db = nullptr;
    std::optional<std::pair<QString, QString>> found;
    if (sqlite3_open_v2(QFile::encodeName(LKPathUtil::tasksSqliteFile()).constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT referer, cookies FROM Task WHERE urlString = ?", -1, &st, nullptr) == SQLITE_OK) {
            const QByteArray u = url.toUtf8();
            sqlite3_bind_text(st, 1, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW)
                found.emplace(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
                              QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return found;
}
} // namespace

// The whole road: the program runs headless, the plug-in hands it a click, and the transfer it
// adds carries the page's cookie and referrer.
TEST(PluginIntakeTest, TheRunningProgramAddsTheClickedDownload)
{
    Defaults::standard().setBool(true, QLatin1String(LKDefaultsKey::FirstRunDone));
    Defaults::standard().setString(larkspanBuildNumber(), QLatin1String(LKDefaultsKey::UpdateFrom));
    Defaults::standard().synchronize();
    QProcess program;
    program.setProgram(QStringLiteral(LARKSPAN_BINARY_DIR "/src/app/larkspan"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LARKSPAN_QUIT_AFTER_MS"), QStringLiteral("60000")); // should the test be stopped
    program.setProcessEnvironment(env);
    program.start();
    ASSERT_TRUE(program.waitForStarted(10000));
    const bool listening = spinUntil([] {
        QLocalSocket probe;
        probe.connectToServer(SingleInstance::socketPath());
        return probe.waitForConnected(100);
    });

    FakePage page;
    FakePage::current() = &page;
    page.cookie = "sid=a&b=c; k=#1";
    page.referrer = "http://127.0.0.1:1/list?a=1&b=2";
    LoadedPlugin plugin(LARKSPAN_PLUGIN_LIBRARY);
    const QString url = QStringLiteral("http://127.0.0.1:1/files/a%20b.zip");
    if (listening && plugin.loaded() && plugin.initialise() == NPERR_NO_ERROR) {
        PluginInstance instance(plugin.entries());
        instance.click(url.toStdString());
        EXPECT_TRUE(spinUntil([&] { return storedTransfer(url).has_value(); }, 30000));
    }
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(30000));
    ASSERT_TRUE(listening) << "the program never listened";
    const auto stored = storedTransfer(url);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first, QStringLiteral("http://127.0.0.1:1/list?a=1&b=2"));
    EXPECT_EQ(stored->second, QStringLiteral("sid=a&b=c; k=#1"));
}
