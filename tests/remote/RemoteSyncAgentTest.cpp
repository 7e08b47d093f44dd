// The shared-folder agent on its own: what it fetches, what it leaves, when a host counts as gone.
#include "RemoteEventsRecorder.h"
#include "remote/LKRemoteFiles.h"
#include "platform/RefTime.h"
#include "remote/LKRemoteSyncAgent.h"
#include "support/SpinUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace F = LKRemoteFiles;

// Runs one agent at a 50 ms poll between two folders under the home directory, the shared one and
// its local copy, and judges it by the files in either folder and by the lines gathered in posts_.
// Those lines come from two sources, the post callback and the events recorder, and both write
// under lock_. A test that needs its own store or retry pauses sets store_, retryFirst_ and
// retryMax_ before start(), which reads them once. The agent is left with pointers into the
// fixture, so each test ends it with closeAgent().
class RemoteSyncAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shared_ = QDir::homePath() + QStringLiteral("/shared");
        local_ = QDir::homePath() + QStringLiteral("/remote");
        QDir().mkpath(shared_);
    }

    std::shared_ptr<LKRemoteSyncAgent> start(const QStringList& knownHosts = {})
    {
        LKRemoteSyncAgent::Options o;
        o.remoteFolder = local_;
        o.serial = QStringLiteral("ME1");
        o.hostName = QStringLiteral("me");
        o.pollMs = 50;
        o.knownHosts = knownHosts;
        // Each post becomes one line, the name, a space and the object's text, for example
        // "hostDisconnected PEER2", which is the form the tests search for.
        o.post = [this](const QString& name, const QVariant& object) {
            std::lock_guard<std::mutex> g(lock_);
            posts_ << name + QLatin1Char(' ') + object.toString();
        };
        o.events = &events_;
        o.retryFirst = retryFirst_;
        o.retryMax = retryMax_;
        // store_ is empty after the move, so a second start() in one test would run on the plain
        // shared folder.
        auto agent = LKRemoteSyncAgent::create(store_ ? std::move(store_) : std::make_unique<LKSharedFolderStore>(shared_), o);
        agent->start();
        return agent;
    }

    // A failed assertion here returns from put() only; the calling test is marked failed but runs
    // on.
    void put(const QString& name, const QByteArray& bytes = "[]") { ASSERT_TRUE(F::writeAtomically(shared_ + QLatin1Char('/') + name, bytes)); }

    // Counts the lines that contain text anywhere, so a bare name matches whatever object follows
    // it. Nothing clears posts_, so the count covers the whole test.
    int postsOf(const QString& text)
    {
        std::lock_guard<std::mutex> g(lock_);
        return int(posts_.filter(text).size());
    }

    QString shared_, local_;
    std::mutex lock_;
    QStringList posts_;
    // Declared after lock_ and posts_, which its callback uses, so it is destroyed before them.
    RemoteEventsRecorder events_{[this](const QString& line) {
        std::lock_guard<std::mutex> g(lock_);
        posts_ << line;
    }};
    std::unique_ptr<LKRemoteStore> store_; // empty: the shared folder as it is
    std::chrono::milliseconds retryFirst_{5000}, retryMax_{600000};
};

namespace {
// The shared folder with uploads of one name that fail while failing > 0; it keeps the times of
// every attempt at that name.
class FlakyStore : public LKSharedFolderStore {
public:
    FlakyStore(const QString& folder, QString name) : LKSharedFolderStore(folder), name_(std::move(name)) {}
    // The guard ends with the if block, so the real upload runs without the lock and
    // attemptCount() need not wait for it. A failed attempt leaves newRev and modified untouched.
    Upload upload(const QString& localPath, const QString& name, const QString& parentRev, QString* newRev,
                  double* modified) override
    {
        if (name == name_) {
            std::lock_guard<std::mutex> g(lock);
            // Recorded before the outcome is decided, so the attempt that succeeds is counted too.
            attempts.push_back(std::chrono::steady_clock::now());
            if (failing > 0) {
                --failing;
                return Upload::Failed;
            }
        }
        return LKSharedFolderStore::upload(localPath, name, parentRev, newRev, modified);
    }
    int attemptCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return int(attempts.size());
    }
    std::mutex lock;
    int failing = 0;
    std::vector<std::chrono::steady_clock::time_point> attempts;

private:
    QString name_;
};
} // namespace

