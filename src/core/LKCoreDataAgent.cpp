#include "core/LKCoreDataAgent.h"

#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKStringUtil.h"
#include "core/LKURLUtil.h"
#include "platform/MainThread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS Task ("
    " Z_PK INTEGER PRIMARY KEY AUTOINCREMENT,"
    " urlString TEXT, redirectedTrueUrl TEXT, name TEXT, path TEXT, referer TEXT, cookies TEXT,"
    " user TEXT, createdOn REAL, finishOn REAL, status INTEGER, filesize INTEGER, downloaded INTEGER)";

class Statement {
public:
    Statement(sqlite3* db, const char* sql, unsigned flags = 0)
    {
        ok_ = sqlite3_prepare_v3(db, sql, -1, flags, &stmt_, nullptr) == SQLITE_OK;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return ok_; }
    sqlite3_stmt* get() { return stmt_; }
    void bindText(int i, const QString& s)
    {
        if (s.isNull()) {
            sqlite3_bind_null(stmt_, i);
        } else {
            const QByteArray b = s.toUtf8();
            sqlite3_bind_text(stmt_, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        }
    }
    void bindDouble(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void bindInt(int i, qint64 v) { sqlite3_bind_int64(stmt_, i, v); }
    QString text(int i)
    {
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL)
            return QString();
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return QString::fromUtf8(p, sqlite3_column_bytes(stmt_, i));
    }
    bool isNull(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

LKResult<void> exec(sqlite3* db, const char* sql)
{
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        LKError error(QString::fromUtf8(msg ? msg : sqlite3_errstr(rc)));
        sqlite3_free(msg);
        return error;
    }
    return {};
}

// Runs a kept statement without a result row (BEGIN, COMMIT); it is reset for the next time.
LKResult<void> run(sqlite3* db, Statement& st)
{
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    if (rc != SQLITE_DONE)
        return LKError(QString::fromUtf8(sqlite3_errmsg(db)));
    return {};
}

struct Snapshot {
    QString urlString, redirectedTrueUrl, name, path, referer, cookies, user;
    double createdOn, finishOn;
    qint64 status, filesize, downloaded;
};

} // namespace

std::unique_ptr<LKCoreDataAgent> LKCoreDataAgent::create(const QString& path, std::chrono::milliseconds saveInterval)
{
    const QString file = path.isEmpty() ? LKPathUtil::tasksSqliteFile() : path;
    if (file.isEmpty())
        return nullptr;
    std::unique_ptr<LKCoreDataAgent> agent(new LKCoreDataAgent(file, saveInterval));
    if (!agent->open())
        return nullptr;
    agent->loop_ = std::thread([a = agent.get()] { a->saveLoop(); });
    return agent;
}

LKCoreDataAgent::LKCoreDataAgent(const QString& path, std::chrono::milliseconds interval)
    : path_(path), interval_(interval)
{
}

LKCoreDataAgent::~LKCoreDataAgent()
{
    stop();
    closeDb();
}

bool LKCoreDataAgent::open()
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    LKResult<void> opened = openAndCheck();
    if (opened)
        return true;
    consoleLog(QStringLiteral("the transfer store %1 cannot be opened (%2); it is kept aside and a new list begins")
                   .arg(path_, opened.error().text()));
    closeDb();
    moveAside();
    opened = openAndCheck();
    if (opened)
        return true;
    consoleLog(QStringLiteral("no transfer store can be made at %1: %2").arg(path_, opened.error().text()));
    closeDb();
    return false;
}

