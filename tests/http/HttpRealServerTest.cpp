// Whole transfers against real servers: nginx (HTTP and HTTPS), an FTP server and Python's
// http.server, every file checked by SHA-256.
#include "platform/LKCurl.h"
#include "HttpFixture.h"

#include "core/LKSecurityUtil.h"
#include "platform/SerialQueue.h"

#include <QSet>

using namespace testhttp;

class NginxTest : public HttpFixture {
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        NginxServer::Options o;
        o.root = www();
        ASSERT_TRUE(nginx_.start(root() + QStringLiteral("/nginx"), o));
        LKCurl::setCertificateAuthorityFile(nginx_.caFile());
    }
    QString http(const QString& name) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(nginx_.httpPort()).arg(name); }
    // of the requests for name (all when empty)
    // the access log's lines of the requests for name
    QStringList requestsFor(const QString& name) const
    {
        QStringList out;
        for (const QString& line : nginx_.accessLog())
            if (line.section(QLatin1Char(' '), 1, 1) == QLatin1Char('/') + name)
                out << line;
        return out;
    }
    QStringList rangesAsked(const QString& name = QString()) const
    {
        QStringList out;
        for (const QString& line : nginx_.accessLog()) {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (!name.isEmpty() && (parts.size() < 2 || parts.at(1) != QLatin1Char('/') + name))
                continue;
            if (parts.size() >= 4 && parts.at(3).startsWith(QLatin1String("bytes=")))
                out << parts.at(3).mid(6);
        }
        out.sort();
        return out;
    }
    NginxServer nginx_;
};

// A file that one connection fetches comes with the probe's answer: one request, without a
// Range, whose connection stays open for the next transfer. A larger one is probed, then asked for
// in ranges.
TEST_F(NginxTest, LengthDecidesTheSplit)
{
    struct Case {
        qint64 size;
        int connections;
    } cases[] = {{1, 1}, {10000, 1}, {499999, 1}, {500000, 2}, {999999, 2}, {1000000, 5}};
    // every probe on one thread, so that each finds the connections the one before left open
    SerialQueue probes;
    QSet<QString> oneConnection; // what the files of one connection went over
    for (const Case& c : cases) {
        const QString name = QStringLiteral("split-%1.bin").arg(c.size);
        const QString sum = served(name, c.size, quint32(c.size));
        TaskPtr t = makeTask(http(name), name);
        auto op = LKHttpOperator::initWithTask(t, &delegate_);
        ops_.push_back(op);
        probes.post([op] { op->main(); });
        ASSERT_TRUE(waitStatus(t, {TaskStatusFinished, TaskStatusError})) << c.size;
        ASSERT_TRUE(waitUntil([&] { return delegate_.connections.load() == 0; }, 10000)) << c.size;
        ASSERT_EQ(t->status(), TaskStatusFinished) << c.size;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.size;
        EXPECT_EQ(t->filesize(), c.size);
        EXPECT_EQ(t->downloaded(), c.size);
        const QStringList requests = requestsFor(name);
        if (c.connections == 1) {
            ASSERT_EQ(requests.size(), 1) << c.size;
            EXPECT_EQ(requests.first().section(QLatin1Char(' '), 3, 3), QStringLiteral("-")) << "a Range for " << c.size;
            oneConnection.insert(requests.first().section(QStringLiteral("conn="), 1).section(QLatin1Char(' '), 0, 0));
        } else {
            EXPECT_EQ(requests.size(), 1 + c.connections) << c.size; // the probe and the ranges
            EXPECT_EQ(rangesAsked(name).size(), c.connections) << c.size;
        }
        EXPECT_FALSE(QFile::exists(finalPath(t) + QStringLiteral(".lkspdl")));
        // the finished file carries no resume state
        EXPECT_FALSE(allAttributes(finalPath(t)).contains(QStringLiteral("larkspan"))) << c.size;
    }
    EXPECT_EQ(oneConnection.size(), 1) << qPrintable(QStringList(oneConnection.values()).join(QLatin1Char(' ')));
}

