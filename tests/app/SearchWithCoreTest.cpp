// The search panel over the real controller and the fake core: Enter starts the core and its
// search, the hits show, the quiet end closes the search, a chosen hit becomes a transfer, a
// search without hits says so, and one without a server says why.
#include "WindowFixture.h"

#include "LKCentralControllerModel.h"
#include "controller/LKCentralController.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "p2p/LKMLDonkeyAgent.h"
#include "p2p/P2PTestSupport.h"
#include "platform/Defaults.h"
#include "platform/RefTime.h"
#include "support/FakeMlnet.h"
#include "support/KeyringGuard.h"

#include <QDir>

namespace {
// P2P on, the window opening on the search panel, the core's password in the keyring (shared by
// the tests running beside this one: the same secret as theirs).
void prepareSearchPanel()
{
    // An alert would wait for a user who is not there, so each is answered at once with its first
    // button. The presenter stays in force until the end of the test, which takes it out again.
    AlertPresenter::setPresenter([](AlertRequest&) { return int(kAlertFirstButtonReturn); });
    // The loading comes first so that the two settings below have the last word.
    LKAppUtil::loadDefaults(true);
    Defaults& d = Defaults::standard();
    d.setInteger(P2PModeLocal, QLatin1String(LKDefaultsKey::P2PSwitch));
    d.setInteger(PanelSearch, QLatin1String(LKDefaultsKey::ExitFromTab));
    // The fake core is configured with the same password, so the controller can log in with what
    // it finds in the keyring.
    ASSERT_TRUE(SecretStore::storeSecret(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret), kTestCorePassword));
}

LKCentralController::Options controllerOptions()
{
    LKCentralController::Options o;
    // The tasks are stored in a file under the home folder, so the controllers of both tests name
    // the same path whenever they share a home.
    o.storePath = QDir::homePath() + QStringLiteral("/tasks.sqlite");
    o.startSpeedGovernorLoop = false;
    o.backgroundThreads = 8;
    return o;
}

// The steps build on one another: the window is shown, its pages load, and then the page's bridge
// to the window reports ready. A script or a key sent earlier could meet a page that cannot answer
// yet. The function returns nothing because the ASSERT macros leave it with a bare return.
void showWindow(LKMainWindowController& window)
{
    window.switchDurationMs = 0;
    window.flightDurationMs = 0;
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.pagesLoaded(); }));
    ASSERT_TRUE(waitUntil([&] { return window.webview()->evaluate(QStringLiteral("isBridgeReady()")).toBool(); }));
    ASSERT_EQ(window.panel(), PanelSearch);
}

QString messageBox(LKMainWindowController& window)
{
    return window.webview()->evaluate(QStringLiteral("document.getElementById('message-box').textContent")).toString();
}
} // namespace

