// The controller's remote half on one machine: what a download host accepts from the shared
// folder, and how a requester follows the lists it reads there.
#include "controller/ControllerFixture.h"
#include "controller/LKControllerRemote.h"

#include "core/LKPathUtil.h"
#include "core/LKRemoteDownloadAgent.h"
#include "core/LKSecurityUtil.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteTask.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace F = LKRemoteFiles;

namespace {
const QString kSecret = QStringLiteral("correct horse");
const QString kHost = QStringLiteral("HOSTB");
const QString kRequester = QStringLiteral("REQA");
} // namespace

class RemoteControllerTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        remote_ = QDir::homePath() + QStringLiteral("/remote");
        QDir().mkpath(remote_);
    }

    LKCentralController& makeAs(const QString& serial, const QString& secret = kSecret)
    {
        LKCentralController::Options o = options();
        o.remoteFolder = remote_;
        o.hostSerial = serial;
        o.remoteSecret = [secret] { return secret; };
        cc_ = std::make_unique<LKCentralController>(o);
        return *cc_;
    }

    // A host file as the host's agent writes it, signed with the secret given.
    void writeHostFile(const QString& serial, const char* mode, const QString& secret = kSecret, double at = Clock::now())
    {
        writeFile(remote_ + QLatin1Char('/') + F::hostFileName(serial),
                  F::hostFileBytes(QStringLiteral("Host ") + serial, serial, QLatin1String(mode) == QLatin1String("on"),
                                   true, at, 1, secret));
        cc_->remote().remoteHostInfoChanged();
    }

    // A control file as a requester writes it; returns its path.
    QString writeControl(const QString& nameAction, const F::ControlMessage& m, const QString& secret)
    {
        F::ControlMessage signed_ = m;
        if (!secret.isEmpty())
            signed_.auth = F::authFor(secret, kHost, m);
        const QString path = remote_ + QLatin1Char('/') + F::controlFileName(kHost, m.url, nameAction);
        writeFile(path, F::controlFileBytes(signed_));
        return path;
    }

    void deliver(const QString& path)
    {
        cc_->remote().remoteCtrl(path);
    }

    // A list file; the entries of an array are signed as their host signs them, with the secret
    // given (none: as they stand).
    void writeList(const QString& host, const QByteArray& bytes, const QString& secret = kSecret, double at = Clock::now())
    {
        const QJsonDocument doc = QJsonDocument::fromJson(bytes);
        QByteArray out = bytes;
        if (doc.isArray() && !secret.isEmpty()) {
            QList<LKRemoteTask> records;
            const std::optional<QList<F::ListEntry>> entries = F::parseListFile(doc);
            for (const F::ListEntry& e : *entries) {
                LKRemoteTask r;
                r.URL = e.url;
                r.filesize = e.filesize;
                r.creationTS = e.creationTS;
                r.finishTS = e.finishTS;
                r.status = e.status;
                r.name = e.name;
                r.origin = e.origin;
                records << r;
            }
            QList<const LKRemoteTask*> list;
            for (const LKRemoteTask& r : records)
                list << &r;
            out = F::signedListFileBytes(list, host, at, secret);
        }
        writeFile(remote_ + QLatin1Char('/') + F::listFileName(host), out);
        cc_->remote().protocol().updateRemoteToLocalTasks();
    }

    static QByteArray entry(const QString& url, const char* status, const QString& name = QStringLiteral("f.bin"),
                            const QString& origin = QString())
    {
        return QStringLiteral(R"({"url":"%1","filesize":100,"creation-ts":1,"finish-ts":0,"status":"%2","name":"%3","origin":"%4"})")
            .arg(url, QLatin1String(status), name, origin)
            .toUtf8();
    }

    QString statusOf(const QString& host, const QString& url)
    {
        for (const LKRemoteTask& r : cc_->remote().protocol().remoteRecords())
            if (r.dhsn == host && r.URL == url)
                return r.status;
        return QStringLiteral("(none)");
    }

    QString remote_;
};

