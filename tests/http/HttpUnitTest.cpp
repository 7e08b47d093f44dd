// Pieces of the engine that need no server: names, resume values, the error window.
#include "HttpFixture.h"

#include "http/LKResumeAttributes.h"
#include "platform/RefTime.h"

#include <atomic>
#include <thread>

// Calls the static naming, resume-value and rename helpers directly, and feeds failures by hand to
// operators built on tasks that are never started here. Table-driven tests stream the failing
// row's input or label into the message, so a new case is usually one more row. Tests that touch
// files work in a QTemporaryDir of their own. The switch that refuses attributes is static and
// outlives a test unless it is put back.
TEST(HttpNames, ContentDispositionFormsSeenInTheWild)
{
    // The extended form filename* wins over plain filename in either order, and its bytes are
    // decoded by the charset it names: %A3 becomes £ under iso-8859-1. Inside quotes a semicolon
    // belongs to the name and \" yields a bare quote. Directory parts come back unchanged, so a
    // caller cannot take the result for a plain file name.
    struct Case {
        const char* header;
        const char* name;
    } cases[] = {
        {"attachment; filename=\"report 1.pdf\" ", "report 1.pdf"},
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment;filename=report.pdf;size=100", "report.pdf"},
        {"inline; FILENAME=\"upper.txt\"", "upper.txt"},
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "naïve file.txt"},
        {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''real%E2%82%AC.txt", "real€.txt"},
        {"attachment; filename*=utf-8'en'%E6%96%87.txt; filename=\"x.txt\"", "文.txt"},
        {"attachment; filename*=iso-8859-1'en'%A3%20rates.txt", "£ rates.txt"},
        {"attachment; filename=\"semi;colon.txt\"", "semi;colon.txt"},
        {"attachment; filename=\"a\\\"b.txt\"", "a\"b.txt"},
        {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},
        {"attachment; filename=%E6%96%87.txt", "%E6%96%87.txt"}, // decoded later, with every name
        {"attachment", ""},
        {"attachment; filename=\"\"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LKHttpOperator::fileNameFromContentDisposition(QString::fromUtf8(c.header)), QString::fromUtf8(c.name)) << c.header;
}

TEST(HttpNames, NumberedNamesSkipTakenNamesAndUnfinishedOnes)
{
    QTemporaryDir dir;
    // ASSERT_TRUE leaves only this lambda when the open fails; the test itself carries on with the
    // file missing.
    const auto touch = [&](const char* name) { QFile f(dir.path() + QLatin1Char('/') + QLatin1String(name)); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); };
    touch("report.pdf");
    touch("notes");
    touch("archive.tar.gz");
    touch("movie.mkv");
    touch("movie 2.mkv.lkspdl");
    // The number goes before the last dot, or at the end when there is none, and counting starts
    // at 2. For movie.mkv, 2 is skipped because movie 2.mkv.lkspdl already holds that name, which
    // gives 3.
    struct Case {
        const char* name;
        const char* numbered;
    } cases[] = {
        {"free.bin", "free.bin"},
        {"report.pdf", "report 2.pdf"},
        {"notes", "notes 2"},
        {"archive.tar.gz", "archive.tar 2.gz"},
        {"movie.mkv", "movie 3.mkv"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LKHttpOperator::generateNumberedNewName(QLatin1String(c.name), dir.path()), QLatin1String(c.numbered)) << c.name;
    // The directory is looked at afresh on each call, so taking 2 moves the next answer to 3.
    touch("report 2.pdf");
    EXPECT_EQ(LKHttpOperator::generateNumberedNewName(QStringLiteral("report.pdf"), dir.path()), QStringLiteral("report 3.pdf"));
}

TEST(HttpResume, ProgressValuesAreCheckedNotTrusted)
{
    // One to five offsets are accepted, and one bad field rejects the whole value, not just that
    // field. The last row is larger than qint64 can hold (9223372036854775807) and has to be
    // refused, not wrapped.
    struct Case {
        const char* value;
        std::vector<qint64> offsets; // empty: rejected
    } cases[] = {
        {"262144:750000", {262144, 750000}},
        {"7", {7}},
        {"1:2:3:4:5", {1, 2, 3, 4, 5}},
        {"1:2:3:4:5:6", {}},
        {"", {}},
        {"12:", {}},
        {"12:-5", {}},
        {"12 :5", {}},
        {"abc", {}},
        {"99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        const auto got = LKHttpOperator::parseProgressValue(QByteArray(c.value));
        // An empty list in the table stands for no result at all. In the other branch value_or
        // turns a wrongly rejected value into an empty list, so the comparison fails without
        // throwing.
        if (c.offsets.empty())
            EXPECT_FALSE(got.has_value()) << c.value;
        else
            EXPECT_EQ(got.value_or(std::vector<qint64>{}), c.offsets) << c.value;
    }
}

TEST(HttpResume, SideFileTakesTheValuesWhereAttributesAreRefused)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/a.bin.lkspdl");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // From here to the reset at the end use EXPECT, not ASSERT: an early return would leave
    // attributes refused for tests that run later in the same process.
    LKResumeAttributes::setAttributesRefused(true);
    EXPECT_TRUE(LKResumeAttributes::set(f.handle(), path, LKHttpOperator::kTaskProgressAttribute, "10:20"));
    EXPECT_EQ(LKResumeAttributes::get(f.handle(), path, LKHttpOperator::kTaskProgressAttribute, 1024).value_or("none"), QByteArray("10:20"));
    EXPECT_TRUE(QFile::exists(path + QStringLiteral(".taskprogress")));
    // Only the side files move; a.bin.lkspdl keeps its name. No data file exists under the new
    // path, so the value read next can only come from the side file.
    LKResumeAttributes::moveSideFiles(path, path + QStringLiteral("2"));
    EXPECT_EQ(LKResumeAttributes::getByPath(path + QStringLiteral("2"), LKHttpOperator::kTaskProgressAttribute, 1024).value_or("none"), QByteArray("10:20"));
    LKResumeAttributes::removeSideFiles(path + QStringLiteral("2"));
    EXPECT_FALSE(LKResumeAttributes::getByPath(path + QStringLiteral("2"), LKHttpOperator::kTaskProgressAttribute, 1024).has_value());
    LKResumeAttributes::setAttributesRefused(false);
}

TEST(HttpErrors, EleventhFailureWithinTwoMinutesFailsTheTransfer)
{
    // The clock runs on from row to row without being rewound. Rows stay independent because each
    // builds a new task and operator, so the ten failures of the first row do not count towards
    // the second.
    ManualClock clock;
    struct Case {
        const char* what;
        // Eleven failures have ten gaps: at 11.9 s they span 119 s and fall inside the 120 s
        // window, at 13 s they span 130 s, so no window ever holds eleven.
        double spacing; // seconds between failures
        int failures;
        int lastAnswer;
        bool progress = false; // every failed attempt brought new bytes
        bool busy = false;     // the server answered 503 or 429
        int code = 22;         // the server answered with an error
    } cases[] = {
        {"ten quick failures", 1.0, 10, LKHTTPWorkerThreadDelegate::TryAgain},
        {"eleven quick failures", 1.0, 11, LKHTTPWorkerThreadDelegate::TransferFailed},
        {"eleven within 120 s", 11.9, 11, LKHTTPWorkerThreadDelegate::TransferFailed},
        {"spread thinner than 11 per 120 s", 13.0, 40, LKHTTPWorkerThreadDelegate::TryAgain},
        {"quick failures that each made progress", 0.01, 40, LKHTTPWorkerThreadDelegate::TryAgain, true},
        {"quick busy answers", 0.01, 40, LKHTTPWorkerThreadDelegate::TryAgain, false, true},
        // a server that cannot be reached or drops connections is waited for with growing
        // pauses, until nothing new has come for the bound
        {"quick dropped connections", 0.01, 40, LKHTTPWorkerThreadDelegate::TryAgain, false, false, 56},
        {"quick refused connections", 0.01, 40, LKHTTPWorkerThreadDelegate::TryAgain, false, false, 7},
    };
    for (const Case& c : cases) {
        TaskPtr task = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/x.bin"), nullptr);
        task->setStatus(TaskStatusActive);
        auto op = LKHttpOperator::initWithTask(task, nullptr);
        int answer = -2;
        for (int i = 0; i < c.failures; ++i) {
            // The second argument cycles through 0 to 4, so none of its values occurs more than
            // three times in eleven failures. The limit is reached only because failures are
            // counted together for the whole operator.
            answer = op->shouldStopAtError(c.code, i % 5, c.progress, c.busy);
            // Every answer before the last must be TryAgain, so failing too early is caught as
            // well as failing too late.
            if (i + 1 < c.failures) {
                ASSERT_EQ(answer, LKHTTPWorkerThreadDelegate::TryAgain) << c.what << " at " << i;
            }
            clock.advance(c.spacing);
        }
        EXPECT_EQ(answer, c.lastAnswer) << c.what;
        // shouldStopAtError sets the task's error status itself; TryAgain must leave the task
        // active.
        EXPECT_EQ(task->status(), c.lastAnswer == LKHTTPWorkerThreadDelegate::TransferFailed ? TaskStatusError : TaskStatusActive) << c.what;
    }
}

TEST(HttpErrors, AFailureIsSetWithTheOperatorsLockFree)
{
    TaskPtr task = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/x.bin"), nullptr);
    task->setStatus(TaskStatusActive);
    auto op = LKHttpOperator::initWithTask(task, nullptr);
    StatusLockProbe probe;
    // Watching has to begin before the failures, or the status change would go unseen.
    probe.watch(task, op);
    for (int i = 0; i < 11; ++i)
        op->shouldStopAtError(22, 0, false, false);
    using Seen = std::vector<std::pair<qint64, bool>>;
    // Exactly one entry is expected, so setting the error status twice would fail too.
    EXPECT_EQ(probe.seen(), (Seen{{TaskStatusError, true}}));
}

TEST(HttpErrors, NoFailureIsCountedOnceTheTransferIsNotActive)
{
    TaskPtr task = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/x.bin"), nullptr);
    task->setStatus(TaskStatusPause);
    auto op = LKHttpOperator::initWithTask(task, nullptr);
    // The inactive status is honoured from the first call, and none of the twenty may replace the
    // pause with an error.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(op->shouldStopAtError(7, 0, false, false), LKHTTPWorkerThreadDelegate::StopQuietly);
    EXPECT_EQ(task->status(), TaskStatusPause);
}

TEST(HttpNames, TheRenameAndTheOperatorFollowingItMoveTheFileOnceAndKeepTheNewName)
{
    // The user's rename and the operator that follows the new name as it finishes move the same
    // file at the same moment; whichever comes second finds it moved and must not undo the name.
    QTemporaryDir dir;
    TaskPtr task = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/x.bin"), nullptr);
    task->setPath(dir.path());
    // One round could pass by lucky timing, so the race is repeated, with fresh names so that no
    // file from an earlier round is in the way.
    for (int round = 0; round < 400; ++round) {
        const QString oldName = QStringLiteral("a%1.bin").arg(round), newName = QStringLiteral("b%1.bin").arg(round);
        QFile f(dir.path() + QLatin1Char('/') + oldName + QStringLiteral(".lkspdl"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        // The task must carry the new name before the movers start, because renameFrom refuses a
        // new name that differs from the task's.
        task->setName(newName);
        std::atomic<int> ready{0};
        const auto mover = [&] {
            ++ready;
            // Each thread waits until both have arrived, so the two renames start as close
            // together as possible.
            while (ready.load() < 2)
                std::this_thread::yield();
            (void)LKHttpOperator::renameFrom(oldName, newName, task);
        };
        std::thread user(mover), engine(mover);
        user.join();
        engine.join();
        // A second mover that took the already moved file for a stranger's would number the name,
        // giving b0 2.bin instead of b0.bin.
        ASSERT_EQ(task->name().toStdString(), newName.toStdString()) << "round " << round;
        ASSERT_TRUE(QFileInfo::exists(dir.path() + QLatin1Char('/') + newName + QStringLiteral(".lkspdl"))) << "round " << round;
    }
}

TEST(HttpNames, RenamingAnUnfinishedTransferMovesItsFile)
{
    QTemporaryDir dir;
    TaskPtr task = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/x.bin"), nullptr);
    task->setPath(dir.path());
    task->setName(QStringLiteral("old.bin"));
    // No file exists yet either, so this message also shows that the name is checked before the
    // disk.
    EXPECT_EQ(LKHttpOperator::renameFrom(QStringLiteral("old.bin"), QStringLiteral("other.bin"), task).error().text(), QStringLiteral("New name does not match Task record"));
    task->setName(QStringLiteral("new.bin"));
    EXPECT_EQ(LKHttpOperator::renameFrom(QStringLiteral("old.bin"), QStringLiteral("new.bin"), task).error().text(), QStringLiteral("Old file does not exist"));
    // Each file contains its own original name, which later tells the moved file from the one that
    // was already there.
    const auto touch = [&](const char* name) { QFile f(dir.path() + QLatin1Char('/') + QLatin1String(name)); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write(name); };
    touch("old.bin.lkspdl");
    touch("new.bin.lkspdl"); // someone else's unfinished file
    EXPECT_TRUE(LKHttpOperator::renameFrom(QStringLiteral("old.bin"), QStringLiteral("new.bin"), task));
    // The taken name is not overwritten: the file goes to the next free number and the task's name
    // follows it.
    EXPECT_EQ(task->name(), QStringLiteral("new 2.bin"));
    QFile moved(dir.path() + QStringLiteral("/new 2.bin.lkspdl"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("old.bin.lkspdl"));
    QFile kept(dir.path() + QStringLiteral("/new.bin.lkspdl"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("new.bin.lkspdl"));
}
