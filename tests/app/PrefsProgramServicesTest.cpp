// What the preferences window is given in the program (its Services::program()): the cloud
// account over the real client and sign-in (against the fake of the service), and the P2P core's
// incoming folders following a new P2P folder, the server list sent to the core.
#include "LKDropboxAccount.h"
#include "LKPrefsWindowController.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"
#include "p2p/LKMLDonkeyAgent.h"
#include "p2p/LKMLDonkeyCore.h"
#include "p2p/LKMLDonkeyCoreHost.h"
#include "platform/AlertPresenter.h"
#include "support/FakeCloud.h"
#include "support/FakeMlnet.h"
#include "support/KeyringGuard.h"
#include "support/SpinUntil.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

namespace K = LKDefaultsKey;
using PWC = LKPrefsWindowController;

namespace {
// Runs the preferences window on the services the program itself uses, with a fake cloud service
// and a fake P2P core at the far end. services() builds the real set and replaces only the
// notices; a test may swap one more member before moving the set into open(). The window then acts
// through its own buttons and fields, and the results are read from the defaults, the links on
// disk, the alerts and what the fakes logged.
Defaults& defaults() { return Defaults::standard(); }
QString key(const char* k) { return QLatin1String(k); }

class PrefsProgramServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        defaults().setString(QStringLiteral("SERIAL000001"), key(K::Serial));
    }
    // The window goes first, then the browser thread is joined: destroying a std::thread that is
    // still joinable would end the whole test program.
    void TearDown() override
    {
        w.reset();
        if (browser.joinable())
            browser.join();
    }

    // the program's services, without the desktop's notices
    PWC::Services services()
    {
        PWC::Services s = PWC::Services::program(std::make_shared<LKMLDonkeyCoreHost>());
        // Notices are collected in the fixture, so a test can print them on failure or check that
        // one did not appear.
        s.notify = [this](const QString& text, bool) { notices << text; };
        return s;
    }
    // The new window is built before the assignment destroys the old one. Pointers to widgets of
    // an earlier window are invalid after a second open().
    PWC& open(PWC::Services s, PrefsPanePosition pane)
    {
        w = std::make_unique<PWC>(std::move(s));
        w->setFinalizeDelayMs(0);
        w->showPane(int(pane));
        return *w;
    }

    // Declared before the window because the notify callback writes to it: members are destroyed
    // in reverse order, so the list outlives the window.
    QStringList notices;
    std::unique_ptr<PWC> w;
    std::thread browser;
};
} // namespace

TEST_F(PrefsProgramServices, WithoutAnApplicationKeyTheDropboxButtonSaysWhyAndWithOneItCanLink)
{
    open(services(), PrefsPanePosition::Remote);
    EXPECT_FALSE(w->linkButton()->isEnabled());
    auto* why = w->findChild<QLabel*>(QStringLiteral("cloudUnavailableNote"));
    ASSERT_NE(why, nullptr) << "a disabled button with no word of why";
    EXPECT_TRUE(why->isVisible());
    EXPECT_TRUE(why->text().contains(QLatin1String("application key")));

    // The key is stored before the services and the window are built anew, so both start with it
    // present.
    defaults().setString(QStringLiteral("somekey"), key(K::CloudAppKey));
    open(services(), PrefsPanePosition::Remote);
    EXPECT_TRUE(w->linkButton()->isEnabled());
    // Searched for again in the new window, since the label found above belonged to the window
    // that open() has just destroyed.
    EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("cloudUnavailableNote")), nullptr);
}