TEST_F(RemoteControllerTest, AHostActsOnlyOnAuthenticRequestsForLinksItMayFetch)
{
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    const double now = Clock::now();
    const QString good = QStringLiteral("http://example.org/ok.bin");
    const struct {
        const char* what;
        QString creator, url, secret, nameAction;
        bool added, kept;
    } cases[] = {
        {"unknown sender", QStringLiteral("EVIL9"), good, kSecret, QStringLiteral("add"), false, true},
        {"wrong secret", kRequester, good, QStringLiteral("guess"), QStringLiteral("add"), false, true},
        {"no signature", kRequester, good, QString(), QStringLiteral("add"), false, true},
        {"name says pause", kRequester, good, kSecret, QStringLiteral("pause"), false, true},
        {"local path", kRequester, QStringLiteral("/etc/passwd"), kSecret, QStringLiteral("add"), false, false},
        {"file link", kRequester, QStringLiteral("file:///etc/passwd"), kSecret, QStringLiteral("add"), false, false},
        {"loopback", kRequester, QStringLiteral("http://127.0.0.1:9/x.bin"), kSecret, QStringLiteral("add"), false, false},
        {"local network", kRequester, QStringLiteral("http://192.168.0.1/x.bin"), kSecret, QStringLiteral("add"), false, false},
        {"authentic", kRequester, good, kSecret, QStringLiteral("add"), true, false},
    };
    for (const auto& c : cases) {
        const size_t before = cc_->taskListCopy().size();
        const QString path = writeControl(c.nameAction, {QStringLiteral("add"), c.url, c.creator, QString(), now}, c.secret);
        deliver(path);
        EXPECT_EQ(cc_->taskListCopy().size(), before + (c.added ? 1 : 0)) << c.what;
        EXPECT_EQ(QFileInfo::exists(path), c.kept) << c.what;
        QFile::remove(path);
    }
    // the refused links that came from a known host are reported back as errors; the rest never
    // reach the list
    QStringList published;
    for (const LKRemoteTask& r : cc_->remote().protocol().hostedRecords())
        published << r.URL + QLatin1Char('=') + r.status;
    published.sort();
    EXPECT_EQ(published, (QStringList{QStringLiteral("/etc/passwd=error"), QStringLiteral("file:///etc/passwd=error"),
                                      QStringLiteral("http://127.0.0.1:9/x.bin=error"), QStringLiteral("http://192.168.0.1/x.bin=error"),
                                      QStringLiteral("http://example.org/ok.bin=active")}));

    // a file outside this host's remote folder is not read at all
    const QString outside = QDir::homePath() + QLatin1Char('/') + F::controlFileName(kHost, link(1), QStringLiteral("add"));
    writeFile(outside, F::controlFileBytes({QStringLiteral("add"), link(1), kRequester,
                                            F::authFor(kSecret, kHost, {QStringLiteral("add"), link(1), kRequester, {}, now}), now}));
    deliver(outside);
    EXPECT_TRUE(QFileInfo::exists(outside));
}

// The shared folder may bring a request before its sender's host file: it is kept, and taken once
// the sender is known, not lost.
TEST_F(RemoteControllerTest, ARequestFromASenderNotYetKnownIsTakenOnceItsHostFileIsRead)
{
    makeAs(kHost);
    const QString url = QStringLiteral("http://example.org/early.bin");
    const F::ControlMessage m{QStringLiteral("add"), url, kRequester, QString(), Clock::now()};
    const QString path = writeControl(QStringLiteral("add"), m, kSecret);
    deliver(path);
    EXPECT_TRUE(cc_->taskListCopy().empty());
    EXPECT_TRUE(QFileInfo::exists(path));
    writeHostFile(kRequester, "on");
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    EXPECT_EQ(cc_->taskListCopy()[0]->urlString(), url);
    EXPECT_FALSE(QFileInfo::exists(path));
    writeHostFile(kRequester, "on"); // taken once
    EXPECT_EQ(cc_->taskListCopy().size(), 1u);
}

TEST_F(RemoteControllerTest, ARequesterCannotPauseOrTakeTheHostsOwnTransfers)
{
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    ASSERT_TRUE(cc_->addTaskWithStringUrl(link(1)));
    TaskPtr own = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return own->status() == TaskStatusActive; }));
    for (const char* action : {"pause", "disconn"}) {
        deliver(writeControl(QLatin1String(action), {QLatin1String(action), link(1), kRequester, {}, Clock::now()}, kSecret));
        cc_->waitForBackgroundWork();
        EXPECT_EQ(own->status(), TaskStatusActive) << action;
        EXPECT_FALSE(own->isRemote()) << action;
    }
}

