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
#include <QUrl>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS Task ("
    " Z_PK INTEGER PRIMARY KEY AUTOINCREMENT,"
    " urlString TEXT, redirectedTrueUrl TEXT, name TEXT, path TEXT, referer TEXT, cookies TEXT,"
    " user TEXT, createdOn REAL, finishOn REAL, status INTEGER, filesize INTEGER, downloaded INTEGER,"
    " fromDesktop INTEGER, browserName TEXT, browserUserAgent TEXT)";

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
    bool fromDesktop;
    QString browserName, browserUserAgent;
};

// The fifteen stored attributes, as the insert and the update take them.
void bindRecord(Statement& st, const Snapshot& s)
{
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
    st.bindInt(13, s.fromDesktop ? 1 : 0);
    st.bindText(14, s.browserName);
    st.bindText(15, s.browserUserAgent);
}

bool isDamage(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

quint32 be32(const uchar* p)
{
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// SQLite's checksum of the write-ahead log, over whole 32-bit words in the order the log's magic
// number names, carried on from (s0, s1).
void walChecksum(bool bigEndianWords, const uchar* p, qsizetype n, quint32& s0, quint32& s1)
{
    for (qsizetype i = 0; i + 8 <= n; i += 8) {
        const uchar* a = p + i;
        const uchar* b = p + i + 4;
        const quint32 x = bigEndianWords ? be32(a) : quint32(a[0]) | quint32(a[1]) << 8 | quint32(a[2]) << 16 | quint32(a[3]) << 24;
        const quint32 y = bigEndianWords ? be32(b) : quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
        s0 += x + s1;
        s1 += y + s0;
    }
}

// What is wrong with the write-ahead log beside the store, or nothing. SQLite passes over a log
// whose header is not its own, and stops at the first frame that does not check out: the changes
// in it, and in every frame after such a one, would be gone without a word. Frames of an earlier
// generation of the log (a log starts again after each checkpoint) are no damage.
QString walDamage(const QString& walPath)
{
    QFile f(walPath);
    if (!f.open(QIODevice::ReadOnly) || f.size() == 0)
        return QString();
    const QByteArray all = f.readAll();
    const auto* d = reinterpret_cast<const uchar*>(all.constData());
    constexpr int kHeader = 32, kFrameHeader = 24;
    if (all.size() < kHeader)
        return QStringLiteral("its write-ahead log is cut short");
    const quint32 magic = be32(d);
    if ((magic & 0xfffffffe) != 0x377f0682 || be32(d + 4) != 3007000)
        return QStringLiteral("its write-ahead log is not one SQLite wrote");
    const bool big = magic & 1;
    const quint32 pageSize = be32(d + 8);
    quint32 s0 = 0, s1 = 0;
    walChecksum(big, d, 24, s0, s1);
    if (s0 != be32(d + 24) || s1 != be32(d + 28) || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)))
        return QStringLiteral("the header of its write-ahead log is damaged");
    const quint32 salt1 = be32(d + 16), salt2 = be32(d + 20);
    for (qsizetype at = kHeader; at + kFrameHeader + qsizetype(pageSize) <= all.size(); at += kFrameHeader + pageSize) {
        const uchar* frame = d + at;
        const quint32 frameSalt1 = be32(frame + 8);
        if (frameSalt1 != salt1 || be32(frame + 12) != salt2) {
            // the log's generations count up from one salt to the next
            if (salt1 - frameSalt1 < 0x10000)
                return QString();
            return QStringLiteral("its write-ahead log holds a frame that is not SQLite's");
        }
        walChecksum(big, frame, 8, s0, s1);
        walChecksum(big, frame + kFrameHeader, pageSize, s0, s1);
        if (s0 != be32(frame + 16) || s1 != be32(frame + 20))
            return QStringLiteral("its write-ahead log holds a damaged frame");
    }
    return QString();
}

