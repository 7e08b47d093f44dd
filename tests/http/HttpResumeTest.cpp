// Resume from the temporary file's attributes after a pause, a kill -9 or a failure; files that
// are not the transfer's own; disk full; the final move; the speed limit; video pages; the
// diagnostics file.
#include "HttpFixture.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKSpeedGovernor.h"
#include "http/LKDiagnosticLog.h"
#include "http/LKResumeAttributes.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSet>
#include <QRegularExpression>
#include <QThread>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <csignal>
#include <sys/resource.h>

using namespace testhttp;

namespace {
constexpr qint64 kSize = 1000000;       // five ranges of 200,000
constexpr qint64 kFirstPiece = 50000;   // what each range gets before its connection stalls

std::vector<qint64> offsetsOf(const QByteArray& progress)
{
    std::vector<qint64> out;
    for (const QByteArray& p : progress.split(':'))
        out.push_back(p.toLongLong());
    return out;
}
} // namespace

class ResumeTest : public HttpFixture {
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        sum_ = served(QStringLiteral("r.bin"), kSize);
        ASSERT_TRUE(server_.start(www(), root() + QStringLiteral("/requests.log")));
    }
    // Each range gets kFirstPiece bytes, then its next attempt stalls.
    QString stallingLink() const { return server_.base() + QStringLiteral("/f/r.bin?firstdrop=%1").arg(kFirstPiece); }
    QString plainLink() const { return server_.base() + QStringLiteral("/f/r.bin"); }
    QString temp() const { return downloads() + QStringLiteral("/r.bin.lkspdl"); }
    QByteArray progressValue() const
    {
        return LKResumeAttributes::getByPath(temp(), LKHttpOperator::kTaskProgressAttribute, 1024).value_or(QByteArray());
    }
    // Until every range has some bytes on disk and its connection stalls; answers the offsets.
    std::vector<qint64> waitForFirstPieces() const
    {
        std::vector<qint64> offsets;
        waitUntil([&] {
            offsets = offsetsOf(progressValue());
            if (offsets.size() != 5)
                return false;
            for (size_t i = 0; i < 5; ++i)
                if (offsets[i] <= qint64(i) * 200000)
                    return false;
            return server_.requests().size() >= 1 + 10;
        }, 20000);
        return offsets.size() == 5 ? offsets : std::vector<qint64>{};
    }
    // The second run as the store would give it back: same link, name, folder, length.
    TaskPtr storedTask() const
    {
        TaskPtr t = Task::initWithURL(stallingLink(), nullptr);
        t->setPath(downloads());
        t->setName(QStringLiteral("r.bin"));
        t->setFilesize(kSize);
        // the link after redirection now answers in full
        t->setRedirectedTrueUrl(plainLink());
        t->setStatus(TaskStatusPrepare);
        return t;
    }
    void expectOnlyTheRestFetched(int requestsBefore, const std::vector<qint64>& offsets)
    {
        QStringList ranges, expected;
        const auto all = server_.requests();
        for (int i = requestsBefore; i < all.size(); ++i) {
            const QVariantMap h = all.at(i).value(QStringLiteral("headers")).toMap();
            EXPECT_TRUE(h.contains(QStringLiteral("Range"))) << "a probe in a resumed run";
            ranges << h.value(QStringLiteral("Range")).toString();
        }
        for (size_t i = 0; i < offsets.size(); ++i)
            expected << QStringLiteral("bytes=%1-%2").arg(offsets[i]).arg(qint64(i + 1) * 200000 - 1);
        ranges.sort();
        expected.sort();
        EXPECT_EQ(ranges, expected);
    }
    // The engine in a process of its own, downloading link as name until it is killed.
    void startChild(QProcess* child, const QString& link, const QString& name, double probeBodyBound = -1)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (probeBodyBound >= 0)
            env.insert(QStringLiteral("LARKSPAN_TEST_CHILD_PROBE_BODY_BOUND"), QString::number(probeBodyBound));
        env.insert(QStringLiteral("LARKSPAN_TEST_CHILD_LINK"), link);
        env.insert(QStringLiteral("LARKSPAN_TEST_CHILD_FOLDER"), downloads());
        env.insert(QStringLiteral("LARKSPAN_TEST_CHILD_NAME"), name);
        child->setProcessEnvironment(env);
        child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=HttpChild.DownloadUntilKilled")});
        ASSERT_TRUE(child->waitForStarted());
    }
    // Under a limit the file's bytes come over the range workers' paced connections only: the
    // probe (the one request without a Range) stops at the body, whatever the file's length.
    void expectPacedConnectionsOnly(int requestsBefore, qint64 connections, const char* what) const
    {
        const QStringList ranges = rangesFrom(requestsBefore);
        EXPECT_EQ(ranges.count(QString()), 1) << what;
        EXPECT_EQ(ranges.size(), 1 + connections) << what;
    }
    // The Range of every request from the index on, sorted.
    QStringList rangesFrom(int index) const
    {
        QStringList out;
        const auto all = server_.requests();
        for (int i = index; i < all.size(); ++i)
            out << all.at(i).value(QStringLiteral("headers")).toMap().value(QStringLiteral("Range")).toString();
        out.sort();
        return out;
    }
    ScriptedServer server_;
    QString sum_;
    // counts the connections of the limit test; outlives every worker (the fixture waits for them)
    std::unique_ptr<LKSpeedGovernor> governor_;
};