TEST_F(NginxTest, FiveRangesOfAnUnevenLengthAskForTheRestInTheLast)
{
    const QString sum = served(QStringLiteral("uneven.bin"), 1000003);
    TaskPtr t = makeTask(http(QStringLiteral("uneven.bin")), QStringLiteral("uneven.bin"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
    EXPECT_EQ(rangesAsked(), (QStringList{"0-199999", "200000-399999", "400000-599999", "600000-799999", "800000-1000002"}));
}

TEST_F(NginxTest, HttpsVerifiesTheServerAndRefusesAnotherHostName)
{
    const QString sum = served(QStringLiteral("secure.bin"), 700000);
    TaskPtr good = makeTask(QStringLiteral("https://localhost:%1/secure.bin").arg(nginx_.httpsPort()), QStringLiteral("secure.bin"));
    ASSERT_EQ(runToEnd(good), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(good)), sum);

    // The certificate names localhost only.
    TaskPtr wrong = makeTask(QStringLiteral("https://127.0.0.1:%1/secure.bin").arg(nginx_.httpsPort()), QStringLiteral("wrong.bin"));
    EXPECT_EQ(runToEnd(wrong), TaskStatusError);
    EXPECT_FALSE(QFile::exists(downloads() + QStringLiteral("/wrong.bin")));

    // Without our CA the server is not trusted at all.
    LKCurl::setCertificateAuthorityFile(QString());
    TaskPtr untrusted = makeTask(good->uri(), QStringLiteral("untrusted.bin"));
    EXPECT_EQ(runToEnd(untrusted), TaskStatusError);
}

TEST_F(NginxTest, CookieAndRefererFollowAnUpgradeToHttpsOnTheSameHostOnly)
{
    QDir().mkpath(www() + QStringLiteral("/up"));
    QDir().mkpath(www() + QStringLiteral("/down"));
    struct Case {
        const char* what;
        QString link;
        QString file;
        bool kept; // cookie and referer reach the file's server
    } cases[] = {
        {"http to https, same host", QStringLiteral("http://localhost:%1/up/u.bin").arg(nginx_.httpPort()), QStringLiteral("up/u.bin"), true},
        {"https to http, same host", QStringLiteral("https://localhost:%1/down/d.bin").arg(nginx_.httpsPort()), QStringLiteral("down/d.bin"), false},
    };
    for (const Case& c : cases) {
        const QString sum = served(c.file, 300000);
        TaskPtr t = makeTask(c.link, QFileInfo(c.file).fileName());
        t->setCookies(QStringLiteral("sid=k33p"));
        t->setReferer(QStringLiteral("http://localhost/page"));
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << c.what;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.what;
        // every answer with the file's bytes (the probe's of a small file is the file itself)
        int served = 0;
        for (const QString& line : nginx_.accessLog()) {
            const QString status = line.section(QLatin1Char(' '), 4, 4);
            if (!line.contains(c.file) || (status != QLatin1String("200") && status != QLatin1String("206")))
                continue;
            ++served;
            EXPECT_EQ(line.contains(QLatin1String("cookie=sid=k33p")), c.kept) << c.what << ": " << qPrintable(line);
            EXPECT_EQ(line.contains(QLatin1String("referer=http://localhost/page")), c.kept) << c.what << ": " << qPrintable(line);
        }
        EXPECT_GE(served, 1) << c.what;
    }
}

TEST_F(NginxTest, ServerNamesTheFileAndHtmlUsesOneConnection)
{
    QFile page(www() + QStringLiteral("/index.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write(QByteArray(600000, 'x'));
    page.close();
    TaskPtr t = makeTask(http(QStringLiteral("index.html")), QString());
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(t->name(), QStringLiteral("index.html"));
    EXPECT_EQ(rangesAsked(QStringLiteral("index.html")).size(), 1);
}

TEST_F(NginxTest, FinalNameTakenGivesANumberedName)
{
    const QString sum = served(QStringLiteral("report.pdf"), 300000);
    for (const char* existing : {"report.pdf", "report 2.pdf"}) {
        QFile f(downloads() + QLatin1Char('/') + QLatin1String(existing));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    TaskPtr t = makeTask(http(QStringLiteral("report.pdf")), QStringLiteral("report.pdf"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(t->name(), QStringLiteral("report 3.pdf"));
    EXPECT_EQ(sha256OfFile(downloads() + QStringLiteral("/report 3.pdf")), sum);
    QFile mine(downloads() + QStringLiteral("/report.pdf"));
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), QByteArray("mine"));
}

TEST_F(NginxTest, NotFoundFailsAfterOneRequest)
{
    TaskPtr t = makeTask(http(QStringLiteral("missing.bin")), QStringLiteral("missing.bin"));
    EXPECT_EQ(runToEnd(t), TaskStatusError);
    EXPECT_EQ(nginx_.accessLog().size(), 1);
    EXPECT_EQ(t->downloaded(), 0);
}

TEST(HttpPythonServer, ServerThatIgnoresRangesStillGivesTheFileOverOneStream)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + QStringLiteral("/www"));
    QDir().mkpath(dir.path() + QStringLiteral("/dl"));
    const QString sum = makeFile(dir.path() + QStringLiteral("/www/whole.bin"), 1000000);
    PythonHttpServer server;
    ASSERT_TRUE(server.start(dir.path() + QStringLiteral("/www")));
    TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1:%1/whole.bin").arg(server.port()), nullptr);
    t->setPath(dir.path() + QStringLiteral("/dl"));
    t->setName(QStringLiteral("whole.bin"));
    t->setStatus(TaskStatusPrepare);
    CountingDelegate d;
    auto op = LKHttpOperator::initWithTask(t, &d);
    std::thread th([op] { op->main(); });
    th.join();
    ASSERT_TRUE(waitUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 60000));
    ASSERT_EQ(t->status(), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(dir.path() + QStringLiteral("/dl/whole.bin")), sum);
    EXPECT_EQ(t->filesize(), 1000000);
    waitUntil([&] { return d.connections.load() == 0; }, 10000);
    op->detachDelegate(); // a report under way ends before the delegate goes
}

class FtpTest : public HttpFixture {};

TEST_F(FtpTest, AnonymousAndWithALogin)
{
    const QString sum = served(QStringLiteral("pub.bin"), 1200000);
    FtpServer server;
    ASSERT_TRUE(server.start(www(), QStringLiteral("alice"), QStringLiteral("s3cret")));
    TaskPtr anon = makeTask(QStringLiteral("ftp://127.0.0.1:%1/pub.bin").arg(server.port()), QStringLiteral("pub.bin"));
    ASSERT_EQ(runToEnd(anon), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(anon)), sum);
    EXPECT_EQ(delegate_.opened.load(), 1); // FTP: one stream

    TaskPtr login = makeTask(QStringLiteral("ftp://alice:s3cret@127.0.0.1:%1/pub.bin").arg(server.port()), QStringLiteral("login.bin"));
    ASSERT_EQ(runToEnd(login), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(login)), sum);
    // the password stays in the link the user gave, and is not copied anywhere else
    EXPECT_FALSE(login->redirectedTrueUrl().contains(QStringLiteral("s3cret")) && login->redirectedTrueUrl() != login->uri());
    EXPECT_FALSE(allAttributes(finalPath(login)).contains(QStringLiteral("s3cret")));
}

