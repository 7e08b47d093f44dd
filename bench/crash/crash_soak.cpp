// larkspan_crash_soak [links] [kills] [seed]
//
// Downloads that many links of mixed sizes from a local nginx with the headless engine, killing it
// with SIGKILL that many times at seeded moments (right after a finish, right after a rename, at
// random), starting it again each time, then lets it finish and prints what is left: extra copies,
// orphan unfinished files, stuck records, disk use and the bytes the server sent against the
// files' total. Exits 1 when anything is left over or the server sent more than 10 % extra.
#include "support/CrashHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    crashharness::Options o;
    o.links = args.size() > 1 ? args.at(1).toInt() : 40;
    o.kills = args.size() > 2 ? args.at(2).toInt() : 20;
    o.seed = args.size() > 3 ? args.at(3).toUInt() : 1;
    o.sizes = {300000, 2000000, 8000000, 20000000, 700000, 5000000, 300000000, 1200000}; // 1.7 GB for 40 links
    o.limitRate = QStringLiteral("4m");
    o.concurrent = 5;
    o.finishTimeoutMs = 600000;
    o.childProgram = QStringLiteral(LARKSPAN_ENGINE_CHILD);
    QTemporaryDir work;
    if (!work.isValid())
        return 2;
    o.workDir = work.path();
    o.log = [](const QString& line) { std::printf("%s\n", qPrintable(line)); std::fflush(stdout); };
    const crashharness::Report r = crashharness::run(o);
    for (const QString& p : r.problems)
        std::printf("problem: %s\n", qPrintable(p));
    std::printf("%s\n", qPrintable(r.summary()));
    std::printf("extra copies %d, orphans %d, stuck records %d, wrong or missing %d, renames lost %d\n", r.extraCopies,
                r.orphans, r.stuck, r.missing, r.wrongNames);
    std::printf("bytes served %lld, files' total %lld, disk use %lld\n", qlonglong(r.bytesServed), qlonglong(r.filesTotal),
                qlonglong(r.diskUse));
    const bool withinTenPercent = r.bytesServed <= r.filesTotal + r.filesTotal / 10;
    const bool good = r.clean() && r.problems.isEmpty() && withinTenPercent;
    if (!good || qEnvironmentVariableIsSet("LARKSPAN_SOAK_KEEP")) {
        work.setAutoRemove(false);
        std::printf("kept for a look: %s\n", qPrintable(work.path()));
    }
    return good ? 0 : 1;
}