TEST_F(ResumeTest, PauseThenResumeFetchesOnlyTheMissingRanges)
{
    // the same with the values in side files, as on a file system without user attributes
    for (bool sideFiles : {false, true}) {
        LKResumeAttributes::setAttributesRefused(sideFiles);
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        TaskPtr t = makeTask(sideFiles ? stallingLink() + QStringLiteral("&side=1") : stallingLink(), QStringLiteral("r.bin"));
        auto op = start(t);
        const auto offsets = waitForFirstPieces();
        ASSERT_EQ(offsets.size(), 5u) << sideFiles;
        op->pauseTask();
        ASSERT_EQ(t->status(), TaskStatusPause);
        EXPECT_EQ(offsetsOf(progressValue()), offsets);
        EXPECT_EQ(QFile::exists(temp() + QStringLiteral(".taskprogress")), sideFiles);

        const int before = server_.requests().size();
        TaskPtr again = storedTask();
        again->setUrlString(t->urlString());
        ASSERT_EQ(runToEnd(again), TaskStatusFinished) << sideFiles;
        EXPECT_EQ(sha256OfFile(finalPath(again)), sum_);
        expectOnlyTheRestFetched(before, offsets);
        EXPECT_FALSE(QFile::exists(temp() + QStringLiteral(".taskprogress")));
    }
    LKResumeAttributes::setAttributesRefused(false);
}

TEST_F(ResumeTest, SideFilesLeftBesideANewTemporaryFileAreGoneAtTheFinish)
{
    // What a program stopped on a file system without user attributes may leave: values of an
    // earlier file of the name, none of this transfer's. The finish takes them away all the same.
    QDir().mkpath(downloads());
    for (const char* name : {LKHttpOperator::kTaskInfoAttribute, LKHttpOperator::kTaskProgressAttribute}) {
        QFile left(LKResumeAttributes::sideFilePath(temp(), name));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write("0:1");
    }
    TaskPtr t = makeTask(plainLink(), QStringLiteral("r.bin"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum_);
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString(), "r.bin");
}

// Not a test of its own: the process that the kill -9 case starts and kills.
TEST(HttpChild, DownloadUntilKilled)
{
    const QString link = qEnvironmentVariable("LARKSPAN_TEST_CHILD_LINK");
    if (link.isEmpty())
        GTEST_SKIP() << "only run by ResumeTest.KillNineThenResume";
    TaskPtr t = Task::initWithURL(link, nullptr);
    t->setPath(qEnvironmentVariable("LARKSPAN_TEST_CHILD_FOLDER"));
    t->setName(qEnvironmentVariable("LARKSPAN_TEST_CHILD_NAME", QStringLiteral("r.bin")));
    t->setStatus(TaskStatusPrepare);
    if (qEnvironmentVariableIsSet("LARKSPAN_TEST_CHILD_PROBE_BODY_BOUND")) {
        LKRetryTimings timings;
        timings.probeBodyBound = qEnvironmentVariable("LARKSPAN_TEST_CHILD_PROBE_BODY_BOUND").toDouble();
        LKHttpWorkerThread::setRetryTimings(timings);
    }
    auto op = LKHttpOperator::initWithTask(t, nullptr);
    op->main();
    QThread::sleep(120); // until killed
}

TEST_F(ResumeTest, KillNineThenResume)
{
    QProcess child;
    startChild(&child, stallingLink(), QStringLiteral("r.bin"));
    ASSERT_EQ(waitForFirstPieces().size(), 5u);
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(5000);
    const auto offsets = offsetsOf(attribute(temp(), LKHttpOperator::kTaskProgressAttribute));

    const int before = server_.requests().size();
    TaskPtr again = storedTask();
    ASSERT_EQ(runToEnd(again), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(again)), sum_);
    expectOnlyTheRestFetched(before, offsets);
}

// A small file's body is kept by the probe until it is whole: a transfer stopped meanwhile has
// nothing of it on disk, and its next run takes the file as the server has it then.
TEST_F(ResumeTest, AStopWhileTheProbeKeepsTheBodyLeavesNothingToStitch)
{
    for (bool kill : {false, true}) {
        const QString name = QStringLiteral("small-%1.bin").arg(int(kill));
        const QString link = server_.base() + QStringLiteral("/f/") + name + QStringLiteral("?rate_once=20000"); // 15 s the first time
        const QString temp = downloads() + QLatin1Char('/') + name + QStringLiteral(".lkspdl");
        served(name, 300000, kill ? 61 : 71);
        const int before = server_.requests().size();
        QProcess child;
        TaskPtr t = makeTask(link, name);
        if (kill) {
            startChild(&child, link, name, 600);
        } else {
            LKRetryTimings timings = LKHttpWorkerThread::retryTimings();
            timings.probeBodyBound = 600;
            LKHttpWorkerThread::setRetryTimings(timings);
            start(t);
        }
        // the probe is under way, and its body comes slowly
        ASSERT_TRUE(waitUntil([&] { return server_.requests().size() > before && QFile::exists(temp); }, 20000)) << kill;
        if (kill) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(5000);
        } else {
            {
                ManualSteadyClock still; // it waits for no bound to pass, nor for the slow body
                ops_.back()->pauseTask();
            }
            EXPECT_EQ(t->status(), TaskStatusPause);
            EXPECT_EQ(delegate_.opened.load(), 0); // no range worker
        }
        EXPECT_TRUE(attribute(temp, LKHttpOperator::kTaskProgressAttribute).isEmpty()) << kill;

        const QString sum = served(name, 300000, kill ? 62 : 72); // the server's file changes
        t->setStatus(TaskStatusPrepare);
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << kill;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << kill;
        EXPECT_EQ(t->name(), name) << kill;
        // the probe of the run after is the whole transfer
        EXPECT_EQ(rangesFrom(before), (QStringList{QString(), QString()})) << kill;
    }
}