// A record's fifteen stored attributes, in bindRecord's order.
const char* const kInsertRecord = "INSERT INTO Task (urlString, redirectedTrueUrl, name, path, referer, cookies, user,"
                                  " createdOn, finishOn, status, filesize, downloaded, fromDesktop, browserName,"
                                  " browserUserAgent) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char* const kSelectColumns = "SELECT Z_PK, urlString, redirectedTrueUrl, name, path, referer, cookies, user,"
                                   " createdOn, finishOn, status, filesize, downloaded, fromDesktop, browserName,"
                                   " browserUserAgent FROM Task";
// The same of a file written before the browser's name and User-Agent were kept, and of one
// written before the desktop mark was too: none of their transfers has them.
const char* const kSelectColumnsOfSchema3 = "SELECT Z_PK, urlString, redirectedTrueUrl, name, path, referer, cookies, user,"
                                            " createdOn, finishOn, status, filesize, downloaded, fromDesktop, NULL, NULL FROM Task";
const char* const kSelectColumnsOfSchema2 = "SELECT Z_PK, urlString, redirectedTrueUrl, name, path, referer, cookies, user,"
                                            " createdOn, finishOn, status, filesize, downloaded, 0, NULL, NULL FROM Task";

const char* selectColumnsOf(sqlite3* src)
{
    if (Statement probe(src, "SELECT browserUserAgent FROM Task LIMIT 0"); probe.ok())
        return kSelectColumns;
    Statement probe(src, "SELECT fromDesktop FROM Task LIMIT 0");
    return probe.ok() ? kSelectColumnsOfSchema3 : kSelectColumnsOfSchema2;
}

Snapshot rowOf(Statement& st)
{
    return Snapshot{st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.text(6), st.text(7),
                    sqlite3_column_double(st.get(), 8), sqlite3_column_double(st.get(), 9),
                    sqlite3_column_int64(st.get(), 10), sqlite3_column_int64(st.get(), 11),
                    sqlite3_column_int64(st.get(), 12), sqlite3_column_int64(st.get(), 13) != 0, st.text(14), st.text(15)};
}

} // namespace

// The records read back from a damaged file, in their order.
struct LKCoreDataAgent::Salvage {
    std::vector<Snapshot> rows;
    bool incomplete = false;
    bool readAny = false; // the table could be read at all
};

namespace {

// Every record of src's table that SQLite can still read: in order until the first damaged
// page, then one by one by number up to the highest number the file gave out.
void readRecords(sqlite3* src, std::vector<Snapshot>& rows, bool& incomplete, bool& readAny)
{
    std::vector<Snapshot> found;
    qint64 last = 0;
    const char* const select = selectColumnsOf(src);
    {
        Statement st(src, QByteArray(select).append(" ORDER BY Z_PK").constData());
        if (!st.ok())
            return;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            last = sqlite3_column_int64(st.get(), 0);
            found.push_back(rowOf(st));
        }
        if (rc == SQLITE_DONE) {
            rows = std::move(found);
            readAny = true;
            incomplete = false;
            return;
        }
    }
    qint64 highest = last + 100000;
    {
        Statement seq(src, "SELECT seq FROM sqlite_sequence WHERE name='Task'");
        if (seq.ok() && sqlite3_step(seq.get()) == SQLITE_ROW)
            highest = std::max(last, sqlite3_column_int64(seq.get(), 0));
    }
    Statement one(src, QByteArray(select).append(" WHERE Z_PK=?").constData());
    if (one.ok()) {
        for (qint64 id = last + 1; id <= highest; ++id) {
            sqlite3_reset(one.get());
            one.bindInt(1, id);
            if (sqlite3_step(one.get()) == SQLITE_ROW)
                found.push_back(rowOf(one));
        }
    }
    if (found.size() > rows.size()) {
        rows = std::move(found);
        readAny = true;
    }
    incomplete = true;
}

