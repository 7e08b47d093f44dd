// Two hosts with their own homes and serials share one folder through the shared-folder agent:
// a requester sends links and a .torrent file, the download host fetches from a local server, and
// the requester's list follows.
#include "TwoHostsFixture.h"

#include "http/LKHttpWorkerThread.h"
#include "p2p/LKMLDonkeyTask.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteSyncAgent.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteTask.h"
#include "support/HttpTestServers.h"
#include "support/TorrentFixture.h"

#include "core/LKURLUtil.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

namespace F = LKRemoteFiles;

namespace {
const QString kA = QStringLiteral("AAAA1111");
const QString kB = QStringLiteral("BBBB2222");
} // namespace

class TwoHostsTest : public TwoHostsFixture {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        shared_ = QDir::homePath() + QStringLiteral("/shared");
        www_ = QDir::homePath() + QStringLiteral("/www");
        QDir().mkpath(shared_);
        QDir().mkpath(www_);
        Defaults& d = Defaults::standard();
        d.setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
        d.setString(shared_, K::RemoteSharedFolder);
        d.setBool(true, K::RemoteAllowLocalNetwork); // the test server is on 127.0.0.1
        d.setInteger(P2PModeOff, K::P2PSwitch);
    }

    bool startServer(const QString& limitRate)
    {
        testhttp::NginxServer::Options o;
        o.root = www_;
        o.https = false;
        o.limitRate = limitRate;
        return nginx_.start(QDir::homePath() + QStringLiteral("/nginx"), o);
    }

    std::unique_ptr<LKCentralController> makeHost(const QString& name, const QString& serial)
    {
        return TwoHostsFixture::makeHost(name, serial, 100, [](LKCentralController::Options& o) {
            o.makeHttpOperator = nullptr; // the real HTTP engine
            o.renameTemporaryFile = nullptr;
        });
    }

    void startBoth()
    {
        a_ = makeHost(QStringLiteral("a"), kA);
        b_ = makeHost(QStringLiteral("b"), kB);
        ASSERT_TRUE(spinUntil([&] {
            return a_->remote().protocol().remoteHostName(kB) == QLatin1String("Host b") && b_->remote().protocol().remoteHostName(kA) == QLatin1String("Host a");
        }));
    }

    static bool idle(LKCentralController& cc)
    {
        auto* agent = dynamic_cast<LKRemoteSyncAgent*>(cc.remote().remoteAgent().get());
        return agent && agent->waitUntilIdle(10000);
    }

    // what each side holds, for a failure's message
    std::string describe(const QString& url)
    {
        const auto read = [](const QString& path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("(none)");
        };
        QString out = QStringLiteral("requester: ") + statusOn(*a_, url);
        for (const TaskPtr& t : b_->taskListCopy())
            out += QStringLiteral("; host task %1 status %2, %3 bytes").arg(t->urlString()).arg(t->status()).arg(t->downloaded());
        out += QStringLiteral("; shared list: ") + read(shared_ + QLatin1Char('/') + F::listFileName(kB));
        out += QStringLiteral("; requester's copy: ") + read(QDir::homePath() + QStringLiteral("/a/remote/") + F::listFileName(kB));
        out += QStringLiteral("; host's own: ") + read(QDir::homePath() + QStringLiteral("/b/remote/") + F::listFileName(kB));
        return out.toStdString();
    }

    QString shared_, www_;
    testhttp::NginxServer nginx_;
};

