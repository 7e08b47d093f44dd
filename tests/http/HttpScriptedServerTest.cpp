// What real servers won't do on demand: redirect chains and loops, logins, 406, ignored and
// refused ranges, dropped and stalled connections. Every file is checked by SHA-256.
#include "HttpFixture.h"

#include "core/LKSecurityUtil.h"
#include "platform/LKCurl.h"
#include "platform/SecretStore.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>

using namespace testhttp;

class ScriptedTest : public HttpFixture {
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        ASSERT_TRUE(server_.start(www(), root() + QStringLiteral("/requests.log")));
    }
    QString url(const QString& pathAndQuery) const { return server_.base() + pathAndQuery; }
    QList<QVariantMap> requestsFor(const QString& prefix) const
    {
        QList<QVariantMap> out;
        for (const QVariantMap& r : server_.requests())
            if (r.value(QStringLiteral("path")).toString().startsWith(prefix))
                out << r;
        return out;
    }
    static QString header(const QVariantMap& request, const char* name)
    {
        const QVariantMap h = request.value(QStringLiteral("headers")).toMap();
        for (auto it = h.begin(); it != h.end(); ++it)
            if (it.key().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return it.value().toString();
        return QString();
    }
    // A pause returns, and is reported once, while the engine's clock stands still: it waits for
    // no bound of its own to pass, nor for the server (whose stalls here outlast any test).
    void pauseAtOnce(const std::shared_ptr<LKHttpOperator>& op, const TaskPtr& t)
    {
        {
            ManualSteadyClock still;
            op->pauseTask();
        }
        EXPECT_EQ(t->status(), TaskStatusPause);
        EXPECT_EQ(delegate_.pausesDone.load(), 1);
    }
    // Serves a file, fetches it with the query and checks it byte for byte; answers the path its
    // requests are logged under.
    QString fetchWhole(const QString& name, qint64 size, quint32 seed, const char* query, const char* what)
    {
        const QString sum = served(name, size, seed);
        const QString path = QStringLiteral("/f/") + name;
        TaskPtr t = makeTask(url(path + QLatin1Char('?') + QLatin1String(query)), name);
        EXPECT_EQ(runToEnd(t), TaskStatusFinished) << what;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << what;
        EXPECT_EQ(QFileInfo(finalPath(t)).size(), size) << what;
        EXPECT_EQ(t->filesize(), size) << what;
        return path;
    }
    ScriptedServer server_;
};

TEST_F(ScriptedTest, RedirectionsAreFollowedThroughTheLinkCheck)
{
    const QString sum = served(QStringLiteral("r.bin"), 600000);
    const QString sumOdd = served(QStringLiteral("a<b>.bin"), 1000);
    const QString abs = QUrl::toPercentEncoding(url(QStringLiteral("/f/r.bin")));
    struct Case {
        QString link;
        qint64 status;
        QString name; // of the finished file
        QString sum;
    } cases[] = {
        {url(QStringLiteral("/chain/3?to=/f/r.bin")), TaskStatusFinished, QStringLiteral("r.bin"), sum},
        {url(QStringLiteral("/redirect?to=") + abs), TaskStatusFinished, QStringLiteral("r.bin"), sum},
        // relative references keep the port of the link they came from
        {url(QStringLiteral("/redirect?to=/f/r.bin")), TaskStatusFinished, QStringLiteral("r.bin"), sum},
        {url(QStringLiteral("/redirect?to=f/r.bin")), TaskStatusFinished, QStringLiteral("r.bin"), sum},
        {url(QStringLiteral("/redirect?to=/f/a%3Cb%3E.bin")), TaskStatusFinished, QStringLiteral("a<b>.bin"), sumOdd},
        // twenty redirections are followed, the twenty-first is not
        {url(QStringLiteral("/chain/19?to=/f/r.bin")), TaskStatusFinished, QStringLiteral("r.bin"), sum},
        {url(QStringLiteral("/chain/20?to=/f/r.bin")), TaskStatusError, QString(), QString()},
        {url(QStringLiteral("/loop")), TaskStatusError, QString(), QString()},
        {url(QStringLiteral("/redirect?to=file:///etc/passwd")), TaskStatusIllegalRedirect, QString(), QString()},
        {url(QStringLiteral("/redirect?to=dict://127.0.0.1:1/x")), TaskStatusIllegalRedirect, QString(), QString()},
        {url(QStringLiteral("/redirect?to=javascript:alert(1)")), TaskStatusIllegalRedirect, QString(), QString()},
    };
    int n = 0;
    for (const Case& c : cases) {
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        TaskPtr t = makeTask(c.link, QStringLiteral("start-%1").arg(++n));
        EXPECT_EQ(runToEnd(t), c.status) << qPrintable(c.link);
        if (c.status == TaskStatusFinished) {
            EXPECT_EQ(t->name(), c.name) << qPrintable(c.link);
            EXPECT_EQ(sha256OfFile(finalPath(t)), c.sum) << qPrintable(c.link);
        }
    }
    EXPECT_EQ(requestsFor(QStringLiteral("/loop")).size(), 21);
}

