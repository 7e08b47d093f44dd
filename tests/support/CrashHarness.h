#pragma once
// Kills the headless engine (support/engine_child) with SIGKILL at seeded moments while it
// downloads a handful of links from nginx, starts it again each time, lets it finish, and then
// checks what a user would: one file per link under its record's name with the right bytes, no
// unfinished file that belongs to no record, no record left unfinished, the disk use, and how
// much the server had to send. The CI test runs it briefly, bench/crash at length.
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

namespace crashharness {

struct Options {
    QString workDir;         // an empty folder: the server's files, the downloads, the store
    QString childProgram;    // larkspan_engine_child
    int links = 6;
    int kills = 4;
    quint32 seed = 1;
    QList<qint64> sizes{300000, 2000000, 8000000, 20000000, 700000, 5000000}; // by link, in turn
    QString limitRate = QStringLiteral("1m"); // per connection, so that kills find transfers under way
    int concurrent = 3;
    int finishTimeoutMs = 180000;
    std::function<void(const QString&)> log; // one line per step; may be empty
};

// One run of the headless engine, with the lines it has said so far.
class Child {
public:
    bool start(const Options& o, const QString& linksFile, const QString& folder, const QString& store);
    // Reads until a line that matches, or the bound; answers the line ("" for none).
    QString waitFor(const std::function<bool(const QString&)>& match, int ms);
    void send(const QString& line);
    void kill9();
    bool quit(int ms);
    const QStringList& lines() const { return lines_; }

private:
    QProcess p_;
    QStringList lines_;
};

struct Report {
    int links = 0, kills = 0, killsAfterFinish = 0, killsAfterRename = 0;
    int finished = 0;        // records that ended finished
    int stuck = 0;           // records that did not (status 0, prepare, failed...)
    int missing = 0;         // records whose file is not under their name, or has other bytes
    int wrongNames = 0;      // a renamed transfer that did not keep the user's name
    int duplicateRecords = 0;
    int extraCopies = 0;     // finished files beside the records' own ("f.bin", "f 2.bin")
    int orphans = 0;         // unfinished files that belong to no record
    qint64 filesTotal = 0, diskUse = 0, bytesServed = 0;
    QStringList problems;
    bool clean() const
    {
        return stuck == 0 && missing == 0 && wrongNames == 0 && duplicateRecords == 0 && extraCopies == 0 && orphans == 0
            && finished == links;
    }
    QString summary() const;
};

Report run(const Options& options);

// Starts the engine on the links, gives "pause all" once every link runs and kills it with
// SIGKILL the moment the command is done, then starts it again: the statuses the store holds once
// the restart has resumed what it resumes, or problems.
struct PauseReport {
    QList<qint64> statusesAfterRestart;
    QStringList problems;
};
PauseReport pauseAllThenKill(const Options& options);

} // namespace crashharness