TEST_F(TwoHostsTest, ALinkAndATorrentSentToAnotherHostAreFollowedToTheEndAndKeptAcrossRestarts)
{
    const QString sha = testhttp::makeFile(www_ + QStringLiteral("/file.bin"), 400 * 1000);
    ASSERT_TRUE(startServer(QString()));
    startBoth();
    const QString url = QStringLiteral("http://127.0.0.1:%1/file.bin").arg(nginx_.httpPort());

    a_->remote().protocol().addRemoteTransferWithURL(url, kB);
    // the record is there at once; the other host may already have taken it up
    const QString first = statusOn(*a_, url);
    EXPECT_TRUE(QStringList({QStringLiteral("x-init"), QStringLiteral("queue"), QStringLiteral("active"), QStringLiteral("finished")})
                    .contains(first))
        << qPrintable(first);
    ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, url) == QLatin1String("finished"); }, 60000)) << describe(url);
    ASSERT_EQ(b_->taskListCopy().size(), 1u);
    TaskPtr onB = b_->taskListCopy()[0];
    EXPECT_TRUE(onB->isRemote());
    EXPECT_EQ(testhttp::sha256OfFile(onB->fullPath()), sha);
    // one on each host; the requester's comes from its own thread just after its status
    EXPECT_TRUE(spinUntil([&] {
        std::lock_guard<std::mutex> g(lock_);
        return notices_.filter(QStringLiteral("file.bin Transfer Completed.")).size() == 2;
    }));

    const QString torrent = QDir::homePath() + QStringLiteral("/movie.torrent");
    ASSERT_TRUE(::writeFile(torrent, nonCanonicalTorrent()));
    a_->remote().protocol().bgAddRemoteTorrent(QUrl::fromLocalFile(torrent).toString(), kB);
    const QString magnet = LKURLUtil::makeMagnetURLFromTorrentFile(torrent);
    ASSERT_TRUE(spinUntil([&] { return LKRemoteTask::isPublishedStatus(statusOn(*a_, magnet)); }, 30000))
        << statusOn(*a_, magnet).toStdString();
    EXPECT_EQ(b_->taskListCopy().size(), 2u);

    // a forged request in the shared folder reaches the host and is refused there
    const QString forged = F::controlFileName(kB, url + QStringLiteral("?2"), QStringLiteral("add"));
    writeFile(shared_ + QLatin1Char('/') + forged,
              F::controlFileBytes({QStringLiteral("add"), url + QStringLiteral("?2"), kA, QString(), Clock::now()}));
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(QDir::homePath() + QStringLiteral("/b/remote/") + forged); }));
    ASSERT_TRUE(idle(*b_));
    EXPECT_EQ(b_->taskListCopy().size(), 2u);

    // a torn list in the shared folder: the requester keeps what it knew; the host mends it
    const QString list = shared_ + QLatin1Char('/') + F::listFileName(kB);
    QFile in(list);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray whole = in.readAll();
    in.close();
    ASSERT_TRUE(F::writeAtomically(list, whole.left(whole.size() / 2)));
    ASSERT_TRUE(idle(*a_));
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("finished"));
    ASSERT_TRUE(spinUntil([&] { return F::readJson(list).has_value(); }));

    // both hosts keep their lists across a restart
    a_->appWillTerminate(QVariant(), true);
    b_->appWillTerminate(QVariant(), true);
    a_.reset();
    b_.reset();
    startBoth();
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("finished"));
    EXPECT_TRUE(LKRemoteTask::isPublishedStatus(statusOn(*a_, magnet)));
    QStringList hosted;
    for (const LKRemoteTask& r : b_->remote().protocol().hostedRecords())
        hosted << r.URL;
    hosted.sort();
    EXPECT_EQ(hosted, (QStringList{url, magnet})) << describe(url);
    ASSERT_TRUE(idle(*a_));
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("finished"));
}

TEST_F(TwoHostsTest, PauseStartAndGiveUpReachTheHost)
{
    testhttp::makeFile(www_ + QStringLiteral("/slow.bin"), 4 * 1000 * 1000);
    ASSERT_TRUE(startServer(QStringLiteral("100k")));
    startBoth();
    const QString url = QStringLiteral("http://127.0.0.1:%1/slow.bin").arg(nginx_.httpPort());
    const QString uiid = LKRemoteTask::remoteUiid(kB, url);
    a_->remote().protocol().addRemoteTransferWithURL(url, kB);
    ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, url) == QLatin1String("active"); }, 30000)) << describe(url);
    ASSERT_EQ(b_->taskListCopy().size(), 1u);
    TaskPtr onB = b_->taskListCopy()[0];

    a_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Toggle);
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("pause")) << describe(url);
    ASSERT_TRUE(spinUntil([&] { return onB->status() == TaskStatusPause && !b_->hasOperator(onB->uiid()); }, 30000))
        << describe(url);
    // the host's word comes back with its list: published by the host's reaction to the pause,
    // sent by its agent, fetched by the requester's and merged by the requester's reaction
    ASSERT_TRUE(b_->waitForReactions());
    ASSERT_TRUE(idle(*b_));
    ASSERT_TRUE(idle(*a_));
    ASSERT_TRUE(a_->waitForReactions());
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("pause")) << describe(url);

    a_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Toggle);
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("active")) << describe(url);
    ASSERT_TRUE(spinUntil([&] { return onB->status() == TaskStatusActive; }, 30000)) << describe(url);

    a_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Disconnect);
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("(none)")) << describe(url);
    ASSERT_TRUE(spinUntil([&] { return !onB->isRemote() && b_->remote().protocol().hostedRecords().isEmpty(); }, 30000))
        << describe(url);
    EXPECT_EQ(onB->status(), TaskStatusActive) << describe(url); // it goes on as the host's own transfer
    ASSERT_TRUE(spinUntil([&] {
        const auto doc = F::readJson(shared_ + QLatin1Char('/') + F::listFileName(kB));
        const auto entries = doc ? F::parseListFile(*doc) : std::nullopt;
        return entries && entries->isEmpty();
    })) << describe(url);
    b_->commands().bgPauseTask(onB);
}