TEST_F(ScriptedTest, LoginRefusalsAndLogins)
{
    const QString sum = served(QStringLiteral("p.bin"), 200000);
    const QString link = url(QStringLiteral("/f/p.bin?auth=alice:pw"));
    TaskPtr none = makeTask(link, QStringLiteral("none.bin"));
    EXPECT_EQ(runToEnd(none), TaskStatusHTTPLoginNeeded);

    TaskPtr typed = makeTask(link, QStringLiteral("typed.bin"));
    typed->setUser(QStringLiteral("alice"));
    typed->updateSessionPassword(QStringLiteral("pw"));
    ASSERT_EQ(runToEnd(typed), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(typed)), sum);

    TaskPtr wrong = makeTask(link, QStringLiteral("wrong.bin"));
    wrong->setUser(QStringLiteral("alice"));
    wrong->updateSessionPassword(QStringLiteral("nope"));
    EXPECT_EQ(runToEnd(wrong), TaskStatusHTTPLoginNeeded);

    if (!SecretStore::isAvailable())
        GTEST_SKIP() << "no secret service for the remembered login";
    ASSERT_TRUE(LKSecurityUtil::savePasswordToKeyChainForURL(QUrl(link), QStringLiteral("alice"), QStringLiteral("pw")));
    TaskPtr remembered = makeTask(link, QStringLiteral("remembered.bin"));
    ASSERT_EQ(runToEnd(remembered), TaskStatusFinished);
    EXPECT_EQ(remembered->user(), QStringLiteral("alice"));
    EXPECT_EQ(sha256OfFile(finalPath(remembered)), sum);
}

