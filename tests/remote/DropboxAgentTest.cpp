// The cloud-folder agent against the fake of the service's API: what a listing fetches, deletes and
// leaves, the action queue, retries and back-off, unlinking and closing.
#include "RemoteEventsRecorder.h"
#include "support/FakeCloud.h"
#include "support/SpinUntil.h"

#include "controller/LKCentralController.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"
#include "remote/LKDropboxAgent.h"
#include "remote/LKRemoteFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <mutex>

using testhttp::FakeCloud;
using testhttp::MemoryTokens;
using CC = LKCentralController;
namespace F = LKRemoteFiles;

namespace {
const QString kMe = QStringLiteral("AAAA1");
const QString kOther = QStringLiteral("BBBB2");
} // namespace

class DropboxAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start(3));
        client = std::make_shared<LKDropboxClient>(cloud.settings(), tokens.store());
        ASSERT_TRUE(cloud.signIn(*client).ok());
        folder = QDir::homePath() + QStringLiteral("/remote");
    }

    void TearDown() override
    {
        agent.reset();
    }

    LKDropboxAgent& start(int pollMs = 60000, std::chrono::milliseconds retryMax = std::chrono::milliseconds(800))
    {
        LKDropboxAgent::Options o;
        o.remoteFolder = folder;
        o.serial = kMe;
        o.hostName = QStringLiteral("Mine");
        o.pollMs = pollMs;
        o.retryFirst = std::chrono::milliseconds(100);
        o.retryMax = retryMax;
        o.closeTimeoutMs = 2000;
        o.post = [this](const QString& name, const QVariant& object) {
            std::lock_guard<std::mutex> g(postLock);
            posts << name + QLatin1Char(' ') + object.toString();
        };
        o.events = &events;
        agent = std::make_unique<LKDropboxAgent>(client, o);
        return *agent;
    }

    RemoteEventsRecorder events{[this](const QString& line) {
        std::lock_guard<std::mutex> g(postLock);
        posts << line;
    }};

    QStringList postsNamed(const char* name)
    {
        std::lock_guard<std::mutex> g(postLock);
        return posts.filter(QRegularExpression(QLatin1Char('^') + QLatin1String(name)));
    }

    QJsonObject cloudFiles() { return cloud.state()[QLatin1String("files")].toObject(); }

    QString cloudData(const QString& name) { return cloudFiles()[name].toObject()[QLatin1String("data")].toString(); }

    QString local(const QString& name) const { return folder + QLatin1Char('/') + name; }

    void writeLocal(const QString& name, const QByteArray& bytes) { ASSERT_TRUE(F::writeAtomically(local(name), bytes)); }

    // The names of the uploads the fake saw, in order.
    QStringList uploadsSeen()
    {
        QStringList out;
        for (const QJsonValue& v : cloud.state()[QLatin1String("requests")].toArray()) {
            const QJsonObject r = v.toObject();
            if (r[QLatin1String("path")].toString() == QLatin1String("/2/files/upload"))
                out << QJsonDocument::fromJson(r[QLatin1String("arg")].toString().toUtf8())
                           .object()[QLatin1String("path")]
                           .toString()
                           .mid(1);
        }
        return out;
    }

    // Moves the steady time on through each pause of the agent's shorter than maxPause, until
    // done() holds; answers the times between the requests that sent() counts.
    QList<double> pausesUntil(ManualSteadyClock& clock, const std::function<int()>& sent,
                              const std::function<bool()>& done, double maxPause = 30)
    {
        QList<double> sentAt;
        // what the agent sent since the time last moved was sent at this time
        const auto takeSent = [&] {
            for (int n = sent(); sentAt.size() < n;)
                sentAt << clock.value();
        };
        EXPECT_TRUE(spinUntil([&] {
            const double pause = clock.nextWait(50);
            takeSent(); // all it sent before this pause began
            if (done())
                return true;
            if (pause > 0 && pause < maxPause)
                clock.advance(pause);
            return false;
        }, 30000));
        takeSent();
        QList<double> waited;
        for (int i = 1; i < sentAt.size(); ++i)
            waited << sentAt[i] - sentAt[i - 1];
        return waited;
    }

    FakeCloud cloud;
    MemoryTokens tokens;
    std::shared_ptr<LKDropboxClient> client;
    std::unique_ptr<LKDropboxAgent> agent;
    QString folder;
    std::mutex postLock;
    QStringList posts;
};

