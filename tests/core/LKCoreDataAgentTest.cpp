/*
 * Checks the store of transfer records by writing through it and then looking at the result by
 * another way: a second SQLite connection, a store opened anew or the raw bytes of the file.
 * Records are made in the store's tasks context, and a save, asked for directly, done by the loop
 * or done by stop, carries them to the Task table. The parameterised cases save a full store
 * first, break it in a known way and compare what the store tells, reads back and leaves on disk.
 * Intervals of a minute or an hour keep the loop out of tests that are not about it.
 */
#include "core/LKCoreDataAgent.h"
#include "core/LKPathUtil.h"
#include "core/Task.h"
#include "support/FullDisk.h"
#include "support/PlainUser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {
// Reads the file from a second connection, as the next launch would.
struct Peek {
    // The file is created when there is none, which the migration test relies on to lay down an
    // old table before any store has run.
    explicit Peek(const QString& path) { sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr); }
    ~Peek() { sqlite3_close(db); }
    // Gives the first column of the first row as text. A statement that fails, a result without
    // rows and a NULL all come back as an empty string, so a test should compare with a value that
    // is not empty.
    QString one(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        QString out;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        // When the prepare failed st is still null, which sqlite3_finalize accepts.
        sqlite3_finalize(st);
        return out;
    }
    // Errors are dropped here, so a caller that depends on the statement has to read its effect
    // back.
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    sqlite3* db = nullptr;
};

// The record belongs to the store's tasks context from the start, so the next save takes it. Each
// one gets the same creation time, which means that no test can get its order from createdOn.
TaskPtr add(LKCoreDataAgent& store, const QString& link)
{
    TaskPtr t = Task::initWithURL(link, store.tasksManagedObjectContext());
    t->setCreatedOn(100.0);
    return t;
}
} // namespace