TEST_F(ResumeTest, StateThatIsNotTheTransfersOwnIsNotResumed)
{
    struct Case {
        const char* what;
        QString url;
        qint64 filesize;
        QByteArray progress;
        QString finalName;
    } cases[] = {
        {"another link", QStringLiteral("http://elsewhere.example/r.bin"), kSize, "250000:400000:600000:800000:1000000", QStringLiteral("r 2.bin")},
        // its own file, of another state: it starts over in it
        {"another length", plainLink(), 5, "250000:400000:600000:800000:1000000", QStringLiteral("r.bin")},
        {"six slots", plainLink(), kSize, "1:2:3:4:5:6", QStringLiteral("r.bin")},
        {"an offset outside its slot", plainLink(), kSize, "999999:400000", QStringLiteral("r.bin")},
        {"an offset past its slot's end, the others in theirs", plainLink(), kSize, "600000:1000000", QStringLiteral("r.bin")},
        {"garbage", plainLink(), kSize, "12;x", QStringLiteral("r.bin")},
    };
    for (const Case& c : cases) {
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        QFile f(temp());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(int(kSize), 'Z'));
        f.close();
        QJsonObject info{{"url", c.url}, {"path", downloads()}, {"name", "r.bin"}, {"filesize", c.filesize}};
        const QByteArray json = QJsonDocument(info).toJson();
        ASSERT_EQ(setxattr(QFile::encodeName(temp()).constData(), LKHttpOperator::kTaskInfoAttribute, json.constData(), size_t(json.size()), 0), 0);
        ASSERT_EQ(setxattr(QFile::encodeName(temp()).constData(), LKHttpOperator::kTaskProgressAttribute, c.progress.constData(), size_t(c.progress.size()), 0), 0);

        TaskPtr t = Task::initWithURL(plainLink(), nullptr);
        t->setPath(downloads());
        t->setName(QStringLiteral("r.bin"));
        t->setFilesize(kSize);
        t->setRedirectedTrueUrl(plainLink());
        t->setStatus(TaskStatusPrepare);
        ASSERT_EQ(runToEnd(t), TaskStatusFinished) << c.what;
        EXPECT_EQ(t->name(), c.finalName) << c.what;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum_) << c.what;
        if (c.finalName != QLatin1String("r.bin")) { // the other transfer's file is left alone
            EXPECT_EQ(QFileInfo(temp()).size(), kSize) << c.what;
        }
    }
}

TEST_F(ResumeTest, DiskFullFailsTheTransferAndKeepsItsStateForLater)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 950000; // the last range's one write runs out of room
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    TaskPtr t = makeTask(plainLink(), QStringLiteral("r.bin"));
    testing::internal::CaptureStderr();
    const qint64 status = runToEnd(t);
    const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(status, TaskStatusError);
    // the cause, once, in the log and in what the user is told
    const QString cause = QStringLiteral("Writing \"r.bin.lkspdl\" failed: %1.").arg(QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(log.count(cause), 1) << qPrintable(log);
    {
        std::lock_guard g(delegate_.m);
        EXPECT_EQ(delegate_.causes, QStringList{cause});
    }
    EXPECT_FALSE(QFile::exists(finalPath(t)));
    ASSERT_TRUE(QFile::exists(temp()));
    // what the progress value says is on disk really is, and the failed write is not in it
    const QByteArray progress = attribute(temp(), LKHttpOperator::kTaskProgressAttribute);
    if (!progress.isEmpty()) {
        const auto offsets = offsetsOf(progress);
        ASSERT_EQ(offsets.size(), 5u);
        EXPECT_EQ(offsets[4], 800000);
        QFile source(www() + QStringLiteral("/r.bin")), partial(temp());
        ASSERT_TRUE(source.open(QIODevice::ReadOnly) && partial.open(QIODevice::ReadOnly));
        const QByteArray a = source.readAll(), b = partial.readAll();
        for (size_t i = 0; i < 5; ++i) {
            const qint64 start = qint64(i) * 200000;
            EXPECT_EQ(b.mid(start, offsets[i] - start), a.mid(start, offsets[i] - start)) << i;
        }
    }

    t->setStatus(TaskStatusPrepare);
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum_);
}

