// Links a web page opens through the desktop, from the intake through the controller to the real
// HTTP engine: whatever their spelling, redirections and name look-ups, none makes the program send
// a byte to this machine or its network; each such link waits in the new-transfer window. Runs in a
// network of the test's own, where an outside server, a LAN address and a hostile name service can
// be had.
#include "ControllerFixture.h"

#include "core/LKLinkIntake.h"
#include "support/CrashHarness.h"
#include "support/HttpTestServers.h"
#include "support/PrivateNetwork.h"

#include <QHostAddress>
#include <QMap>
#include <QUrl>

namespace {
const QString kHosts = QStringLiteral("127.0.0.1 localhost\n127.0.0.1 www.sneaky.example\n127.0.0.1 rebind.example\n"
                                      "%1 outside.example\n127.0.0.1 www.youtube.com\n")
                           .arg(QLatin1String(privatenet::kOutsideAddress));
// The hosts of the restart case: later.example is outside until the restart, on loopback after it.
QString restartHosts(const char* later)
{
    return QStringLiteral("127.0.0.1 localhost\n%1 outside.example\n%2 later.example\n")
        .arg(QLatin1String(privatenet::kOutsideAddress), QLatin1String(later));
}

QString percentEncoded(const QString& link)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(link));
}

// The program's side of the intake: requests go to the controller, offers are noted. The name
// service answers as the network's does, but for rebind.example, which it first answers with the
// outside address (the controller's own look-up later finds loopback).
class DesktopTarget : public LKLinkIntake::Target {
public:
    explicit DesktopTarget(LKCentralController* cc) : cc_(cc) {}
    bool controllerExists() const override { return true; }
    void addNewTasks(const LKAddRequest& request) override { cc_->bgAddNewTasks(request); }
    void clearAllTransfers() override {}
    void startP2PCore() override {}
    bool mainWindowExists() const override { return true; }
    void mainWindowAddNewURL(const QString& text, bool) override { cc_->bgAddNewTasks({.links = text}); }
    void askToConnectRemote() override {}
    void cloudSignInHandled(bool) override {}
    void offerInNewTransferWindow(const QString& link, bool) override { offered << link; }
    void lookUpHost(const QString& host, std::function<void(const QList<QHostAddress>&)> done) override
    {
        if (host == QLatin1String("rebind.example"))
            done({QHostAddress(QLatin1String(privatenet::kOutsideAddress))});
        else
            Target::lookUpHost(host, std::move(done));
    }
    QStringList offered;

private:
    LKCentralController* cc_;
};
} // namespace

class DesktopLinksTest : public ControllerTest {
protected:
    testhttp::ScriptedServer server_;
};