TEST_F(RemoteSyncAgentTest, AFailingUploadIsNeverDroppedAndASuccessStartsItsCountAgain)
{
    const QString name = F::listFileName(QStringLiteral("ME1"));
    auto flaky = std::make_unique<FlakyStore>(shared_, name);
    // Taken before the move, because the test still has to steer and read the store once the agent
    // owns it.
    FlakyStore* store = flaky.get();
    store_ = std::move(flaky);
    // Pauses of a few milliseconds let 15 failures in a row fit easily in the 20 second wait.
    retryFirst_ = std::chrono::milliseconds(1);
    retryMax_ = std::chrono::milliseconds(4);
    auto agent = start();
    ASSERT_TRUE(F::writeAtomically(local_ + QLatin1Char('/') + name, "[1]"));
    // 15 failures, then 10 more after a success: more than 20 over the agent's life
    const struct {
        int failures;
        QByteArray bytes;
    } rounds[] = {{15, "[1]"}, {10, "[2]"}};
    int attempts = 0;
    for (const auto& r : rounds) {
        {
            // The agent is already running, so failing is set under the store's lock, and before
            // uploadFile() so that the first attempt meets it.
            std::lock_guard<std::mutex> g(store->lock);
            store->failing = r.failures;
        }
        ASSERT_TRUE(F::writeAtomically(local_ + QLatin1Char('/') + name, r.bytes));
        agent->uploadFile(local_ + QLatin1Char('/') + name, false);
        // The store never resets its attempts, so this sum runs on: 15 + 1 = 16 after the first
        // round, 16 + 10 + 1 = 27 after the second.
        attempts += r.failures + 1;
        ASSERT_TRUE(spinUntil([&] {
            QFile f(shared_ + QLatin1Char('/') + name);
            return f.open(QIODevice::ReadOnly) && f.readAll() == r.bytes;
        }, 20000)) << "dropped after " << store->attemptCount() << " attempts";
        // The successful attempt was recorded before its bytes reached the folder, so the count is
        // complete here; a higher one would mean an upload repeated after success.
        EXPECT_EQ(store->attemptCount(), attempts);
    }
    agent->closeAgent();
}

TEST_F(RemoteSyncAgentTest, AFailedUploadWaitsItsPauseBeforeItGoesAgain)
{
    const QString name = F::listFileName(QStringLiteral("ME1"));
    auto flaky = std::make_unique<FlakyStore>(shared_, name);
    FlakyStore* store = flaky.get();
    // Far more failures than the test can reach, so the second attempt is sure to be a retry. No
    // lock is needed, as no agent runs yet.
    store->failing = 1000;
    store_ = std::move(flaky);
    retryFirst_ = std::chrono::milliseconds(1600);
    auto agent = start();
    ASSERT_TRUE(F::writeAtomically(local_ + QLatin1Char('/') + name, "[]"));
    agent->uploadFile(local_ + QLatin1Char('/') + name, false);
    ASSERT_TRUE(spinUntil([&] { return store->attemptCount() >= 2; }, 10000));
    std::vector<std::chrono::steady_clock::time_point> attempts;
    {
        // The agent may still be adding attempts, so they are copied under the lock before being
        // compared.
        std::lock_guard<std::mutex> g(store->lock);
        attempts = store->attempts;
    }
    // the first pause is a random part of retryFirst, at least half of it
    EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(800));
    agent->closeAgent();
}

TEST_F(RemoteSyncAgentTest, ItFetchesOnlyWhatConcernsThisHostAndLeavesTheRest)
{
    const QString url = QStringLiteral("http://example.org/f");
    const QString older = F::controlFileName(QStringLiteral("ME1"), url, QStringLiteral("pause"));
    const QString newer = F::controlFileName(QStringLiteral("ME1"), url, QStringLiteral("start"));
    put(older, "{}");
    put(newer, "{}");
    QFile old(shared_ + QLatin1Char('/') + older);
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    // Two files written back to back could carry nearly the same time; a minute's difference makes
    // the order plain.
    ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    old.close();
    const QString forOther = F::controlFileName(QStringLiteral("OTHER"), url, QStringLiteral("add"));
    put(forOther, "{}");
    put(F::listFileName(QStringLiteral("OTHER")));
    put(F::listFileName(QStringLiteral("OTHER")) + QStringLiteral(".Xy12ab")); // another host's half-written file
    put(QStringLiteral("notes.txt"), "the user's own file");
    auto agent = start();
    ASSERT_TRUE(agent->waitUntilIdle(10000));

    EXPECT_TRUE(QFileInfo::exists(local_ + QLatin1Char('/') + newer));
    // the older request too: which of them counts is the receiver's to say, by their signatures
    EXPECT_TRUE(QFileInfo::exists(local_ + QLatin1Char('/') + older));
    EXPECT_TRUE(QFileInfo::exists(shared_ + QLatin1Char('/') + older));
    EXPECT_TRUE(QFileInfo::exists(local_ + QLatin1Char('/') + F::listFileName(QStringLiteral("OTHER"))));
    EXPECT_FALSE(QFileInfo::exists(local_ + QLatin1Char('/') + forOther));
    EXPECT_TRUE(QFileInfo::exists(shared_ + QLatin1Char('/') + forOther));
    EXPECT_TRUE(QFileInfo::exists(shared_ + QStringLiteral("/notes.txt")));
    // The two requests for ME1, older and newer; the one for OTHER must not add a third.
    EXPECT_EQ(postsOf(QStringLiteral("controlFileArrived")), 2);
    // One for OTHER's list. The half-written file beside it must not count as a second.
    EXPECT_EQ(postsOf(QStringLiteral("taskInfoChanged")), 1);
    // its own host file is published
    const auto host = F::readJson(shared_ + QLatin1Char('/') + F::hostFileName(QStringLiteral("ME1")));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->object().value(QStringLiteral("running")).toString(), QStringLiteral("on"));

    // a file that does not change is fetched once
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    EXPECT_EQ(postsOf(QStringLiteral("taskInfoChanged")), 1);
    agent->closeAgent();
    // Read without waiting: "off" has to be in the folder by the time closeAgent() returns.
    EXPECT_EQ(F::readJson(shared_ + QLatin1Char('/') + F::hostFileName(QStringLiteral("ME1")))->object().value(QStringLiteral("running")).toString(),
              QStringLiteral("off"));
}