TEST_F(ResumeTest, EveryStatusOfARunIsSetWithTheOperatorsLockFree)
{
    TaskPtr t = makeTask(plainLink(), QStringLiteral("r.bin"));
    auto op = LKHttpOperator::initWithTask(t, &delegate_);
    StatusLockProbe probe;
    probe.watch(t, op);
    ops_.push_back(op);
    queue_.addOperation(op);
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = probe.seen();
        return !seen.empty() && seen.back().first == TaskStatusFinished;
    }, 60000));
    const auto seen = probe.seen();
    for (const auto& [status, free] : seen)
        EXPECT_TRUE(free) << "status " << status;
}

TEST_F(ResumeTest, AFileThatCannotBeMadeSaysWhy)
{
    // a stored name with no room for the temporary suffix (a folder without write permission
    // would not stop a test run as root)
    TaskPtr t = makeTask(plainLink(), QString(255, QLatin1Char('n')));
    EXPECT_EQ(runToEnd(t), TaskStatusError);
    std::lock_guard g(delegate_.m);
    ASSERT_EQ(delegate_.causes.size(), 1);
    EXPECT_TRUE(delegate_.causes.first().endsWith(QStringLiteral("cannot be made: %1.").arg(QString::fromLocal8Bit(std::strerror(ENAMETOOLONG)))))
        << qPrintable(delegate_.causes.first());
}