LKResult<void> LKCoreDataAgent::openAndCheck()
{
    const QByteArray file = QFile::encodeName(path_);
    if (!QFileInfo::exists(path_)) {
        consoleLog(QStringLiteral("%1 is missing; creating it").arg(path_));
        // The store holds cookies: only its owner may read it. Journal files take the same mode.
        const int fd = ::open(file.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    } else {
        ::chmod(file.constData(), 0600);
    }
    const int rc = sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return LKError(QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db_, 5000);
    // secure_delete: what a record held before (a link, cookies) does not linger in freed pages
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA secure_delete=ON"})
        if (LKResult<void> done = exec(db_, pragma); !done)
            return done;
    return migrate();
}

LKResult<void> LKCoreDataAgent::migrate()
{
    int version = 0;
    {
        Statement st(db_, "PRAGMA user_version");
        if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW)
            return LKError(QString::fromUtf8(sqlite3_errmsg(db_)));
        version = sqlite3_column_int(st.get(), 0);
    }
    if (version == kSchemaVersion)
        return {};
    if (version > kSchemaVersion)
        return LKError(QStringLiteral("written by a newer version (schema %1)").arg(version));
    if (LKResult<void> begun = exec(db_, "BEGIN IMMEDIATE"); !begun)
        return begun;
    LKResult<void> done;
    if (version == 0) {
        done = exec(db_, kCreateTable);
    } else if (version == 1) {
        // The first schema had neither the redirected link nor the user name.
        done = exec(db_, "ALTER TABLE Task ADD COLUMN redirectedTrueUrl TEXT");
        if (done)
            done = exec(db_, "ALTER TABLE Task ADD COLUMN user TEXT");
    }
    if (done)
        done = exec(db_, QByteArray("PRAGMA user_version=" + QByteArray::number(kSchemaVersion)).constData());
    if (!done) {
        (void)exec(db_, "ROLLBACK");
        return done;
    }
    return exec(db_, "COMMIT");
}

void LKCoreDataAgent::moveAside()
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path_ + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path_ + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path_, target)) {
        movedAside_ = target;
        for (const char* suffix : {"-wal", "-shm"})
            QFile::rename(path_ + QLatin1String(suffix), target + QLatin1String(suffix));
        consoleLog(QStringLiteral("the unreadable transfer store was kept as %1").arg(target));
    }
}

struct LKCoreDataAgent::SaveStatements {
    explicit SaveStatements(sqlite3* db)
        : begin(db, "BEGIN IMMEDIATE", SQLITE_PREPARE_PERSISTENT),
          commit(db, "COMMIT", SQLITE_PREPARE_PERSISTENT),
          ins(db, "INSERT INTO Task (urlString, redirectedTrueUrl, name, path, referer, cookies, user,"
                  " createdOn, finishOn, status, filesize, downloaded) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
              SQLITE_PREPARE_PERSISTENT),
          upd(db, "UPDATE Task SET urlString=?, redirectedTrueUrl=?, name=?, path=?, referer=?, cookies=?,"
                  " user=?, createdOn=?, finishOn=?, status=?, filesize=?, downloaded=? WHERE Z_PK=?",
              SQLITE_PREPARE_PERSISTENT),
          del(db, "DELETE FROM Task WHERE Z_PK=?", SQLITE_PREPARE_PERSISTENT)
    {
    }
    bool ok() const { return begin.ok() && commit.ok() && ins.ok() && upd.ok() && del.ok(); }
    Statement begin, commit, ins, upd, del;
};