// A copy of the file in memory whose header names as many pages as the file still has: SQLite
// reads no page of a file that is shorter than its header says, so a file cut short shows nothing
// until then.
sqlite3* openCutFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    QByteArray bytes = f.readAll();
    if (bytes.size() < 100 || !bytes.startsWith("SQLite format 3"))
        return nullptr;
    const auto* h = reinterpret_cast<const uchar*>(bytes.constData());
    quint32 pageSize = quint32(h[16]) << 8 | h[17];
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)))
        return nullptr;
    bytes.truncate(bytes.size() - bytes.size() % pageSize);
    const quint32 pages = quint32(bytes.size() / pageSize);
    if (pages == 0)
        return nullptr;
    for (int i = 0; i < 4; ++i)
        bytes[28 + i] = char(pages >> (24 - 8 * i));
    bytes[18] = bytes[19] = 1; // read as a file without a log: the log is not in the copy
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    const qsizetype n = bytes.size();
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(sqlite3_uint64(n)));
    if (!buffer) {
        sqlite3_close(db);
        return nullptr;
    }
    memcpy(buffer, bytes.constData(), size_t(n));
    if (sqlite3_deserialize(db, "main", buffer, n, n, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

LKResult<void> writeRecords(sqlite3* db, const std::vector<Snapshot>& rows)
{
    if (LKResult<void> begun = exec(db, "BEGIN IMMEDIATE"); !begun)
        return begun;
    Statement ins(db, kInsertRecord);
    bool ok = ins.ok();
    for (const Snapshot& s : rows) {
        if (!ok)
            break;
        sqlite3_reset(ins.get());
        bindRecord(ins, s);
        ok = sqlite3_step(ins.get()) == SQLITE_DONE;
    }
    if (!ok) {
        const LKError error(QString::fromUtf8(sqlite3_errmsg(db)));
        (void)exec(db, "ROLLBACK");
        return error;
    }
    return exec(db, "COMMIT");
}

// Reads what it can of the file at path (and the log beside it, when SQLite takes that), without
// writing to either.
void salvageFrom(const QString& path, std::vector<Snapshot>& rows, bool& incomplete, bool& readAny)
{
    if (!QFileInfo::exists(path))
        return;
    QUrl uri = QUrl::fromLocalFile(path);
    for (const char* mode : {"mode=ro", "immutable=1"}) {
        uri.setQuery(QString::fromLatin1(mode));
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(uri.toEncoded().constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
            readRecords(db, rows, incomplete, readAny);
        sqlite3_close(db);
        if (readAny && !incomplete)
            return;
    }
    if (sqlite3* cut = openCutFile(path)) {
        bool cutIncomplete = true, cutAny = false;
        std::vector<Snapshot> cutRows;
        readRecords(cut, cutRows, cutIncomplete, cutAny);
        sqlite3_close(cut);
        if (cutAny && cutRows.size() >= rows.size()) {
            rows = std::move(cutRows);
            readAny = true;
            // the pages past the cut are gone even when every page left reads well
            incomplete = true;
        }
    }
    if (!readAny)
        incomplete = true;
}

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
    // Checked before SQLite opens the file: it would take a damaged log for an empty one.
    const QString walTrouble = walDamage(path_ + QStringLiteral("-wal"));
    openFailedAsDamage_ = !walTrouble.isEmpty();
    LKResult<void> opened = walTrouble.isEmpty() ? openAndCheck() : LKResult<void>(LKError(walTrouble));
    if (opened)
        return true;
    closeDb();
    trouble_.reason = opened.error().text();
    Salvage salvage;
    if (!openFailedAsDamage_) {
        // Readable but not writable (a read-only file or folder, a full disk): the list is kept
        // in memory for this run, and the file stays as it is.
        trouble_.cannotWrite = true;
        consoleLog(QStringLiteral("the transfer store %1 cannot be written (%2); the list is kept in memory for this run")
                       .arg(path_, trouble_.reason));
        salvageFrom(path_, salvage.rows, salvage.incomplete, salvage.readAny);
        if (QFileInfo::exists(path_) && salvage.incomplete) {
            // and damaged besides: it stays where it is, since nothing can be moved
            trouble_.damaged = true;
            trouble_.recovered = int(salvage.rows.size());
            trouble_.incomplete = true;
            consoleLog(QStringLiteral("the transfer store %1 cannot be read whole; %2 transfers read back")
                           .arg(path_)
                           .arg(trouble_.recovered));
        }
        return openInMemory(salvage);
    }
    trouble_.damaged = true;
    consoleLog(QStringLiteral("the transfer store %1 is damaged: %2").arg(path_, trouble_.reason));
    trouble_.keptAt = keepAside();
    salvageFrom(trouble_.keptAt.isEmpty() ? path_ : trouble_.keptAt, salvage.rows, salvage.incomplete, salvage.readAny);
    trouble_.recovered = int(salvage.rows.size());
    // what the log held past its damage is gone, whatever the file itself gave
    trouble_.incomplete = salvage.incomplete || !walTrouble.isEmpty();
    consoleLog(QStringLiteral("%1 transfers read back from the damaged store%2")
                   .arg(trouble_.recovered)
                   .arg(trouble_.incomplete ? QStringLiteral("; some of it could not be read") : QString()));
    if (!trouble_.keptAt.isEmpty()) {
        opened = openAndCheck();
        if (opened)
            opened = writeRecords(db_, salvage.rows);
        if (opened)
            return true;
        closeDb();
        trouble_.reason = opened.error().text();
    }
    trouble_.cannotWrite = true;
    consoleLog(QStringLiteral("no new transfer store can be made at %1 (%2); the list is kept in memory for this run")
                   .arg(path_, trouble_.reason));
    return openInMemory(salvage);
}

bool LKCoreDataAgent::openInMemory(const Salvage& salvage)
{
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        consoleLog(QStringLiteral("no transfer store can be made, not even in memory"));
        closeDb();
        return false;
    }
    LKResult<void> made = migrate();
    if (made)
        made = writeRecords(db_, salvage.rows);
    if (!made) {
        consoleLog(made.error().withContext(QStringLiteral("no transfer store can be made, not even in memory")));
        closeDb();
        return false;
    }
    return true;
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
    if (rc != SQLITE_OK) {
        openFailedAsDamage_ = isDamage(rc);
        return LKError(QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    const auto failed = [this] {
        openFailedAsDamage_ = isDamage(sqlite3_errcode(db_));
        return LKError(QString::fromUtf8(sqlite3_errmsg(db_)));
    };
    // secure_delete: what a record held before (a link, cookies) does not linger in freed pages
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA secure_delete=ON"})
        if (LKResult<void> done = exec(db_, pragma); !done)
            return failed();
    // SQLite opens a file it may not write for reading only and says so at the first save.
    if (sqlite3_db_readonly(db_, "main") == 1)
        return LKError(QStringLiteral("the file is read-only"));
    if (LKResult<void> migrated = migrate(); !migrated) {
        openFailedAsDamage_ = isDamage(sqlite3_errcode(db_)) || migrated.error().text().startsWith(QLatin1String("written by"));
        return migrated;
    }
    // A damaged page shows only when it is read: every page is read once now, not at a fetch
    // that would give an empty list.
    {
        Statement check(db_, "PRAGMA quick_check");
        if (!check.ok())
            return failed();
        const int step = sqlite3_step(check.get());
        if (step != SQLITE_ROW)
            return failed();
        const QString verdict = check.text(0);
        if (verdict != QLatin1String("ok")) {
            openFailedAsDamage_ = true;
            return LKError(verdict);
        }
    }
    // a write that changes nothing: a file or folder that refuses writes is found now
    if (LKResult<void> begun = exec(db_, "BEGIN IMMEDIATE"); !begun)
        return failed();
    if (LKResult<void> probe = exec(db_, QByteArray("PRAGMA user_version=" + QByteArray::number(kSchemaVersion)).constData()); !probe) {
        (void)exec(db_, "ROLLBACK");
        return failed();
    }
    return exec(db_, "COMMIT");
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
    } else {
        if (version == 1) {
            // The first schema had neither the redirected link nor the user name.
            done = exec(db_, "ALTER TABLE Task ADD COLUMN redirectedTrueUrl TEXT");
            if (done)
                done = exec(db_, "ALTER TABLE Task ADD COLUMN user TEXT");
        }
        // The second did not keep which transfers the desktop handed over.
        if (done && version <= 2)
            done = exec(db_, "ALTER TABLE Task ADD COLUMN fromDesktop INTEGER");
        // The third did not keep the name and the User-Agent of the browser that handed one over.
        if (done)
            done = exec(db_, "ALTER TABLE Task ADD COLUMN browserName TEXT");
        if (done)
            done = exec(db_, "ALTER TABLE Task ADD COLUMN browserUserAgent TEXT");
    }
    if (done)
        done = exec(db_, QByteArray("PRAGMA user_version=" + QByteArray::number(kSchemaVersion)).constData());
    if (!done) {
        (void)exec(db_, "ROLLBACK");
        return done;
    }
    return exec(db_, "COMMIT");
}

QString LKCoreDataAgent::keepAside()
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path_ + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path_ + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    // whole: the log and its index go with the file, under the names SQLite looks for beside it
    if (!QFile::rename(path_, target)) {
        consoleLog(QStringLiteral("the damaged transfer store %1 cannot be moved aside; it stays as it is").arg(path_));
        return QString();
    }
    for (const char* suffix : {"-wal", "-shm"})
        if (QFileInfo::exists(path_ + QLatin1String(suffix)) && !QFile::rename(path_ + QLatin1String(suffix), target + QLatin1String(suffix)))
            consoleLog(QStringLiteral("%1 could not be kept with the damaged store").arg(path_ + QLatin1String(suffix)));
    consoleLog(QStringLiteral("the damaged transfer store was kept as %1").arg(target));
    return target;
}

struct LKCoreDataAgent::SaveStatements {
    explicit SaveStatements(sqlite3* db)
        : begin(db, "BEGIN IMMEDIATE", SQLITE_PREPARE_PERSISTENT),
          commit(db, "COMMIT", SQLITE_PREPARE_PERSISTENT),
          ins(db, kInsertRecord, SQLITE_PREPARE_PERSISTENT),
          upd(db, "UPDATE Task SET urlString=?, redirectedTrueUrl=?, name=?, path=?, referer=?, cookies=?,"
                  " user=?, createdOn=?, finishOn=?, status=?, filesize=?, downloaded=?, fromDesktop=?, browserName=?,"
                  " browserUserAgent=? WHERE Z_PK=?",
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
    Statement st(db_, (QByteArray(kSelectColumns) + " ORDER BY Z_PK").constData());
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
            t->fromDesktop_ = sqlite3_column_int64(st.get(), 13) != 0;
            t->browserName_ = st.text(14);
            t->browserUserAgent_ = st.text(15);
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
            const QString why = QString::fromUtf8(sqlite3_errmsg(db_));
            consoleLog(QStringLiteral("save of the transfer store failed: %1").arg(why));
            saves_.reset();
            tasksMOC_.restoreChanges(changes);
            saveFailed(why);
            return;
        }
    }
    if (LKResult<void> begun = run(db_, saves_->begin); !begun) {
        consoleLog(begun.error().withContext(QStringLiteral("save of the transfer store failed")));
        tasksMOC_.restoreChanges(changes);
        saveFailed(begun.error().text());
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
                         t->filesize_, t->downloaded_, t->fromDesktop_, t->browserName_, t->browserUserAgent_};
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
        bindRecord(st, s);
        if (!asInsert)
            st.bindInt(16, t->objectId());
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
        saveFailed(committed.error().text());
        return;
    }
    {
        std::lock_guard g(failureMutex_);
        saveFailing_ = false;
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

void LKCoreDataAgent::setSaveFailureHandler(std::function<void(const QString&)> handler)
{
    std::lock_guard g(failureMutex_);
    onSaveFailure_ = std::move(handler);
}

void LKCoreDataAgent::saveFailed(const QString& reason)
{
    std::function<void(const QString&)> handler;
    {
        std::lock_guard g(failureMutex_);
        if (saveFailing_)
            return;
        saveFailing_ = true;
        handler = onSaveFailure_;
    }
    if (handler)
        handler(reason);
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