TEST_F(DropboxAgentTest, AnEmptyFolderGetsOurHostFileAndKnownHostsAreReportedGone)
{
    Defaults::standard().setObject(QVariantMap{{kOther, QVariantMap()}}, QLatin1String(LKDefaultsKey::RemoteHosts));
    start();
    EXPECT_FALSE(agent->listFileUpToDate()) << "not before this machine's list is uploaded again";
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    const auto host = QJsonDocument::fromJson(cloudData(F::hostFileName(kMe)).toUtf8()).object();
    EXPECT_EQ(host[QLatin1String("serial")].toString(), kMe);
    EXPECT_EQ(host[QLatin1String("running")].toString(), QLatin1String("on"));
    EXPECT_FALSE(postsNamed("hostDisconnected").filter(kOther).isEmpty());
    EXPECT_FALSE(postsNamed("republishList").isEmpty());
}

TEST_F(DropboxAgentTest, AListingFetchesWhatConcernsUsDeletesForeignNamesAndLeavesTheRest)
{
    const QString url = QStringLiteral("http://example.com/f.bin");
    const QString older = F::controlFileName(kMe, url, QStringLiteral("pause"));
    const QString newer = F::controlFileName(kMe, url, QStringLiteral("start"));
    const QString forOther = F::controlFileName(kOther, url, QStringLiteral("add"));
    const QString handoff = F::handoffFileName(kMe, kOther, 1000);
    ASSERT_TRUE(cloud.put(F::hostFileName(kOther), R"({"serial":"BBBB2"})"));
    ASSERT_TRUE(cloud.put(F::listFileName(kOther), "[]"));
    ASSERT_TRUE(cloud.put(older, "{}", 1798761700));
    ASSERT_TRUE(cloud.put(newer, "{}", 1798761800));
    ASSERT_TRUE(cloud.put(forOther, "{}"));
    ASSERT_TRUE(cloud.put(handoff, "d4:infoe"));
    ASSERT_TRUE(cloud.put(QStringLiteral("notes.txt"), "the user's"));
    ASSERT_TRUE(cloud.control({{"put", QJsonObject{{"name", "Photos"}, {"folder", true}}}}));

    start();
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    ASSERT_TRUE(agent->waitUntilIdle(20000)); // the deletes it queued are done

    struct Case {
        QString name;
        bool local, inCloud;
    };
    for (const Case& c : {Case{F::hostFileName(kOther), true, true}, Case{F::listFileName(kOther), true, true},
                          Case{newer, true, true}, Case{older, true, true}, Case{forOther, false, true},
                          Case{handoff, true, true}, Case{QStringLiteral("notes.txt"), false, false},
                          Case{QStringLiteral("Photos"), false, true}}) {
        EXPECT_EQ(QFileInfo::exists(local(c.name)), c.local) << qPrintable(c.name);
        EXPECT_EQ(cloudFiles().contains(c.name), c.inCloud) << qPrintable(c.name);
    }
    EXPECT_EQ(postsNamed("hostInfoChanged").size(), 1);
    EXPECT_EQ(postsNamed("taskInfoChanged").size(), 1);
    EXPECT_EQ(postsNamed("controlFileArrived").size(), 3);
    EXPECT_TRUE(agent->rootFiles().contains(forOther));
    EXPECT_TRUE(agent->rootFiles().contains(QStringLiteral("Photos"))) << "a folder is listed and left alone";
    EXPECT_GT(agent->rootMetaTimestamp(), 0);

    // nothing changed: nothing is fetched again; a changed list file is fetched once
    const int downloads = cloud.requestsTo("/2/files/download");
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    EXPECT_EQ(cloud.requestsTo("/2/files/download"), downloads);
    ASSERT_TRUE(cloud.put(F::listFileName(kOther), R"([{"x":1}])"));
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    EXPECT_EQ(cloud.requestsTo("/2/files/download"), downloads + 1);
    QFile list(local(F::listFileName(kOther)));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), R"([{"x":1}])");
}

