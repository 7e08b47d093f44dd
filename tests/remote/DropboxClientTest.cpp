// The cloud client against the fake of the service's API: paging, revisions and conflicts, the
// token's refresh and refusal, and how it waits when the service or the network is away.
#include "support/FakeCloud.h"
#include "support/SpinUntil.h"

#include "platform/RefTime.h"
#include "remote/LKDropboxClient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <gtest/gtest.h>
#include <sys/resource.h>

using testhttp::FakeCloud;
using testhttp::MemoryTokens;
using St = LKDropboxClient::Status;

namespace {

// Drives the cloud client against a fake of the service and checks both what the client returns
// and which requests reached the fake. A fixture test begins with two entries a page and a
// signed-in client; control() then changes how the fake behaves, and its request counts and
// state() show what the client did. Tests of waiting move a manual steady clock forward, so a
// back-off can be checked to the millisecond without sleeping. The back-off formula is also
// checked alone with fixed jitter, and the last test limits the growth of the process's peak
// memory.
QStringList namesOf(const QList<LKDropboxClient::Entry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.name;
    // The tests compare whole lists, so the order of the listing must not matter. The sort is by
    // character code: "A" comes before "c", as the expected lists have it.
    out.sort();
    return out;
}

QString writeLocal(const QString& name, const QByteArray& bytes)
{
    const QString path = QDir::homePath() + QLatin1Char('/') + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

QByteArray readLocal(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so callers compare with non-empty contents to
    // tell the two apart.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class DropboxClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two entries a page, so that a handful of files already needs paging. A failed ASSERT
        // here keeps the test body from running with no client.
        ASSERT_TRUE(cloud.start(2));
        client = std::make_unique<LKDropboxClient>(cloud.settings(), tokens.store());
        ASSERT_TRUE(cloud.signIn(*client).ok());
    }

    FakeCloud cloud;
    MemoryTokens tokens;
    // Declared last and so destroyed first, while the token store and the fake it was built with
    // still exist.
    std::unique_ptr<LKDropboxClient> client;
};

TEST_F(DropboxClientTest, ListingPagesAndThenFollowsOnlyTheChanges)
{
    for (const char* n : {"a", "b", "c", "d", "e"})
        ASSERT_TRUE(cloud.put(QString::fromLatin1(n), "x"));
    auto first = client->listRoot();
    ASSERT_TRUE(first);
    EXPECT_EQ(namesOf(*first), QStringList({"a", "b", "c", "d", "e"}));
    // five entries at two a page: one list_folder and two continues
    EXPECT_EQ(cloud.requestsTo("/2/files/list_folder"), 1);
    EXPECT_EQ(cloud.requestsTo("/2/files/list_folder/continue"), 2);

    // From a, b, c, d, e: b goes, f comes and A takes the place of a, which leaves A, c, d, e, f.
    ASSERT_TRUE(cloud.control({{"remove", "b"}}));
    ASSERT_TRUE(cloud.put("f", "y"));
    ASSERT_TRUE(cloud.put("A", "z")); // the same name in another case replaces it
    auto second = client->listRoot();
    ASSERT_TRUE(second);
    EXPECT_EQ(namesOf(*second), QStringList({"A", "c", "d", "e", "f"}));
    EXPECT_EQ(cloud.requestsTo("/2/files/list_folder"), 1) << "a cursor asks only for the changes";

    // a cursor the service no longer knows: the listing starts over
    ASSERT_TRUE(cloud.control({{"forget_cursors", true}}));
    // Removed after the cursors are forgotten, so a client that answered from its old list would
    // still show c.
    ASSERT_TRUE(cloud.control({{"remove", "c"}}));
    auto third = client->listRoot();
    ASSERT_TRUE(third);
    EXPECT_EQ(namesOf(*third), QStringList({"A", "d", "e", "f"}));
    EXPECT_EQ(cloud.requestsTo("/2/files/list_folder"), 2);
}

TEST_F(DropboxClientTest, UploadsInUpdateModeAndAConflictIsAnAnswer)
{
    const QString path = writeLocal("f", "one");
    LKDropboxClient::Entry up1, up2;
    // An empty parent revision means "add": it succeeds here because no f exists yet, and
    // conflicts below once one does.
    ASSERT_EQ(client->upload(path, "f", QString(), &up1).status, St::Ok);
    EXPECT_FALSE(up1.rev.isEmpty());
    EXPECT_EQ(up1.size, 3);
    EXPECT_GT(up1.modified, 0);

    struct Case {
        const char* what;
        QString parent;
        St expected;
    };
    // This revision is accepted as the parent once more, on the next line; that upload gives the
    // file a new revision, and the same value then conflicts.
    const QString stale = up1.rev;
    ASSERT_EQ(client->upload(path, "f", up1.rev, &up2).status, St::Ok);
    for (const Case& c : {Case{"add over an existing file", QString(), St::Conflict},
                          Case{"a revision that is no longer current", stale, St::Conflict},
                          Case{"a revision of nothing", QStringLiteral("0123abcd"), St::Conflict}})
        EXPECT_EQ(client->upload(path, "f", c.parent, nullptr).status, c.expected) << c.what;
    // The file still has the revision of the second upload, so none of the three refused uploads
    // replaced it.
    EXPECT_EQ(cloud.state()["files"].toObject()["f"].toObject()["rev"].toString(), up2.rev);
    EXPECT_EQ(client->upload(path, "../f", QString(), nullptr).status, St::Rejected) << "no path but a name";
}

TEST_F(DropboxClientTest, DeletesAndDownloadsThroughATemporaryFile)
{
    ASSERT_TRUE(cloud.put("gone", "x"));
    EXPECT_EQ(client->remove("gone").status, St::Ok);
    EXPECT_EQ(client->remove("gone").status, St::NotFound);

    ASSERT_TRUE(cloud.put("big", QByteArray(5000, 'b')));
    const QString target = writeLocal("big.local", "old");
    QString rev;
    ASSERT_EQ(client->download("big", target, 10000, &rev).status, St::Ok);
    EXPECT_EQ(readLocal(target), QByteArray(5000, 'b'));
    EXPECT_EQ(rev, cloud.state()["files"].toObject()["big"].toObject()["rev"].toString());

    // too large or missing: the old file stays as it was and no temporary file is left
    const QString other = writeLocal("other.local", "keep");
    // The file has 5000 bytes: the limit of 10000 above let it through, 1000 does not.
    EXPECT_EQ(client->download("big", other, 1000).status, St::Rejected);
    EXPECT_EQ(client->download("missing", other, 1000).status, St::NotFound);
    EXPECT_EQ(readLocal(other), "keep");
    // The two are big.local and other.local. Hidden files are counted too, so a leftover temporary
    // file with a leading dot would show.
    EXPECT_EQ(QDir::home().entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(DropboxClientTest, AnExpiredTokenIsRefreshedARevokedOneUnlinks)
{
    ASSERT_TRUE(client->listRoot());
    ASSERT_TRUE(cloud.control({{"expire_access", true}}));
    // Counted after the first listing, so that only the refresh caused by the expiry is measured.
    const int tokenCalls = cloud.requestsTo("/oauth2/token");
    ASSERT_TRUE(client->listRoot()) << "refreshed once, then answered";
    EXPECT_EQ(cloud.requestsTo("/oauth2/token"), tokenCalls + 1);
    EXPECT_FALSE(client->isUnlinked());

    ASSERT_TRUE(cloud.control({{"revoke_all", true}}));
    EXPECT_FALSE(client->listRoot());
    EXPECT_EQ(client->lastResult().status, St::Unlinked);
    EXPECT_TRUE(client->isUnlinked());
    const int before = cloud.requestCount();
    EXPECT_EQ(client->remove("x").status, St::Unlinked);
    EXPECT_EQ(cloud.requestCount(), before) << "nothing is sent once the account is gone";
    EXPECT_FALSE(cloud.state()["secret_seen"].toBool()) << "no application secret is ever sent";
}

TEST_F(DropboxClientTest, RevokeOnUnlinkEndsTheTokensAtTheService)
{
    ASSERT_TRUE(client->listRoot());
    // Copied now, because revokeAndForget() empties the store.
    const QString refreshToken = tokens.token;
    ASSERT_FALSE(refreshToken.isEmpty());
    EXPECT_TRUE(client->revokeAndForget().ok());
    EXPECT_TRUE(tokens.token.isEmpty());
    EXPECT_EQ(cloud.requestsTo("/2/auth/token/revoke"), 1);
    // the refresh token is dead at the service too
    MemoryTokens stolen{refreshToken};
    // A second client with its own store knows nothing of the revocation, so its Unlinked has to
    // come from the service's refusal and not from state the first client kept.
    LKDropboxClient again(cloud.settings(), stolen.store());
    EXPECT_FALSE(again.listRoot());
    EXPECT_EQ(again.lastResult().status, St::Unlinked);
}

TEST_F(DropboxClientTest, AnswersOfTheServiceAreSorted)
{
    struct Case {
        int status;
        St expected;
    };
    for (const Case& c : {Case{500, St::ServerError}, Case{503, St::ServerError}, Case{400, St::Rejected},
                          Case{429, St::RateLimited}}) {
        // A new client for each case: a failure starts a wait, and the same client would answer
        // the next case from its back-off without sending anything.
        LKDropboxClient fresh(cloud.settings(), tokens.store());
        ASSERT_TRUE(cloud.control({{"fail", QJsonArray{QJsonObject{
                                                {"path", "/2/files/delete_v2"}, {"status", c.status}, {"count", 1}}}}}));
        EXPECT_EQ(fresh.remove("x").status, c.expected) << c.status;
    }
}

// How long the client's back-off has still to run, in seconds of the steady time.
static double backOffLeft(const LKDropboxClient& client)
{
    // Zero or negative once the wait is over.
    return std::chrono::duration<double>(client.notBefore() - Clock::steady()).count();
}

TEST_F(DropboxClientTest, RateLimitWaitsForRetryAfter)
{
    // In place before the failure, so that the end of the wait is reckoned on the clock the test
    // moves.
    ManualSteadyClock clock;
    ASSERT_TRUE(cloud.control({{"fail", QJsonArray{QJsonObject{
                                            {"path", "/2/files/list_folder"}, {"status", 429}, {"retry_after", 1}}}}}));
    EXPECT_FALSE(client->listRoot());
    EXPECT_EQ(client->lastResult().status, St::RateLimited);
    const int sent = cloud.requestsTo("/2/files/list_folder");
    // Stops 1 ms short of the one second in Retry-After; the next step lands on its end, where a
    // request must be allowed again.
    clock.advance(0.999);
    EXPECT_FALSE(client->listRoot());
    EXPECT_EQ(cloud.requestsTo("/2/files/list_folder"), sent) << "no request before Retry-After";
    clock.advance(0.001);
    EXPECT_TRUE(client->listRoot());
    EXPECT_EQ(cloud.requestsTo("/2/files/list_folder"), sent + 1);
}

TEST_F(DropboxClientTest, OfflineBacksOffAndASuccessResetsTheWait)
{
    ManualSteadyClock clock;
    ASSERT_TRUE(cloud.control({{"offline", true}}));
    const int before = cloud.requestCount();
    // a caller that asks at every moment: the requests that reach the service are spread out,
    // 200 ms doubling (to 2 s), each at least half of its step
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(client->listRoot());
        ASSERT_EQ(cloud.requestCount() - before, i + 1);
        // The steps are 0.2, 0.4, 0.8 and 1.6 s; the fifth would be 3.2 and is cut to 2.0. After
        // the third failure, for example, between 0.4 and 0.8 s must be left. The 1e-6 absorbs
        // rounding in the conversion to double.
        const double step = std::min(0.2 * (1 << i), 2.0);
        const double left = backOffLeft(*client);
        EXPECT_GE(left, step / 2 - 1e-6) << "after failure " << i + 1;
        EXPECT_LE(left, step + 1e-6) << "after failure " << i + 1;
        clock.advance(left - 0.001);
        // A call refused during the wait must not count as another failure or push the end back:
        // the last millisecond below has to be enough for the next round's request.
        EXPECT_FALSE(client->listRoot());
        EXPECT_EQ(client->lastResult().error, QStringLiteral("backing off"));
        EXPECT_EQ(cloud.requestCount() - before, i + 1) << "nothing sent before the wait ends";
        clock.advance(0.001);
    }
    ASSERT_TRUE(cloud.control({{"offline", false}}));
    ASSERT_TRUE(client->listRoot());
    // after a success the next failure waits only the first step again
    ASSERT_TRUE(cloud.control({{"fail", QJsonArray{QJsonObject{{"path", "/2/files/delete_v2"}, {"status", 503}}}}}));
    EXPECT_EQ(client->remove("x").status, St::ServerError);
    const double left = backOffLeft(*client);
    // Half to all of the first 0.2 s step. Had the success not reset the count, this sixth failure
    // would wait 1 to 2 s.
    EXPECT_GE(left, 0.1 - 1e-6);
    EXPECT_LE(left, 0.2 + 1e-6);
    clock.advance(left);
    // NotFound is the service's own answer, so the request went out as soon as the wait ended.
    EXPECT_EQ(client->remove("x").status, St::NotFound);
}

TEST(DropboxBackoffTest, OfflineWithTheFactoryStepsAskAFewTimesAMinuteAndThenEveryTenMinutes)
{
    using std::chrono::milliseconds;
    const milliseconds first(5000), max(600000);
    struct Case {
        int failures;
        qint64 fullMs;
    };
    // Five seconds doubles with each failure. The eighth would give 5000 * 128 = 640000 ms and is
    // cut to 600000; the fortieth checks that the cap still holds when the plain doubling would
    // reach about 2.7e15 ms.
    for (const Case& c : {Case{1, 5000}, Case{2, 10000}, Case{3, 20000}, Case{8, 600000}, Case{40, 600000}}) {
        EXPECT_EQ(LKDropboxClient::backoffFor(c.failures, first, max, 1.0).count(), c.fullMs) << c.failures;
        EXPECT_EQ(LKDropboxClient::backoffFor(c.failures, first, max, 0.5).count(), c.fullMs / 2) << c.failures;
        // A jitter of 0.0 gives the same half step as 0.5, so a wait cannot shrink to nothing.
        EXPECT_EQ(LKDropboxClient::backoffFor(c.failures, first, max, 0.0).count(), c.fullMs / 2) << "jitter is bounded";
    }
    // the shortest waits the jitter allows: requests in the first minute offline
    qint64 at = 0;
    // Starts at one for the request that fails at time zero.
    int requests = 1;
    // The waits are 2.5, 5, 10 and 20 s, so requests fall at 0, 2.5, 7.5, 17.5 and 37.5 s. The
    // next wait of 40 s would end at 77.5 s, past the minute, which makes five.
    for (int n = 1; at + LKDropboxClient::backoffFor(n, first, max, 0.5).count() <= 60000; ++n) {
        at += LKDropboxClient::backoffFor(n, first, max, 0.5).count();
        ++requests;
    }
    EXPECT_LE(requests, 5);
}

// A hostile service: an answer that never ends, a listing whose pages never end. Each listing
// fails within its bounds, and memory does not grow with what the service sends.
TEST_F(DropboxClientTest, AnEndlessAnswerOrListingFailsWithinBoundsOfMemory)
{
    ASSERT_TRUE(cloud.put(QStringLiteral("a"), "x"));
    // On Linux ru_maxrss is the highest resident size so far, in KiB. It does not fall when memory
    // is freed, so a short spike inside a listing is still seen afterwards.
    const auto peakKiB = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return qint64(u.ru_maxrss);
    };
    // The first case offers 128 MiB, twice the growth allowed below, so a client that held the
    // whole body would fail. The second sets bytes to 0 for the same path and offers 5000 pages
    // instead.
    const struct {
        const char* what;
        QJsonObject control;
    } cases[] = {
        {"an answer that never ends",
         {{QStringLiteral("endless"), QJsonObject{{QStringLiteral("path"), QStringLiteral("/2/files/list_folder")},
                                                  {QStringLiteral("bytes"), 128 * 1024 * 1024}}}}},
        {"pages that never end",
         {{QStringLiteral("endless"), QJsonObject{{QStringLiteral("path"), QStringLiteral("/2/files/list_folder")}, {QStringLiteral("bytes"), 0}}},
          {QStringLiteral("endless_pages"), 5000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cloud.control(c.control));
        // A new client brings no cursor and no back-off from the case before, so its listing
        // starts at list_folder.
        LKDropboxClient fresh(cloud.settings(), tokens.store());
        const qint64 before = peakKiB();
        EXPECT_FALSE(fresh.listRoot());
        EXPECT_EQ(fresh.lastResult().status, St::Rejected) << qPrintable(fresh.lastResult().error);
        EXPECT_LT(peakKiB() - before, 64 * 1024) << "KiB more at the peak";
    }
}