// Another machine that writes a host file under this machine's name (with the hosts' secret) does
// not speak for it: the agent announces this machine again at its next listing, and only then.
TEST_F(RemoteSyncAgentTest, AHostFileWrittenOverUnderThisMachinesNameIsWrittenAgain)
{
    auto agent = start();
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    const QString own = shared_ + QLatin1Char('/') + F::hostFileName(QStringLiteral("ME1"));
    // Gives an empty name while the file is missing or unreadable, so a wait on it simply tries
    // again.
    const auto hostName = [&] {
        const std::optional<QJsonDocument> doc = F::readJson(own);
        return doc ? doc->object().value(QStringLiteral("hostname")).toString() : QString();
    };
    ASSERT_EQ(hostName(), QStringLiteral("me"));
    QFile ours(own);
    ASSERT_TRUE(ours.open(QIODevice::ReadOnly));
    const QByteArray published = ours.readAll();
    ours.close();
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    // Both sides go through the JSON parser, so layout does not matter, but any value that changed
    // would show.
    EXPECT_EQ(F::readJson(own)->toJson(), QJsonDocument::fromJson(published).toJson()) << "not written at every listing";

    // The same serial with another host name, and a time 5 seconds ahead, so it is later than what
    // the agent has published.
    put(F::hostFileName(QStringLiteral("ME1")),
        F::hostFileBytes(QStringLiteral("impostor"), QStringLiteral("ME1"), false, true, Clock::now() + 5, 1, QStringLiteral("s")));
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    EXPECT_TRUE(spinUntil([&] { return hostName() == QLatin1String("me"); }, 10000));
    agent->closeAgent();
}

TEST_F(RemoteSyncAgentTest, AHostIsGoneOnlyAfterTwoListingsWithoutItsHostFile)
{
    put(F::hostFileName(QStringLiteral("PEER1")), "{}");
    // PEER2 is passed as known but has no host file, while PEER1 has a file and was not known
    // before.
    auto agent = start({QStringLiteral("PEER2")});
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    // PEER2 was known from before and is not there
    ASSERT_TRUE(spinUntil([&] { return postsOf(QStringLiteral("hostDisconnected PEER2")) == 1; }));
    EXPECT_EQ(postsOf(QStringLiteral("hostDisconnected PEER1")), 0);

    // a sync tool that briefly hides the file does not make it gone
    QFile::remove(shared_ + QLatin1Char('/') + F::hostFileName(QStringLiteral("PEER1")));
    // Asks for a listing while the file is away, rather than leaving it to the poll to notice the
    // gap.
    agent->loadRootMetaOnMainThread();
    put(F::hostFileName(QStringLiteral("PEER1")), "{}");
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    // A second wait gives a late hostDisconnected time to appear before the count is checked.
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    EXPECT_EQ(postsOf(QStringLiteral("hostDisconnected PEER1")), 0);

    QFile::remove(shared_ + QLatin1Char('/') + F::hostFileName(QStringLiteral("PEER1")));
    ASSERT_TRUE(spinUntil([&] { return postsOf(QStringLiteral("hostDisconnected PEER1")) == 1; }));
    ASSERT_TRUE(agent->waitUntilIdle(10000));
    // Still one after a further wait: a host that stays away is reported once, not at each
    // listing.
    EXPECT_EQ(postsOf(QStringLiteral("hostDisconnected PEER1")), 1);
    agent->closeAgent();
}