TEST(LKCoreDataAgent, RecordComesBackWithANewUiid)
{
    QString uiid;
    {
        auto store = LKCoreDataAgent::create();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->path(), LKPathUtil::tasksSqliteFile());
        TaskPtr t = add(*store, "http://example.com/file.zip");
        t->setReferer("http://example.com/");
        t->setCookies("a=b");
        t->setUser("me");
        t->setStatus(TaskStatusPause);
        t->setFilesize(1000);
        t->setDownloaded(500);
        t->setRedirectedTrueUrl("http://cdn.example.com/file.zip");
        t->setFromDesktop(true);
        t->setFromBrowser(QStringLiteral("as the browser named it.zip"), QStringLiteral("Mozilla/5.0 (X11; Linux x86_64) Test/1"));
        uiid = t->uiid();
        store->saveToPersistentStoreImmediately();
        // The first store is stopped and gone before the file is opened again, so what is compared
        // below came from the disk and not from memory.
        store->stop();
    }
    // The row holds cookies and a user name, so neither the group nor others may read the file.
    EXPECT_EQ(QFileInfo(LKPathUtil::tasksSqliteFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    auto store = LKCoreDataAgent::create();
    ASSERT_TRUE(store);
    auto tasks = store->loadFetchedManagedObject();
    ASSERT_EQ(tasks.size(), 1u);
    const TaskPtr& t = tasks.front();
    EXPECT_EQ(t->urlString(), "http://example.com/file.zip");
    // No name was set above: it was taken from the last part of the link.
    EXPECT_EQ(t->name(), "file.zip");
    EXPECT_EQ(t->referer(), "http://example.com/");
    EXPECT_EQ(t->cookies(), "a=b");
    EXPECT_EQ(t->user(), "me");
    EXPECT_EQ(t->status(), TaskStatusPause);
    EXPECT_EQ(t->filesize(), 1000);
    EXPECT_EQ(t->downloaded(), 500);
    EXPECT_DOUBLE_EQ(t->createdOn(), 100.0);
    EXPECT_EQ(t->redirectedTrueUrl(), "http://cdn.example.com/file.zip");
    EXPECT_TRUE(t->fromDesktop());
    EXPECT_EQ(t->browserName(), "as the browser named it.zip");
    EXPECT_EQ(t->browserUserAgent(), "Mozilla/5.0 (X11; Linux x86_64) Test/1");
    EXPECT_EQ(t->type(), TaskTypeHttp);
    EXPECT_FALSE(t->uiid().isEmpty());
    // The uiid is not carried over by the file: a loaded record gets a fresh one, so it cannot be
    // used to find a record again after a restart.
    EXPECT_NE(t->uiid(), uiid);
}

// A hand-over of many links is saved at once: the records come back in the order they were made.
TEST(LKCoreDataAgent, RecordsSavedTogetherLoadInTheOrderTheyWereMade)
{
    QStringList made;
    {
        auto store = LKCoreDataAgent::create();
        // Forty names are enough to tell the order of making from the order of the alphabet, in
        // which f10 would come before f2.
        for (int i = 0; i < 40; ++i) {
            add(*store, QStringLiteral("http://example.com/f%1.bin").arg(i));
            made << QStringLiteral("f%1.bin").arg(i);
        }
        store->saveToPersistentStoreImmediately();
    }
    auto store = LKCoreDataAgent::create();
    QStringList loaded;
    for (const TaskPtr& t : store->loadFetchedManagedObject())
        loaded << t->name();
    EXPECT_EQ(loaded, made);
}

TEST(LKCoreDataAgent, RecordWithoutLinkIsDroppedAtLoad)
{
    {
        auto store = LKCoreDataAgent::create();
        add(*store, "http://example.com/a");
        add(*store, "http://example.com/b");
        store->saveToPersistentStoreImmediately();
    }
    {
        Peek peek(LKPathUtil::tasksSqliteFile());
        // The store is closed by now, so it cannot write its own copy of the row over this edit.
        peek.exec("UPDATE Task SET urlString='' WHERE name='a'");
    }
    {
        auto store = LKCoreDataAgent::create();
        auto tasks = store->loadFetchedManagedObject();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]->name(), "b");
    }
    Peek peek(LKPathUtil::tasksSqliteFile());
    // The row is gone from the file as well as from the list, though the test did not ask for a
    // save after the load.
    EXPECT_EQ(peek.one("SELECT count(*) FROM Task"), "1");
}

TEST(LKCoreDataAgent, DirtyChangeIsWrittenByTheLoopOnlyForChangedRecords)
{
    auto store = LKCoreDataAgent::create(QString(), std::chrono::milliseconds(3000));
    TaskPtr a = add(*store, "http://example.com/a");
    TaskPtr b = add(*store, "http://example.com/b");
    store->saveToPersistentStoreImmediately();
    Peek peek(LKPathUtil::tasksSqliteFile());
    // a change made behind the store's back shows whether b's row is written again
    peek.exec("UPDATE Task SET referer='outside' WHERE name='b'");

    // Only a is changed from here on. A save that wrote each record again would put b's own
    // referer back over the word outside.
    a->setDownloaded(42);
    store->saveToPersistentStoreInNextWake();
    QElapsedTimer timer;
    timer.start();
    // Looks every 50 ms for up to 60 s, against a loop interval of 3 s, so that a slow machine
    // does not fail the test and a loop that never writes does not hang it.
    while (peek.one("SELECT downloaded FROM Task WHERE name='a'") != "42" && timer.elapsed() < 60000)
        QThread::msleep(50);
    EXPECT_EQ(peek.one("SELECT downloaded FROM Task WHERE name='a'"), "42") << "written by the loop";
    EXPECT_EQ(peek.one("SELECT referer FROM Task WHERE name='b'"), "outside");
}