// The host refused a request for a link it also downloads for itself (a requester may not send it
// to the local network): after a restart that transfer is still the host's own.
TEST_F(RemoteControllerTest, ARefusedRequestDoesNotHandTheHostsOwnTransferToTheRequesterAfterARestart)
{
    Defaults::standard().setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    const QString own = QStringLiteral("http://192.168.0.1/own.bin");
    ASSERT_TRUE(cc_->addTaskWithStringUrl(own));
    deliver(writeControl(QStringLiteral("add"), {QStringLiteral("add"), own, kRequester, {}, Clock::now()}, kSecret));
    ASSERT_EQ(cc_->remote().protocol().hostedRecords().size(), 1); // the refusal is published, as an error
    cc_->waitForBackgroundWork();
    cc_.reset();

    makeAs(kHost);
    cc_->initAfterMainWindowDidLoad();
    TaskPtr t;
    for (const TaskPtr& x : cc_->taskListCopy())
        if (x->urlString() == own)
            t = x;
    ASSERT_TRUE(t);
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    EXPECT_FALSE(t->isRemote());
    deliver(writeControl(QStringLiteral("pause"), {QStringLiteral("pause"), own, kRequester, {}, Clock::now()}, kSecret));
    cc_->waitForBackgroundWork();
    EXPECT_EQ(t->status(), TaskStatusActive);
}

TEST_F(RemoteControllerTest, HandedOverTorrentsNeedTheirVoucher)
{
    // a provider, so that the host reads its list back at start (the folder itself is not needed)
    Defaults::standard().setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    // without a core program the controller also adds the core module's download: count the
    // P2P transfers only
    const auto p2pTasks = [this] {
        std::vector<TaskPtr> found;
        for (const TaskPtr& t : cc_->taskListCopy())
            if (t->isP2P())
                found.push_back(t);
        return found;
    };
    const QByteArray torrent("d4:infod6:lengthi10e4:name5:a.bin12:piece lengthi16384e6:pieces20:ABCDEFGHIJKLMNOPQRSTee");
    const QString handoff = remote_ + QLatin1Char('/') + F::handoffFileName(kHost, kRequester, 700000000);
    writeFile(handoff, torrent);
    deliver(handoff);
    EXPECT_TRUE(cc_->remote().protocol().hostedRecords().isEmpty());

    const QString digest = QStringLiteral("sha256:")
        + QString::fromLatin1(QCryptographicHash::hash(torrent, QCryptographicHash::Sha256).toHex());
    // a voucher for other bytes, then one signed with another secret, then the right one
    deliver(writeControl(QStringLiteral("bt"), {QStringLiteral("bt"), digest + QLatin1Char('0'), kRequester, {}, Clock::now()}, kSecret));
    deliver(writeControl(QStringLiteral("bt"), {QStringLiteral("bt"), digest, kRequester, {}, Clock::now()}, QStringLiteral("guess")));
    EXPECT_TRUE(cc_->remote().protocol().hostedRecords().isEmpty());
    const QString voucher = writeControl(QStringLiteral("bt"), {QStringLiteral("bt"), digest, kRequester, {}, Clock::now()}, kSecret);
    deliver(voucher);
    const QList<LKRemoteTask> hosted = cc_->remote().protocol().hostedRecords();
    ASSERT_EQ(hosted.size(), 1);
    EXPECT_TRUE(hosted[0].URL.startsWith(QLatin1String("magnet:?xt=urn:btih:")));
    EXPECT_EQ(hosted[0].name, QStringLiteral("a.bin"));
    EXPECT_EQ(hosted[0].creationTS, 700000000.0);
    EXPECT_EQ(p2pTasks().size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(voucher));
    // the same file again adds nothing
    deliver(handoff);
    EXPECT_EQ(p2pTasks().size(), 1u);

    // after a restart the transfer (its link is the handed-over file) is still the requester's
    cc_->waitForBackgroundWork();
    cc_.reset();
    makeAs(kHost);
    cc_->initAfterMainWindowDidLoad();
    ASSERT_EQ(p2pTasks().size(), 1u);
    EXPECT_TRUE(p2pTasks()[0]->isRemote());
    ASSERT_EQ(cc_->remote().protocol().hostedRecords().size(), 1);
    EXPECT_EQ(cc_->remote().protocol().hostedRecords()[0].URL, hosted[0].URL);
}