TEST_F(DesktopLinksTest, ALinkFromTheDesktopReachesOnlyTheOutsideWorld)
{
    if (QString skip; !privatenet::insideOwnNetwork(kHosts, &skip)) {
        if (!skip.isEmpty())
            GTEST_SKIP() << "no network of the test's own on this machine: " << qPrintable(skip);
        return;
    }
    const QString www = QDir::homePath() + QStringLiteral("/www");
    QDir().mkpath(www);
    testhttp::makeFile(www + QStringLiteral("/secret.bin"), 300000);
    const QString sum = testhttp::makeFile(www + QStringLiteral("/ok.bin"), 300000);
    // every address of the network: loopback, the LAN one and the outside one
    // on port 80, for a link without a scheme or a port ("www....")
    ASSERT_TRUE(server_.start(www, QDir::homePath() + QStringLiteral("/requests.log"), QString(), QStringLiteral("0.0.0.0"), 80));
    // a video-page helper that notes each run (the real one's connections are not checked)
    const QString bin = QDir::homePath() + QStringLiteral("/bin"), helperRuns = QDir::homePath() + QStringLiteral("/helper-runs");
    QDir().mkpath(bin);
    {
        QFile helper(bin + QStringLiteral("/yt-dlp"));
        ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
        helper.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\necho 'ERROR: no video here'\nexit 1\n").arg(helperRuns).toUtf8());
    }
    QFile::setPermissions(bin + QStringLiteral("/yt-dlp"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", (bin + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
    LKCentralController::Options o = options();
    o.makeHttpOperator = nullptr;
    o.renameTemporaryFile = nullptr;
    cc_ = std::make_unique<LKCentralController>(o);
    cc_->initAfterMainWindowDidLoad();
    DesktopTarget target(cc_.get());
    LKLinkIntake intake(target);
    // what the program's window is offered by the controller, as by the intake
    NotificationRegistration offers(QLatin1String(LKCentralController::kOfferInNewTransferWindow), [&](const Notification& n) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&target, link = n.object.toString()] { target.offered << link; });
    });

    const auto enc = [](const QString& link) { return QString::fromLatin1(QUrl::toPercentEncoding(link)); };
    const auto open = [&](const QString& link) { return QStringLiteral("larkspan://open/?url=") + enc(link); };
    const QString port = QString::number(server_.port());
    const QString lan = QLatin1String(privatenet::kLanAddress);
    const struct {
        const char* what;
        QString opened;  // what the page opens
        QString offered; // the link the window is filled with
        QString path;    // what the server must never be asked for
    } cases[] = {
        {"a blank before the link", open(QStringLiteral(" http://127.0.0.1:%1/f/secret.bin?c=1").arg(port)),
         QStringLiteral("http://127.0.0.1:%1/f/secret.bin?c=1").arg(port), QStringLiteral("/f/secret.bin?c=1")},
        {"one slash after the scheme", open(QStringLiteral("http:/127.0.0.1:%1/f/secret.bin?c=2").arg(port)),
         QStringLiteral("http:/127.0.0.1:%1/f/secret.bin?c=2").arg(port), QStringLiteral("/f/secret.bin?c=2")},
        {"www. without a scheme", open(QStringLiteral("www.sneaky.example/f/secret.bin?c=3")),
         QStringLiteral("http://www.sneaky.example/f/secret.bin?c=3"), QStringLiteral("/f/secret.bin?c=3")},
        {"an outside server sending it to loopback",
         open(server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(server_.at("127.0.0.1", QStringLiteral("/f/secret.bin?c=4"))))),
         server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(server_.at("127.0.0.1", QStringLiteral("/f/secret.bin?c=4")))),
         QStringLiteral("/f/secret.bin?c=4")},
        {"an outside server sending it to [::1]",
         open(server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(QStringLiteral("http://[::1]:%1/f/secret.bin?c=5").arg(port)))),
         server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(QStringLiteral("http://[::1]:%1/f/secret.bin?c=5").arg(port))),
         QStringLiteral("/f/secret.bin?c=5")},
        {"an outside server sending it to the LAN",
         open(server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(QStringLiteral("http://%1:%2/f/secret.bin?c=6").arg(lan, port)))),
         server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(QStringLiteral("http://%1:%2/f/secret.bin?c=6").arg(lan, port))),
         QStringLiteral("/f/secret.bin?c=6")},
        {"a name outside at the check and on loopback at the fetch", open(server_.at("rebind.example", QStringLiteral("/f/secret.bin?c=7"))),
         server_.at("rebind.example", QStringLiteral("/f/secret.bin?c=7")), QStringLiteral("/f/secret.bin?c=7")},
        // the video-page helper's connections are not checked
        {"an outside server sending it to a video page",
         open(server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(QStringLiteral("http://www.youtube.com/watch?v=c9")))),
         server_.at("outside.example", QStringLiteral("/redirect?to=") + enc(QStringLiteral("http://www.youtube.com/watch?v=c9"))),
         QStringLiteral("/watch")},
        {"a magnet with a loopback tracker",
         QStringLiteral("magnet:?xt=urn:btih:abcdefghijklmnopqrstuvwxyz234567&tr=") + enc(server_.at("127.0.0.1", QStringLiteral("/announce?c=8"))),
         QStringLiteral("magnet:?xt=urn:btih:abcdefghijklmnopqrstuvwxyz234567&tr=") + enc(server_.at("127.0.0.1", QStringLiteral("/announce?c=8"))),
         QStringLiteral("/announce")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target.offered.clear();
        intake.handleOpenLocation(c.opened, LKLinkIntake::Origin::Desktop);
        EXPECT_TRUE(spinUntil([&] { return !target.offered.isEmpty(); }, 20000));
        EXPECT_EQ(target.offered, QStringList{c.offered});
        settle();
        EXPECT_EQ(server_.requestsFor(c.path), 0);
        EXPECT_TRUE(cc_->taskListCopy().empty()) << "the stopped transfer is gone from the list";
    }
    const QStringList files = QDir(downloads_).entryList(QDir::Files);
    EXPECT_TRUE(files.isEmpty()) << qPrintable(files.join(QLatin1Char(' ')));
    EXPECT_FALSE(QFile::exists(helperRuns)) << "the video-page helper was run";

    // an outside server is fetched at once, over every connection of its split
    target.offered.clear();
    intake.handleOpenLocation(open(server_.at("outside.example", QStringLiteral("/f/ok.bin"))), LKLinkIntake::Origin::Desktop);
    ASSERT_TRUE(spinUntil([&] { return cc_->taskListCopy().size() == 1; }));
    TaskPtr t = cc_->taskListCopy()[0];
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 60000));
    EXPECT_EQ(t->status(), TaskStatusFinished);
    EXPECT_EQ(testhttp::sha256OfFile(t->fullPath()), sum);
    EXPECT_TRUE(target.offered.isEmpty());

    // the user's own link to this machine has no such limit
    intake.handleOpenLocation(server_.at("127.0.0.1", QStringLiteral("/f/secret.bin?c=own")));
    ASSERT_TRUE(spinUntil([&] { return cc_->taskListCopy().size() == 2; }));
    TaskPtr own = cc_->taskListCopy()[1] == t ? cc_->taskListCopy()[0] : cc_->taskListCopy()[1];
    ASSERT_TRUE(spinUntil([&] { return own->status() == TaskStatusFinished || own->status() >= TaskStatusError; }, 60000));
    EXPECT_EQ(own->status(), TaskStatusFinished);
    EXPECT_GE(server_.requestsFor(QStringLiteral("/f/secret.bin?c=own")), 1);
}