TEST(LKCoreDataAgent, SearchHitsNeverReachTheFile)
{
    auto store = LKCoreDataAgent::create();
    add(*store, "http://example.com/a");
    // The hit is made in the results context of the same store. A save covers the tasks context
    // only, so one row is expected although two records exist.
    TaskPtr hit = Task::initWithURL("ed2k://|file|hit|1|0123456789abcdef0123456789abcdef|/", store->resultsManagedObjectContext());
    hit->setStatus(TaskStatusSearchResult);
    store->saveToPersistentStoreImmediately();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT count(*) FROM Task"), "1");
}

TEST(LKCoreDataAgent, ABadRecordDoesNotStopTheOthers)
{
    auto store = LKCoreDataAgent::create();
    TaskPtr bad = add(*store, "http://example.com/a");
    // A record without a name is refused by the save. It must stay pending, though, since it is
    // expected in the file once it has a name.
    bad->setName("");
    add(*store, "http://example.com/good");
    store->saveToPersistentStoreImmediately();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT group_concat(name) FROM Task"), "good");
    // mended, the record goes with the next save
    bad->setName("fixed");
    store->saveToPersistentStoreImmediately();
    EXPECT_EQ(peek.one("SELECT count(*) FROM Task"), "2");
}

TEST(LKCoreDataAgent, DeletionRemovesTheRow)
{
    auto store = LKCoreDataAgent::create();
    TaskPtr a = add(*store, "http://example.com/a");
    add(*store, "http://example.com/b");
    store->saveToPersistentStoreImmediately();
    // This takes the record out of the context. The row itself goes with the save that follows.
    store->tasksManagedObjectContext()->deleteObject(a);
    store->saveToPersistentStoreImmediately();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT group_concat(name) FROM Task"), "b");
}

TEST(LKCoreDataAgent, ConcurrentSavesDoNotOverlap)
{
    auto store = LKCoreDataAgent::create();
    std::vector<TaskPtr> tasks;
    for (int i = 0; i < 50; ++i)
        tasks.push_back(add(*store, QStringLiteral("http://example.com/%1").arg(i)));
    std::vector<std::thread> savers;
    // The records have not been saved yet, so the first rounds compete to insert them.
    for (int s = 0; s < 4; ++s)
        savers.emplace_back([&, s] {
            for (int round = 0; round < 20; ++round) {
                // Each thread walks over 20 records, starting 13 further on than the one before:
                // thread 0 takes 0 to 19, thread 1 takes 13 to 32, and thread 3 wraps round from
                // 49 to 0. The ranges overlap, so one record can be changed by one thread while
                // another is saving it.
                tasks[size_t((s * 13 + round) % 50)]->setDownloaded(round);
                store->saveToPersistentStoreImmediately();
            }
        });
    for (auto& th : savers)
        th.join();
    // A last save from one thread picks up any change that was made while another save was under
    // way.
    store->saveToPersistentStoreImmediately();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT count(*) FROM Task"), "50");
    // The names are all different, so 50 rows with 50 distinct names mean that no record was lost
    // and none was inserted twice.
    EXPECT_EQ(peek.one("SELECT count(DISTINCT name) FROM Task"), "50");
}