TEST_F(RemoteControllerTest, ARequesterFollowsTheListsAndATornFileLosesNothing)
{
    makeAs(kRequester);
    writeHostFile(kHost, "on");
    writeHostFile(QStringLiteral("HOSTBB"), "on");
    const QString url = QStringLiteral("http://example.org/a-b.bin");
    cc_->remote().protocol().addRemoteTransferWithURL(url, kHost);
    cc_->remote().protocol().addRemoteTransferWithURL(url, QStringLiteral("HOSTBB"));
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-init"));
    EXPECT_EQ(messagesNamed("remoteTransferAdded").size(), 0); // queued for the main thread
    drain();
    EXPECT_EQ(messagesNamed("remoteTransferAdded").size(), 2);
    EXPECT_TRUE(QFileInfo::exists(remote_ + QLatin1Char('/') + F::controlFileName(kHost, url, QStringLiteral("add"))));
    cc_->remote().protocol().addRemoteTransferWithURL(url, kHost);
    EXPECT_EQ(forcedNotices_.filter(QStringLiteral("Duplicate Transfer")).size(), 1);

    // a host whose serial begins with another's is its own host
    writeHostFile(kHost, "off");
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-rejected"));
    EXPECT_EQ(statusOf(QStringLiteral("HOSTBB"), url), QStringLiteral("x-init"));

    const QByteArray finished = "[" + entry(url, "finished", QStringLiteral("<b>a</b>")) + "]";
    writeList(kHost, "[" + entry(url, "active") + "]");
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("active"));
    writeList(kHost, finished);
    writeList(kHost, finished);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("finished"));
    const QStringList done = notices_.filter(QStringLiteral("Transfer Completed."));
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0], QStringLiteral("&lt;b&gt;a&lt;/b&gt; Transfer Completed."));

    // half a file, or something else than a list: the record keeps what it had
    for (const QByteArray torn : {QByteArray(finished).left(40), QByteArray(R"({"url":"x"})")}) {
        writeList(kHost, torn);
        EXPECT_EQ(statusOf(kHost, url), QStringLiteral("finished")) << torn.toStdString();
    }
    writeList(kHost, "[]");
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-missing"));

    // the list survives a restart with the requester's own words
    cc_->waitForBackgroundWork();
    cc_.reset();
    makeAs(kRequester);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-missing"));
    EXPECT_EQ(statusOf(QStringLiteral("HOSTBB"), url), QStringLiteral("x-init"));
}

TEST_F(RemoteControllerTest, AListEntryWithAnOriginReplacesTheRecordItCameFrom)
{
    makeAs(kRequester);
    const QString torrentLink = QStringLiteral("http://example.org/x.torrent");
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&dn=x");
    cc_->remote().protocol().addRemoteTransferWithURL(torrentLink, kHost);
    QList<QVariantMap> updates;
    NotificationRegistration reg(QStringLiteral("rdNotificationUpdateRemoteTransfer"),
                                 [&](const Notification& n) { updates << n.object.toMap(); });
    writeList(kHost, "[" + entry(magnet, "pause", QStringLiteral("x"), torrentLink) + "]");
    drain();
    EXPECT_EQ(statusOf(kHost, torrentLink), QStringLiteral("(none)"));
    EXPECT_EQ(statusOf(kHost, magnet), QStringLiteral("pause"));
    ASSERT_FALSE(updates.isEmpty());
    EXPECT_EQ(updates.last().value(QStringLiteral("replace")).toString(), LKRemoteTask::remoteUiid(kHost, torrentLink));
}