// A request the host took from the shared folder but does not list is missing; "took" is judged by
// the shared folder's times alone, so a requester whose clock is a day ahead still sees it.
TEST_F(TwoHostsTest, ARequestTheHostTookButDoesNotListIsMissingByTheFoldersClock)
{
    ManualClock skewed(Clock::now() + 86400);
    const QString kC = QStringLiteral("CCCC3333");
    const QString secret = QStringLiteral("shared between the user's machines");
    ASSERT_TRUE(F::writeAtomically(shared_ + QLatin1Char('/') + F::hostFileName(kC),
                                   F::hostFileBytes(QStringLiteral("Host c"), kC, true, true, Clock::now(), 1, secret)));
    // host c's empty list, signed a second later each time
    const auto emptyList = [&] {
        skewed.advance(1);
        return F::signedListFileBytes({}, kC, Clock::now(), secret);
    };
    a_ = makeHost(QStringLiteral("a"), kA);
    ASSERT_TRUE(spinUntil([&] { return a_->remote().protocol().remoteHostName(kC) == QLatin1String("Host c"); }));
    const QString url = QStringLiteral("http://example.org/taken.bin");
    const QString request = shared_ + QLatin1Char('/') + F::controlFileName(kC, url, QStringLiteral("add"));
    a_->remote().protocol().addRemoteTransferWithURL(url, kC);
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(request); }));

    // while the request waits in the folder, an empty list changes nothing
    const QString list = shared_ + QLatin1Char('/') + F::listFileName(kC);
    ASSERT_TRUE(F::writeAtomically(list, emptyList()));
    ASSERT_TRUE(idle(*a_));
    ASSERT_TRUE(idle(*a_));
    EXPECT_EQ(statusOn(*a_, url), QStringLiteral("x-init"));

    // the host takes it and publishes a list without it
    ASSERT_TRUE(QFile::remove(request));
    ASSERT_TRUE(idle(*a_));
    ASSERT_TRUE(F::writeAtomically(list, emptyList()));
    ASSERT_TRUE(idle(*a_));
    ASSERT_TRUE(F::writeAtomically(list, emptyList()));
    ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, url) == QLatin1String("x-missing"); }, 10000)) << statusOn(*a_, url).toStdString();
}