void LKCoreDataAgent::closeDb()
{
    saves_.reset(); // finalized before the file closes
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

std::vector<TaskPtr> LKCoreDataAgent::loadFetchedManagedObject()
{
    std::vector<TaskPtr> out;
    std::lock_guard saveLock(tasksMOC_.saveLock());
    Statement st(db_, "SELECT Z_PK, urlString, redirectedTrueUrl, name, path, referer, cookies, user,"
                      " createdOn, finishOn, status, filesize, downloaded FROM Task ORDER BY Z_PK");
    if (!st.ok()) {
        consoleLog(QStringLiteral("fetch of the transfer store failed: %1").arg(QString::fromUtf8(sqlite3_errmsg(db_))));
        return out;
    }
    std::vector<TaskPtr> loaded;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        TaskPtr t = Task::makeFetched(&tasksMOC_, sqlite3_column_int64(st.get(), 0));
        {
            std::lock_guard lock(t->mutex_);
            t->urlString_ = st.text(1);
            t->redirectedTrueUrl_ = st.text(2);
            t->hasName_ = !st.isNull(3);
            t->name_ = LKStringUtil::cleanText(st.text(3)); // as every name a record gets
            t->path_ = st.text(4);
            t->referer_ = st.text(5);
            t->cookies_ = st.text(6);
            t->user_ = st.text(7);
            t->createdOn_ = sqlite3_column_double(st.get(), 8);
            t->finishOn_ = sqlite3_column_double(st.get(), 9);
            t->status_ = sqlite3_column_int64(st.get(), 10);
            t->filesize_ = sqlite3_column_int64(st.get(), 11);
            t->downloaded_ = sqlite3_column_int64(st.get(), 12);
        }
        tasksMOC_.registerFetched(t);
        loaded.push_back(t);
    }
    if (rc != SQLITE_DONE) {
        consoleLog(QStringLiteral("fetch of the transfer store failed: %1").arg(QString::fromUtf8(sqlite3_errmsg(db_))));
        return {};
    }
    for (auto& t : loaded)
        if (t->awakeFromFetch())
            out.push_back(t);
    // Links stored with their password by earlier versions: the password moves to the keyring as
    // the server's login and the record keeps the link without it (saved at once).
    bool migrated = false;
    for (const TaskPtr& t : out) {
        const QString url = t->urlString(), redirected = t->redirectedTrueUrl();
        const QString keptUrl = LKSecurityUtil::keepLinkPasswordInKeyring(url);
        const QString keptRedirected = LKSecurityUtil::keepLinkPasswordInKeyring(redirected);
        if (keptUrl != url)
            t->setUrlString(keptUrl);
        if (keptRedirected != redirected)
            t->setRedirectedTrueUrl(keptRedirected);
        migrated = migrated || keptUrl != url || keptRedirected != redirected;
    }
    if (migrated)
        doSaveToPersistentStore();
    return out;
}

