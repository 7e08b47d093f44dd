/*
 * Exercises the platform layer's small classes: the Base32 and bencode codecs, the clock and its
 * hand-moved substitutes, observers, calls sent to the main thread, stored settings and the
 * operation queue. Most tests build their own objects, but the clock and Defaults::standard() are
 * shared by the process, so a substitute clock acts only while it is in scope. The threaded tests
 * line their threads up with atomic flags and joins, and use short sleeps to hold a state open
 * long enough to be seen. The main thread test needs a QCoreApplication and must itself run on the
 * main thread.
 */
#include "platform/Base32.h"
#include "platform/Bencode.h"
#include "platform/Defaults.h"
#include "platform/KeyObservable.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(Base32, Rfc4648Vectors)
{
    // Input lengths 0 to 6 cover each padding case. Five bytes fill eight characters exactly; "f"
    // is 01100110, which splits into 01100 (12, M) and 11000 (24, Y, filled up with two zero
    // bits), and six "=" complete the group.
    const struct { const char* in; const char* out; } cases[] = {
        {"", ""}, {"f", "MY======"}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base32::encode(QByteArray(c.in)), QString::fromLatin1(c.out)) << c.in;
        EXPECT_EQ(Base32::decode(QString::fromLatin1(c.out)).value(), QByteArray(c.in)) << c.out;
        EXPECT_EQ(Base32::decode(QString::fromLatin1(c.out).toLower()).value(), QByteArray(c.in));
    }
    EXPECT_EQ(Base32::encode("fooba", true), QStringLiteral("mzxw6ytb"));
    // The digit 1 is not in the Base32 alphabet, which has A to Z and 2 to 7.
    EXPECT_FALSE(Base32::decode(QStringLiteral("MZ1W")).has_value());
}

TEST(Bencode, WriterSortsKeysByByteValue)
{
    BValue::Dict d;
    d.emplace(QByteArray("b"), BValue::integer(1));
    // Inserted between "b" and "B" so that insertion order cannot pass for sorted order. The bytes
    // must compare as unsigned: B is 0x42, b is 0x62 and this key starts with 0xc3, so it comes
    // last; as signed values it would come first.
    d.emplace(QByteArray("\xc3\xa9", 2), BValue::bytes("x"));
    d.emplace(QByteArray("B"), BValue::list({BValue::integer(-3), BValue::bytes("")}));
    // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
    // and the 1 of "1:x" would become part of it.
    EXPECT_EQ(Bencode::encode(BValue::dict(d)), QByteArray("d1:Bli-3e0:e1:bi1e2:\xc3\xa9" "1:xe"));
}

TEST(Bencode, ReaderKeepsRawSpans)
{
    const QByteArray data("d4:infod4:name1:a6:lengthi5ee1:zi0ee");
    auto v = Bencode::decode(data);
    ASSERT_TRUE(v.has_value());
    const BValue* info = v->find("info");
    ASSERT_NE(info, nullptr);
    // The inner dictionary starts at offset 7, after "d4:info", and is 22 bytes long, including
    // its closing e. The exact source bytes matter because a torrent's info hash is computed over
    // them, not over a re-encoded copy.
    EXPECT_EQ(data.mid(info->rawOffset(), info->rawLength()), QByteArray("d4:name1:a6:lengthi5ee"));
    EXPECT_EQ(info->find("length")->toInteger(), 5);
}

