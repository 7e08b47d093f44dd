// Linking the cloud account with PKCE against the fake: the browser's answer comes back to the
// loopback listener or through the link intake, and only the answer of this sign-in is taken.
#include "support/FakeCloud.h"
#include "support/SpinUntil.h"

#include "core/LKLinkIntake.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKDropboxSignIn.h"

#include <QUrlQuery>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using testhttp::FakeCloud;
using testhttp::MemoryTokens;

namespace {

class NoShell : public LKLinkIntake::Target {
public:
    bool controllerExists() const override { return true; }
    void addNewTasks(const QVariant&) override {}
    void clearAllTransfers() override {}
    void startP2PCore() override {}
    bool mainWindowExists() const override { return true; }
    void mainWindowAddNewURL(const QString&, bool) override {}
    void askToConnectRemote() override {}
    void cloudSignInHandled(bool) override {}
    void offerInNewTransferWindow(const QString&, bool) override {}
};

// The answer's URL with another state.
QString withState(const QString& url, const QString& state)
{
    QUrl u(url);
    QUrlQuery q(u);
    q.removeAllQueryItems(QStringLiteral("state"));
    q.addQueryItem(QStringLiteral("state"), state);
    u.setQuery(q);
    return u.toString(QUrl::FullyEncoded);
}

} // namespace

class DropboxSignInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        client = std::make_shared<LKDropboxClient>(cloud.settings(), tokens.store());
    }

    void TearDown() override
    {
        if (browser.joinable())
            browser.join();
    }

    std::unique_ptr<LKDropboxSignIn> make(LKDropboxSignIn::Redirect redirect)
    {
        LKDropboxSignIn::Options o;
        o.authorizeURL = cloud.base() + QStringLiteral("/oauth2/authorize");
        o.appKey = QStringLiteral("fakeappkey");
        o.redirect = redirect;
        o.openBrowser = [this](const QString& url) {
            opened = url;
            return true;
        };
        return std::make_unique<LKDropboxSignIn>(client, o, [this](const LKDropboxSignIn::Outcome& out) { outcome = out; });
    }

    // What the user's browser does with the sign-in page: the service answers with a redirect.
    QString answerOfTheService()
    {
        QByteArray location;
        long status = 0;
        FakeCloud::get(opened, &status, &location);
        EXPECT_EQ(status, 302);
        return QString::fromUtf8(location);
    }

    FakeCloud cloud;
    MemoryTokens tokens;
    std::shared_ptr<LKDropboxClient> client;
    QString opened;
    std::optional<LKDropboxSignIn::Outcome> outcome;
    std::thread browser;
};

TEST_F(DropboxSignInTest, TheLoopbackTakesOnlyTheAnswerWithItsState)
{
    auto signIn = make(LKDropboxSignIn::Redirect::Loopback);
    ASSERT_TRUE(signIn->start());
    const QUrlQuery asked(QUrl(opened).query());
    EXPECT_EQ(asked.queryItemValue(QStringLiteral("code_challenge_method")), QLatin1String("S256"));
    EXPECT_EQ(asked.queryItemValue(QStringLiteral("client_id")), QLatin1String("fakeappkey"));
    EXPECT_TRUE(asked.queryItemValue(QStringLiteral("redirect_uri")).startsWith(QLatin1String("http://127.0.0.1:")));
    EXPECT_FALSE(opened.contains(QLatin1String("secret")));

    const QString answer = answerOfTheService();
    std::atomic<long> forged{0}, real{0};
    browser = std::thread([&] {
        long s = 0;
        FakeCloud::get(withState(answer, QStringLiteral("forged")), &s);
        forged = s;
        FakeCloud::get(answer, &s);
        real = s;
    });
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20000));
    browser.join();
    EXPECT_EQ(forged, 400);
    EXPECT_EQ(real, 200);
    ASSERT_TRUE(outcome->ok) << outcome->error.toStdString();
    EXPECT_EQ(outcome->displayName, QLatin1String("Fake Person"));
    EXPECT_EQ(outcome->accountId, QLatin1String("dbid:FAKE"));
    EXPECT_FALSE(tokens.token.isEmpty()) << "the refresh token went to the token store";
    EXPECT_EQ(cloud.requestsTo("/oauth2/token"), 1) << "the forged answer was not exchanged";
    EXPECT_FALSE(cloud.state()[QLatin1String("secret_seen")].toBool());
}

TEST_F(DropboxSignInTest, TheSchemeRedirectGoesThroughTheIntakesStateCheck)
{
    auto signIn = make(LKDropboxSignIn::Redirect::Scheme);
    ASSERT_TRUE(signIn->start());
    const QString answer = answerOfTheService();
    ASSERT_TRUE(answer.startsWith(QLatin1String("db-fakeappkey://success?"))) << answer.toStdString();

    NoShell shell;
    LKLinkIntake intake(shell);
    intake.handleOpenLocation(withState(answer, QStringLiteral("forged")));
    intake.handleOpenLocation(answer);
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20000));
    ASSERT_TRUE(outcome->ok) << outcome->error.toStdString();
    EXPECT_EQ(cloud.requestsTo("/oauth2/token"), 1);
    EXPECT_TRUE(client->isLinked());
}

TEST_F(DropboxSignInTest, ARefusalAtTheServiceEndsTheSignInWithoutTokens)
{
    auto signIn = make(LKDropboxSignIn::Redirect::Loopback);
    ASSERT_TRUE(signIn->start());
    const QString state = QUrlQuery(QUrl(opened).query()).queryItemValue(QStringLiteral("state"));
    const QString redirect = QUrlQuery(QUrl(opened).query()).queryItemValue(QStringLiteral("redirect_uri"),
                                                                            QUrl::FullyDecoded);
    browser = std::thread([=] {
        FakeCloud::get(redirect + QStringLiteral("?error=access_denied&state=") + state);
    });
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20000));
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->error, QLatin1String("access_denied"));
    EXPECT_TRUE(tokens.token.isEmpty());
    EXPECT_EQ(cloud.requestsTo("/oauth2/token"), 0);
}