void LKCoreDataAgent::doSaveToPersistentStore()
{
    std::lock_guard saveLock(tasksMOC_.saveLock());
    if (!db_)
        return;
    LKManagedObjectContext::Changes changes = tasksMOC_.takeChanges();
    if (changes.inserted.empty() && changes.updated.empty() && changes.deleted.empty())
        return;
    LKManagedObjectContext::Changes failed;
    if (!saves_ || !saves_->ok()) {
        saves_ = std::make_unique<SaveStatements>(db_);
        if (!saves_->ok()) {
            consoleLog(QStringLiteral("save of the transfer store failed: %1").arg(QString::fromUtf8(sqlite3_errmsg(db_))));
            saves_.reset();
            tasksMOC_.restoreChanges(changes);
            return;
        }
    }
    if (LKResult<void> begun = run(db_, saves_->begin); !begun) {
        consoleLog(begun.error().withContext(QStringLiteral("save of the transfer store failed")));
        tasksMOC_.restoreChanges(changes);
        return;
    }
    Statement& ins = saves_->ins;
    Statement& upd = saves_->upd;
    Statement& del = saves_->del;

    std::vector<std::pair<TaskPtr, qint64>> newIds;
    auto write = [&](const TaskPtr& t, bool asInsert) {
        Snapshot s;
        {
            std::lock_guard lock(t->mutex_);
            s = Snapshot{t->urlString_, t->redirectedTrueUrl_, t->hasName_ ? t->name_ : QString(), t->path_,
                         t->referer_, t->cookies_, t->user_, t->createdOn_, t->finishOn_, t->status_,
                         t->filesize_, t->downloaded_};
        }
        if (s.name.isEmpty()) {
            // One bad record must not keep every other change from the file.
            const QString shown = LKURLUtil::redactedForLog(s.urlString);
            consoleLog(QStringLiteral("a transfer without a name is not saved: %1").arg(shown));
            (asInsert ? failed.inserted : failed.updated).push_back(t);
            return;
        }
        Statement& st = asInsert ? ins : upd;
        sqlite3_reset(st.get());
        st.bindText(1, s.urlString);
        st.bindText(2, s.redirectedTrueUrl);
        st.bindText(3, s.name);
        st.bindText(4, s.path);
        st.bindText(5, s.referer);
        st.bindText(6, s.cookies);
        st.bindText(7, s.user);
        st.bindDouble(8, s.createdOn);
        st.bindDouble(9, s.finishOn);
        st.bindInt(10, s.status);
        st.bindInt(11, s.filesize);
        st.bindInt(12, s.downloaded);
        if (!asInsert)
            st.bindInt(13, t->objectId());
        if (sqlite3_step(st.get()) != SQLITE_DONE) {
            consoleLog(QStringLiteral("save of one transfer failed: %1 (%2)")
                           .arg(QString::fromUtf8(sqlite3_errmsg(db_)), LKURLUtil::redactedForLog(s.urlString)));
            (asInsert ? failed.inserted : failed.updated).push_back(t);
            return;
        }
        if (asInsert)
            newIds.emplace_back(t, sqlite3_last_insert_rowid(db_));
    };

    QSet<Task*> done;
    for (const auto& t : changes.inserted)
        if (!done.contains(t.get()) && !t->isDeleted()) {
            done.insert(t.get());
            write(t, true);
        }
    for (const auto& t : changes.updated)
        if (!done.contains(t.get()) && !t->isDeleted()) {
            done.insert(t.get());
            write(t, t->objectId() == 0);
        }
    std::vector<Task*> removed;
    for (const auto& t : changes.deleted) {
        if (t->objectId() != 0) {
            sqlite3_reset(del.get());
            del.bindInt(1, t->objectId());
            if (sqlite3_step(del.get()) != SQLITE_DONE) {
                consoleLog(QStringLiteral("removal of one transfer from the store failed: %1").arg(QString::fromUtf8(sqlite3_errmsg(db_))));
                failed.deleted.push_back(t);
                continue;
            }
        }
        removed.push_back(t.get());
    }
    sqlite3_reset(ins.get());
    sqlite3_reset(upd.get());
    sqlite3_reset(del.get());
    if (LKResult<void> committed = run(db_, saves_->commit); !committed) {
        consoleLog(committed.error().withContext(QStringLiteral("save of the transfer store failed")));
        (void)exec(db_, "ROLLBACK");
        tasksMOC_.restoreChanges(changes);
        return;
    }
    for (auto& [t, id] : newIds) {
        t->setObjectId(id);
        if (t->isDeleted()) // deleted while it was being written: its row goes at the next save
            failed.deleted.push_back(t);
    }
    for (Task* t : removed)
        tasksMOC_.forget(t);
    tasksMOC_.restoreChanges(failed);
}

void LKCoreDataAgent::saveToPersistentStoreImmediately()
{
    doSaveToPersistentStore();
}

void LKCoreDataAgent::saveDataForAppQuit()
{
    MainThread::run([this] { doSaveToPersistentStore(); }, true);
}

void LKCoreDataAgent::saveLoop()
{
    std::unique_lock lock(loopMutex_);
    while (!stopping_) {
        if (dirty_.exchange(false)) {
            lock.unlock();
            doSaveToPersistentStore();
            lock.lock();
        }
        loopWake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}

void LKCoreDataAgent::stop()
{
    {
        std::lock_guard lock(loopMutex_);
        if (stopping_ && !loop_.joinable())
            return;
        stopping_ = true;
    }
    loopWake_.notify_all();
    if (loop_.joinable())
        loop_.join();
    if (dirty_.exchange(false) || tasksMOC_.hasChanges())
        doSaveToPersistentStore();
}
