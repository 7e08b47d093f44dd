/*
 * Drives a separate engine process over files served by a local nginx and counts what repeated
 * SIGKILLs did to its downloads and its store. Child wraps the process: commands go to its
 * standard input, and its standard output is read line by line as the report of what has happened.
 * Served must have started before any Child, since it writes the link file and fixes the folder
 * and store paths that successive children share. run() kills in rounds, lets a last child finish,
 * and inspects the store only after that child has ended; pauseAllThenKill() uses the same parts
 * for a single kill after a pause.
 */
#include "support/CrashHarness.h"

#include "core/LKCoreDataAgent.h"
#include "support/HttpTestServers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QProcess>
#include <csignal>
#include <random>
#include <sqlite3.h>
#include <sys/stat.h>

namespace crashharness {

bool Child::start(const Options& o, const QString& linksFile, const QString& folder, const QString& store)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error goes to a file so that it cannot mix with the lines waitFor() matches; Append
    // keeps the output of earlier runs when the next child starts on the same store.
    p_.setStandardErrorFile(QFileInfo(store).absolutePath() + QStringLiteral("/child.err"), QIODevice::Append);
    p_.start(o.childProgram, {linksFile, folder, store, QString::number(o.concurrent)});
    return p_.waitForStarted(10000);
}

QString Child::waitFor(const std::function<bool(const QString&)>& match, int ms)
{
    QElapsedTimer t;
    t.start();
    while (true) {
        // Drains the buffered lines before looking at the clock, so a line that has already
        // arrived is found even when the time is up. Lines after the match stay buffered for the
        // next call.
        while (p_.canReadLine()) {
            const QString line = QString::fromUtf8(p_.readLine()).trimmed();
            lines_ << line;
            if (match(line))
                return line;
        }
        const qint64 left = ms - t.elapsed();
        if (left <= 0 || p_.state() == QProcess::NotRunning)
            return QString();
        // Waits in slices of at most 200 ms, so the deadline and the state of the process are
        // looked at again even when the child prints nothing.
        p_.waitForReadyRead(int(std::min<qint64>(left, 200)));
    }
}

void Child::send(const QString& line)
{
    p_.write((line + QLatin1Char('\n')).toUtf8());
}

void Child::kill9()
{
    // The state check matters: processId() is 0 for a process that is not running, and kill(0,
    // ...) would signal the whole process group of the test itself.
    if (p_.state() != QProcess::NotRunning)
        ::kill(pid_t(p_.processId()), SIGKILL);
    // Waits for the end of the process, so that the next child does not open the store and the
    // downloads beside a dying one.
    p_.waitForFinished(10000);
}

bool Child::quit(int ms)
{
    send(QStringLiteral("quit"));
    if (p_.waitForFinished(ms))
        return true;
    kill9();
    return false;
}

namespace {
qint64 blocksOf(const QString& path)
{
    struct stat st {};
    // st_blocks counts units of 512 bytes, so this is the space taken on disk, not the length: 8
    // blocks give 4096 even for a 10-byte file. A path that cannot be read counts as 0.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : 0;
}

// nginx over o.links files of o.sizes in the work folder, the file of their links, and where the
// engine keeps its downloads and its store.
struct Served {
    QString www, folder, store, linksFile;
    testhttp::NginxServer nginx;
    QStringList links;
    QHash<QString, QString> sums, names; // by link
    qint64 total = 0;