TEST_F(DropboxAgentTest, TheListFileIsUpToDateAfterItsUploadEvenOverAnotherRevision)
{
    // a copy from an earlier run of this machine is in the cloud; the agent has never seen it
    ASSERT_TRUE(cloud.put(F::listFileName(kMe), "[\"old\"]"));
    start(60000);
    writeLocal(F::listFileName(kMe), "[]");
    agent->uploadFile(local(F::listFileName(kMe)), false);
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    EXPECT_EQ(cloudData(F::listFileName(kMe)), QLatin1String("[]"));
    EXPECT_TRUE(agent->listFileUpToDate());
    EXPECT_GT(agent->uploadedFileTimestamp(F::listFileName(kMe)), 0);
}

TEST_F(DropboxAgentTest, AJumpGoesBeforeTheWaitingItemsAndNothingIsSentTwice)
{
    start(60000);
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    const QString a = F::controlFileName(kOther, QStringLiteral("http://a/"), QStringLiteral("add"));
    const QString b = F::controlFileName(kOther, QStringLiteral("http://b/"), QStringLiteral("add"));
    const QString c = F::controlFileName(kOther, QStringLiteral("http://c/"), QStringLiteral("add"));
    for (const QString& n : {a, b, c})
        writeLocal(n, "{}");
    ASSERT_TRUE(cloud.control({{"slow_ms", 600}}));
    const int before = int(uploadsSeen().size());
    agent->uploadFile(local(a), false);
    ASSERT_TRUE(spinUntil([&] { return uploadsSeen().size() > before; }, 10000)) << "a is in flight";
    agent->uploadFile(local(b), false);
    agent->uploadFile(local(c), true);
    agent->uploadFile(local(a), true); // asked again while in flight
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(local(b)); }, 20000));
    ASSERT_TRUE(cloud.control({{"slow_ms", 0}}));
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    EXPECT_EQ(uploadsSeen().mid(before), (QStringList{a, c, b}));
    EXPECT_FALSE(QFileInfo::exists(local(a))) << "a sent request leaves the remote folder";
}

TEST_F(DropboxAgentTest, FailedUploadsBackOffWithoutALimitAndASuccessStartsAgain)
{
    ManualSteadyClock clock;
    start(60000, std::chrono::milliseconds(5000));
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    // Sends the list file, and moves the time on through the agent's pauses until the cloud's
    // copy reads `wanted`; answers the pause before each upload after the first.
    const auto sendUntil = [&](const char* wanted) {
        const int before = cloud.requestsTo("/2/files/upload");
        agent->uploadFile(local(F::listFileName(kMe)), false);
        return pausesUntil(clock, [&] { return cloud.requestsTo("/2/files/upload") - before; },
                           [&] { return cloudData(F::listFileName(kMe)) == QLatin1String(wanted); });
    };

    // each retry waits longer: 100, 200, 400... ms up to 5 s for the item, and at least what the
    // client's own back-off asks (200, 400... ms up to 2 s); each with jitter, a half to all of it
    writeLocal(F::listFileName(kMe), "[1]");
    ASSERT_TRUE(cloud.control({{"fail", QJsonArray{QJsonObject{
                                            {"path", "/2/files/upload"}, {"status", 500}, {"count", 6}}}}}));
    const QList<double> waited = sendUntil("[1]");
    ASSERT_EQ(waited.size(), 6) << "six failures, one success";
    for (int i = 0; i < 6; ++i) {
        const double longest = std::max(std::min(0.1 * (1 << i), 5.0), std::min(0.2 * (1 << i), 2.0));
        EXPECT_GE(waited[i], longest / 2 - 1e-6) << "after failure " << i + 1;
        EXPECT_LE(waited[i], longest + 1e-6) << "after failure " << i + 1;
    }

    // the count started again with the success: one failure waits only the first step, where the
    // seventh in a row would wait 1.6 s at least
    writeLocal(F::listFileName(kMe), "[2]");
    ASSERT_TRUE(cloud.control({{"fail", QJsonArray{QJsonObject{
                                            {"path", "/2/files/upload"}, {"status", 503}, {"count", 1}}}}}));
    const QList<double> again = sendUntil("[2]");
    ASSERT_EQ(again.size(), 1);
    EXPECT_GE(again[0], 0.1 - 1e-6);
    EXPECT_LE(again[0], 0.2 + 1e-6);
}