TEST_F(ScriptedTest, LoginsGoToTheServerThatAsksForThem)
{
    ScriptedServer other; // the redirect target, on another port
    ASSERT_TRUE(other.start(www(), root() + QStringLiteral("/other.log")));
    const QString sum = served(QStringLiteral("p.bin"), 200000);
    const QString target = other.base() + QStringLiteral("/f/p.bin?auth=alice:pw2");
    const QString link = url(QStringLiteral("/redirect?to=") + QString::fromLatin1(QUrl::toPercentEncoding(target)));
    const auto authorizations = [](const QList<QVariantMap>& requests) {
        QStringList out;
        for (const QVariantMap& r : requests)
            out << header(r, "Authorization");
        return out;
    };
    const QString good = QStringLiteral("Basic ") + QString::fromLatin1(QByteArray("alice:pw2").toBase64());

    // The login is asked for the server that refused, and the answer for it goes there only.
    TaskPtr t = makeTask(link, QStringLiteral("p.bin"));
    ASSERT_EQ(runToEnd(t), TaskStatusHTTPLoginNeeded);
    EXPECT_TRUE(LKCurl::sameServer(t->redirectedTrueUrl(), target)) << qPrintable(t->redirectedTrueUrl());
    // what the login dialog does with the answer
    t->setStatus(TaskStatusInit);
    t->setUser(QStringLiteral("alice"));
    t->updateSessionPassword(QStringLiteral("pw2"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
    EXPECT_TRUE(authorizations(other.requests()).contains(good));
    for (const QString& a : authorizations(requestsFor(QStringLiteral("/redirect"))))
        EXPECT_TRUE(a.isEmpty()) << qPrintable(a);

    if (!SecretStore::isAvailable())
        GTEST_SKIP() << "no secret service for the kept logins";
    // A link with a user name: each server gets the password kept for it.
    ASSERT_TRUE(LKSecurityUtil::savePasswordToKeyChainForURL(QUrl(server_.base()), QStringLiteral("alice"), QStringLiteral("pw1")));
    ASSERT_TRUE(LKSecurityUtil::savePasswordToKeyChainForURL(QUrl(target), QStringLiteral("alice"), QStringLiteral("pw2")));
    TaskPtr kept = makeTask(QStringLiteral("http://alice@") + link.mid(7), QStringLiteral("kept.bin"));
    ASSERT_EQ(runToEnd(kept), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(kept)), sum);
    const QString first = QStringLiteral("Basic ") + QString::fromLatin1(QByteArray("alice:pw1").toBase64());
    EXPECT_FALSE(authorizations(other.requests()).contains(first));
}

TEST_F(ScriptedTest, NotAcceptableSwitchesTheUserAgent)
{
    const QString sum = served(QStringLiteral("ua.bin"), 700000);
    // the Location of a 406 answer goes through the link check like any other
    TaskPtr illegal = makeTask(url(QStringLiteral("/f/ua.bin?need_chrome=1&loc406=file:///etc/passwd")), QStringLiteral("illegal.bin"));
    EXPECT_EQ(runToEnd(illegal), TaskStatusIllegalRedirect);
    TaskPtr moved = makeTask(url(QStringLiteral("/f/ua.bin?need_chrome=1&loc406=/f/ua.bin%3Fneed_chrome%3D1")), QStringLiteral("moved.bin"));
    ASSERT_EQ(runToEnd(moved), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(moved)), sum);

    TaskPtr t = makeTask(url(QStringLiteral("/f/ua.bin?need_chrome=1")), QStringLiteral("ua.bin"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
    const auto requests = requestsFor(QStringLiteral("/f/ua.bin?need_chrome=1"));
    ASSERT_GE(requests.size(), 3);
    EXPECT_FALSE(header(requests.first(), "User-Agent").contains(QStringLiteral("Chrome")));
    EXPECT_TRUE(header(requests.last(), "User-Agent").contains(QStringLiteral("Chrome")));
}

TEST_F(ScriptedTest, BrokenServersStillGiveTheRightBytes)
{
    const QString sum = served(QStringLiteral("b.bin"), 1000000);
    struct Case {
        const char* query;
        const char* what;
    } cases[] = {
        {"ignore_range=1", "a range answered with the whole file"},
        {"drop=150000&times=3", "connections dropped after some bytes"},
        {"nolength=1&ignore_range=1", "no length at all"},
    };
    int n = 0;
    for (const Case& c : cases) {
        TaskPtr t = makeTask(url(QStringLiteral("/f/b.bin?") + QLatin1String(c.query)), QStringLiteral("b%1.bin").arg(++n));
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << c.what;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.what;
        EXPECT_EQ(t->filesize(), 1000000) << c.what;
    }
}

TEST_F(ScriptedTest, RefusedRangeIsStartedAgainUntilItIsHonouredOrGivenUp)
{
    const QString sum = served(QStringLiteral("two.bin"), 600000);
    // Slot 1's first answer is the whole file: refused, then asked again once slot 0 has ended
    // or at once when no worker is left to end.
    for (const char* refusals : {"1", "3"}) {
        TaskPtr t = makeTask(url(QStringLiteral("/f/two.bin?refuse_first=") + QLatin1String(refusals)), QStringLiteral("two-%1.bin").arg(QLatin1String(refusals)));
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << refusals;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << refusals;
    }
    // Part of the range was written before it was refused: it is written again, and the
    // transfer finishes once, when every byte is there.
    TaskPtr twice = makeTask(url(QStringLiteral("/f/two.bin?last_redo=100000")), QStringLiteral("twice.bin"));
    ASSERT_EQ(runToEnd(twice), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(twice)), sum);
    EXPECT_EQ(twice->downloaded(), 600000);
    EXPECT_EQ(requestsFor(QStringLiteral("/f/two.bin?last_redo")).size(), 1 + 1 + 3);

    TaskPtr never = makeTask(url(QStringLiteral("/f/two.bin?refuse_first=-1")), QStringLiteral("never.bin"));
    EXPECT_EQ(runToEnd(never, 20000), TaskStatusError);
    EXPECT_LE(requestsFor(QStringLiteral("/f/two.bin?refuse_first=-1")).size(), 1 + 1 + 4);
}

TEST_F(ScriptedTest, RetriesGoOnFromWhatIsWrittenAndKeepTheLength)
{
    struct Case {
        const char* what;
        qint64 size;
        const char* query;
        const char* retryRange; // the Range of the request after the drop; "" none
    } cases[] = {
        {"one connection", 400000, "drop=100000", "bytes=100000-399999"},
        {"one connection, largest", 499999, "drop=250000", "bytes=250000-499998"},
        {"an HTML answer", 400000, "drop=100000&type=text/html", "bytes=100000-399999"},
        {"a drop after a Range", 600000, "drop=200000", "bytes=500000-599999"},
        {"a server that ignores ranges", 400000, "drop=100000&ignore_range=1", "bytes=100000-399999"},
        // the probe is the first request without a Range
        {"unknown length, the rest is asked for", 3000000, "chunked=1&drop=1500000&times=2", "bytes=1500000-"},
        {"unknown length, the rest is not given", 3000000, "chunked=1&ignore_range=1&drop=1500000&times=2", "bytes=1500000-"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const QString path = fetchWhole(QStringLiteral("d%1.bin").arg(n), c.size, quint32(n), c.query, c.what);
        QStringList ranges;
        for (const QVariantMap& r : requestsFor(path))
            ranges << header(r, "Range");
        EXPECT_TRUE(ranges.contains(QLatin1String(c.retryRange))) << c.what << ": " << qPrintable(ranges.join(QLatin1Char(' ')));
    }
}

TEST_F(ScriptedTest, BusyServersAreWaitedForAndFinish)
{
    ManualSteadyClock clock;
    steadyClock_ = &clock;
    struct Case {
        const char* what;
        qint64 size;
        const char* query;
        double minGap; // seconds between a 503 and the next request of the connection
    } cases[] = {
        {"503 to every range not starting at 0", 1000000, "busy=1", 0},
        {"503 to every range", 1000000, "range503=-1", 0},
        {"503 to the first ranges", 1000000, "range503=3", 0},
        {"Retry-After is kept", 600000, "range503=2&ra=1", 0.9}, // a split: ranges are asked for
        {"503 to the first requests, the probe among them", 400000, "first503=3&ra=1", 0.9},
        {"every connection dropped after some progress", 5000000, "drop=300000&times=100", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        // an error answer is never written into the file
        const size_t pausesBefore = clock.sleepsBegun().size();
        const QString path = fetchWhole(QStringLiteral("busy%1.bin").arg(n), c.size, quint32(n), c.query, c.what);
        if (c.minGap > 0) {
            ASSERT_GE(requestsFor(path).size(), 4) << c.what; // at least two refused, then served
            // at least one wait, and every wait as long as the server asked: on a busy machine one
            // of two refused connections was seen to end without a wait of its own (which ones
            // the server refuses depends on the order in which they ask)
            const std::vector<double> pauses = clock.sleepsBegun();
            ASSERT_GE(pauses.size(), pausesBefore + 1) << c.what;
            for (size_t i = pausesBefore; i < pauses.size(); ++i)
                EXPECT_GE(pauses[i], c.minGap) << c.what;
        }
    }
}

TEST_F(ScriptedTest, TransfersThatBringNothingNewEndResumable)
{
    LKRetryTimings timings = LKHttpWorkerThread::retryTimings();
    timings.noProgressBound = 1.5;
    LKHttpWorkerThread::setRetryTimings(timings);
    served(QStringLiteral("st.bin"), 1000000);
    served(QStringLiteral("b5.bin"), 1000000);
    struct Case {
        const char* what;
        const char* link;
    } cases[] = {
        {"a stalled server that ignores ranges", "/f/st.bin?stall=30&ignore_range=1"},
        {"a server busy for ever", "/f/b5.bin?range503=-1&ra=1000"},
    };
    for (const Case& c : cases) {
        TaskPtr t = makeTask(url(QLatin1String(c.link)), QString::fromLatin1(c.link).section(QLatin1Char('/'), 2, 2).section(QLatin1Char('?'), 0, 0));
        EXPECT_EQ(runToEnd(t, 30000), TaskStatusError) << c.what;
        EXPECT_EQ(t->rate(), 0) << c.what;
        EXPECT_LE(requestsFor(QString::fromLatin1(c.link).section(QLatin1Char('?'), 0, 0)).size(), 8) << c.what;
        // kept for a later run
        EXPECT_TRUE(QFile::exists(finalPath(t) + QStringLiteral(".lkspdl"))) << c.what;
    }
}

TEST_F(ScriptedTest, StallsOnEveryConnectionKeepWhatCameAndEndResumable)
{
    struct Case {
        const char* what;
        long stallTime; // seconds without a byte that end one attempt
        double bound;   // seconds without anything new that end the transfer
    } cases[] = {
        {"the bound passes while each connection holds what came", 10, 3},
        {"each connection stalls a few times first", 1, 6},
    };
    int n = 0;
    for (const Case& c : cases) {
        LKRetryTimings timings = LKHttpWorkerThread::retryTimings();
        timings.stallTime = c.stallTime;
        timings.noProgressBound = c.bound;
        LKHttpWorkerThread::setRetryTimings(timings);
        {
            std::lock_guard g(delegate_.m);
            delegate_.causes.clear();
        }
        const QString name = QStringLiteral("tail%1.bin").arg(++n);
        const QString sum = served(name, 1000000, quint32(n));
        // every connection stops 800 bytes short of its range's end and stays open
        TaskPtr t = makeTask(url(QStringLiteral("/f/%1?tail_stall=800").arg(name)), name);
        EXPECT_EQ(runToEnd(t), TaskStatusError) << c.what;
        {
            std::lock_guard g(delegate_.m);
            EXPECT_EQ(delegate_.causes, QStringList{QStringLiteral("No data from the server for %1 s, at 99.6 % (996000 of 1000000 bytes).").arg(c.bound)})
                << c.what;
        }
        // nothing is fetched twice: after the probe, every request asks for the rest of a range
        const auto stalled = requestsFor(QStringLiteral("/f/%1?tail_stall").arg(name));
        for (qsizetype i = 1; i < stalled.size(); ++i)
            EXPECT_FALSE(header(stalled.at(i), "Range").isEmpty()) << c.what << ", request " << i;
        EXPECT_EQ(attribute(finalPath(t) + QStringLiteral(".lkspdl"), LKHttpOperator::kTaskProgressAttribute),
                  QByteArray("199200:399200:599200:799200:999200")) << c.what;

        // a later run, the server well again, asks for the rest only
        LKHttpWorkerThread::setRetryTimings(LKRetryTimings());
        t->setRedirectedTrueUrl(url(QStringLiteral("/f/%1?well=1").arg(name)));
        t->setStatus(TaskStatusPrepare);
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << c.what;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.what;
        QStringList ranges;
        for (const QVariantMap& r : requestsFor(QStringLiteral("/f/%1?well=1").arg(name)))
            ranges << header(r, "Range");
        ranges.sort();
        EXPECT_EQ(ranges, (QStringList{QStringLiteral("bytes=199200-199999"), QStringLiteral("bytes=399200-399999"), QStringLiteral("bytes=599200-599999"),
                                       QStringLiteral("bytes=799200-799999"), QStringLiteral("bytes=999200-999999")}))
            << c.what;
    }
}

TEST_F(ScriptedTest, AFileLargerThanTheFreeSpaceFailsAtOnceWithBothSizes)
{
    served(QStringLiteral("huge.bin"), 5000);
    // 10^18 bytes: more than the folder of any test machine has free
    TaskPtr t = makeTask(url(QStringLiteral("/f/huge.bin?announce=1000000000000000000")), QStringLiteral("huge.bin"));
    EXPECT_EQ(runToEnd(t), TaskStatusError);
    {
        std::lock_guard g(delegate_.m);
        ASSERT_EQ(delegate_.causes.size(), 1);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^The file is 1000000000000000000 bytes, but the download folder has [0-9]+ bytes free\\.$"))
                        .match(delegate_.causes.first()).hasMatch())
            << qPrintable(delegate_.causes.first());
    }
    EXPECT_EQ(requestsFor(QStringLiteral("/f/huge.bin")).size(), 1); // the probe only
}

TEST_F(ScriptedTest, CertificateProblemsAreNamedAndNotRetried)
{
    served(QStringLiteral("tls.bin"), 5000);
    struct Case {
        const char* kind; // of the server's certificate
        bool trusted;     // its authority is trusted
        const char* cause;
    } cases[] = {
        {"expired", true, "The server's certificate has expired."},
        {"othername", true, "The server's certificate is for another name."},
        {"selfsigned", false, "The server's certificate is not from a trusted authority."},
    };
    for (const Case& c : cases) {
        const QString folder = root() + QStringLiteral("/tls-") + QLatin1String(c.kind);
        ScriptedServer tls;
        ASSERT_TRUE(tls.startTls(www(), folder + QStringLiteral(".log"), QLatin1String(c.kind), folder)) << c.kind;
        LKCurl::setCertificateAuthorityFile(c.trusted ? folder + QStringLiteral("/ca.pem") : QString());
        {
            std::lock_guard g(delegate_.m);
            delegate_.causes.clear();
        }
        TaskPtr t = makeTask(QStringLiteral("https://localhost:%1/f/tls.bin").arg(tls.port()), QStringLiteral("tls-%1.bin").arg(QLatin1String(c.kind)));
        EXPECT_EQ(runToEnd(t), TaskStatusError) << c.kind;
        std::lock_guard g(delegate_.m);
        EXPECT_EQ(delegate_.causes, QStringList{QLatin1String(c.cause)}) << c.kind;
    }
}

TEST_F(ScriptedTest, WhatArrivesSlowlyReachesTheResumeStateWithinAQuarterOfASecond)
{
    ManualSteadyClock clock;
    served(QStringLiteral("trickle.bin"), 600000);
    // two connections at 20,000 bytes a second each: a worker's buffer would take 13 s to fill
    TaskPtr t = makeTask(url(QStringLiteral("/f/trickle.bin?rate=20000")), QStringLiteral("trickle.bin"));
    start(t);
    const QString temp = downloads() + QStringLiteral("/trickle.bin.lkspdl");
    ASSERT_TRUE(waitUntil([&] { return t->downloaded() >= 10000; }, 20000));
    EXPECT_EQ(attribute(temp, LKHttpOperator::kTaskProgressAttribute), QByteArray("0:300000"));
    clock.advance(0.26);
    // the next piece that comes is written, and where each connection stands is stored
    EXPECT_TRUE(waitUntil([&] {
        const QList<QByteArray> at = attribute(temp, LKHttpOperator::kTaskProgressAttribute).split(':');
        return at.size() == 2 && at.at(0).toLongLong() > 0 && at.at(1).toLongLong() > 300000;
    }, 3000)) << attribute(temp, LKHttpOperator::kTaskProgressAttribute).constData();
}

TEST_F(ScriptedTest, ADownloadFolderRemovedUnderTheTransferIsMadeAgainWithWhatCame)
{
    const QString sum = served(QStringLiteral("gone.bin"), 600000);
    TaskPtr t = makeTask(url(QStringLiteral("/f/gone.bin?rate=200000")), QStringLiteral("gone.bin"));
    start(t);
    ASSERT_TRUE(waitUntil([&] { return t->status() == TaskStatusActive && t->downloaded() >= 100000; }, 20000));
    ASSERT_TRUE(QDir(downloads()).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
    EXPECT_EQ(t->status(), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
    // what came before the removal was not asked for again
    qint64 asked = 0;
    for (const QVariantMap& r : requestsFor(QStringLiteral("/f/gone.bin")))
        asked += r.value(QStringLiteral("headers")).toMap().contains(QStringLiteral("Range")) ? 1 : 0;
    EXPECT_EQ(asked, 2);
}

TEST_F(ScriptedTest, AMalformedChunkedBodyIsNamedAtOnce)
{
    served(QStringLiteral("chunks.bin"), 300000);
    TaskPtr t = makeTask(url(QStringLiteral("/f/chunks.bin?chunked=1&badchunk=100000")), QStringLiteral("chunks.bin"));
    EXPECT_EQ(runToEnd(t), TaskStatusError);
    std::lock_guard g(delegate_.m);
    EXPECT_EQ(delegate_.causes, QStringList{QStringLiteral("The server's chunked body is malformed after 100000 bytes.")});
}

TEST_F(ScriptedTest, PauseAndRemovalEndStalledConnectionsAtOnce)
{
    served(QStringLiteral("s.bin"), 1000000);
    TaskPtr t = makeTask(url(QStringLiteral("/f/s.bin?stall=3600")), QStringLiteral("s.bin"));
    auto op = start(t);
    ASSERT_TRUE(waitUntil([&] { return t->status() == TaskStatusActive && t->downloaded() >= 400000; }, 20000));
    pauseAtOnce(op, t);
    EXPECT_EQ(delegate_.connections.load(), 0);
    // what arrived before the pause is on disk with its resume state
    const QByteArray progress = attribute(finalPath(t) + QStringLiteral(".lkspdl"), LKHttpOperator::kTaskProgressAttribute);
    EXPECT_EQ(progress.split(':').size(), 5) << progress.constData();

    TaskPtr r = makeTask(url(QStringLiteral("/f/s.bin?stall=3600")), QStringLiteral("s2.bin"));
    auto op2 = start(r);
    ASSERT_TRUE(waitUntil([&] { return r->status() == TaskStatusActive && r->downloaded() > 0; }, 20000));
    // the server's name is taken by the paused transfer's file: this one is numbered
    EXPECT_EQ(r->name(), QStringLiteral("s 2.bin"));
    const QString removed = op2->tempFilename();
    {
        ManualSteadyClock still;
        op2->removeTask(removed);
        EXPECT_TRUE(waitUntil([&] { return delegate_.connections.load() == 0; }, 60000));
    }
    EXPECT_FALSE(QFile::exists(removed));
    EXPECT_TRUE(QFile::exists(downloads() + QStringLiteral("/s.bin.lkspdl")));
}

TEST_F(ScriptedTest, PauseDuringTheProbeMakesNoWorkers)
{
    TaskPtr t = makeTask(url(QStringLiteral("/slow?s=3600")), QStringLiteral("slow.bin"));
    auto op = start(t);
    ASSERT_TRUE(waitUntil([&] { return !requestsFor(QStringLiteral("/slow")).isEmpty(); }, 10000));
    pauseAtOnce(op, t);
    {
        ManualSteadyClock still;
        queue_.waitUntilAllOperationsAreFinished(); // the probe ends at once too
    }
    EXPECT_EQ(delegate_.opened.load(), 0);
    EXPECT_EQ(t->status(), TaskStatusPause);
}

TEST_F(ScriptedTest, CookiesRefererAndLoginsStayWithTheirHost)
{
    const QString sum = served(QStringLiteral("c.bin"), 300000);
    const QString other = QStringLiteral("http://localhost:%1/f/c.bin").arg(server_.port());
    TaskPtr t = makeTask(url(QStringLiteral("/redirect?to=") + QString::fromLatin1(QUrl::toPercentEncoding(other))), QStringLiteral("c.bin"));
    t->setCookies(QStringLiteral("sid=s3cretcookie"));
    t->setReferer(QStringLiteral("http://ref.example/page"));
    t->setUser(QStringLiteral("alice"));
    t->updateSessionPassword(QStringLiteral("pw"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
    const auto first = requestsFor(QStringLiteral("/redirect"));
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(header(first.first(), "Cookie"), QStringLiteral("sid=s3cretcookie"));
    EXPECT_EQ(header(first.first(), "Referer"), QStringLiteral("http://ref.example/page"));
    const auto moved = requestsFor(QStringLiteral("/f/c.bin"));
    ASSERT_FALSE(moved.isEmpty());
    for (const QVariantMap& r : moved) {
        EXPECT_TRUE(header(r, "Cookie").isEmpty());
        EXPECT_TRUE(header(r, "Referer").isEmpty());
        EXPECT_TRUE(header(r, "Authorization").isEmpty());
    }
}

TEST_F(ScriptedTest, ServerFileNamesStayInsideTheFolder)
{
    const QString sum = served(QStringLiteral("n.bin"), 5000);
    const QString longBase(300, QLatin1Char('L'));
    struct Case {
        QString disposition;
        QString name;
    } cases[] = {
        // only the last part of a name with path parts, as browsers take it
        {QStringLiteral("attachment; filename=\"../../escape.bin\""), QStringLiteral("escape.bin")},
        {QStringLiteral("attachment; filename=\"..\\\\..\\\\win.bin\""), QStringLiteral("win.bin")},
        {QStringLiteral("attachment; filename*=UTF-8''%E2%82%AC%2F..%2Fx.bin"), QStringLiteral("x.bin")},
        {QStringLiteral("attachment; filename=\"..\""), QStringLiteral("n.bin")},
        {QStringLiteral("attachment; filename=report%20final.pdf"), QStringLiteral("report final.pdf")},
        // no name that reads otherwise than it is: "invoice<RLO>fdp.exe" shows as "invoiceexe.pdf"
        {QStringLiteral("attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe"), QStringLiteral("invoicefdp.exe")},
        {QStringLiteral("attachment; filename*=UTF-8''bill%E2%81%A7%E2%80%8Bfdp.exe%E2%81%A9"), QStringLiteral("billfdp.exe")},
        // an overlong name is cut before its extension, with room for the temporary suffix
        {QStringLiteral("attachment; filename=\"%1.bin\"").arg(longBase), longBase.left(244) + QStringLiteral(".bin")},
        // without one, application/octet-stream gives none
        {QStringLiteral("attachment; filename=\"%1\"").arg(longBase), longBase.left(248)},
        // never a hidden file
        {QStringLiteral("attachment; filename=\".bashrc\""), QStringLiteral("_.bashrc")},
        {QStringLiteral("attachment; filename=\"~/.profile\""), QStringLiteral("_.profile")},
        // as a browser gives them: escaped quotes kept, raw Latin-1 and RFC 2047 words decoded
        {QStringLiteral("attachment; filename=\"\\\"quoting\\\" tested.html\""), QStringLiteral("\"quoting\" tested.html")},
        {QStringLiteral("attachment; filename=\"foo-\u00e4.html\""), QStringLiteral("foo-\u00e4.html")},
        {QStringLiteral("attachment; filename=\"=?ISO-8859-1?Q?foo-=E4.html?=\""), QStringLiteral("foo-\u00e4.html")},
        {QStringLiteral("attachment; filename=\"=?UTF-8?B?Zm9vLeKCrC5odG1s?=\""), QStringLiteral("foo-\u20ac.html")},
    };
    for (const Case& c : cases) {
        const QString link = url(QStringLiteral("/f/n.bin?cd=") + QString::fromLatin1(QUrl::toPercentEncoding(c.disposition)));
        TaskPtr t = makeTask(link, QStringLiteral("start.bin"));
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << qPrintable(c.disposition);
        EXPECT_EQ(t->name(), c.name) << qPrintable(c.disposition);
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << qPrintable(c.disposition);
        QFile::remove(finalPath(t));
    }
    EXPECT_FALSE(QFile::exists(root() + QStringLiteral("/escape.bin")));
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files).size(), 0);
}

// A transfer named by its link alone (as a pasted link is): the name it starts with, and the one
// the server's answer leaves it.
TEST_F(ScriptedTest, NamesFromTheLinkAndTheContentType)
{
    const QString sum = served(QStringLiteral("n.bin"), 5000);
    const QString longBase(300, QLatin1Char('L'));
    struct Case {
        QString path; // of the link, served n.bin
        const char* type;
        QString name;
    } cases[] = {
        {QStringLiteral("/any/dir/sub/"), "application/octet-stream", QStringLiteral("sub")},
        {QStringLiteral("/any/%1.bin").arg(longBase), "application/octet-stream", longBase.left(244) + QStringLiteral(".bin")},
        // the usual extension of the content type, where it has one
        {QStringLiteral("/any/noext"), "application/octet-stream", QStringLiteral("noext")},
        {QStringLiteral("/any/noext"), "application/pdf", QStringLiteral("noext.pdf")},
        {QStringLiteral("/any/noext"), "application/x-bittorrent", QStringLiteral("noext.torrent")},
        {QStringLiteral("/any/noext"), "application/x-no-such-type", QStringLiteral("noext")},
    };
    for (const Case& c : cases) {
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        const QString link = url(c.path + QStringLiteral("?file=n.bin&type=") + QLatin1String(c.type));
        TaskPtr t = Task::initWithURL(link, nullptr);
        t->setPath(downloads());
        t->setCreatedOn(Clock::now());
        t->setStatus(TaskStatusPrepare);
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << qPrintable(c.path.left(40)) << " " << c.type;
        EXPECT_EQ(t->name(), c.name) << qPrintable(c.path.left(40)) << " " << c.type;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << qPrintable(c.path.left(40)) << " " << c.type;
    }
}

TEST_F(ScriptedTest, ServersThatFailAreRetriedPatientlyAndTheFailureSaysWhatHappened)
{
    ManualSteadyClock clock;
    const QString sum = served(QStringLiteral("f.bin"), 400000);
    const QString up = root() + QStringLiteral("/starting.up");
    ScriptedServer starting; // refuses connections until it is up
    ASSERT_TRUE(starting.start(www(), root() + QStringLiteral("/starting.log"), up));
    const QString nobody = QStringLiteral("http://127.0.0.1:%1/f/f.bin").arg(freePort());
    LKRetryTimings shipped; // from 1 s, doubling, for two minutes without anything new
    LKRetryTimings brief = shipped;
    brief.firstPause = 0.2;
    brief.noProgressBound = 3;
    brief.answerBound = 1;
    // the pauses of a probe that cannot reach the server: doubling, the last one ending at the bound
    const std::vector<double> briefPauses{0.2, 0.4, 0.8, 1.6};
    struct Case {
        const char* what;
        QString link;
        LKRetryTimings timings;
        qint64 status;
        QString cause;              // how the failure's cause begins
        std::vector<double> pauses; // the pauses made, in order; empty: not looked at
        double minSeconds;          // it was retried for at least this long
        int maxRequests;            // that reached the server
        double upAt = -1;           // the server starts to listen at this time
        QStringList notes;          // the row's note during each pause; empty: not looked at
    } cases[] = {
        {"refused, then up after 5 s", starting.base() + QStringLiteral("/f/f.bin"), shipped, TaskStatusFinished, QString(), {1, 2, 4}, 7, 1 + 1, 5},
        {"refused for good", nobody, brief, TaskStatusError, QStringLiteral("The server refuses connections ("), briefPauses, 3, 0, -1,
         {QStringLiteral("Connecting\u2026, try 2 of 5 in 0.2 s"), QStringLiteral("Connecting\u2026, try 3 of 5 in 0.4 s"),
          QStringLiteral("Connecting\u2026, try 4 of 5 in 0.8 s"), QStringLiteral("Connecting\u2026, try 5 of 5 in 1.6 s")}},
        {"accepts and never answers", url(QStringLiteral("/slow?s=600")), brief, TaskStatusError,
         QStringLiteral("No answer from the server for 1 s ("), briefPauses, 3, 5},
        {"cut short for good", url(QStringLiteral("/f/f.bin?cut=100000")), brief, TaskStatusError,
         QStringLiteral("The server closed the connection at 100000 of 400000 bytes."), {}, 3, 12},
    };
    int n = 0;
    for (const Case& c : cases) {
        LKHttpWorkerThread::setRetryTimings(c.timings);
        {
            std::lock_guard g(delegate_.m);
            delegate_.causes.clear();
        }
        TaskPtr t = makeTask(c.link, QStringLiteral("f%1.bin").arg(++n));
        const size_t pausesBefore = clock.sleepsBegun().size();
        const double startedAt = clock.value();
        QStringList notes;
        start(t);
        // the time moves on through each pause as it begins; the server comes up before the
        // pause that passes its time ends
        EXPECT_TRUE(testhttp::waitUntil([&] {
            if (t->status() == TaskStatusFinished || t->status() >= TaskStatusError)
                return true;
            const double pause = clock.nextWait(20);
            if (pause <= 0)
                return false;
            if (c.upAt >= 0 && clock.value() + pause - startedAt >= c.upAt && !QFile::exists(up)) {
                QFile(up).open(QIODevice::WriteOnly);
                EXPECT_TRUE(waitForPort(starting.port())) << c.what;
            }
            notes << t->p2pNote();
            clock.advance(pause);
            return false;
        }, 60000)) << c.what;
        EXPECT_TRUE(testhttp::waitUntil([&] { return delegate_.connections.load() == 0; }, 10000)) << c.what;
        EXPECT_EQ(t->status(), c.status) << c.what;
        EXPECT_GE(clock.value() - startedAt, c.minSeconds - 1e-6) << c.what;
        if (!c.notes.isEmpty()) {
            EXPECT_EQ(notes, c.notes) << c.what << ": " << qPrintable(notes.join(QLatin1String(" | ")));
            EXPECT_TRUE(t->p2pNote().isEmpty()) << c.what; // the row says why it failed instead
        }
        if (!c.pauses.empty()) {
            const std::vector<double> all = clock.sleepsBegun();
            const std::vector<double> pauses(all.begin() + qsizetype(pausesBefore), all.end());
            ASSERT_EQ(pauses.size(), c.pauses.size()) << c.what;
            for (size_t i = 0; i < pauses.size(); ++i)
                EXPECT_NEAR(pauses[i], c.pauses[i], 1e-6) << c.what << ", pause " << i + 1;
        }
        if (c.status == TaskStatusFinished) {
            EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.what;
            EXPECT_LE(starting.requests().size(), c.maxRequests) << c.what;
            continue;
        }
        std::lock_guard g(delegate_.m);
        ASSERT_EQ(delegate_.causes.size(), 1) << c.what;
        EXPECT_TRUE(delegate_.causes.first().startsWith(c.cause)) << c.what << ": " << qPrintable(delegate_.causes.first());
        const QString path = QUrl(c.link).path();
        EXPECT_LE(requestsFor(path).size(), c.maxRequests) << c.what;
    }
}

TEST_F(ScriptedTest, AnUnaskedCompressedBodyIsSavedAsABrowserSavesIt)
{
    const QString sum = served(QStringLiteral("z.bin"), 700000);
    QFile::copy(www() + QStringLiteral("/z.bin"), www() + QStringLiteral("/z.tar.gz"));
    struct Case {
        const char* path;
        const char* name;
        bool decoded; // else the bytes as sent: the compressed file itself
    } cases[] = {
        {"/f/z.bin?gzip=1", "z.bin", true},
        {"/f/z.bin?gzip=1&type=text/html", "z.bin", true},
        {"/f/z.tar.gz?gzip=1&type=application/x-gzip", "z.tar.gz", false},
    };
    for (const Case& c : cases) {
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        TaskPtr t = makeTask(url(QLatin1String(c.path)), QStringLiteral("start"));
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << c.path;
        EXPECT_EQ(t->name(), QLatin1String(c.name)) << c.path;
        QFile saved(finalPath(t));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << c.path;
        if (c.decoded) {
            EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.path;
            EXPECT_EQ(t->filesize(), 700000) << c.path;
        } else {
            EXPECT_TRUE(saved.read(2) == QByteArray("\x1f\x8b")) << c.path;
            QProcess gunzip;
            gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), finalPath(t)});
            ASSERT_TRUE(gunzip.waitForFinished(20000));
            EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(gunzip.readAllStandardOutput(), QCryptographicHash::Sha256).toHex()), sum) << c.path;
        }
        // what is asked for is the file as stored
        for (const QVariantMap& r : requestsFor(QString::fromLatin1(c.path).section(QLatin1Char('?'), 0, 0)))
            EXPECT_EQ(header(r, "Accept-Encoding"), QStringLiteral("identity")) << c.path;
    }
}

