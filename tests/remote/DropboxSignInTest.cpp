// Linking the cloud account with PKCE against the fake: the browser's answer comes back to the
// loopback listener or through the link intake, and only the answer of this sign-in is taken.
#include "support/FakeCloud.h"
#include "support/SpinUntil.h"

#include "core/LKLinkIntake.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKDropboxSignIn.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testhttp::FakeCloud;
using testhttp::MemoryTokens;

namespace {

class NoShell : public LKLinkIntake::Target {
public:
    bool controllerExists() const override { return true; }
    void addNewTasks(const LKAddRequest&) override {}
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

    // A GET of a page this thread's event loop serves: the browser's side runs on a thread.
    static long fetchServedHere(const QString& url, QByteArray* location = nullptr)
    {
        std::atomic<long> status{0};
        QByteArray got;
        std::thread fetch([&] {
            long s = 0;
            FakeCloud::get(url, &s, &got);
            status = s ? s : -1;
        });
        EXPECT_TRUE(spinUntil([&] { return status != 0; }, 20000));
        fetch.join();
        if (location)
            *location = got;
        return status;
    }

    // What the user's browser does with the page it is given: our one-time page sends it on to
    // the sign-in page, where the service answers with a redirect.
    QString answerOfTheService(const LKDropboxSignIn& signIn)
    {
        QByteArray authorize;
        EXPECT_EQ(fetchServedHere(opened, &authorize), 302);
        EXPECT_EQ(QString::fromUtf8(authorize), signIn.authorizeUrl());
        QByteArray location;
        long status = 0;
        FakeCloud::get(QString::fromUtf8(authorize), &status, &location);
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
    const QUrlQuery asked(QUrl(signIn->authorizeUrl()).query());
    EXPECT_EQ(asked.queryItemValue(QStringLiteral("code_challenge_method")), QLatin1String("S256"));
    EXPECT_EQ(asked.queryItemValue(QStringLiteral("client_id")), QLatin1String("fakeappkey"));
    EXPECT_TRUE(asked.queryItemValue(QStringLiteral("redirect_uri")).startsWith(QLatin1String("http://127.0.0.1:")));
    EXPECT_FALSE(opened.contains(QLatin1String("secret")));

    const QString answer = answerOfTheService(*signIn);
    std::atomic<long> forged{0}, real{0};
    browser = std::thread([&] {
        long s = 0;
        FakeCloud::get(withState(answer, QStringLiteral("forged")), &s);
        forged = s;
        FakeCloud::get(answer, &s);
        real = s;
    });
    // the browser's side writes to this frame's counters: it ends before any return from here
    const bool answered = spinUntil([&] { return outcome.has_value(); }, 20000);
    browser.join();
    ASSERT_TRUE(answered);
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
    const QString answer = answerOfTheService(*signIn);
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
    const QUrlQuery asked(QUrl(signIn->authorizeUrl()).query());
    const QString state = asked.queryItemValue(QStringLiteral("state"));
    const QString redirect = asked.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    browser = std::thread([=] {
        FakeCloud::get(redirect + QStringLiteral("?error=access_denied&state=") + state);
    });
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 20000));
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->error, QLatin1String("access_denied"));
    EXPECT_TRUE(tokens.token.isEmpty());
    EXPECT_EQ(cloud.requestsTo("/oauth2/token"), 0);
}

// Another local user reads every process's command line: the browser's holds only a one-time page
// of ours, which gives the state and the challenge to a connection of this user, once.
TEST_F(DropboxSignInTest, TheBrowsersCommandLineCarriesNoStateOrChallenge)
{
    for (auto redirect : {LKDropboxSignIn::Redirect::Loopback, LKDropboxSignIn::Redirect::Scheme}) {
        auto signIn = make(redirect);
        ASSERT_TRUE(signIn->start());
        const QUrlQuery asked(QUrl(signIn->authorizeUrl()).query());
        for (const QString& secret : {asked.queryItemValue(QStringLiteral("state")), asked.queryItemValue(QStringLiteral("code_challenge"))}) {
            ASSERT_FALSE(secret.isEmpty());
            EXPECT_FALSE(opened.contains(secret)) << opened.toStdString();
        }
        EXPECT_TRUE(opened.startsWith(QLatin1String("http://127.0.0.1:"))) << opened.toStdString();
        QByteArray location;
        EXPECT_EQ(fetchServedHere(opened, &location), 302);
        EXPECT_EQ(QString::fromUtf8(location), signIn->authorizeUrl());
        // once: a second reader of the same address learns nothing
        location.clear();
        EXPECT_NE(fetchServedHere(opened, &location), 302);
        EXPECT_TRUE(location.isEmpty());
    }
}

// Who is at the other end of a loopback connection, from the kernel's socket tables: a connection
// of another user to our port is not ours, whatever it asks.
TEST(LoopbackPeerTest, TheSocketTablesNameTheConnectionsUser)
{
    QTemporaryDir net;
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(net.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    const QByteArray head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // port 0xA1B2 of another user and 0xC3D4 of user 1000 to our listening port 0x1F90 (8080)
    write("tcp", head + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
                        "   1: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 12 1\n"
                        "   2: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 13 1\n");
    write("tcp6", head + "   0: 0000000000000000FFFF00000100007F:C3D4 0000000000000000FFFF00000100007F:1F90 01 "
                         "00000000:00000000 00:00000000 00000000  1000        0 14 1\n");
    const struct {
        quint16 client, server;
        std::optional<uint> uid;
    } cases[] = {
        {0xA1B2, 8080, 1001u},
        {0xC3D4, 8080, 1000u},
        {0xA1B2, 8081, std::nullopt}, // to another port
        {0x1F90, 0xA1B2, 1000u},      // the tables as they stand; a client port is never our listening port
        {0x0001, 8080, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKDropboxSignIn::loopbackPeerUid(c.client, c.server, net.path()), c.uid) << c.client << ' ' << c.server;

    // and the real tables know this process's own connection
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(socket.waitForConnected(5000));
    EXPECT_EQ(LKDropboxSignIn::loopbackPeerUid(socket.localPort(), server.serverPort()), uint(::getuid()));

    // also while other connections come and go, as on a busy desktop: the kernel walks its table
    // anew at each read, and a reading in many pieces skipped lines
    std::atomic<bool> done{false};
    std::thread churn([&] {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        std::deque<std::pair<int, int>> open;
        while (!done) {
            const int c = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                open.emplace_back(c, ::accept(listener, nullptr, nullptr));
            else
                ::close(c);
            while (open.size() > 300) {
                ::close(open.front().first);
                ::close(open.front().second);
                open.pop_front();
            }
        }
        for (const auto& [c, s] : open) {
            ::close(c);
            ::close(s);
        }
        ::close(listener);
    });
    int missed = 0;
    for (int i = 0; i < 40; ++i)
        missed += LKDropboxSignIn::loopbackPeerUid(socket.localPort(), server.serverPort()) != uint(::getuid());
    done = true;
    churn.join();
    EXPECT_EQ(missed, 0);
}