TEST_F(ResumeTest, FailedFinalMoveIsNotAFinish)
{
    // Every answer pauses half-way for a second: time to take the temporary file's name away.
    TaskPtr t = makeTask(server_.base() + QStringLiteral("/f/r.bin?stall=1"), QStringLiteral("r.bin"));
    start(t);
    ASSERT_TRUE(waitUntil([&] { return t->status() == TaskStatusActive; }, 10000));
    QFile::remove(temp());
    ASSERT_TRUE(waitUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
    EXPECT_EQ(t->status(), TaskStatusError);
    EXPECT_FALSE(QFile::exists(finalPath(t)));
    // the record and the owner are told why (the error status comes before the owner's report)
    ASSERT_TRUE(waitUntil([&] { return delegate_.failures.load() > 0; }, 10000));
    ASSERT_TRUE(t->lastError());
    EXPECT_TRUE(t->lastError()->text().contains(QStringLiteral("cannot be moved"))) << qPrintable(t->lastError()->text());
    EXPECT_EQ(delegate_.finishes.load(), 0);
    std::lock_guard g(delegate_.m);
    EXPECT_EQ(delegate_.causes, QStringList{t->lastError()->text()});
}

TEST_F(ResumeTest, PerConnectionLimitHolds)
{
    std::atomic<bool> stop{false};
    std::thread governor([&] {
        while (!stop.load()) {
            NotificationCenter::defaultCenter().post(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification), qint64(100000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // At 100,000 B/s a connection's bytes take their time to the last one: the share of the last,
    // partial second must not come at once (a range then ended a second early, over the limit).
    struct Case {
        const char* name;
        qint64 size;
        qint64 perConnection; // the bytes of each connection's range
    };
    for (const Case& c : {Case{"r.bin", kSize, 200000}, Case{"one.bin", 150000, 150000}}) {
        const QString sum = c.size == kSize ? sum_ : served(QLatin1String(c.name), c.size);
        TaskPtr t = makeTask(server_.base() + QStringLiteral("/f/") + QLatin1String(c.name), QLatin1String(c.name));
        const int before = server_.requests().size();
        QElapsedTimer timer;
        timer.start();
        const qint64 status = runToEnd(t);
        const qint64 elapsed = timer.elapsed(); // a lower bound only: how fast is for bench/
        ASSERT_EQ(status, TaskStatusFinished) << c.name;
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << c.name;
        expectPacedConnectionsOnly(before, c.size / c.perConnection, c.name);
        EXPECT_GE(elapsed, c.perConnection * 1000 / 100000) << c.name;
    }
    stop.store(true);
    governor.join();
}

TEST_F(ResumeTest, VideoPagesGoThroughTheHelperFirst)
{
    const QString bin = root() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    const QString argsFile = root() + QStringLiteral("/helper-args");
    QFile helper(bin + QStringLiteral("/yt-dlp"));
    ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
    helper.write(QStringLiteral("#!/usr/bin/python3\nimport sys\nopen(%1, 'a').write(' '.join(sys.argv[1:]) + '\\n')\n"
                                "page = sys.argv[-1]\n"
                                "if 'hang' in page:\n    import time\n    time.sleep(60)\n"
                                "if 'fail' in page:\n    print('ERROR: no video here')\n    sys.exit(1)\n"
                                "if 'refused' in page:\n    print('ERROR: Unable to download API page: Connection refused')\n    sys.exit(1)\n"
                                "print('WARNING: a warning line first')\nprint('My Title/Part 1')\nprint(%2)\nprint('My Title_Part 1-abc.mp4')\n")
                     .arg(QStringLiteral("'%1'").arg(argsFile), QStringLiteral("'%1'").arg(plainLink()))
                     .toUtf8());
    helper.close();
    QFile::setPermissions(bin + QStringLiteral("/yt-dlp"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", (bin + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

    TaskPtr page = makeTask(QStringLiteral("https://www.youtube.com/watch?v=abc"), QStringLiteral("watch"));
    ASSERT_EQ(runToEnd(page), TaskStatusFinished);
    EXPECT_EQ(page->name(), QStringLiteral("My Title_Part 1.mp4"));
    EXPECT_EQ(sha256OfFile(finalPath(page)), sum_);

    // reached through a redirection
    const QString target = QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("http://www.youtube.com/watch?v=def")));
    TaskPtr redirected = makeTask(server_.base() + QStringLiteral("/redirect?to=") + target, QStringLiteral("start"));
    ASSERT_EQ(runToEnd(redirected), TaskStatusFinished);
    EXPECT_EQ(redirected->name(), QStringLiteral("My Title_Part 1 2.mp4"));

    // a page the helper can't resolve is fetched as it is
    TaskPtr failing = makeTask(plainLink() + QStringLiteral("?fail=dailymotion.com/video/x"), QStringLiteral("plain.bin"));
    ASSERT_EQ(runToEnd(failing), TaskStatusFinished);
    EXPECT_EQ(failing->name(), QStringLiteral("r.bin"));
    EXPECT_EQ(sha256OfFile(finalPath(failing)), sum_);

    // nor reached: the helper's reason, at once
    TaskPtr refused = makeTask(QStringLiteral("http://127.0.0.1:%1/x?refused=dailymotion.com/video/x").arg(freePort()), QStringLiteral("refused"));
    EXPECT_EQ(runToEnd(refused), TaskStatusError);
    {
        std::lock_guard g(delegate_.m);
        EXPECT_EQ(delegate_.causes, QStringList{QStringLiteral("The video page cannot be resolved: ERROR: Unable to download API page: Connection refused")});
    }

    QFile args(argsFile);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QStringList calls = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls.first(), QStringLiteral("-f b -g -e --get-filename https://www.youtube.com/watch?v=abc"));

    // a helper that hangs is ended by a pause
    TaskPtr hanging = makeTask(QStringLiteral("https://www.youtube.com/watch?v=hang"), QStringLiteral("hang"));
    auto op = start(hanging);
    ASSERT_TRUE(waitUntil([&] { return args.seek(0) && args.readAll().count('\n') == 5; }, 10000));
    {
        ManualSteadyClock still; // it waits for no bound to pass, nor for the helper
        op->pauseTask();
        queue_.waitUntilAllOperationsAreFinished();
    }
    EXPECT_EQ(hanging->status(), TaskStatusPause);
}

// The helper answers a signed media link; the diagnostics file a user mails gets it as every
// other link: without its query.
TEST_F(ResumeTest, TheVideoHelpersSignedLinkIsRedactedInTheDiagnosticsFile)
{
    Defaults::standard().setDouble(Clock::now(), LKDefaultsKey::UserDiag);
    ASSERT_TRUE(LKAppUtil::endUserDiagnosticEnabled());
    const QString bin = root() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    QFile helper(bin + QStringLiteral("/yt-dlp"));
    ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
    helper.write(QStringLiteral("#!/bin/sh\necho 'Clip'\necho '%1?sig=S1gnatur3&expire=9'\necho 'Clip.mp4'\n").arg(plainLink()).toUtf8());
    helper.close();
    QFile::setPermissions(helper.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", (bin + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

    TaskPtr page = makeTask(QStringLiteral("https://www.youtube.com/watch?v=abc"), QStringLiteral("watch"));
    ASSERT_EQ(runToEnd(page), TaskStatusFinished);
    ops_.clear();
    QFile diag(LKDiagnosticLog::pathForTask(*page));
    ASSERT_TRUE(diag.open(QIODevice::ReadOnly)) << qPrintable(diag.fileName());
    const QString text = QString::fromUtf8(diag.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("get youtube address done. Clip\n") + plainLink() + QStringLiteral("\nClip.mp4")))
        << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("S1gnatur3"))) << qPrintable(text);
}

TEST_F(ResumeTest, NoSecretInTheDiagnosticsFileNorInTheFilesAttributes)
{
    Defaults::standard().setDouble(Clock::now(), LKDefaultsKey::UserDiag);
    ASSERT_TRUE(LKAppUtil::endUserDiagnosticEnabled());
    const QString withLogin = QStringLiteral("http://alice:pa55word@") + server_.base().mid(7);
    // an unfinished transfer's resume state names its link without the password
    TaskPtr paused = makeTask(withLogin + QStringLiteral("/f/r.bin?firstdrop=%1&auth=alice:pa55word").arg(kFirstPiece), QStringLiteral("p.bin"));
    paused->setCookies(QStringLiteral("sid=c00kievalue"));
    auto op = start(paused);
    ASSERT_TRUE(waitUntil([&] { return paused->downloaded() >= 5 * kFirstPiece; }, 20000));
    op->pauseTask();
    const QString state = allAttributes(op->tempFilename());
    EXPECT_TRUE(state.contains(QStringLiteral("alice@127.0.0.1"))) << qPrintable(state);
    for (const char* secret : {"pa55word", "c00kievalue"})
        EXPECT_FALSE(state.contains(QLatin1String(secret))) << secret;

    const QString link = withLogin + QStringLiteral("/f/r.bin?auth=alice:pa55word");
    TaskPtr t = makeTask(link, QStringLiteral("r.bin"));
    t->setCookies(QStringLiteral("sid=c00kievalue"));
    t->setUser(QStringLiteral("alice"));
    t->updateSessionPassword(QStringLiteral("pa55word"));
    ASSERT_EQ(runToEnd(t), TaskStatusFinished);
    EXPECT_EQ(allAttributes(finalPath(t)), QString());
    ops_.clear(); // the file is closed with the finish; nothing is written after
    QFile diag(LKDiagnosticLog::pathForTask(*t));
    ASSERT_TRUE(diag.open(QIODevice::ReadOnly)) << qPrintable(diag.fileName());
    const QString text = QString::fromUtf8(diag.readAll());
    EXPECT_TRUE(QFileInfo(diag.fileName()).fileName().startsWith(QStringLiteral("lksp.")));
    for (const char* expected : {"== transfer init & task summary @@ ", "\turl[ ", "\tstatus:4", "-- new task @@ ", "] H HTTP/1.",
                                 "II end of fetching Content-Length: 1000000", "II FIN postProcessNewTransfer, filesize 1000000",
                                 "II writing [1000000] bytes done :)"})
        EXPECT_TRUE(text.contains(QLatin1String(expected))) << expected;
    for (const char* secret : {"pa55word", "c00kievalue"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d+\\.\\d\\d\\] == transfer init")).match(text).hasMatch());
}

TEST_F(ResumeTest, AFileChangedOnTheServerStartsOverAndIsNeverStitched)
{
    struct Case {
        const char* what;
        const char* query; // of every link of the case
        qint64 newSize;
    } cases[] = {
        {"new validators, the same length", "", kSize},
        {"new validators, a server that ignores If-Range", "&noifrange=1", kSize},
        {"the same validators, a longer file", "&etag=fixed", 1250000},
        {"the same validators, a shorter file", "&etag=fixed", 950000},
        {"the same ETag, only the date new", "&etag=fixed&realdate=1", kSize},
    };
    quint32 seed = 100;
    for (const Case& c : cases) {
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        served(QStringLiteral("r.bin"), kSize); // the fixture's file again
        const QString stalling = stallingLink() + QLatin1String(c.query);
        const QString plain = plainLink() + QStringLiteral("?x=1") + QLatin1String(c.query);
        TaskPtr t = makeTask(stalling, QStringLiteral("r.bin"));
        auto op = start(t);
        ASSERT_EQ(waitForFirstPieces().size(), 5u) << c.what;
        op->pauseTask();
        ASSERT_EQ(t->status(), TaskStatusPause) << c.what;

        const QString newSum = served(QStringLiteral("r.bin"), c.newSize, ++seed); // the server's file changes
        {
            // a second later than the first one, as a date on the server counts seconds
            QFile changed(www() + QStringLiteral("/r.bin"));
            ASSERT_TRUE(changed.open(QIODevice::ReadWrite));
            ASSERT_TRUE(changed.setFileTime(QDateTime::currentDateTime().addSecs(10), QFileDevice::FileModificationTime));
        }
        TaskPtr again = storedTask();
        again->setUrlString(stalling);
        again->setRedirectedTrueUrl(plain);
        const int restarts = delegate_.restarts.load();
        testing::internal::CaptureStderr();
        start(again);
        waitUntil([&] { return delegate_.restarts.load() > restarts || again->status() == TaskStatusFinished || again->status() >= TaskStatusError; }, 20000);
        const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
        ASSERT_EQ(delegate_.restarts.load(), restarts + 1) << c.what << ": finished as " << qPrintable(sha256OfFile(finalPath(again)));
        EXPECT_TRUE(log.contains(QStringLiteral("the file on the server changed"))) << c.what << qPrintable(log);
        EXPECT_FALSE(QFile::exists(temp())) << c.what;

        // what the controller does when told to start over: a new run, which probes again
        again->setUrlString(plain);
        again->setStatus(TaskStatusPrepare);
        ASSERT_EQ(runToEnd(again), TaskStatusFinished) << c.what;
        EXPECT_EQ(sha256OfFile(finalPath(again)), newSum) << c.what;
        EXPECT_EQ(again->filesize(), c.newSize) << c.what;
    }
}

TEST_F(ResumeTest, ASlowTransferKilledResumesFromWhereItStoodASecondBefore)
{
    const QString sum = served(QStringLiteral("slow.bin"), 5000000, 11); // five ranges of 1,000,000
    const QString path = downloads() + QStringLiteral("/slow.bin.lkspdl");
    QProcess child;
    startChild(&child, server_.base() + QStringLiteral("/f/slow.bin?rate=150000"), QStringLiteral("slow.bin"));
    // Every range has bytes on disk, and none is done: what the file says it holds.
    std::vector<qint64> offsets;
    const bool inside = waitUntil([&] {
        offsets = offsetsOf(LKResumeAttributes::getByPath(path, LKHttpOperator::kTaskProgressAttribute, 1024).value_or(QByteArray()));
        if (offsets.size() != 5)
            return false;
        for (size_t i = 0; i < 5; ++i)
            if (offsets[i] <= qint64(i) * 1000000 || offsets[i] >= qint64(i + 1) * 1000000)
                return false;
        return true;
    }, 20000);
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(5000);
    ASSERT_TRUE(inside) << "the progress on disk: " << offsets.size() << " values";
    offsets = offsetsOf(attribute(path, LKHttpOperator::kTaskProgressAttribute));

    const int before = server_.requests().size();
    TaskPtr again = Task::initWithURL(server_.base() + QStringLiteral("/f/slow.bin?rate=150000"), nullptr);
    again->setPath(downloads());
    again->setName(QStringLiteral("slow.bin"));
    again->setFilesize(5000000);
    again->setRedirectedTrueUrl(server_.base() + QStringLiteral("/f/slow.bin"));
    again->setStatus(TaskStatusPrepare);
    ASSERT_EQ(runToEnd(again), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(again)), sum);
    QStringList expected;
    for (size_t i = 0; i < 5; ++i)
        expected << QStringLiteral("bytes=%1-%2").arg(offsets[i]).arg(qint64(i + 1) * 1000000 - 1);
    expected.sort();
    EXPECT_EQ(rangesFrom(before), expected);
}

// Ranges that move on steadily have their progress on disk a quarter second (of the engine's
// clock) after they moved, however few bytes that was: a kill a second later resumes from where
// they stood, not from where they stood megabytes before. The clock stands still but for one
// step of half a second, less than a worker waits before it hands a short piece over.
TEST_F(ResumeTest, TheProgressOfRangesOnTheMoveIsOnDiskWithinAQuarterSecond)
{
    ManualSteadyClock clock;
    constexpr qint64 kRange = 1500000; // five ranges, less in all than a store for the bytes alone
    served(QStringLiteral("steady.bin"), 5 * kRange, 12);
    TaskPtr t = makeTask(server_.base() + QStringLiteral("/f/steady.bin?rate=400000"), QStringLiteral("steady.bin"));
    start(t);
    const QString path = downloads() + QStringLiteral("/steady.bin.lkspdl");
    const auto progress = [&] {
        return LKResumeAttributes::getByPath(path, LKHttpOperator::kTaskProgressAttribute, 1024).value_or(QByteArray());
    };
    ASSERT_TRUE(waitUntil([&] { return delegate_.connections.load() == 5; }, 30000));
    const QByteArray split = progress(); // where the ranges begin
    clock.advance(0.5);
    QByteArray stored;
    ASSERT_TRUE(waitUntil([&] {
        stored = progress();
        return stored != split || t->status() == TaskStatusFinished || t->status() >= TaskStatusError;
    }, 60000));
    // stored for the time gone by, before any range was done
    const std::vector<qint64> offsets = offsetsOf(stored);
    ASSERT_EQ(offsets.size(), 5u) << stored.constData();
    for (size_t i = 0; i < offsets.size(); ++i)
        EXPECT_LT(offsets[i], qint64(i + 1) * kRange) << "range " << i << " of " << stored.constData();
}

TEST_F(ResumeTest, TransfersOfOneNameOrOfNoNameYetEachGetAFileOfTheirOwn)
{
    const QString sum = served(QStringLiteral("same.bin"), 300000, 21);
    std::vector<TaskPtr> tasks;
    for (int i = 0; i < 12; ++i) {
        tasks.push_back(makeTask(server_.base() + QStringLiteral("/f/same.bin?named=%1").arg(i), QStringLiteral("same.bin")));
        TaskPtr unnamed = Task::initWithURL(server_.base() + QStringLiteral("/f/same.bin?unnamed=%1").arg(i), nullptr);
        unnamed->setPath(downloads());
        unnamed->setStatus(TaskStatusPrepare);
        tasks.push_back(unnamed);
    }
    for (const TaskPtr& t : tasks)
        start(t);
    ASSERT_TRUE(waitUntil([&] {
        for (const TaskPtr& t : tasks)
            if (t->status() != TaskStatusFinished && t->status() < TaskStatusError)
                return false;
        return true;
    }, 60000));
    QSet<QString> names;
    for (const TaskPtr& t : tasks) {
        EXPECT_EQ(t->status(), TaskStatusFinished) << qPrintable(t->urlString());
        names.insert(t->name());
        EXPECT_EQ(sha256OfFile(finalPath(t)), sum) << qPrintable(t->name());
    }
    EXPECT_EQ(names.size(), qsizetype(tasks.size()));
    const QStringList left = QDir(downloads()).entryList(QDir::Files);
    EXPECT_EQ(left.size(), qsizetype(tasks.size())) << qPrintable(left.join(QLatin1Char(' ')));
    EXPECT_TRUE(QDir(downloads()).entryList({QStringLiteral("*.lkspdl")}, QDir::Files).isEmpty());
}

TEST_F(ResumeTest, TransfersStartedTogetherIntoAFolderNotYetThereAllGetTheirFiles)
{
    // A batch handed over before the download folder exists (a new account's): each transfer
    // that finds it missing makes it, and one that finds it made meanwhile by another tries its
    // file again.
    const QString sum = served(QStringLiteral("new.bin"), 20000, 23);
    Defaults& d = Defaults::standard();
    const QString first = d.stringForKey(LKDefaultsKey::HttpDownloadPath), second = d.stringForKey(LKDefaultsKey::HttpDownloadPath2);
    for (int round = 0; round < 20; ++round) {
        const QString folder = downloads() + QStringLiteral("/new-%1/deeper").arg(round);
        d.setString(folder, QString::fromLatin1(LKDefaultsKey::HttpDownloadPath));
        d.setString(folder, QString::fromLatin1(LKDefaultsKey::HttpDownloadPath2));
        std::vector<TaskPtr> tasks;
        for (int i = 0; i < 8; ++i) {
            tasks.push_back(makeTask(server_.base() + QStringLiteral("/f/new.bin?n=%1").arg(i), QStringLiteral("new-%1.bin").arg(i)));
            tasks.back()->setPath(folder);
        }
        for (const TaskPtr& t : tasks)
            start(t);
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(tasks.begin(), tasks.end(), [](const TaskPtr& t) {
                return t->status() == TaskStatusFinished || t->status() >= TaskStatusError;
            });
        }, 60000));
        for (const TaskPtr& t : tasks) {
            EXPECT_EQ(t->status(), TaskStatusFinished) << round << " " << qPrintable(t->lastError() ? t->lastError()->text() : QString());
            EXPECT_EQ(sha256OfFile(folder + QLatin1Char('/') + t->name()), sum);
        }
        if (HasFailure())
            break;
    }
    d.setString(first, QString::fromLatin1(LKDefaultsKey::HttpDownloadPath));
    d.setString(second, QString::fromLatin1(LKDefaultsKey::HttpDownloadPath2));
}

