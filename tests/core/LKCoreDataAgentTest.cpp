#include "core/LKCoreDataAgent.h"
#include "core/LKPathUtil.h"
#include "core/Task.h"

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
    explicit Peek(const QString& path) { sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr); }
    ~Peek() { sqlite3_close(db); }
    QString one(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        QString out;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    }
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    sqlite3* db = nullptr;
};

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
        uiid = t->uiid();
        store->saveToPersistentStoreImmediately();
        store->stop();
    }
    EXPECT_EQ(QFileInfo(LKPathUtil::tasksSqliteFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    auto store = LKCoreDataAgent::create();
    ASSERT_TRUE(store);
    auto tasks = store->loadFetchedManagedObject();
    ASSERT_EQ(tasks.size(), 1u);
    const TaskPtr& t = tasks.front();
    EXPECT_EQ(t->urlString(), "http://example.com/file.zip");
    EXPECT_EQ(t->name(), "file.zip");
    EXPECT_EQ(t->referer(), "http://example.com/");
    EXPECT_EQ(t->cookies(), "a=b");
    EXPECT_EQ(t->user(), "me");
    EXPECT_EQ(t->status(), TaskStatusPause);
    EXPECT_EQ(t->filesize(), 1000);
    EXPECT_EQ(t->downloaded(), 500);
    EXPECT_DOUBLE_EQ(t->createdOn(), 100.0);
    EXPECT_EQ(t->redirectedTrueUrl(), "http://cdn.example.com/file.zip");
    EXPECT_EQ(t->type(), TaskTypeHttp);
    EXPECT_FALSE(t->uiid().isEmpty());
    EXPECT_NE(t->uiid(), uiid);
}

// A hand-over of many links is saved at once: the records come back in the order they were made.
TEST(LKCoreDataAgent, RecordsSavedTogetherLoadInTheOrderTheyWereMade)
{
    QStringList made;
    {
        auto store = LKCoreDataAgent::create();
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
        peek.exec("UPDATE Task SET urlString='' WHERE name='a'");
    }
    {
        auto store = LKCoreDataAgent::create();
        auto tasks = store->loadFetchedManagedObject();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]->name(), "b");
    }
    Peek peek(LKPathUtil::tasksSqliteFile());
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

    a->setDownloaded(42);
    store->saveToPersistentStoreInNextWake();
    QElapsedTimer timer;
    timer.start();
    while (peek.one("SELECT downloaded FROM Task WHERE name='a'") != "42" && timer.elapsed() < 8000)
        QThread::msleep(50);
    EXPECT_EQ(peek.one("SELECT downloaded FROM Task WHERE name='a'"), "42");
    EXPECT_LT(timer.elapsed(), 4500);
    EXPECT_EQ(peek.one("SELECT referer FROM Task WHERE name='b'"), "outside");
}

TEST(LKCoreDataAgent, SearchHitsNeverReachTheFile)
{
    auto store = LKCoreDataAgent::create();
    add(*store, "http://example.com/a");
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
    for (int s = 0; s < 4; ++s)
        savers.emplace_back([&, s] {
            for (int round = 0; round < 20; ++round) {
                tasks[size_t((s * 13 + round) % 50)]->setDownloaded(round);
                store->saveToPersistentStoreImmediately();
            }
        });
    for (auto& th : savers)
        th.join();
    store->saveToPersistentStoreImmediately();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT count(*) FROM Task"), "50");
    EXPECT_EQ(peek.one("SELECT count(DISTINCT name) FROM Task"), "50");
}

TEST(LKCoreDataAgent, OlderSchemaIsMigrated)
{
    const QString path = LKPathUtil::tasksSqliteFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        Peek old(path);
        old.exec("CREATE TABLE Task (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, urlString TEXT, name TEXT, path TEXT,"
                 " referer TEXT, cookies TEXT, createdOn REAL, finishOn REAL, status INTEGER, filesize INTEGER,"
                 " downloaded INTEGER)");
        old.exec("INSERT INTO Task (urlString, name, status, filesize, downloaded) VALUES ('http://x.test/old.bin', 'old.bin', 3, 10, 10)");
        old.exec("PRAGMA user_version=1");
    }
    auto store = LKCoreDataAgent::create();
    ASSERT_TRUE(store);
    auto tasks = store->loadFetchedManagedObject();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->name(), "old.bin");
    EXPECT_EQ(tasks[0]->status(), TaskStatusFinished);
    tasks[0]->setUser("u");
    store->saveToPersistentStoreImmediately();
    Peek peek(path);
    EXPECT_EQ(peek.one("PRAGMA user_version"), QString::number(LKCoreDataAgent::kSchemaVersion));
    EXPECT_EQ(peek.one("SELECT user FROM Task"), "u");
}

TEST(LKCoreDataAgent, UnreadableFileIsKeptAsideAndANewListBegins)
{
    const QString path = LKPathUtil::tasksSqliteFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    auto store = LKCoreDataAgent::create();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->loadFetchedManagedObject().empty());
    ASSERT_FALSE(store->movedAsidePath().isEmpty());
    QFile kept(store->movedAsidePath());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray(8192, 'x'));
    // and the new store works
    add(*store, "http://example.com/new");
    store->saveToPersistentStoreImmediately();
    Peek peek(path);
    EXPECT_EQ(peek.one("SELECT name FROM Task"), "new");
}

TEST(LKCoreDataAgent, StopJoinsTheLoopAndSavesWhatIsPending)
{
    auto store = LKCoreDataAgent::create(QString(), std::chrono::milliseconds(60000));
    add(*store, "http://example.com/late");
    store->saveToPersistentStoreInNextWake();
    store->stop();
    Peek peek(LKPathUtil::tasksSqliteFile());
    EXPECT_EQ(peek.one("SELECT name FROM Task"), "late");
}