// A pause or start holds on the requester against the lists its host publishes before it takes the
// request; once the host has taken it, the host's list decides again, whatever it says.
TEST_F(TwoHostsTest, APauseOrStartHoldsUntilTheHostTakesIt)
{
    const QString kC = QStringLiteral("CCCC3333");
    const QString secret = QStringLiteral("shared between the user's machines");
    ASSERT_TRUE(F::writeAtomically(shared_ + QLatin1Char('/') + F::hostFileName(kC),
                                   F::hostFileBytes(QStringLiteral("Host c"), kC, true, true, Clock::now(), 1, secret)));
    a_ = makeHost(QStringLiteral("a"), kA);
    ASSERT_TRUE(spinUntil([&] { return a_->remote().protocol().remoteHostName(kC) == QLatin1String("Host c"); }));

    // host c's records, published as its list with the size moved on each time, so that the
    // requester's merge of each list shows in its records
    QMap<QString, LKRemoteTask> onC;
    const QString list = shared_ + QLatin1Char('/') + F::listFileName(kC);
    const auto publish = [&](const QString& url) {
        onC[url].filesize += 1;
        QList<const LKRemoteTask*> records;
        for (const LKRemoteTask& r : std::as_const(onC))
            records << &r;
        return F::writeAtomically(list, F::signedListFileBytes(records, kC, Clock::now(), secret)).has_value();
    };
    const auto merged = [&](const QString& url) {
        return spinUntil([&] {
            for (const LKRemoteTask& r : a_->remote().protocol().remoteRecords())
                if (r.URL == url)
                    return r.filesize == onC[url].filesize;
            return false;
        }, 10000);
    };
    const auto held = [&](const QString& url) {
        return statusOn(*a_, url).toStdString() + "; list: " + F::readJson(list).value_or(QJsonDocument()).toJson(QJsonDocument::Compact).toStdString();
    };

    struct Case {
        const char* listed;
        const char* action;
        const char* asked;
    };
    const Case cases[] = {{"active", "pause", "pause"}, {"pause", "start", "active"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const QString url = QStringLiteral("http://example.org/%1.bin").arg(QLatin1String(c.action));
        a_->remote().protocol().addRemoteTransferWithURL(url, kC);
        onC[url].URL = url;
        onC[url].status = QLatin1String(c.listed);
        ASSERT_TRUE(publish(url));
        ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, url) == QLatin1String(c.listed); }, 10000)) << held(url);

        a_->remote().protocol().pauseStartRemoveRemoteTask(LKRemoteTask::remoteUiid(kC, url), LKRemoteProtocol::RemoteAction::Toggle);
        EXPECT_EQ(statusOn(*a_, url), QLatin1String(c.asked));
        const QString request = shared_ + QLatin1Char('/') + F::controlFileName(kC, url, QLatin1String(c.action));
        ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(request); }));
        // the host publishes again before it looks at the request
        ASSERT_TRUE(publish(url));
        ASSERT_TRUE(merged(url)) << held(url);
        EXPECT_EQ(statusOn(*a_, url), QLatin1String(c.asked)) << held(url);

        // the host takes the request, and its list still has the word it had
        ASSERT_TRUE(QFile::remove(request));
        ASSERT_TRUE(publish(url));
        ASSERT_TRUE(merged(url)) << held(url);
        EXPECT_EQ(statusOn(*a_, url), QLatin1String(c.listed)) << held(url);
    }
}

TEST_F(TwoHostsTest, AnUnchangedListIsUploadedOnce)
{
    // the refused link fails within a second, not after the minutes a real one is tried for
    LKRetryTimings quick;
    quick.firstPause = 0.1;
    quick.noProgressBound = 1;
    LKHttpWorkerThread::setRetryTimings(quick);
    b_ = makeHost(QStringLiteral("b"), kB);
    ASSERT_TRUE(b_->addRemoteTaskWithStringUrl(QStringLiteral("http://127.0.0.1:9/refused.bin")));
    const QString list = shared_ + QLatin1Char('/') + F::listFileName(kB);
    ASSERT_TRUE(spinUntil([&] {
        const auto doc = F::readJson(list);
        const auto entries = doc ? F::parseListFile(*doc) : std::nullopt;
        return entries && entries->size() == 1;
    }));
    ASSERT_TRUE(spinUntil([&] { return b_->taskListCopy()[0]->status() >= TaskStatusError; }));
    ASSERT_TRUE(idle(*b_));
    ASSERT_TRUE(idle(*b_));
    const auto stamp = [&] {
        const QFileInfo fi(list);
        return QStringLiteral("%1 %2").arg(fi.lastModified().toMSecsSinceEpoch()).arg(fi.metadataChangeTime().toMSecsSinceEpoch());
    };
    const QString before = stamp();
    for (int i = 0; i < 3; ++i)
        b_->remote().protocol().publishRemoteTransfersToCloud();
    ASSERT_TRUE(idle(*b_));
    ASSERT_TRUE(idle(*b_));
    EXPECT_EQ(stamp(), before);
}