TEST_F(PrefsProgramServices, TheDropboxButtonLinksThroughTheBrowserAndUnlinkingRevokes)
{
    testhttp::FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    // Keeps the sign-in token in memory, where the test can see it arrive after linking and
    // disappear after unlinking.
    testhttp::MemoryTokens tokens;
    LKDropboxAccount::Options o{cloud.settings(), tokens.store(), {}};
    o.signIn.authorizeURL = cloud.base() + QStringLiteral("/oauth2/authorize");
    o.signIn.appKey = QStringLiteral("fakeappkey");
    // the user's browser: our first page sends it to the service's, which sends it back to the
    // loopback answer
    o.signIn.openBrowser = [this](const QString& url) {
        // The redirects are followed on a thread, so the callback returns at once and the test can
        // go on spinning while the sign-in completes. It may run only once per test: assigning to
        // a thread that is still joinable ends the program.
        browser = std::thread([url] {
            QString next = url;
            // Each answer's Location header becomes the next address. An answer without one leaves
            // it empty and ends the loop before the third hop.
            for (int hop = 0; hop < 3 && !next.isEmpty(); ++hop) {
                QByteArray location;
                testhttp::FakeCloud::get(next, nullptr, &location);
                next = QString::fromUtf8(location);
            }
        });
        return true;
    };
    PWC::Services s = services();
    s.cloud = std::make_shared<LKDropboxAccount>(o);
    open(std::move(s), PrefsPanePosition::Remote);
    ASSERT_TRUE(w->linkButton()->isEnabled());

    w->linkButton()->click();
    // The account name is the sign that linking is through; the checks below rely on the rest
    // being stored by then.
    ASSERT_TRUE(spinUntil([&] { return !defaults().stringForKey(key(K::DropboxName)).isEmpty(); })) << notices.join(u'|').toStdString();
    EXPECT_EQ(defaults().stringForKey(key(K::DropboxName)), QLatin1String("Fake Person"));
    EXPECT_EQ(defaults().stringForKey(key(K::DropboxID)), QLatin1String("dbid:FAKE"));
    EXPECT_EQ(defaults().stringForKey(key(K::RemoteDownloadSP)), QLatin1String(PWC::kDropBox));
    EXPECT_FALSE(tokens.token.isEmpty());
    EXPECT_TRUE(w->unlinkButton()->isVisible());
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("/oauth2/token")), 1);

    w->unlinkButton()->click();
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("/2/auth/token/revoke")) == 1; }));
    // By the time the revoke is seen, the delete must have arrived as well, since it needs a token
    // that still works.
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("/2/files/delete_v2")), 1);
    EXPECT_TRUE(tokens.token.isEmpty());
    EXPECT_TRUE(defaults().stringForKey(key(K::RemoteDownloadSP)).isEmpty());
    EXPECT_FALSE(notices.contains(QStringLiteral("Unlinking failed")));
    // Waited for, because the link button may come back only after the service has answered the
    // revoke.
    EXPECT_TRUE(spinUntil([&] { return w->linkButton()->isVisible() && w->linkButton()->isEnabled(); }));
}

TEST_F(PrefsProgramServices, ANewP2PFolderRelinksTheCoresIncomingFolders)
{
    QTemporaryDir first, second;
    defaults().setString(first.path(), key(K::P2PDownloadPath));
    PWC::Services s = services();
    // Stands in for the folder dialog and answers with the second folder, so the path really
    // changes from the one stored above.
    s.chooseFolder = [&](QWidget*, const QString&, const QString&) { return second.path(); };
    open(std::move(s), PrefsPanePosition::General);
    w->setDownloadPath(PWC::kChooseP2PFolder);
    for (const QString& link : {LKPathUtil::mlnetIncomingFilesFolder(), LKPathUtil::mlnetIncomingDirectoriesFolder()}) {
        const QFileInfo fi(link);
        EXPECT_TRUE(fi.isSymLink()) << link.toStdString();
        // Both sides are resolved to their real paths, so the comparison holds even if the
        // temporary folder is itself reached through a link.
        EXPECT_EQ(fi.canonicalFilePath(), QFileInfo(second.path()).canonicalFilePath()) << link.toStdString();
    }
}