TEST_F(FtpTest, LoginNeededGivesItsOwnStatus)
{
    served(QStringLiteral("private.bin"), 1000);
    FtpServer server;
    ASSERT_TRUE(server.start(www(), QStringLiteral("alice"), QStringLiteral("s3cret"), false));
    TaskPtr t = makeTask(QStringLiteral("ftp://127.0.0.1:%1/private.bin").arg(server.port()), QStringLiteral("private.bin"));
    EXPECT_EQ(runToEnd(t), TaskStatusFTPLoginNeeded);
    TaskPtr wrong = makeTask(QStringLiteral("ftp://alice:nope@127.0.0.1:%1/private.bin").arg(server.port()), QStringLiteral("p2.bin"));
    EXPECT_EQ(runToEnd(wrong), TaskStatusFTPLoginNeeded);
}

TEST_F(FtpTest, UnknownLengthIsFetchedWhole)
{
    const QString sum = served(QStringLiteral("nosize.bin"), 300000);
    FtpServer server;
    ASSERT_TRUE(server.start(www(), QString(), QString(), true, true));
    TaskPtr t = makeTask(QStringLiteral("ftp://127.0.0.1:%1/nosize.bin").arg(server.port()), QStringLiteral("nosize.bin"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
    EXPECT_EQ(t->filesize(), 300000);
}

// Transfers to one server take up the connections that earlier ones left open. What a transfer
// sends with its requests (its cookie, its login) stays with its own requests: the next transfer
// over the same connection sends neither.
TEST_F(HttpFixture, AKeptConnectionCarriesNoCookieOrLoginToTheNextTransfer)
{
    NginxServer nginx;
    NginxServer::Options o;
    o.root = www();
    o.https = false;
    o.basicUser = QStringLiteral("alice");
    o.basicPassword = QStringLiteral("s3cret");
    ASSERT_TRUE(nginx.start(root() + QStringLiteral("/nginx"), o));
    QDir().mkpath(www() + QStringLiteral("/login"));
    const QString sumA = served(QStringLiteral("login/a.bin"), 300000, 1);
    const QString sumB = served(QStringLiteral("b.bin"), 300000, 2);

    TaskPtr a = makeTask(QStringLiteral("http://alice:s3cret@127.0.0.1:%1/login/a.bin").arg(nginx.httpPort()), QStringLiteral("a.bin"));
    a->setCookies(QStringLiteral("sid=only-a"));
    ASSERT_EQ(runToEnd(a), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(a)), sumA);

    const auto field = [](const QString& line, const QString& key) {
        const qsizetype at = line.indexOf(QLatin1Char(' ') + key + QLatin1Char('='));
        return at < 0 ? QString() : line.mid(at + key.size() + 2).section(QLatin1Char(' '), 0, 0);
    };
    // A connection stays with the thread that used it, and which of the engine's threads takes
    // the next request is the pool's choice: later transfers go until one of them got a
    // connection of the first (under load the first one often does not).
    QSet<QString> connectionsOfA;
    int requestsOfB = 0, overAConnection = 0;
    for (int round = 0; round < 8 && overAConnection == 0; ++round) {
        const QString name = QStringLiteral("b%1.bin").arg(round);
        TaskPtr b = makeTask(QStringLiteral("http://127.0.0.1:%1/b.bin").arg(nginx.httpPort()), name);
        ASSERT_EQ(runToEnd(b), TaskStatusFinished);
        EXPECT_EQ(sha256OfFile(finalPath(b)), sumB);
        connectionsOfA.clear();
        requestsOfB = 0;
        for (const QString& line : nginx.accessLog()) {
            if (line.contains(QLatin1String("/login/a.bin"))) {
                EXPECT_TRUE(line.contains(QLatin1String("cookie=sid=only-a"))) << qPrintable(line);
                EXPECT_TRUE(line.contains(QLatin1String("auth=Basic"))) << qPrintable(line);
                connectionsOfA.insert(field(line, QStringLiteral("conn")));
            } else if (line.contains(QLatin1String("/b.bin"))) {
                ++requestsOfB;
                EXPECT_EQ(field(line, QStringLiteral("cookie")), QStringLiteral("-")) << qPrintable(line);
                EXPECT_EQ(field(line, QStringLiteral("auth")), QStringLiteral("-")) << qPrintable(line);
                if (connectionsOfA.contains(field(line, QStringLiteral("conn"))))
                    ++overAConnection;
            }
        }
    }
    EXPECT_GE(requestsOfB, 1);
    // the case that matters happened: a connection of the first transfer served a later one
    EXPECT_GE(overAConnection, 1);
}