TEST(Bencode, ReaderRefusesBadInput)
{
    // Among these are a number too large for 64 bits, a string shorter than its stated length, a
    // dictionary with an integer as key, and data left over after a complete value. 4294967296 is
    // 2^32, which would turn into 0 if the length were cut to 32 bits.
    const char* bad[] = {"", "i", "i12", "ie", "i-e", "i99999999999999999999e", "5:abc", "l", "d1:a",
                         "di1ei2ee", "x", "i1ei2e", "-1:a", "4294967296:a",
                         // lengths near 2^63: the position must never wrap around
                         "9223372036854775807:a", "l9223372036854775806:abe", "d1:a9223372036854775800:xe"};
    for (const char* b : bad) {
        const auto r = Bencode::decode(QByteArray(b));
        ASSERT_FALSE(r.has_value()) << b;
        EXPECT_FALSE(r.error().text().isEmpty()) << b; // the log says why the torrent was refused
    }
    // Both nested lists are well formed, so only their depth tells them apart: 100 levels are
    // refused and 20 are read.
    EXPECT_FALSE(Bencode::decode(QByteArray(100, 'l') + QByteArray(100, 'e')).has_value());
    EXPECT_TRUE(Bencode::decode(QByteArray(20, 'l') + QByteArray(20, 'e')).has_value());
    EXPECT_EQ(Bencode::decode("i-9223372036854775807e")->toInteger(), -9223372036854775807LL);
}

TEST(Clock, ManualClockIsInjectable)
{
    {
        // Replaces the time behind Clock::now() until the end of this block; the check after the
        // block shows that the system time is back.
        ManualClock clock(1000.0);
        EXPECT_DOUBLE_EQ(Clock::now(), 1000.0);
        clock.advance(2.5);
        EXPECT_DOUBLE_EQ(Clock::now(), 1002.5);
    }
    // Times count seconds from the start of 2001 in UTC, so 600000000, about 6944 days, falls in
    // early January 2020.
    EXPECT_GT(Clock::now(), 600000000.0); // system time is after 2020
    EXPECT_DOUBLE_EQ(Clock::fromDateTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)), 0.0);
}

// Workers that pause together on a hand-moved clock, which the test moves on as each pause
// begins: every pause is seen, with the length asked for, however the moves fall.
TEST(Clock, PausesOnAHandMovedClockAreSeenWithTheirLengthsWhileItMoves)
{
    ManualSteadyClock clock;
    constexpr int kRounds = 300, kWorkers = 3;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> done{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i)
            workers.emplace_back([&] {
                Clock::sleepFor(1.0, nullptr);
                ++done;
            });
        // The workers reach their pauses at different moments, so one move may release one, two or
        // all three of them. The test keeps moving the clock until each has counted itself done,
        // and only then joins.
        while (done.load() < kWorkers)
            clock.advanceToNextWait(5);
        for (std::thread& w : workers)
            w.join();
    }
    const std::vector<double> pauses = clock.sleepsBegun();
    ASSERT_EQ(pauses.size(), size_t(kRounds * kWorkers));
    for (double p : pauses)
        ASSERT_DOUBLE_EQ(p, 1.0);

    // a bound ends the pause early, and a bound already passed makes none
    const auto now = Clock::steady();
    Clock::sleepFor(5.0, nullptr, now); // returns at once
    // The clock stands still between moves, so the bound lies exactly 2 seconds ahead and cuts the
    // 5 second pause to 2.
    std::thread bounded([&] { Clock::sleepFor(5.0, nullptr, now + std::chrono::seconds(2)); });
    EXPECT_DOUBLE_EQ(clock.advanceToNextWait(10000), 2.0);
    bounded.join();
    // 300 rounds of 3 workers make 900 pauses. Only the bounded one is added: the call whose bound
    // had already passed is not recorded.
    EXPECT_EQ(clock.sleepsBegun().size(), size_t(kRounds * kWorkers + 1));
    EXPECT_DOUBLE_EQ(clock.sleepsBegun().back(), 2.0);
}

TEST(NotificationCenter, DeliversByNameAndObjectFilter)
{
    NotificationCenter center;
    QStringList seen;
    auto a = center.addObserver("n1", [&](const Notification& n) { seen << "a:" + n.object.toString(); });
    auto b = center.addObserver("n1", [&](const Notification& n) { seen << "b:" + n.object.toString(); }, QStringLiteral("x"));
    center.post("n1", QStringLiteral("x"));
    center.post("n1", QStringLiteral("y"));
    center.post("n2", QStringLiteral("x"));
    // Observer a has no object filter and b accepts only "x". The first post reaches both in the
    // order they were added, the second only a, and the third has a name neither asked for.
    EXPECT_EQ(seen, (QStringList{"a:x", "b:x", "a:y"}));
    center.removeObserver(a);
    center.removeObserver(b);
    center.post("n1", QStringLiteral("x"));
    EXPECT_EQ(seen.size(), 3);
}