// A magnet link goes to the host's P2P engine (here a stand-in for the core's agent) and the
// requester follows what the engine reports.
TEST_F(TwoHostsTest, AMagnetLinkGoesToTheHostsP2PEngine)
{
    Defaults::standard().setInteger(P2PModeLocal, K::P2PSwitch);
    startBoth();
    auto core = std::make_shared<::testing::NiceMock<MockP2PAgent>>();
    QStringList added;
    std::mutex addedLock;
    ON_CALL(*core, mlnetConnected).WillByDefault(::testing::Return(true));
    ON_CALL(*core, addTask).WillByDefault([&](const QString& link, bool) {
        std::lock_guard<std::mutex> g(addedLock);
        added << link;
    });
    b_->p2p().setP2PAgentForTesting(core);
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=film.mkv");
    a_->remote().protocol().addRemoteTransferWithURL(magnet, kB);
    ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, magnet) == QLatin1String("active"); }, 30000)) << statusOn(*a_, magnet).toStdString();
    {
        std::lock_guard<std::mutex> g(addedLock);
        EXPECT_EQ(added, QStringList{magnet});
    }
    ASSERT_EQ(b_->taskListCopy().size(), 1u);
    {
        // the core reports the file finished
        auto e = std::make_shared<LKMLDonkeyTask>();
        e->setLink(QStringLiteral("urn:btih:abcdefghijklmnopqrstuvwxyz234567"));
        e->setStatus(TaskStatusFinished);
        e->setLastUpdateTime(Clock::now());
        e->setFileSize(4000);
        e->setDownloaded(4000);
        b_->p2p().ratesChange(0, 0, QVariantMap{{e->link(), QVariant::fromValue(e)}});
    }
    ASSERT_TRUE(spinUntil([&] { return statusOn(*a_, magnet) == QLatin1String("finished"); }, 30000));
    for (const LKRemoteTask& r : a_->remote().protocol().remoteRecords())
        EXPECT_EQ(r.name, QStringLiteral("film.mkv"));
    b_->p2p().setP2PAgentForTesting(nullptr);
}

// Someone who can write the shared folder puts an unsigned request for the same link beside a
// genuine one, newer by the folder's clock: the host still takes the genuine request, and acts
// on nothing unsigned.
TEST_F(TwoHostsTest, AnUnsignedNewerRequestDoesNotPushAGenuineOneOutOfTheFolder)
{
    const QString secret = QStringLiteral("shared between the user's machines");
    const QString url = QStringLiteral("http://example.org/genuine.bin");
    ASSERT_TRUE(F::writeAtomically(shared_ + QLatin1Char('/') + F::hostFileName(kA),
                                   F::hostFileBytes(QStringLiteral("Host a"), kA, true, true, Clock::now(), 1, secret)));
    F::ControlMessage add{QStringLiteral("add"), url, kA, QString(), Clock::now()};
    add.auth = F::authFor(secret, kB, add);
    const QString genuine = shared_ + QLatin1Char('/') + F::controlFileName(kB, url, QStringLiteral("add"));
    ASSERT_TRUE(F::writeAtomically(genuine, F::controlFileBytes(add)));
    QFile older(genuine);
    ASSERT_TRUE(older.open(QIODevice::ReadWrite));
    ASSERT_TRUE(older.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    older.close();
    const QString forged = shared_ + QLatin1Char('/') + F::controlFileName(kB, url, QStringLiteral("disconn"));
    ASSERT_TRUE(F::writeAtomically(forged, F::controlFileBytes({QStringLiteral("disconn"), url, kA, QString(), Clock::now() + 60})));

    b_ = TwoHostsFixture::makeHost(QStringLiteral("b"), kB, 100); // transfers run by the fake operators
    ASSERT_TRUE(spinUntil([&] { return b_->taskListCopy().size() == 1; }, 20000))
        << "the genuine request was removed unread: " << QFileInfo::exists(genuine);
    TaskPtr onB = b_->taskListCopy()[0];
    EXPECT_EQ(onB->urlString(), url);
    ASSERT_TRUE(idle(*b_));
    EXPECT_TRUE(onB->isRemote()) << "the unsigned give-up was acted on";
    // the request goes once the controller's queue has acted on it, which the agent's idle does not cover
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(genuine); }, 10000));
    EXPECT_TRUE(QFileInfo::exists(forged)); // refused, and kept for a while
}