TEST_F(PrefsProgramServices, TheServerListReachesACoreThatWantsItsLoginOnTheConfiguredWebPort)
{
    LARKSPAN_REQUIRE_KEYRING();
    // the core's login is an entry of this process alone: the other tests share the keyring and
    // keep their own core's password under the program's key
    const QString secretKey = QStringLiteral("mlnetPassword-%1").arg(QCoreApplication::applicationPid());
    LKMLDonkeyAgent::setLoginPasswordSecretKey(secretKey);
    // A failed ASSERT returns from the test at once; the guard still removes this process's entry
    // and puts the usual key name back.
    const auto restoreKey = qScopeGuard([&] {
        SecretStore::clearSecret(secretKey);
        LKMLDonkeyAgent::setLoginPasswordSecretKey(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret));
    });
    const QString password = QStringLiteral("servers-s\u00e9cret");
    ASSERT_TRUE(SecretStore::storeSecret(secretKey, password));
    FakeMlnet mlnet; // its web port is not 4242, and it answers 401 without the login
    mlnet.configure({QStringLiteral("password ") + password});
    QStringList alerts;
    // Takes the place of the alert dialogs, which would wait for a user: it records the title and
    // answers at once that no button was chosen.
    AlertPresenter::setPresenter([&](AlertRequest& r) {
        alerts << r.title;
        return int(kAlertNoAnswer);
    });
    PWC::Services s = services();
    open(std::move(s), PrefsPanePosition::P2P);
    const QString list = QStringLiteral("http://lists.example/server.met");
    // Clears the old alerts first, so the wait ends only on an answer to this attempt. Success and
    // failure both raise an alert, so each case below can wait the same way.
    auto send = [&] {
        alerts.clear();
        w->serverListField()->setText(list);
        QTest::keyClick(w->serverListField(), Qt::Key_Return);
        return spinUntil([&] { return !alerts.isEmpty(); }, 15000);
    };

    // no core yet
    ASSERT_TRUE(send());
    EXPECT_EQ(alerts, QStringList{QStringLiteral("The P2P engine is not running; the server list update was not sent.")});

    QProcess core;
    // Starts empty and does not copy the system's environment, so the core is given only the
    // folder it is to use.
    QProcessEnvironment env;
    env.insert(QStringLiteral("MLDONKEY_DIR"), LKPathUtil::mlnetConfigFolder());
    core.setProcessEnvironment(env);
    core.start(mlnet.program(), {QStringLiteral("-gui_port"), QString::number(mlnet.guiPort()), QStringLiteral("-http_port"),
                                 QString::number(mlnet.webPort())});
    // The pid file serves as the sign that the core is ready; sending earlier could give the "not
    // running" answer again.
    ASSERT_TRUE(spinUntil([] { return QFileInfo::exists(LKMLDonkeyCore::pidPath()); }, 15000)) << "the core listens";

    ASSERT_TRUE(send());
    EXPECT_EQ(alerts, QStringList{QStringLiteral("A server list update request has been sent to P2P engine.")});
    // The whole list is compared: one entry shows that the attempt before the core started left
    // nothing behind, and its end shows the login that was sent.
    EXPECT_EQ(mlnet.logged(QStringLiteral("WEB /submit servers ")), QStringList{list + QStringLiteral(" auth=admin:") + password});

    // the core does not take the program's login
    ASSERT_TRUE(SecretStore::storeSecret(secretKey, QStringLiteral("stale")));
    // Only the stored password has changed; the running core still expects the first one and so
    // refuses the login.
    ASSERT_TRUE(send());
    EXPECT_EQ(alerts, QStringList{QStringLiteral("The P2P engine refused the server list update: it did not accept Larkspan's login.")});
    EXPECT_EQ(mlnet.logged(QStringLiteral("WEBREFUSED servers ")), QStringList{list});
    core.kill();
    core.waitForFinished(5000);

    // a core whose server-list updates are off answers with success, and leaves the list undone
    ASSERT_TRUE(SecretStore::storeSecret(secretKey, password));
    // A killed process cannot tidy up after itself. A pid file left over from the first core would
    // satisfy the wait below before the second one listens.
    QFile::remove(LKMLDonkeyCore::pidPath());
    // The right password is back in place, so the disabled server list is the only reason left for
    // the failure.
    mlnet.configure({QStringLiteral("password ") + password, QStringLiteral("server-list-disabled")});
    core.start(mlnet.program(), {QStringLiteral("-gui_port"), QString::number(mlnet.guiPort()), QStringLiteral("-http_port"),
                                 QString::number(mlnet.webPort())});
    ASSERT_TRUE(spinUntil([] { return QFileInfo::exists(LKMLDonkeyCore::pidPath()); }, 15000)) << "the core listens";
    ASSERT_TRUE(send());
    EXPECT_EQ(alerts, QStringList{QStringLiteral("The P2P engine could not take the server list update.")});
    // The last entry is taken because the log can still hold the accepted request from the first
    // core.
    EXPECT_EQ(mlnet.logged(QStringLiteral("WEB /submit servers ")).last(), list + QStringLiteral(" auth=admin:") + password)
        << "the core got it and left it undone";
    core.kill();
    core.waitForFinished(5000);
    // The presenter refers to the local list of alerts, so it is taken out before that list goes
    // away.
    AlertPresenter::setPresenter({});
}