TEST(NotificationCenter, HandlerMayRemoveItselfAndRemovalWaitsForRunningCall)
{
    NotificationCenter center;
    quint64 token = 0;
    int calls = 0;
    // The handler captures token by reference, so it sees the value assigned once addObserver
    // returns. Removal from inside the handler must not wait for the running call, or it would
    // wait for itself.
    token = center.addObserver("n", [&](const Notification&) { ++calls; center.removeObserver(token); });
    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, 1);

    std::atomic<bool> inside{false}, release{false}, finished{false};
    auto slow = center.addObserver("s", [&](const Notification&) {
        inside = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    });
    std::thread poster([&] { center.post("s"); });
    while (!inside)
        std::this_thread::yield();
    // Removal starts while the handler is known to be running, and the delay keeps it there for a
    // while. If removeObserver returned without waiting, finished would most likely still be false
    // at the check.
    std::thread releaser([&] { QThread::msleep(50); release = true; });
    center.removeObserver(slow);
    EXPECT_TRUE(finished.load());
    poster.join();
    releaser.join();
}

TEST(KeyObservable, GivesOldAndNewValue)
{
    struct Record : KeyObservable {
        // The new value is stored before observers are told, so the old one is saved first to be
        // passed along.
        void set(int v) { int old = v_; v_ = v; didChangeValueForKey("v", old, v); }
        int v_ = 0;
    } r;
    QList<QPair<int, int>> changes;
    auto t = r.addKeyObserver("v", [&](const QString&, const QVariant& o, const QVariant& n) { changes.append({o.toInt(), n.toInt()}); });
    r.set(4);
    r.set(7);
    r.removeKeyObserver(t);
    r.set(9);
    EXPECT_EQ(changes, (QList<QPair<int, int>>{{0, 4}, {4, 7}}));
}

TEST(MainThread, WaitingRunsAtOnceOnMainAndBlocksFromWorker)
{
    bool ran = false;
    MainThread::run([&] { ran = true; }, true);
    EXPECT_TRUE(ran);

    bool queued = false;
    // Without waiting, the call is queued even when made on the main thread, and runs only once
    // events are processed.
    MainThread::run([&] { queued = true; }, false);
    EXPECT_FALSE(queued);
    QCoreApplication::processEvents();
    EXPECT_TRUE(queued);

    std::atomic<bool> workerSawResult{false};
    std::atomic<bool> onMain{false};
    std::thread worker([&] {
        bool done = false;
        // done can be a plain local because the waiting call returns only after the main thread
        // has run the function.
        MainThread::run([&] { done = true; onMain = MainThread::isMainThread(); }, true);
        workerSawResult = done;
    });
    // This wait processes events, which is what lets the worker's function run here. Joining first
    // would hang: the main thread would wait for a worker that is waiting for it.
    QTRY_VERIFY_WITH_TIMEOUT(workerSawResult.load(), 5000);
    worker.join();
    EXPECT_TRUE(onMain.load());
}

TEST(Defaults, TypedReadsRegistrationAndObservation)
{
    Defaults& d = Defaults::standard();
    d.registerDefaults({{"RegKey", 5}});
    EXPECT_EQ(d.integerForKey("RegKey"), 5);
    // A registered value answers reads but does not count as stored. It is also the old value an
    // observer gets on the first write, 5 here, and what reads fall back to after the stored 12 is
    // removed.
    EXPECT_FALSE(d.hasKey("RegKey"));
    QVariant oldSeen, newSeen;
    auto t = d.addObserver("RegKey", [&](const QString&, const QVariant& o, const QVariant& n) { oldSeen = o; newSeen = n; });
    d.setInteger(12, "RegKey");
    d.setBool(true, "Flag");
    d.setDouble(2.5, "Dbl");
    d.removeObserver(t);
    EXPECT_EQ(oldSeen.toInt(), 5);
    EXPECT_EQ(newSeen.toInt(), 12);
    ASSERT_TRUE(d.synchronize());
    EXPECT_TRUE(d.filePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));

    d.reopen(); // read back from the INI file, where everything is text
    EXPECT_EQ(d.integerForKey("RegKey"), 12);
    EXPECT_TRUE(d.boolForKey("Flag"));
    EXPECT_DOUBLE_EQ(d.doubleForKey("Dbl"), 2.5);
    d.removeObjectForKey("RegKey");
    EXPECT_EQ(d.integerForKey("RegKey"), 5);
}