TEST(SearchWithCore, HitsOfTheCoreShowAndAChosenOneIsAdded)
{
    LARKSPAN_REQUIRE_KEYRING();
    prepareSearchPanel();
    const QString password = kTestCorePassword;
    FakeMlnet mlnet;
    const QString name = QStringLiteral("<b>Big</b> Movie.avi");
    const QString script = QDir::homePath() + QStringLiteral("/search.txt");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script's first column is the query it answers and the rest describe the hit, separated
    // by tabs. The hash in it is what the test later recognises the transfer by.
    f.write((QStringLiteral("big movie\t") + name + QStringLiteral("\t700000000\t00112233445566778899aabbccddeeff\t12\t0\n")).toUtf8());
    f.close();
    mlnet.configure({QStringLiteral("password ") + password, QStringLiteral("tick 40"), QStringLiteral("script ") + script});

    {
        // The window uses the model and the model the controller, so they are declared in this
        // order and destroyed in the reverse one. The block around them ends before the fake core
        // and the alert presenter go.
        LKCentralController cc(controllerOptions());
        LKCentralControllerModel model(cc);
        LKMainWindowController window(&model, false);
        showWindow(window);
        auto js = [&](const QString& s) { return window.webview()->evaluate(s); };
        auto message = [&] { return messageBox(window); };

        window.searchField()->setText(QStringLiteral("big movie"));
        window.searchBoundaryField(LKMainWindowController::TagSearchMin)->setText(QStringLiteral("1 M"));
        window.searchField()->setFocus();
        QTest::keyClick(window.searchField(), Qt::Key_Return);
        // The minimum "1 M" arrives as 1000000, and what was left unset arrives as an empty field
        // rather than 0. The long limit covers the start of the core, which the search itself
        // brings about.
        ASSERT_TRUE(mlnet.waitForLog(QStringLiteral("SEARCH big movie|1000000||"), 1, 30000))
            << "the core started for the search and got it" << mlnet.log().join(QLatin1Char('\n')).toStdString();
        // Joining the names makes one comparison check both the text and the count: a second row
        // would add a "|" and another name.
        const QString shownNames = QStringLiteral("Array.prototype.map.call(document.querySelectorAll('#transfer-list .display-name'),"
                                                  "function(e){return e.getAttribute('fullname');}).join('|')");
        ASSERT_TRUE(waitUntil([&] { return js(shownNames).toString() == name; }, 30000)) << js(shownNames).toString().toStdString();
        EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#transfer-list b').length")).toInt(), 0);
        ASSERT_TRUE(mlnet.waitForLog(QStringLiteral("CLOSESEARCH 1 1"), 1, 20000)) << "the quiet end closes the search";

        const QString id = js(QStringLiteral("document.querySelector('#transfer-list li').id")).toString();
        js(QStringLiteral("document.getElementById(%1).getElementsByClassName('context-button-left')[0].click()").arg(jsString(id)));
        TaskPtr added;
        // The hit and the transfer may have different ids, so the controller's list is searched
        // for the hash in the link.
        ASSERT_TRUE(waitUntil([&] {
            for (const TaskPtr& t : cc.taskListCopy())
                if (t->uri().contains(QLatin1String("00112233445566778899aabbccddeeff")))
                    added = t;
            return bool(added);
        }, 20000)) << "the chosen hit is a transfer";
        EXPECT_NE(added->status(), TaskStatusSearchResult);

        // nothing found: the quiet end says so
        window.searchField()->setText(QStringLiteral("nothing at all"));
        // Left in place, the bound of the first search would be sent along with this one.
        window.searchBoundaryField(LKMainWindowController::TagSearchMin)->clear();
        window.searchField()->setFocus();
        QTest::keyClick(window.searchField(), Qt::Key_Return);
        ASSERT_TRUE(mlnet.waitForLog(QStringLiteral("SEARCH nothing at all|||"), 1, 20000));
        EXPECT_TRUE(waitUntil([&] { return message() == QLatin1String("No matching file"); }, 20000)) << message().toStdString();
        // The text alone does not prove that it can be seen; an empty class does.
        EXPECT_TRUE(js(QStringLiteral("document.getElementById('message-box').className")).toString().isEmpty());

        // Background work is finished before the controller is told to terminate, and both happen
        // while the window and the model are still alive.
        cc.waitForBackgroundWork();
        cc.appWillTerminate(QVariant(), false);
    }
    // The presenter is shared by the whole program, so a later test would otherwise inherit these
    // automatic answers.
    AlertPresenter::setPresenter({});
}

TEST(SearchWithCore, WithoutAServerTheSearchEndsSayingWhyAndThePanelInvitesAgainOnReturn)
{
    LARKSPAN_REQUIRE_KEYRING();
    prepareSearchPanel();
    FakeMlnet mlnet;
    mlnet.configure({QStringLiteral("password ") + kTestCorePassword, QStringLiteral("tick 40"), QStringLiteral("no-server")});
    {
        LKCentralController cc(controllerOptions());
        LKCentralControllerModel model(cc);
        LKMainWindowController window(&model, false);
        showWindow(window);
        window.searchField()->setText(QStringLiteral("big movie"));
        window.searchField()->setFocus();
        QTest::keyClick(window.searchField(), Qt::Key_Return);
        ASSERT_TRUE(mlnet.waitForLog(QStringLiteral("GETUPLOADERS"), 1, 30000)) << "the core started and reports";
        {
            // The clock starts from the present time, so moments noted before stay comparable, and
            // 20 seconds pass at once instead of being waited out. The jump comes after the core
            // has reported, since that has to happen in real time.
            ManualClock clock(Clock::now());
            clock.advance(20);
            const QString reason = QLatin1String(LKCentralControllerP2P::kNoServerText);
            ASSERT_TRUE(waitUntil([&] { return messageBox(window) == reason; }, 20000)) << messageBox(window).toStdString();
        }
        // The search was dropped, not put off: the core never got it, and nothing is left waiting
        // that could start later.
        EXPECT_TRUE(mlnet.logged(QStringLiteral("SEARCH")).isEmpty());
        EXPECT_TRUE(cc.p2p().waitingToSearch().isEmpty());

        // Leaving and returning is what replaces the reason with the invitation; no new search is
        // made in between.
        window.switchToPanel(PanelDownloading);
        window.switchToPanel(PanelSearch);
        EXPECT_TRUE(waitUntil([&] { return messageBox(window) == QLatin1String("Press enter to search"); }, 20000))
            << messageBox(window).toStdString();
        cc.waitForBackgroundWork();
        cc.appWillTerminate(QVariant(), false);
    }
    AlertPresenter::setPresenter({});
}
