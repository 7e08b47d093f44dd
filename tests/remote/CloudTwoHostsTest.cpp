// Two hosts linked to one cloud account (the fake of the service's API): one signs in, both see
// each other, and a link sent from one to the other is followed there and back; unlinking revokes
// the token. No token lands in any file the program writes.
#include "TwoHostsFixture.h"

#include "remote/LKDropboxAgent.h"
#include "remote/LKDropboxClient.h"
#include "remote/LKDropboxSignIn.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteTask.h"
#include "support/FakeCloud.h"
#include "support/KeyringGuard.h"

#include <QDirIterator>
#include <QJsonArray>
#include <optional>
#include <thread>

namespace F = LKRemoteFiles;

namespace {
const QString kA = QStringLiteral("AAAA1111");
const QString kB = QStringLiteral("BBBB2222");
} // namespace

class CloudTwoHostsTest : public TwoHostsFixture {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        ASSERT_TRUE(cloud_.start(3));
        Defaults& d = Defaults::standard();
        d.setString(cloud_.base(), K::CloudAPIURL);
        d.setString(cloud_.base(), K::CloudContentURL);
        d.setString(QStringLiteral("fakeappkey"), K::CloudAppKey);
        d.setString(QLatin1String(LKDropboxAgent::kProvider), K::RemoteDownloadSP);
        d.setInteger(P2PModeOff, K::P2PSwitch);
    }

    void TearDown() override
    {
        TwoHostsFixture::TearDown();
        SecretStore::clearSecret(QLatin1String(LKDropboxClient::kRefreshTokenKey));
    }

    std::unique_ptr<LKCentralController> makeHost(const QString& name, const QString& serial)
    {
        return TwoHostsFixture::makeHost(name, serial, 200);
    }

    // Files under the test's folders (home, config, data, cache) that hold any of the texts.
    static QStringList filesHolding(const QStringList& texts)
    {
        QStringList out;
        QDirIterator it(QDir(QDir::homePath() + QStringLiteral("/..")).canonicalPath(), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = f.readAll();
            for (const QString& t : texts)
                if (bytes.contains(t.toUtf8()))
                    out << path;
        }
        return out;
    }

    // The sign-in in the browser against the fake, then what the preferences do with its outcome.
    void signInAndLink()
    {
        auto client = std::make_shared<LKDropboxClient>(LKDropboxClient::settingsFromDefaults(),
                                                        LKDropboxClient::keyringTokenStore());
        LKDropboxSignIn::Options o = LKDropboxSignIn::optionsFromDefaults();
        o.authorizeURL = cloud_.base() + QStringLiteral("/oauth2/authorize");
        std::thread browser;
        o.openBrowser = [&browser](const QString& url) {
            // the user's browser: our first page sends it to the service's, which sends it back to
            // the loopback answer
            browser = std::thread([url] {
                QString next = url;
                for (int hop = 0; hop < 3 && !next.isEmpty(); ++hop) {
                    QByteArray location;
                    testhttp::FakeCloud::get(next, nullptr, &location);
                    next = QString::fromUtf8(location);
                }
            });
            return true;
        };
        std::optional<LKDropboxSignIn::Outcome> outcome;
        LKDropboxSignIn signIn(client, o, [&](const LKDropboxSignIn::Outcome& out) { outcome = out; });
        ASSERT_TRUE(signIn.start());
        const bool done = spinUntil([&] { return outcome.has_value(); }, 20000);
        browser.join();
        ASSERT_TRUE(done);
        ASSERT_TRUE(outcome->ok) << outcome->error.toStdString();
        LKDropboxSignIn::linkAccount(*outcome);
    }

    testhttp::FakeCloud cloud_;
};

TEST_F(CloudTwoHostsTest, SignInThenALinkSentThroughTheCloudIsFollowedAndUnlinkingRevokes)
{
    LARKSPAN_REQUIRE_KEYRING();
    // A is not linked yet; the user signs in there (one test: the keyring is shared by the tests
    // that run at the same time)
    Defaults::standard().setString(QString(), K::RemoteDownloadSP);
    a_ = makeHost(QStringLiteral("a"), kA);
    EXPECT_FALSE(a_->remote().remoteAgent());
    signInAndLink();
    EXPECT_EQ(Defaults::standard().stringForKey(K::DropboxName), QLatin1String("Fake Person"));
    EXPECT_FALSE(LKAppUtil::isRemoteModeOff());
    ASSERT_TRUE(dynamic_cast<LKDropboxAgent*>(a_->remote().remoteAgent().get())) << "the linked notification started it";

    b_ = makeHost(QStringLiteral("b"), kB); // the same account, linked at its start
    ASSERT_TRUE(spinUntil([&] {
        return a_->remote().protocol().remoteHostName(kB) == QLatin1String("Host b") && b_->remote().protocol().remoteHostName(kA) == QLatin1String("Host a");
    }, 30000));

    const QString url = QStringLiteral("http://example.com/file.bin");
    a_->remote().protocol().addRemoteTransferWithURL(url, kB);
    // the record is in B's list a moment before it is marked remote
    ASSERT_TRUE(spinUntil([&] {
        const auto tasks = b_->taskListCopy();
        return tasks.size() == 1 && tasks[0]->isRemote();
    }, 30000));
    ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, url) == QLatin1String("active"); }, 30000))
        << statusOn(*a_, url).toStdString();
    // the request was sent, then taken out of the cloud folder
    for (const QString& name : cloud_.state()[QLatin1String("files")].toObject().keys())
        EXPECT_FALSE(name.startsWith(QLatin1String(F::kCtrlPrefix)) && name.contains(QLatin1String("-add")))
            << name.toStdString();

    QStringList tokens;
    for (const QJsonValue& t : cloud_.state()[QLatin1String("tokens")].toArray())
        tokens << t.toString();
    ASSERT_GE(tokens.size(), 2);
    EXPECT_EQ(filesHolding(tokens), QStringList()) << "tokens live in the keyring only";

    // A leaves the account: its host file goes, the token ends at the service and in the keyring
    a_->remote().remoteUnlinked(); // what the unlinked notification runs (B, in this process, would hear it too)
    EXPECT_FALSE(a_->remote().remoteAgent());
    EXPECT_TRUE(SecretStore::lookupSecret(QLatin1String(LKDropboxClient::kRefreshTokenKey)).isEmpty());
    a_->waitForBackgroundWork();
    EXPECT_FALSE(cloud_.state()[QLatin1String("files")].toObject().contains(F::hostFileName(kA)));
    EXPECT_EQ(cloud_.requestsTo(QStringLiteral("/2/auth/token/revoke")), 1);
}