// The probe's answer is the file of a one-connection transfer only when it is the whole file as
// stored: otherwise the range worker asks for the file, as for a larger one. One too slow or cut
// short gives what came of it, and the worker asks only for the rest.
TEST_F(ScriptedTest, TheProbesAnswerIsTakenAsTheFileOnlyWhenItIsTheWholeFileAsStored)
{
    struct Case {
        const char* what;
        QString link;
        QStringList ranges; // of the requests for the file, in order, as patterns; "" for none
        double bound = LKRetryTimings().probeBodyBound;
    } cases[] = {
        // the body of the redirection is not the file's, the target's is
        {"a redirection with a body", url(QStringLiteral("/redirect?to=/f/k1.bin&body=20000")), {QString()}},
        {"a compressed answer", url(QStringLiteral("/f/k2.bin?gzip=1")), {QString(), QString()}},
        {"no length", url(QStringLiteral("/f/k3.bin?chunked=1")), {QString(), QString()}},
        {"longer than announced", url(QStringLiteral("/f/k4.bin?overlong=5000")), {QString(), QStringLiteral("bytes=0-299999")}},
        // what came before the probe gave up is kept: only the rest is asked for
        {"slower than the probe waits", url(QStringLiteral("/f/k5.bin?rate=200000")), {QString(), QStringLiteral("bytes=[1-9][0-9]*-299999")}, 0.3},
        // (the server cuts the first answer to each Range after 100,000 bytes)
        {"cut short by the server", url(QStringLiteral("/f/k6.bin?drop=100000")),
         {QString(), QStringLiteral("bytes=100000-299999"), QStringLiteral("bytes=200000-299999")}},
    };
    quint32 seed = 50;
    for (const Case& c : cases) {
        LKRetryTimings timings = LKHttpWorkerThread::retryTimings();
        timings.probeBodyBound = c.bound;
        LKHttpWorkerThread::setRetryTimings(timings);
        const QString file = QUrl(c.link).path() == QLatin1String("/redirect") ? QStringLiteral("k1.bin") : QUrl(c.link).fileName();
        const QString sum = served(file, 300000, ++seed);
        TaskPtr t = makeTask(c.link, file);
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << c.what;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.what;
        EXPECT_EQ(t->downloaded(), 300000) << c.what;
        QStringList ranges;
        for (const QVariantMap& r : requestsFor(QStringLiteral("/f/") + file))
            ranges << header(r, "Range");
        bool match = ranges.size() == c.ranges.size();
        for (qsizetype i = 0; match && i < ranges.size(); ++i)
            match = QRegularExpression(QRegularExpression::anchoredPattern(c.ranges.at(i))).match(ranges.at(i)).hasMatch();
        EXPECT_TRUE(match) << c.what << ": " << qPrintable(ranges.join(QLatin1String(", ")));
    }
    std::lock_guard g(delegate_.m);
    EXPECT_TRUE(delegate_.causes.isEmpty()) << qPrintable(delegate_.causes.join(QLatin1Char('\n')));
}