// A transfer the desktop handed over keeps its limit when the program is killed and started again:
// resumed, the next name look-up or redirection that leads to this machine or its network is
// refused there, and its link waits in the new-transfer window. One transfer runs at a time: the
// first is under way at the pause, the others wait (a resume of those begins with the probe, which
// follows redirections).
TEST_F(DesktopLinksTest, AKilledAndRestartedDesktopTransferStillReachesOnlyTheOutsideWorld)
{
    if (QString skip; !privatenet::insideOwnNetwork(restartHosts(privatenet::kOutsideAddress), &skip)) {
        if (!skip.isEmpty())
            GTEST_SKIP() << "no network of the test's own on this machine: " << qPrintable(skip);
        return;
    }
    const QString work = QDir::homePath() + QStringLiteral("/restart");
    const QString www = work + QStringLiteral("/www");
    QDir().mkpath(www);
    QDir().mkpath(work + QStringLiteral("/downloads"));
    testhttp::makeFile(www + QStringLiteral("/big.bin"), 4000000);
    testhttp::makeFile(www + QStringLiteral("/secret.bin"), 300000);
    ASSERT_TRUE(server_.start(www, work + QStringLiteral("/requests.log"), QString(), QStringLiteral("0.0.0.0")));
    const QString port = QString::number(server_.port());
    // slow enough to be under way at the pause; once moved.flag exists, /f/ links with "moved" go to their "to"
    const QString slow = QStringLiteral("/f/big.bin?rate=50000");
    const struct {
        const char* what;
        QString link;
        QString never; // what loopback or the LAN must never be asked for
        bool underWay; // at the pause (else waiting)
    } cases[] = {
        {"a name that answers loopback after the restart", server_.at("later.example", slow + QStringLiteral("&c=1")),
         slow + QStringLiteral("&c=1"), true},
        {"a link that redirects to loopback after the restart",
         server_.at("outside.example", slow + QStringLiteral("&moved=moved.flag&to=")
                                           + percentEncoded(server_.at("127.0.0.1", QStringLiteral("/f/secret.bin?c=2")))),
         QStringLiteral("/f/secret.bin?c=2"), false},
        {"a link that redirects to the LAN after the restart",
         server_.at("outside.example", slow + QStringLiteral("&moved=moved.flag&to=")
                                           + percentEncoded(QStringLiteral("http://%1:%2/f/secret.bin?c=3").arg(QLatin1String(privatenet::kLanAddress), port))),
         QStringLiteral("/f/secret.bin?c=3"), false},
    };
    crashharness::Options o;
    o.childProgram = QStringLiteral(LARKSPAN_BINARY_DIR "/tests/support/engine_child/larkspan_engine_child");
    o.concurrent = 1;
    const QString links = work + QStringLiteral("/links"), store = work + QStringLiteral("/tasks.sqlite");
    QFile(links).open(QIODevice::WriteOnly); // nothing but what is handed over as from the desktop
    const auto started = [](const QString& l) { return l.startsWith(QLatin1String("started ")); };
    // the transfers as the engine lists them: link and bytes
    const auto listed = [](crashharness::Child& child) {
        QMap<QString, qint64> out;
        child.send(QStringLiteral("list"));
        child.waitFor(
            [&out](const QString& l) {
                const QStringList f = l.split(QLatin1Char('\t'));
                if (f.size() >= 4 && f[0] == QLatin1String("transfer"))
                    out.insert(f[1], f[3].toLongLong());
                return l == QLatin1String("listed");
            },
            10000);
        return out;
    };
    QMap<QString, int> askedBefore;
    {
        crashharness::Child child;
        ASSERT_TRUE(child.start(o, links, work + QStringLiteral("/downloads"), store));
        ASSERT_FALSE(child.waitFor(started, 30000).isEmpty());
        for (const auto& c : cases) {
            child.send(QStringLiteral("desktop ") + c.link);
            ASSERT_FALSE(child.waitFor([&](const QString& l) { return l == QStringLiteral("added ") + c.link; }, 10000).isEmpty());
        }
        // the first under way, the others waiting; then all paused and killed
        QElapsedTimer waited;
        waited.start();
        bool underWay = false;
        while (!underWay && waited.elapsed() < 60000) {
            const QMap<QString, qint64> now = listed(child);
            underWay = now.size() == qsizetype(std::size(cases));
            for (const auto& c : cases)
                underWay = underWay && (!c.underWay || now.value(c.link) > 0);
        }
        ASSERT_TRUE(underWay) << qPrintable(child.lines().join(QLatin1Char('\n')));
        child.send(QStringLiteral("pause all"));
        ASSERT_FALSE(child.waitFor([](const QString& l) { return l == QLatin1String("paused all"); }, 30000).isEmpty());
        child.kill9();
    }
    for (const auto& c : cases)
        askedBefore[c.never] = server_.requestsFor(c.never);
    // the name and the links have moved since
    {
        QFile hosts(QStringLiteral("/etc/hosts"));
        ASSERT_TRUE(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hosts.write(restartHosts("127.0.0.1").toUtf8());
    }
    QFile(www + QStringLiteral("/moved.flag")).open(QIODevice::WriteOnly);

    crashharness::Child child;
    ASSERT_TRUE(child.start(o, links, work + QStringLiteral("/downloads"), store));
    ASSERT_EQ(child.waitFor(started, 30000), QStringLiteral("started %1").arg(std::size(cases)));
    child.send(QStringLiteral("resume all"));
    QStringList offered;
    child.waitFor(
        [&](const QString& l) {
            if (l.startsWith(QLatin1String("offered ")))
                offered << l.mid(8);
            return offered.size() == qsizetype(std::size(cases));
        },
        60000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(offered.contains(c.link)) << qPrintable(child.lines().join(QLatin1Char('\n')));
        EXPECT_EQ(server_.requestsFor(c.never), askedBefore[c.never]) << "asked for at this machine or its network after the restart";
    }
    EXPECT_TRUE(listed(child).isEmpty()) << "the stopped transfers are gone from the list\n" << qPrintable(child.lines().join(QLatin1Char('\n')));
    child.quit(30000);
}