TEST(LKCoreDataAgent, OlderSchemaIsMigrated)
{
    // Each table has the columns of its version. Version 1 also lacks redirectedTrueUrl and user,
    // so the step from there has the most to add.
    const struct {
        int version;
        const char* table;
    } schemas[] = {
        {1, "CREATE TABLE Task (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, urlString TEXT, name TEXT, path TEXT,"
            " referer TEXT, cookies TEXT, createdOn REAL, finishOn REAL, status INTEGER, filesize INTEGER,"
            " downloaded INTEGER)"},
        // no desktop mark
        {2, "CREATE TABLE Task (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, urlString TEXT, redirectedTrueUrl TEXT, name TEXT,"
            " path TEXT, referer TEXT, cookies TEXT, user TEXT, createdOn REAL, finishOn REAL, status INTEGER,"
            " filesize INTEGER, downloaded INTEGER)"},
        // no browser's name and User-Agent
        {3, "CREATE TABLE Task (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, urlString TEXT, redirectedTrueUrl TEXT, name TEXT,"
            " path TEXT, referer TEXT, cookies TEXT, user TEXT, createdOn REAL, finishOn REAL, status INTEGER,"
            " filesize INTEGER, downloaded INTEGER, fromDesktop INTEGER)"},
    };
    const QString path = LKPathUtil::tasksSqliteFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const auto& schema : schemas) {
        SCOPED_TRACE(schema.version);
        // The log and its index go together with the file. SQLite could otherwise take a log left
        // by the round before as belonging to the new file.
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        {
            Peek old(path);
            old.exec(schema.table);
            // Status 3 is stored as a bare number and has to come back as TaskStatusFinished. The
            // columns not named here stay NULL.
            old.exec("INSERT INTO Task (urlString, name, status, filesize, downloaded) VALUES ('http://x.test/old.bin', 'old.bin', 3, 10, 10)");
            // The version is set by hand, as this is what marks the file as one of an older
            // schema.
            old.exec(QByteArray("PRAGMA user_version=" + QByteArray::number(schema.version)).constData());
        }
        auto store = LKCoreDataAgent::create();
        ASSERT_TRUE(store);
        auto tasks = store->loadFetchedManagedObject();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]->name(), "old.bin");
        EXPECT_EQ(tasks[0]->status(), TaskStatusFinished);
        EXPECT_FALSE(tasks[0]->fromDesktop());
        // A column the old table did not have reads as a null string, not merely an empty one.
        EXPECT_TRUE(tasks[0]->browserName().isNull());
        EXPECT_TRUE(tasks[0]->browserUserAgent().isNull());
        tasks[0]->setUser("u");
        tasks[0]->setFromDesktop(true);
        tasks[0]->setFromBrowser(QStringLiteral("chosen.bin"), QStringLiteral("Agent/1"));
        tasks[0]->setDownloaded(9); // a change the store takes
        store->saveToPersistentStoreImmediately();
        store->stop();
        // Looking from outside shows that the version was raised in the file and that the added
        // columns take values.
        Peek peek(path);
        EXPECT_EQ(peek.one("PRAGMA user_version"), QString::number(LKCoreDataAgent::kSchemaVersion));
        EXPECT_EQ(peek.one("SELECT user FROM Task"), "u");
        EXPECT_EQ(peek.one("SELECT fromDesktop FROM Task"), "1");
        EXPECT_EQ(peek.one("SELECT browserName || '|' || browserUserAgent FROM Task"), "chosen.bin|Agent/1");
    }
}

TEST(LKCoreDataAgent, UnreadableFileIsKeptAsideAndANewListBegins)
{
    const QString path = LKPathUtil::tasksSqliteFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // These 8192 bytes do not begin with an SQLite header, so there is nothing to read back,
        // and the list starts empty.
        f.write(QByteArray(8192, 'x'));
    }
    auto store = LKCoreDataAgent::create();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->loadFetchedManagedObject().empty());
    ASSERT_FALSE(store->movedAsidePath().isEmpty());
    QFile kept(store->movedAsidePath());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The file moved aside must hold the same bytes as before, not a repaired or shortened copy.
    EXPECT_EQ(kept.readAll(), QByteArray(8192, 'x'));
    // and the new store works
    add(*store, "http://example.com/new");
    store->saveToPersistentStoreImmediately();
    Peek peek(path);
    EXPECT_EQ(peek.one("SELECT name FROM Task"), "new");
}

TEST(LKCoreDataAgent, StopJoinsTheLoopAndSavesWhatIsPending)
{
    // The loop would wake only after a minute, so a row found right after stop was written by the
    // stop itself.
    auto store = LKCoreDataAgent::create(QString(), std::chrono::milliseconds(60000));
    add(*store, "http://example.com/late");
    store->saveToPersistentStoreInNextWake();
    store->stop();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT name FROM Task"), "late");
}