TEST_F(RemoteControllerTest, PauseStartAndGiveUpOnOneRecord)
{
    makeAs(kRequester);
    const QString url = QStringLiteral("http://example.org/f.bin");
    cc_->remote().protocol().addRemoteTransferWithURL(url, kHost);
    writeList(kHost, "[" + entry(url, "active") + "]");
    const QString uiid = LKRemoteTask::remoteUiid(kHost, url);
    const auto ctrl = [&](const char* action) {
        return QFileInfo::exists(remote_ + QLatin1Char('/') + F::controlFileName(kHost, url, QLatin1String(action)));
    };
    bool startable = false, pausable = false;
    cc_->remote().protocol().getTopButtonStatesForRemoteTransfers(&startable, &pausable);
    EXPECT_FALSE(startable);
    EXPECT_TRUE(pausable);

    cc_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Toggle);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("pause"));
    EXPECT_TRUE(ctrl("pause"));
    cc_->remote().protocol().getTopButtonStatesForRemoteTransfers(&startable, &pausable);
    EXPECT_TRUE(startable);
    EXPECT_FALSE(pausable);
    cc_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Toggle);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("active"));
    EXPECT_TRUE(ctrl("start"));

    // a finished record cannot be started; malformed ids do nothing
    writeList(kHost, "[" + entry(url, "finished") + "]");
    QFile::remove(remote_ + QLatin1Char('/') + F::controlFileName(kHost, url, QStringLiteral("start")));
    cc_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Start);
    EXPECT_FALSE(ctrl("start"));
    for (const QString bad : {QStringLiteral("rt:nodash"), QStringLiteral("rt:a-b-c"), uiid.mid(3)})
        cc_->remote().protocol().pauseStartRemoveRemoteTask(bad, LKRemoteProtocol::RemoteAction::Disconnect);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("finished"));

    cc_->remote().protocol().pauseStartRemoveRemoteTask(uiid, LKRemoteProtocol::RemoteAction::Disconnect);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("(none)"));
    EXPECT_TRUE(ctrl("disconn"));
    EXPECT_EQ(cc_->remote().protocol().getRemoteURL(LKSecurityUtil::md5HexDigest(url)), QString());
}

TEST_F(RemoteControllerTest, AVanishedHostsRecordsAreMarkedMissingNotDropped)
{
    makeAs(kRequester);
    writeHostFile(kHost, "on");
    writeHostFile(QStringLiteral("HOSTBB"), "on");
    Defaults::standard().setString(kHost, K::RemoteDefaultDH);
    const QString url = QStringLiteral("http://example.org/f.bin");
    cc_->remote().protocol().addRemoteTransferWithURL(url, kHost);
    cc_->remote().protocol().addRemoteTransferWithURL(url, QStringLiteral("HOSTBB"));
    QStringList removed;
    NotificationRegistration reg(QLatin1String(LKControllerRemote::kRemoveDH),
                                 [&](const Notification& n) { removed << n.object.toString(); });
    cc_->remote().protocol().remoteHostDisconnected(kHost);
    drain();
    EXPECT_EQ(removed, QStringList{kHost}); // the window drops the host's group
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-missing"));
    EXPECT_EQ(statusOf(QStringLiteral("HOSTBB"), url), QStringLiteral("x-init"));
    EXPECT_EQ(cc_->remote().protocol().remoteHostName(kHost), kHost);
    EXPECT_EQ(cc_->remote().protocol().remoteHostName(QStringLiteral("HOSTBB")), QStringLiteral("Host HOSTBB"));
    EXPECT_EQ(Defaults::standard().stringForKey(K::RemoteDefaultDH), QString());
}

// Anyone who can write the shared folder can put back a file it once saw there. A signed request
// acts once, and never after a newer one of its sender for the link, also after the host was
// killed and started again.
TEST_F(RemoteControllerTest, AReplayedRequestIsNotActedOnAgainNorAfterTheHostIsKilled)
{
    Defaults::standard().setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    const QString url = QStringLiteral("http://example.org/replayed.bin");
    ManualClock clock(Clock::now());
    const auto request = [&](const char* action) {
        clock.advance(1);
        return writeControl(QLatin1String(action), {QLatin1String(action), url, kRequester, {}, Clock::now()}, kSecret);
    };
    deliver(request("add"));
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    const QString pause = request("pause");
    QFile pauseFile(pause);
    ASSERT_TRUE(pauseFile.open(QIODevice::ReadOnly));
    const QByteArray seen = pauseFile.readAll(); // what an onlooker of the folder keeps
    pauseFile.close();
    deliver(pause);
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusPause; }));
    deliver(request("start"));
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));

    const auto replay = [&] {
        writeFile(pause, seen);
        deliver(pause);
        cc_->waitForBackgroundWork();
        EXPECT_EQ(t->status(), TaskStatusActive);
        EXPECT_FALSE(QFileInfo::exists(pause)) << "a genuine but old request leaves the folder";
    };
    replay();

    // killed: nothing is saved at the end, only what was written as it happened
    cc_->waitForBackgroundWork();
    cc_.reset();
    makeAs(kHost);
    cc_->initAfterMainWindowDidLoad();
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    t = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    replay();
    // the sender's next request still counts
    const QString last = request("pause");
    QFile lastFile(last);
    ASSERT_TRUE(lastFile.open(QIODevice::ReadOnly));
    const QByteArray lastSeen = lastFile.readAll();
    lastFile.close();
    deliver(last);
    EXPECT_TRUE(spinUntil([&] { return t->status() == TaskStatusPause; }));
    // and the very request acted on last, written back once the host's user went on, is not
    cc_->commands().bgStartTask(t);
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    writeFile(last, lastSeen);
    deliver(last);
    cc_->waitForBackgroundWork();
    EXPECT_EQ(t->status(), TaskStatusActive) << "the last request acted on was acted on again";
}