TEST_F(ResumeTest, TheOverallLimitHoldsFromTheFirstSecondAndNeverStopsATransfer)
{
    governor_ = std::make_unique<LKSpeedGovernor>(true);
    LKSpeedGovernor& governor = *governor_;
    delegate_.governor = &governor;
    Defaults& d = Defaults::standard();
    d.setBool(true, LKDefaultsKey::OverallDownloadLimit);
    d.setInteger(250, LKDefaultsKey::OverallDownloadSpeed);

    // Set while nothing runs: the next transfer is held from its first byte, whether its probe
    // could have brought the whole file or not.
    const QString small = served(QStringLiteral("small.bin"), 400000, 30);
    struct First {
        const char* name;
        qint64 size;
        QString sum;
        qint64 connections;
    };
    for (const First& f : {First{"small.bin", 400000, small, 1}, First{"r.bin", kSize, sum_, 5}}) {
        TaskPtr first = makeTask(server_.base() + QStringLiteral("/f/") + QLatin1String(f.name), QStringLiteral("first-") + QLatin1String(f.name));
        const int before = server_.requests().size();
        QElapsedTimer timer;
        timer.start();
        ASSERT_EQ(runToEnd(first), TaskStatusFinished) << f.name;
        EXPECT_GE(timer.elapsed(), (f.size - 250000) * 1000 / 250000) << f.name; // the first second's share comes at once
        EXPECT_EQ(sha256OfFile(finalPath(first)), f.sum) << f.name;
        expectPacedConnectionsOnly(before, f.connections, f.name);
    }

    // Set while a transfer runs unlimited: it goes on at the limit, never stopped for a while.
    d.setBool(false, LKDefaultsKey::OverallDownloadLimit);
    const QString sum = served(QStringLiteral("big.bin"), 6000000, 31);
    TaskPtr t = makeTask(server_.base() + QStringLiteral("/f/big.bin?rate=400000"), QStringLiteral("big.bin"));
    start(t);
    ASSERT_TRUE(waitUntil([&] { return t->downloaded() >= 1000000; }, 20000));
    governor.updateTask(t);
    std::atomic<bool> limited{false};
    NotificationRegistration limit(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification),
                                   [&limited](const Notification& n) { limited = limited || n.object.toLongLong() > 0; });
    d.setBool(true, LKDefaultsKey::OverallDownloadLimit);
    ASSERT_TRUE(waitUntil([&] { return limited.load(); }, 5000));
    // For three seconds under the limit: bytes keep coming, and the rate shown is never 0.
    QElapsedTimer under;
    under.start();
    while (under.elapsed() < 3000 && t->status() == TaskStatusActive) {
        const qint64 at = t->downloaded();
        ASSERT_TRUE(waitUntil([&] { return t->downloaded() > at || t->status() != TaskStatusActive; }, 1500))
            << "nothing arrived for 1.5 s at " << at;
        if (under.elapsed() > 1000)
            EXPECT_GT(t->rate(), 0) << "at " << t->downloaded();
    }
    EXPECT_LT(t->downloaded(), 6000000); // held: 250,000 a second cannot have fetched the rest
    d.setBool(false, LKDefaultsKey::OverallDownloadLimit);
    ASSERT_TRUE(waitStatus(t, {TaskStatusFinished}, 60000));
    EXPECT_EQ(sha256OfFile(finalPath(t)), sum);
}