TEST_F(DropboxAgentTest, OfflineTheAgentAsksRarelyAndCatchesUpAfterwards)
{
    ManualSteadyClock clock;
    ASSERT_TRUE(cloud.control({{"offline", true}}));
    const int before = cloud.requestCount();
    start(50); // a listing every 50 ms, were it not for the back-off
    writeLocal(F::listFileName(kMe), "[]");
    agent->uploadFile(local(F::listFileName(kMe)), false);
    const auto sent = [&] { return cloud.requestCount() - before; };
    const QList<double> waited = pausesUntil(clock, sent, [&] { return sent() >= 5; });
    // the listings and the upload share the client's back-off: 200 ms doubling up to 2 s, at
    // least half of it each time
    ASSERT_GE(waited.size(), 4) << "four waits between five requests";
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(waited[i], std::min(0.2 * (1 << i), 2.0) / 2 - 1e-6) << "before request " << i + 2;
    ASSERT_TRUE(cloud.control({{"offline", false}}));
    pausesUntil(clock, sent, [&] {
        const QJsonObject files = cloudFiles();
        return files.contains(F::listFileName(kMe)) && files.contains(F::hostFileName(kMe));
    });
}

TEST_F(DropboxAgentTest, ARevokedTokenUnlinksOnTheMainThreadAndStopsTheRequests)
{
    start(100);
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    ASSERT_TRUE(cloud.control({{"revoke_all", true}}));
    ASSERT_TRUE(spinUntil([&] { return !postsNamed("accountUnlinked").isEmpty(); }, 20000));
    const int after = cloud.requestCount();
    agent->uploadFile(local(F::hostFileName(kMe)), false);
    agent->closeAgent();
    EXPECT_EQ(cloud.requestCount(), after);
    EXPECT_EQ(postsNamed("accountUnlinked").size(), 1);
}

TEST_F(DropboxAgentTest, ClosingLeavesTheHostFileOffAndAModeChangeRepublishesIt)
{
    start(60000);
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    const QString hostRev = cloudFiles()[F::hostFileName(kMe)].toObject()[QLatin1String("rev")].toString();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(LKDropboxAgent::kModeOffChanged));
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    EXPECT_NE(cloudFiles()[F::hostFileName(kMe)].toObject()[QLatin1String("rev")].toString(), hostRev);

    agent->closeAgent();
    const auto host = QJsonDocument::fromJson(cloudData(F::hostFileName(kMe)).toUtf8()).object();
    EXPECT_EQ(host[QLatin1String("running")].toString(), QLatin1String("off"));
    const int after = cloud.requestCount();
    agent->uploadFile(local(F::hostFileName(kMe)), true);
    agent->loadRootMetaOnMainThread();
    agent.reset();
    EXPECT_EQ(cloud.requestCount(), after) << "a closed agent sends nothing";
}

// The host chooser's notice goes through the main thread's queue; the owner's post, and what it
// holds, may be gone with the agent by the time the queue gets to it.
TEST_F(DropboxAgentTest, ANoticeQueuedForTheMainThreadReachesTheOwnerOnlyWhileTheAgentExists)
{
    const char* notice = LKRemoteDownloadAgent::kHideChooseDHBusyIndicator;
    start(60000);
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    ASSERT_TRUE(spinUntil([&] { return !postsNamed(notice).isEmpty(); }, 20000)) << "a listing that fetched nothing tells the window";
    const qsizetype delivered = postsNamed(notice).size();
    ASSERT_TRUE(agent->waitUntilIdle(20000)); // another such listing, its notice queued
    agent.reset();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(postsNamed(notice).size(), delivered);
}

TEST_F(DropboxAgentTest, ARequestUnderWayDoesNotHoldTheClose)
{
    start(60000);
    ASSERT_TRUE(agent->waitUntilIdle(20000));
    ASSERT_TRUE(cloud.control({{"slow_ms", 3600000}})); // it answers after any test
    const int before = cloud.requestsTo("/2/files/list_folder/continue");
    agent->loadRootMetaOnMainThread();
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo("/2/files/list_folder/continue") > before; }, 10000));
    // returns: the listing under way is ended, and the host file's last upload is tried
    agent->closeAgent();
    EXPECT_EQ(cloud.requestsTo("/2/files/upload"), 2) << "the last word was tried";
}