// The memory of the requests acted on outlives an unlink, which empties the remote folder: a
// genuine request of the past, written back into the shared folder after the next link, fetches
// nothing again, nor after a restart.
TEST_F(RemoteControllerTest, ARequestActedOnIsNotActedOnAgainAfterAnUnlinkAndAnotherLink)
{
    remote_ = LKPathUtil::appRemoteFolder(); // the folder an unlink empties
    const auto link = [&] {
        Defaults::standard().setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
        LKAppUtil::setRemoteModeOff(false);
    };
    link();
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    const QString url = QStringLiteral("http://example.org/once.bin");
    const QString add = writeControl(QStringLiteral("add"), {QStringLiteral("add"), url, kRequester, {}, Clock::now()}, kSecret);
    QFile addFile(add);
    ASSERT_TRUE(addFile.open(QIODevice::ReadOnly));
    const QByteArray seen = addFile.readAll();
    addFile.close();
    deliver(add);
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    cc_->commands().bgRemoveTask(cc_->taskListCopy()[0], false, 0); // the host's user removes it
    ASSERT_TRUE(cc_->taskListCopy().empty());

    cc_->remote().remoteUnlinked();
    ASSERT_FALSE(QFileInfo::exists(add));
    link();
    const auto replay = [&] {
        writeHostFile(kRequester, "on");
        writeFile(add, seen);
        deliver(add);
        cc_->waitForBackgroundWork();
        EXPECT_TRUE(cc_->taskListCopy().empty());
        EXPECT_FALSE(QFileInfo::exists(add)) << "a genuine but old request leaves the folder";
    };
    replay();
    cc_->waitForBackgroundWork();
    cc_.reset();
    makeAs(kHost);
    replay();
    // the sender's next request still counts
    deliver(writeControl(QStringLiteral("add"), {QStringLiteral("add"), url, kRequester, {}, Clock::now() + 1}, kSecret));
    EXPECT_EQ(cc_->taskListCopy().size(), 1u);
}

// A link's password travels to the host in the signed request only: the requester's record, its
// tasks file, the host's list and every later request name the link without it, and the files of
// the remote folder are for their owner only.
TEST_F(RemoteControllerTest, ALinksPasswordReachesTheHostInTheRequestOnly)
{
    Defaults::standard().setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
    const QString withPassword = QStringLiteral("http://u:s3cret@example.org/p.bin");
    const QString url = QStringLiteral("http://u@example.org/p.bin");
    const auto ownerOnly = [](const QString& path) {
        return QFileInfo(path).permissions() == (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    };
    const auto holdsPassword = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("s3cret");
    };
    makeAs(kRequester);
    cc_->initAfterMainWindowDidLoad();
    writeHostFile(kHost, "on");
    cc_->remote().protocol().addRemoteTransferWithURL(withPassword, kHost);
    const QString add = remote_ + QLatin1Char('/') + F::controlFileName(kHost, url, QStringLiteral("add"));
    ASSERT_TRUE(QFileInfo::exists(add));
    EXPECT_TRUE(holdsPassword(add)) << "the host needs it";
    EXPECT_TRUE(ownerOnly(add));
    const QString tasks = remote_ + QStringLiteral("/tasks");
    ASSERT_TRUE(QFileInfo::exists(tasks));
    EXPECT_FALSE(holdsPassword(tasks));
    EXPECT_TRUE(ownerOnly(tasks));
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-init"));
    const QByteArray request = [&] {
        QFile f(add);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    // the host (here, the same folder): the transfer has the login, its record and list do not
    cc_->waitForBackgroundWork();
    cc_.reset();
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    writeFile(add, request);
    deliver(add);
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    EXPECT_EQ(cc_->taskListCopy()[0]->urlString(), url);
    ASSERT_EQ(cc_->remote().protocol().hostedRecords().size(), 1);
    EXPECT_EQ(cc_->remote().protocol().hostedRecords()[0].URL, url);
    const QString list = remote_ + QLatin1Char('/') + F::listFileName(kHost);
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(list); }));
    EXPECT_FALSE(holdsPassword(list));
    EXPECT_TRUE(ownerOnly(list));

    // the requester finds its record in the host's list
    cc_->waitForBackgroundWork();
    const QByteArray listBytes = [&] {
        QFile f(list);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    cc_.reset();
    makeAs(kRequester);
    cc_->initAfterMainWindowDidLoad();
    writeHostFile(kHost, "on");
    writeFile(list, listBytes);
    cc_->remote().protocol().updateRemoteToLocalTasks();
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("active"));
    EXPECT_EQ(cc_->remote().protocol().remoteRecords().size(), 1);
}