    bool start(const Options& o)
    {
        www = o.workDir + QStringLiteral("/www");
        folder = o.workDir + QStringLiteral("/downloads");
        store = o.workDir + QStringLiteral("/tasks.sqlite");
        linksFile = o.workDir + QStringLiteral("/links.txt");
        QDir().mkpath(www);
        QDir().mkpath(folder);
        testhttp::NginxServer::Options no;
        no.root = www;
        no.https = false;
        no.limitRate = o.limitRate;
        no.sendBuffer = QStringLiteral("64k"); // the bytes served are those the engine could read
        // nginx has to run before the links are made, because each link contains its port.
        if (!nginx.start(o.workDir + QStringLiteral("/nginx"), no))
            return false;
        for (int i = 0; i < o.links; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            // Sizes repeat in turn: with six sizes, link 6 gets the size of link 0 again. The list
            // must not be empty when there are links, as its length is the divisor.
            const qint64 size = o.sizes.at(i % o.sizes.size());
            const QString link = QStringLiteral("http://127.0.0.1:%1/%2").arg(nginx.httpPort()).arg(name);
            // The checksum is kept by link, not by name, because a rename changes the name while
            // the expected bytes stay the same.
            sums.insert(link, testhttp::makeFile(www + QLatin1Char('/') + name, size, quint32(i + 1)));
            names.insert(link, name);
            links << link;
            total += size;
        }
        QFile f(linksFile);
        return f.open(QIODevice::WriteOnly) && f.write(links.join(QLatin1Char('\n')).toUtf8() + '\n') > 0;
    }
};

// The statuses of the records in the store, read beside the running engine.
QList<qint64> storedStatuses(const QString& store)
{
    // An empty list stands for a store that cannot be opened or queried yet as well as for one
    // without records, so callers can simply poll.
    QList<qint64> out;
    sqlite3* db = nullptr;
    // Read-only, so polling before the engine has made its store does not create an empty database
    // in its place.
    if (sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT status FROM Task ORDER BY Z_PK", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out << sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    // Closed after a failed open too, since SQLite usually hands out a handle even then.
    sqlite3_close(db);
    return out;
}
} // namespace

QString Report::summary() const
{
    // The arguments fill the markers in number order, so a new one has to go in at the same place
    // in both lists. With 36000000 bytes of files and 45000000 served the last figure is 125.0,
    // the excess being bytes sent more than once; without files it is a dash.
    return QStringLiteral("links %1, kills %2 (%3 right after a finish, %4 right after a rename): %5 finished, %6 stuck, "
                          "%7 missing or wrong, %8 renames lost, %9 duplicate records, %10 extra copies, %11 orphans; "
                          "files %12 bytes, disk %13 bytes, served %14 bytes (%15 % of the files)")
        .arg(links).arg(kills).arg(killsAfterFinish).arg(killsAfterRename).arg(finished).arg(stuck).arg(missing)
        .arg(wrongNames).arg(duplicateRecords).arg(extraCopies).arg(orphans).arg(filesTotal).arg(diskUse).arg(bytesServed)
        .arg(filesTotal > 0 ? QString::number(100.0 * double(bytesServed) / double(filesTotal), 'f', 1) : QStringLiteral("-"));
}

Report run(const Options& o)
{
    const auto log = [&o](const QString& s) {
        // Calling an empty std::function would throw, and the log is optional.
        if (o.log)
            o.log(s);
    };
    Report r;
    r.links = o.links;
    Served served;
    if (!served.start(o)) {
        r.problems << QStringLiteral("nginx did not start");
        return r;
    }
    const QString &folder = served.folder, &store = served.store, &linksFile = served.linksFile;
    const QStringList& links = served.links;
    const QHash<QString, QString>& sums = served.sums;
    QHash<QString, QString> expectedName = served.names;
    testhttp::NginxServer& nginx = served.nginx;
    r.filesTotal = served.total;

    // The seed fixes the sequence of draws, but how many a round uses depends on what the child
    // reports, so timing still has an influence.
    std::mt19937 random(o.seed);
    QSet<QString> finishedSeen;
    for (int round = 0; round < o.kills; ++round) {
        Child child;
        if (!child.start(o, linksFile, folder, store)) {
            r.problems << QStringLiteral("the engine did not start");
            return r;
        }
        if (child.waitFor([](const QString& l) { return l.startsWith(QLatin1String("started ")); }, 30000).isEmpty()) {
            r.problems << QStringLiteral("round %1: the engine did not report its start").arg(round);
            child.kill9();
            // The round is used up but does not count as a kill, so the kills reported can be
            // fewer than o.kills.
            continue;
        }
        // The first rounds take each kind in turn (a finish, a rename, a moment), then at random.
        const int kind = round < 3 ? (round + 1) % 3 : int(random() % 3);
        QString what;
        if (kind == 1) {
            // right after a finish, before anything else of the program can follow it
            const QString line = child.waitFor([](const QString& l) { return l.startsWith(QLatin1String("finished ")); }, 20000);
            // Without a finish in time, "what" stays empty and the round falls through to the
            // timed kill below.
            if (!line.isEmpty()) {
                child.kill9();
                ++r.killsAfterFinish;
                what = QStringLiteral("after ") + line;
            }
        } else if (kind == 2) {
            // right after a rename of a transfer under way
            std::uniform_int_distribution<int> pick(0, o.links - 1);
            std::uniform_int_distribution<int> delay(100, 1500);
            // A match that never succeeds turns waitFor() into a pause that still collects the
            // child's lines, which the search below needs.
            child.waitFor([](const QString&) { return false; }, delay(random));
            QString link;
            for (int tries = 0; tries < o.links && link.isEmpty(); ++tries) {
                const QString l = links.at((pick(random) + tries) % o.links);
                // finishedSeen covers the earlier rounds only, as it is filled at the end of each;
                // the lines of the current child have to be searched as well.
                bool done = finishedSeen.contains(l);
                for (const QString& line : child.lines())
                    done = done || (line.startsWith(QLatin1String("finished ")) && line.section(QLatin1Char(' '), 1, 1) == l);
                if (!done)
                    link = l;
            }
            if (!link.isEmpty()) {
                // The new name is built on the current one, so repeated renames stack up: f03.bin
                // becomes renamed-1-f03.bin and, in round 4, renamed-4-renamed-1-f03.bin. The
                // names stay distinct between links.
                child.send(QStringLiteral("rename %1 renamed-%2-%3").arg(link).arg(round).arg(expectedName.value(link)));
                const QString line = child.waitFor([&link](const QString& l) { return l.startsWith(QLatin1String("renamed ") + link + QLatin1Char(' ')); }, 10000);
                if (!line.isEmpty()) {
                    child.kill9();
                    ++r.killsAfterRename;
                    // Takes the name the engine confirmed, from the third field to the end of the
                    // line, so spaces in it survive. Without an answer the old name remains the
                    // expected one.
                    expectedName.insert(link, line.section(QLatin1Char(' '), 2));
                    what = QStringLiteral("after ") + line;
                }
            }
        }
        // Reached by kind 0 and by any other kind whose event did not come, so each round that
        // gets here ends in a kill.
        if (what.isEmpty()) {
            std::uniform_int_distribution<int> delay(200, 4000);
            const int ms = delay(random);
            child.waitFor([](const QString&) { return false; }, ms);
            child.kill9();
            what = QStringLiteral("after %1 ms").arg(ms);
        }
        for (const QString& line : child.lines())
            if (line.startsWith(QLatin1String("finished ")))
                finishedSeen.insert(line.section(QLatin1Char(' '), 1, 1));
        ++r.kills;
        log(QStringLiteral("kill %1 %2").arg(r.kills).arg(what));
    }

    // The last run goes to the end.
    {
        // The scope ends this child before the store is opened below.
        Child child;
        if (!child.start(o, linksFile, folder, store)) {
            r.problems << QStringLiteral("the engine did not start");
            return r;
        }
        if (child.waitFor([](const QString& l) { return l == QLatin1String("all finished"); }, o.finishTimeoutMs).isEmpty())
            r.problems << QStringLiteral("not all finished within %1 ms").arg(o.finishTimeoutMs);
        if (!child.quit(30000))
            r.problems << QStringLiteral("the engine did not quit");
    }

    // What the store holds.
    std::unique_ptr<LKCoreDataAgent> agent = LKCoreDataAgent::create(store, std::chrono::hours(1));
    if (!agent) {
        r.problems << QStringLiteral("the store cannot be read");
        return r;
    }
    const std::vector<TaskPtr> records = agent->loadFetchedManagedObject();
    QSet<QString> ownFiles;
    for (const QString& link : links) {
        std::vector<TaskPtr> mine;
        for (const TaskPtr& t : records)
            if (t->urlString() == link)
                mine.push_back(t);
        if (mine.empty()) {
            ++r.missing;
            r.problems << QStringLiteral("%1: no record").arg(link);
            continue;
        }
        // Every record beyond the first is a duplicate: three for one link add 2. Each is still
        // checked on its own below, so finished can exceed the number of links.
        r.duplicateRecords += int(mine.size()) - 1;
        for (const TaskPtr& t : mine) {
            // Collected for the folder scan below, where files without a record's name are
            // counted.
            ownFiles.insert(t->name());
            if (t->status() == TaskStatusFinished) {
                ++r.finished;
            } else {
                ++r.stuck;
                r.problems << QStringLiteral("%1: status %2").arg(link).arg(t->status());
            }
            const QString path = folder + QLatin1Char('/') + t->name();
            if (testhttp::sha256OfFile(path) != sums.value(link)) {
                ++r.missing;
                r.problems << QStringLiteral("%1: \"%2\" missing or not the server's bytes").arg(link, t->name());
            }
            if (t->name() != expectedName.value(link)) {
                ++r.wrongNames;
                r.problems << QStringLiteral("%1: named \"%2\", not \"%3\"").arg(link, t->name(), expectedName.value(link));
            }
        }
    }
    // Hidden files are included so that leftovers with a leading dot are counted too.
    for (const QFileInfo& fi : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        r.diskUse += blocksOf(fi.filePath());
        if (ownFiles.contains(fi.fileName()))
            continue;
        // The marker in the name tells an unfinished file from a full one, which decides between
        // orphan and extra copy.
        if (fi.fileName().contains(QLatin1String(".lkspdl"))) {
            ++r.orphans;
            r.problems << QStringLiteral("orphan %1 (%2 bytes)").arg(fi.fileName()).arg(fi.size());
        } else {
            ++r.extraCopies;
            r.problems << QStringLiteral("extra copy %1 (%2 bytes)").arg(fi.fileName()).arg(fi.size());
        }
    }
    for (const QString& line : nginx.accessLog()) {
        const QStringList parts = line.split(QLatin1Char(' '));
        // The sixth field of an entry is taken as its byte count; shorter lines are skipped.
        if (parts.size() >= 6)
            r.bytesServed += parts.at(5).toLongLong();
    }
    nginx.stop();
    return r;
}

PauseReport pauseAllThenKill(const Options& o)
{
    PauseReport r;
    Served served;
    if (!served.start(o)) {
        r.problems << QStringLiteral("nginx did not start");
        return r;
    }
    const QString &folder = served.folder, &store = served.store, &linksFile = served.linksFile;
    const auto started = [](const QString& l) { return l.startsWith(QLatin1String("started ")); };
    {
        Child child;
        if (!child.start(o, linksFile, folder, store) || child.waitFor(started, 30000).isEmpty()) {
            r.problems << QStringLiteral("the engine did not start");
            child.kill9();
            return r;
        }
        // every link under way
        QElapsedTimer waited;
        waited.start();
        // The lists are equal only when there are exactly o.links records and all are active.
        // After 30 s the pause is sent anyway.
        while (storedStatuses(store) != QList<qint64>(o.links, TaskStatusActive) && waited.elapsed() < 30000)
            child.waitFor([](const QString&) { return false; }, 100);
        child.send(QStringLiteral("pause all"));
        const QString done = child.waitFor([](const QString& l) { return l == QLatin1String("paused all"); }, 30000);
        // Killed before the answer is examined, so the child is gone on both paths.
        child.kill9();
        if (done.isEmpty()) {
            r.problems << QStringLiteral("the pause was not done");
            return r;
        }
    }
    Child child;
    if (!child.start(o, linksFile, folder, store) || child.waitFor(started, 30000).isEmpty()) {
        r.problems << QStringLiteral("the engine did not start again");
        child.kill9();
        return r;
    }
    // Read while the engine still runs, so that quitting cannot change the statuses first.
    r.statusesAfterRestart = storedStatuses(store);
    child.quit(30000);
    served.nginx.stop();
    return r;
}

} // namespace crashharness