namespace {
// An operation that runs a function.
struct FnOperation : Operation {
    explicit FnOperation(std::function<void()> f) : f_(std::move(f)) {}
    void main() override { f_(); }
    std::function<void()> f_;
};

// The function is kept by the operation, so whatever it captures by reference must outlive the
// operation's run.
std::shared_ptr<Operation> op(std::function<void()> f)
{
    return std::make_shared<FnOperation>(std::move(f));
}
} // namespace

TEST(OperationQueue, ALimitRunsAtMostThatManyInTheOrderAdded)
{
    for (int limit : {1, 2}) {
        std::mutex m;
        std::vector<int> started;
        int running = 0, most = 0;
        {
            OperationQueue q(limit);
            for (int i = 0; i < 6; ++i)
                q.addOperation(op([&, i] {
                    {
                        // The lock ends before the sleep. Held through it, it would keep the
                        // operations apart and most could not reach 2.
                        std::lock_guard g(m);
                        started.push_back(i);
                        most = std::max(most, ++running);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    std::lock_guard g(m);
                    --running;
                }));
            q.waitUntilAllOperationsAreFinished();
        }
        // Equality checks both sides: the limit is not exceeded, and with a limit of 2 two
        // operations really do overlap.
        EXPECT_EQ(most, limit);
        ASSERT_EQ(started.size(), 6u);
        if (limit == 1) // with more, two started together may begin in either order
            EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
}

TEST(OperationQueue, DestructionWaitsForWhatRuns)
{
    std::atomic<bool> done{false};
    std::atomic<bool> began{false};
    {
        OperationQueue q;
        q.addOperation(op([&] {
            began = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            done = true;
        }));
        // The queue must not be destroyed before the operation has begun, since the test is about
        // work already running.
        while (!began)
            std::this_thread::yield();
    }
    EXPECT_TRUE(done.load());
}

// An operator owns the queue of its workers, and each worker holds its operator: the last worker
// to end takes the operator, and with it the queue it ran on, along.
TEST(OperationQueue, AQueueOwnedByItsLastOperationGoesWithIt)
{
    struct Owner {
        OperationQueue workers;
        std::atomic<bool>* gone;
        // A destructor's body runs before the members are destroyed, so gone is set just before
        // the queue itself goes.
        ~Owner() { gone->store(true); }
    };
    std::atomic<bool> gone{false};
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    // Each operation holds a copy of the pointer, which makes four owners with the test's own.
    // After the reset the three operations alone keep Owner alive, and the last one released
    // destroys it.
    for (int i = 0; i < 3; ++i)
        owner->workers.addOperation(op([keep = owner] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
    owner.reset();
    // A bounded wait, so that an Owner that is never released fails the test instead of hanging
    // it.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone.load());
}

// Short operations one after the other run on the threads kept for them (any of those an earlier
// test left waiting), not each on a new one.
TEST(OperationQueue, ShortOperationsOneAfterTheOtherShareThreads)
{
    std::set<pid_t> threads;
    OperationQueue q;
    for (int i = 0; i < 50; ++i) {
        // The set needs no lock: the wait after each operation means that no two inserts overlap.
        q.addOperation(op([&] { threads.insert(pid_t(::gettid())); }));
        q.waitUntilAllOperationsAreFinished();
    }
    // The bound is loose because several waiting threads may take turns, while a new thread for
    // each operation would give close to 50 ids.
    EXPECT_LT(threads.size(), 10u);
}