// A request signed far ahead of the host's clock is not acted on and not remembered, so it holds
// back none of its sender's genuine requests for the link.
TEST_F(RemoteControllerTest, ARequestStampedInTheFutureBlocksNothing)
{
    Defaults::standard().setString(QStringLiteral("Folder"), K::RemoteDownloadSP);
    makeAs(kHost);
    writeHostFile(kRequester, "on");
    const QString url = QStringLiteral("http://example.org/later.bin");
    const QString ahead = writeControl(QStringLiteral("add"), {QStringLiteral("add"), url, kRequester, {}, Clock::now() + 365 * 86400.0}, kSecret);
    deliver(ahead);
    cc_->waitForBackgroundWork();
    EXPECT_TRUE(cc_->taskListCopy().empty());
    EXPECT_TRUE(QFileInfo::exists(ahead)) << "kept a while, as every refused request";

    deliver(writeControl(QStringLiteral("add"), {QStringLiteral("add"), url, kRequester, {}, Clock::now()}, kSecret));
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusActive; }));
    deliver(writeControl(QStringLiteral("pause"), {QStringLiteral("pause"), url, kRequester, {}, Clock::now() + 1}, kSecret));
    EXPECT_TRUE(spinUntil([&] { return t->status() == TaskStatusPause; }));
}

// Host and list files speak for their host only when it signed them with the hosts' secret, and
// an older one written back changes nothing: a stranger can neither announce a machine nor
// rewrite what the requester's window shows, nor raise its completion notices.
TEST_F(RemoteControllerTest, HostAndListFilesCountOnlyWhenTheirHostSignedThem)
{
    makeAs(kRequester);
    const QString stranger = QStringLiteral("EVIL9");
    writeHostFile(stranger, "on", QString());
    writeHostFile(QStringLiteral("EVIL8"), "on", QStringLiteral("guess"));
    EXPECT_EQ(cc_->remote().protocol().remoteHostName(stranger), stranger) << "an unsigned host file announces nothing";
    EXPECT_EQ(cc_->remote().protocol().remoteHostName(QStringLiteral("EVIL8")), QStringLiteral("EVIL8"));

    const double t0 = Clock::now();
    writeHostFile(kHost, "on", kSecret, t0);
    ASSERT_EQ(cc_->remote().protocol().remoteHostName(kHost), QStringLiteral("Host HOSTB"));
    const QString url = QStringLiteral("http://example.org/shown.bin");
    cc_->remote().protocol().addRemoteTransferWithURL(url, kHost);
    writeHostFile(kHost, "off", kSecret, t0 - 10); // an older announcement, written back
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("x-init"));

    writeList(kHost, "[" + entry(url, "active") + "]", kSecret, t0 + 1);
    ASSERT_EQ(statusOf(kHost, url), QStringLiteral("active"));
    const QByteArray finished = "[" + entry(url, "finished", QStringLiteral("other name")) + "]";
    const struct {
        const char* what;
        QString secret;
        double at;
    } cases[] = {
        {"unsigned", QString(), t0 + 2},
        {"another secret", QStringLiteral("guess"), t0 + 2},
        {"signed before the list the window shows", kSecret, t0},
    };
    for (const auto& c : cases) {
        writeList(kHost, finished, c.secret, c.at);
        EXPECT_EQ(statusOf(kHost, url), QStringLiteral("active")) << c.what;
        EXPECT_TRUE(notices_.filter(QStringLiteral("Transfer Completed.")).isEmpty()) << c.what;
        for (const LKRemoteTask& r : cc_->remote().protocol().remoteRecords())
            EXPECT_EQ(r.name, QStringLiteral("f.bin")) << c.what;
    }
    // a genuine signature under entries it was not made for
    writeList(kHost, "[" + entry(url, "active") + "]", kSecret, t0 + 2);
    const QString listPath = remote_ + QLatin1Char('/') + F::listFileName(kHost);
    QFile list(listPath);
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    QByteArray tampered = list.readAll();
    list.close();
    ASSERT_TRUE(tampered.contains("\"active\""));
    writeList(kHost, tampered.replace("\"active\"", "\"finished\""), QString());
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("active"));

    writeList(kHost, finished, kSecret, t0 + 3);
    EXPECT_EQ(statusOf(kHost, url), QStringLiteral("finished"));
    EXPECT_EQ(notices_.filter(QStringLiteral("Transfer Completed.")).size(), 1);
}