// ---------------------------------------------------------------- the store in trouble

namespace {
// A file that does not exist gives the same empty array as an empty one. The comparisons of logs
// below rely on this, since many cases have no log at all.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening for reading and writing keeps the rest of the file, where WriteOnly alone would cut it
// to nothing. A failed assertion leaves this helper only, and the caller goes on.
void writeBytes(const QString& path, qint64 at, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(at));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// kStored records saved by a run that ended well, each a page's worth of text apart, so that
// the table spans many pages of the file.
constexpr int kStored = 120;
// The marks follow from the number in the link, so a test can work them out again after a load: an
// even number is from the desktop, a multiple of 3 has the browser's fields. Number 6 has both, 9
// only the browser's, 7 neither.
void storeRecords(const QString& path, int from, int count)
{
    auto store = LKCoreDataAgent::create(path, std::chrono::hours(1));
    ASSERT_TRUE(store);
    for (int i = from; i < from + count; ++i) {
        TaskPtr t = add(*store, QStringLiteral("http://example.com/f%1.bin").arg(i));
        t->setReferer(QString(300, QLatin1Char('r')));
        // marks that a file of an older schema has no room for
        t->setFromDesktop(i % 2 == 0);
        if (i % 3 == 0)
            t->setFromBrowser(QStringLiteral("b%1.bin").arg(i), QStringLiteral("Agent/%1").arg(i));
    }
    store->saveToPersistentStoreImmediately();
}

// What a kill -9 leaves after a run that added count records: the file and its log as they
// stood while the program ran.
void leaveACrashedRun(const QString& path, int from, int count)
{
    const QString wal = path + QStringLiteral("-wal");
    {
        auto store = LKCoreDataAgent::create(path, std::chrono::hours(1));
        ASSERT_TRUE(store);
        for (int i = from; i < from + count; ++i)
            add(*store, QStringLiteral("http://example.com/f%1.bin").arg(i));
        store->saveToPersistentStoreImmediately();
        QFile::remove(path + QStringLiteral(".crash"));
        QFile::remove(wal + QStringLiteral(".crash"));
        // The copies are taken while the store is open. When the last connection closes, SQLite
        // moves the log into the file and deletes it, and nothing of a crash would be left to
        // copy.
        ASSERT_TRUE(QFile::copy(path, path + QStringLiteral(".crash")));
        ASSERT_TRUE(QFile::copy(wal, wal + QStringLiteral(".crash")));
    }
    QFile::remove(path);
    QFile::remove(wal);
    // The index belongs to the run that has ended. SQLite builds a new one from the log when the
    // file is next opened.
    QFile::remove(path + QStringLiteral("-shm"));
    ASSERT_TRUE(QFile::rename(path + QStringLiteral(".crash"), path));
    ASSERT_TRUE(QFile::rename(wal + QStringLiteral(".crash"), wal));
    // A log of 32 bytes is only its header. More than that shows that it holds saved pages,
    // without which the cases built on it would test nothing.
    ASSERT_GT(QFileInfo(wal).size(), 32);
}

struct StoreTrouble {
    const char* what;
    // breaks the store of kStored records at file (in folder), before the program starts
    std::function<void(const QString& folder, const QString& file)> breakIt;
    bool onlyAsRoot; // another user's file needs a second user: it is made after the folder is handed over
    // What the store must report about the case. Both are true for a damaged file in a folder that
    // cannot be written.
    bool damaged, cannotWrite;
    // The two are equal where the case leaves no doubt about the number. Where pages are lost it
    // depends on what they held, so a range is given.
    int least, most; // how many records come back
    int schema = LKCoreDataAgent::kSchemaVersion; // of the file as broken: the marks it keeps
};

// GoogleTest finds this by the type's namespace and prints the case by its words instead of its
// raw bytes.
void PrintTo(const StoreTrouble& c, std::ostream* os)
{
    *os << c.what;
}

// The values after each function are, in order, onlyAsRoot, damaged, cannotWrite, least, most and,
// for files of an older schema, the version.
const StoreTrouble kTroubles[] = {
    {"a read-only folder",
     [](const QString& folder, const QString&) { ::chmod(QFile::encodeName(folder).constData(), 0500); },
     false, false, true, kStored, kStored},
    {"a read-only file of another user",
     [](const QString&, const QString& file) {
         // With root as the owner and mode 0644, the plain user can read the file but not write
         // it.
         ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, 0), 0);
         ::chmod(QFile::encodeName(file).constData(), 0644);
     },
     true, false, true, kStored, kStored},
    {"a file cut short",
     [](const QString&, const QString& file) {
         QFile f(file);
         // Half the size, rounded down to whole pages of 4096 bytes: 61440 bytes give 30720, which
         // is 7 pages, so 28672 are kept. The pages that remain are whole, but the table still
         // refers to some that are gone.
         ASSERT_TRUE(f.resize(f.size() / 2 / 4096 * 4096));
     },
     false, true, false, 1, kStored - 1},
    {"garbage over one page amid the file",
     [](const QString&, const QString& file) {
         // The page to be spoiled is the seventh. The file must be longer than eight, or the write
         // would hit its end or make it grow.
         ASSERT_GT(QFileInfo(file).size(), 8 * 4096);
         // A record holds a referer of 300 characters, so one page has room for 13 at most. That
         // is within the 20 the case allows to be lost.
         writeBytes(file, 6 * 4096, QByteArray(4096, '\x5a'));
     },
     false, true, false, kStored - 20, kStored - 1},
    {"garbage over the header of a crashed run's log",
     [](const QString&, const QString& file) {
         leaveACrashedRun(file, kStored, 5);
         // Without its 32-byte header no page of the log can be used. The five records of the
         // crashed run are lost with it, and the file's own 120 remain.
         writeBytes(file + QStringLiteral("-wal"), 0, QByteArray(32, '\x5a'));
     },
     false, true, false, kStored, kStored},
    {"garbage over the end of a crashed run's log",
     [](const QString&, const QString& file) {
         leaveACrashedRun(file, kStored, 5);
         const QString wal = file + QStringLiteral("-wal");
         // Spoils 1000 bytes that begin 2000 before the end, inside the last page written to the
         // log. What comes before it is untouched, so the count may lie anywhere from 120 to 125.
         writeBytes(wal, QFileInfo(wal).size() - 2000, QByteArray(1000, '\x5a'));
     },
     false, true, false, kStored, kStored + 5},
    {"a read-only folder and a file of the schema before the desktop mark",
     [](const QString& folder, const QString& file) {
         {
             // The inner block closes this connection before the folder is made read-only, as
             // closing may still have to write to the file or remove its log.
             Peek old(file);
             for (const char* added : {"fromDesktop", "browserName", "browserUserAgent"})
                 old.exec(QByteArray("ALTER TABLE Task DROP COLUMN ").append(added).constData());
             old.exec("PRAGMA user_version=2");
             // Peek::exec reports no errors, so the version is read back before the case relies on
             // it.
             ASSERT_EQ(old.one("PRAGMA user_version"), "2");
         }
         ::chmod(QFile::encodeName(folder).constData(), 0500);
     },
     false, false, true, kStored, kStored, 2},
    {"a read-only folder and a file of the schema before the browser's name and User-Agent",
     [](const QString& folder, const QString& file) {
         {
             Peek old(file);
             // The desktop mark stays in the table this time, so it must come back from the load
             // while the browser's fields must not.
             for (const char* added : {"browserName", "browserUserAgent"})
                 old.exec(QByteArray("ALTER TABLE Task DROP COLUMN ").append(added).constData());
             old.exec("PRAGMA user_version=3");
             ASSERT_EQ(old.one("PRAGMA user_version"), "3");
         }
         ::chmod(QFile::encodeName(folder).constData(), 0500);
     },
     false, false, true, kStored, kStored, 3},
    {"a damaged file in a read-only folder",
     [](const QString& folder, const QString& file) {
         // The records that can still be read have nowhere to go but memory: the folder takes
         // neither a copy set aside nor a new file.
         QFile f(file);
         ASSERT_TRUE(f.resize(f.size() / 2 / 4096 * 4096));
         ::chmod(QFile::encodeName(folder).constData(), 0500);
     },
     false, true, true, 1, kStored - 1},
};
} // namespace