// A refused request waits a while (its sender may become known), then leaves the folder and is
// read no more.
TEST_F(RemoteControllerTest, RefusedRequestsLeaveTheFolderAfterAWhile)
{
    ManualClock clock(Clock::now());
    makeAs(kHost);
    const QString url = QStringLiteral("http://example.org/refused.bin");
    const QString unsignedFile = writeControl(QStringLiteral("add"), {QStringLiteral("add"), url, kRequester, {}, Clock::now()}, QString());
    const QString early = writeControl(QStringLiteral("pause"), {QStringLiteral("pause"), url, QStringLiteral("LATER1"), {}, Clock::now()}, kSecret);
    deliver(unsignedFile);
    deliver(early);
    // the agent's report after each listing of the shared folder
    const auto listed = [&] {
        cc_->remoteEvents()->republishList();
        ASSERT_TRUE(cc_->waitForReactions());
    };
    clock.advance(30 * 60);
    listed();
    EXPECT_TRUE(QFileInfo::exists(unsignedFile));
    EXPECT_TRUE(QFileInfo::exists(early));
    clock.advance(31 * 60);
    listed();
    EXPECT_FALSE(QFileInfo::exists(unsignedFile));
    EXPECT_FALSE(QFileInfo::exists(early));
    writeHostFile(QStringLiteral("LATER1"), "on"); // a host appears: nothing is left to read again
    EXPECT_TRUE(cc_->taskListCopy().empty());
}

// Half set up: without the shared secret a host refuses every request, so none is written and the
// user learns why, instead of a row that waits for ever.
TEST_F(RemoteControllerTest, WithoutTheSharedSecretNothingIsSentAndTheUserIsTold)
{
    makeAs(kRequester, QString());
    writeHostFile(kHost, "on");
    QTemporaryDir dir;
    QFile torrent(dir.filePath(QStringLiteral("t.torrent")));
    ASSERT_TRUE(torrent.open(QIODevice::WriteOnly));
    torrent.write("d4:infod4:name1:a6:lengthi1e12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
    torrent.close();

    cc_->remote().protocol().addRemoteTransferWithURL(QStringLiteral("http://example.org/f.bin"), kHost);
    cc_->remote().protocol().bgAddRemoteTorrent(torrent.fileName(), kHost);
    const QStringList sent = QDir(remote_).entryList({QStringLiteral(".larkspan-ctrl-*"), QStringLiteral(".larkspan-bt-*")},
                                                     QDir::Files | QDir::Hidden);
    EXPECT_TRUE(sent.isEmpty()) << sent.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(cc_->remote().protocol().remoteRecords().isEmpty());
    std::lock_guard<std::mutex> g(lock_);
    ASSERT_EQ(forcedNotices_.size(), 2);
    EXPECT_TRUE(forcedNotices_[0].contains(QStringLiteral("shared secret"))) << forcedNotices_[0].toStdString();
}