class StoreInTrouble : public ::testing::TestWithParam<StoreTrouble> {};

// Told what happened, and nothing lost that could be kept: a store that cannot be written keeps
// the list in memory and leaves the file as it was; a damaged one is kept aside whole, and what
// can still be read of it is in the new one.
TEST_P(StoreInTrouble, TellsAndLosesNothingItCouldKeep)
{
    const StoreTrouble& c = GetParam();
    if (c.onlyAsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    PlainUserFolder home;
    const QString folder = home.path() + QStringLiteral("/Larkspan");
    const QString file = folder + QStringLiteral("/tasks.sqlite");
    QDir().mkpath(folder);
    storeRecords(file, 0, kStored);
    // Breaking the store can make new files, such as those of a crashed run, and these must be
    // handed over too. A file meant to belong to another user has to wait until after that.
    if (!c.onlyAsRoot)
        c.breakIt(folder, file);
    home.handOver();
    if (c.onlyAsRoot)
        c.breakIt(folder, file);
    // Taken after the breaking and before the store opens, so that any difference found later is
    // the store's doing.
    QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    const QByteArray broken = bytesOf(file), brokenLog = bytesOf(file + QStringLiteral("-wal"));

    QString keptAt;
    {
        // Permission bits do not hold root back, so the store is opened as the plain user. It is
        // declared after this object and therefore destroyed before it, which means that its
        // closing also runs as that user.
        auto as = home.asPlainUser();
        auto store = LKCoreDataAgent::create(file, std::chrono::hours(1));
        ASSERT_TRUE(store);
        const LKCoreDataAgent::Trouble& trouble = store->trouble();
        EXPECT_EQ(trouble.damaged, c.damaged) << qPrintable(trouble.reason);
        EXPECT_EQ(trouble.cannotWrite, c.cannotWrite) << qPrintable(trouble.reason);
        EXPECT_FALSE(trouble.reason.isEmpty());
        const auto tasks = store->loadFetchedManagedObject();
        EXPECT_GE(int(tasks.size()), c.least);
        EXPECT_LE(int(tasks.size()), c.most);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            EXPECT_TRUE(tasks[i]->urlString().startsWith(QStringLiteral("http://example.com/f"))) << i;
            const int n = tasks[i]->urlString().section(QLatin1Char('f'), -1).section(QLatin1Char('.'), 0, 0).toInt();
            // The desktop mark can be expected from schema 3 on and the browser's fields from
            // schema 4. Record 6 in a file of version 3 is thus from the desktop but has no
            // User-Agent.
            EXPECT_EQ(tasks[i]->fromDesktop(), c.schema >= 3 && n % 2 == 0) << n;
            EXPECT_EQ(tasks[i]->browserUserAgent(), c.schema >= 4 && n % 3 == 0 ? QStringLiteral("Agent/%1").arg(n) : QString()) << n;
        }
        if (c.damaged) {
            EXPECT_EQ(trouble.recovered, int(tasks.size()));
            // Holds even where all 120 records came back: what a spoiled log contained cannot be
            // known, so the list may not be called complete.
            EXPECT_TRUE(trouble.incomplete);
        }
        keptAt = trouble.keptAt;
        // Setting a file aside needs a folder that can be written. Otherwise the damaged file
        // stays where it is and no other place is named.
        if (c.damaged && !c.cannotWrite) {
            ASSERT_FALSE(keptAt.isEmpty());
            EXPECT_EQ(bytesOf(keptAt), broken) << "the damaged file is kept whole";
            EXPECT_EQ(bytesOf(keptAt + QStringLiteral("-wal")), brokenLog) << "with its log";
        } else {
            EXPECT_TRUE(keptAt.isEmpty());
        }
        // a transfer added now is in the list for the run, wherever its record goes
        add(*store, QStringLiteral("http://example.com/added"));
        store->saveToPersistentStoreImmediately();
        const auto again = store->loadFetchedManagedObject();
        // The second load must give the whole list again and not only what is new, also when the
        // save could not reach the file.
        EXPECT_EQ(again.size(), tasks.size() + 1);
    }
    if (c.cannotWrite) {
        EXPECT_EQ(bytesOf(file), broken) << "a file that cannot be written is left as it was";
        QStringList after = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        // a reader makes the log's index, and an empty log, where it may
        for (const QString& reader : {QStringLiteral("tasks.sqlite-shm"), QStringLiteral("tasks.sqlite-wal")}) {
            before.removeAll(reader);
            after.removeAll(reader);
        }
        // An empty log made by a reader compares equal to no log at all, so only changed content
        // fails here.
        EXPECT_EQ(bytesOf(file + QStringLiteral("-wal")), brokenLog);
        EXPECT_EQ(after.join(QLatin1Char(' ')), before.join(QLatin1Char(' ')));
        // There is nothing to reopen in these cases, as the added record was held in memory only.
        return;
    }
    // the new file holds what was read back, and the transfer added since
    auto reopened = LKCoreDataAgent::create(file, std::chrono::hours(1));
    ASSERT_TRUE(reopened);
    // The repair has to be finished within the first run. A second start finds an ordinary file
    // and has no trouble to tell.
    EXPECT_FALSE(reopened->trouble().any()) << qPrintable(reopened->trouble().reason);
    const auto stored = reopened->loadFetchedManagedObject();
    ASSERT_GE(int(stored.size()), c.least + 1);
    // Rows load in the order they were made, so the record added after the recovery comes last.
    EXPECT_EQ(stored.back()->urlString(), QStringLiteral("http://example.com/added"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreInTrouble, ::testing::ValuesIn(kTroubles));

// A save that fails while the program runs (the disk full) is told once, keeps its changes
// pending, and they go with the next save that can write.
TEST(LKCoreDataAgent, AFailedSaveIsToldOnceAndItsChangesGoWithTheNextSave)
{
    const QString path = LKPathUtil::tasksSqliteFile();
    auto store = LKCoreDataAgent::create(path, std::chrono::hours(1));
    ASSERT_TRUE(store);
    QStringList told;
    store->setSaveFailureHandler([&](const QString& why) { told << why; });
    add(*store, QStringLiteral("http://example.com/first"));
    store->saveToPersistentStoreImmediately();

    {
        // The log is covered as well as the file, since a save may write to either.
        FullDisk full({path, path + QStringLiteral("-wal")});
        TaskPtr second = add(*store, QStringLiteral("http://example.com/second"));
        // 20000 characters need about five pages of 4096 bytes, so the save cannot do without new
        // room.
        second->setReferer(QString(20000, QLatin1Char('r')));
        store->saveToPersistentStoreImmediately();
        // The second save fails for the same reason and must not be told again.
        store->saveToPersistentStoreImmediately();
    }
    EXPECT_EQ(told.size(), 1) << qPrintable(told.join(QStringLiteral(" | ")));

    // Nothing has been changed since the disk had room again, so the second record can only get to
    // the file because it was still pending.
    store->saveToPersistentStoreImmediately();
    Peek peek(path);
    EXPECT_EQ(peek.one("SELECT count(*) FROM Task"), "2");
    EXPECT_EQ(told.size(), 1);
}
