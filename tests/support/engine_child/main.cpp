// larkspan_engine_child <links file> <downloads folder> <store file> <concurrent transfers>
//
// Runs the central controller over the store as the program does after a start: the transfers it
// holds are resumed, and every link of the file that it holds no transfer for is added. Reports,
// one line each on standard output:
//   started <n>               the list holds n transfers, all links added
//   finished <link> <name>    a transfer finished (as its record says, at that moment)
//   renamed <link> <name>     a rename asked for on standard input is done
//   paused all                a pause of every transfer asked for on standard input is done
//   all finished
//   transfer<TAB>link<TAB>status<TAB>downloaded<TAB>size<TAB>error<TAB>note, then "listed", for "list"
//   added <link>              for "add <link>", for "desktop <link>" (added as a link the
//                             desktop handed over) and for "browser <link><TAB><name><TAB><agent>"
//                             (handed over by the browser, with its file name and User-Agent)
//   resumed all               a resume of every transfer asked for on standard input is done
//   offered <link>            the controller offers the link in the new-transfer window
// and reads commands on standard input: "rename <link> <new name>", "pause all", "resume all",
// "add <link>", "desktop <link>", "browser <link><TAB><name><TAB><agent>", "list", "quit".
#include "controller/LKCentralController.h"
#include "controller/LKTransferCommands.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex gOut;

void say(const QString& line)
{
    std::lock_guard g(gOut);
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    if (argc < 5)
        return 2;
    const QString linksFile = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QString store = QString::fromLocal8Bit(argv[3]);
    const int concurrent = QByteArray(argv[4]).toInt();

    LKAppUtil::loadDefaults(true);
    Defaults& d = Defaults::standard();
    d.setString(folder, LKDefaultsKey::HttpDownloadPath);
    d.setString(folder, LKDefaultsKey::HttpDownloadPath2);
    d.setInteger(concurrent, LKDefaultsKey::MaxConcurrentTasks);
    d.setBool(false, LKDefaultsKey::OpenOnComplete);

    LKCentralController::Options o;
    o.storePath = store;
    o.playCompletionSound = [] {};
    o.notify = [](const QString&, bool, const QString&) {};
    o.openPath = [](const QString&) {};
    o.revealPath = [](const QString&) {};
    LKCentralController cc(o);
    NotificationRegistration offers(QLatin1String(LKCentralController::kOfferInNewTransferWindow),
                                    [](const Notification& n) { say(QStringLiteral("offered %1").arg(n.object.toString())); });

    QFile f(linksFile);
    if (!f.open(QIODevice::ReadOnly))
        return 2;
    QStringList links;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            links << QString::fromUtf8(line.trimmed());

    const auto watch = [](const TaskPtr& t) {
        std::weak_ptr<Task> weak = t;
        t->addKeyObserver(QString::fromLatin1(Task::kStatus), [weak](const QString&, const QVariant&, const QVariant& v) {
            if (TaskPtr task = weak.lock(); task && v.toLongLong() == TaskStatusFinished)
                say(QStringLiteral("finished %1 %2").arg(task->urlString(), task->name()));
        });
    };
    for (const TaskPtr& t : cc.taskListCopy())
        watch(t);
    cc.initAfterMainWindowDidLoad();
    for (const QString& link : links) {
        if (cc.checkExistenceWithURL(link))
            continue;
        cc.addTaskWithStringUrl(link);
        if (const TaskPtr t = cc.checkExistenceWithURL(link))
            watch(t);
    }
    say(QStringLiteral("started %1").arg(cc.taskListCopy().size()));

    bool allSaid = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto list = cc.taskListCopy();
        bool all = !list.empty();
        for (const TaskPtr& t : list)
            all = all && t->status() == TaskStatusFinished;
        if (all && !allSaid)
            say(QStringLiteral("all finished"));
        allSaid = all;
    });
    poll.start(100);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buf, qsizetype(n));
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            if (line == QLatin1String("quit")) {
                cc.appWillTerminate(QVariant(), true);
                app.quit();
                return;
            }
            if (line == QLatin1String("pause all")) {
                cc.commands().bgPauseAllTasks({});
                say(QStringLiteral("paused all"));
            }
            if (line == QLatin1String("resume all")) {
                cc.commands().bgResumeAllTasks();
                say(QStringLiteral("resumed all"));
            }
            if (line.startsWith(QLatin1String("desktop "))) {
                const QString link = line.mid(8);
                cc.bgAddNewTasks({.links = link, .fromDesktop = true});
                if (const TaskPtr t = cc.checkExistenceWithURL(link))
                    watch(t);
                say(QStringLiteral("added %1").arg(link));
            }
            if (line.startsWith(QLatin1String("browser "))) {
                const QStringList f = line.mid(8).split(QLatin1Char('\t'));
                const QString link = f.value(0);
                cc.bgAddNewTasks({.links = link, .browserName = f.value(1), .userAgent = f.value(2)});
                if (const TaskPtr t = cc.checkExistenceWithURL(link))
                    watch(t);
                say(QStringLiteral("added %1").arg(link));
            }
            if (line.startsWith(QLatin1String("add "))) {
                const QString link = line.mid(4);
                cc.addTaskWithStringUrl(link);
                if (const TaskPtr t = cc.checkExistenceWithURL(link))
                    watch(t);
                say(QStringLiteral("added %1").arg(link));
            }
            if (line == QLatin1String("list")) {
                // each transfer as its record says now, then "listed"
                for (const TaskPtr& t : cc.taskListCopy())
                    // one arg() call: a link's own "%3A" is not taken for a place of the line
                    say(QStringLiteral("transfer\t%1\t%2\t%3\t%4\t%5\t%6")
                            .arg(t->urlString(), QString::number(t->status()), QString::number(t->downloaded()),
                                 QString::number(t->filesize()), t->lastError() ? t->lastError()->text() : QString(),
                                 t->p2pNote()));
                say(QStringLiteral("listed"));
            }
            if (line.startsWith(QLatin1String("rename "))) {
                const QString link = line.section(QLatin1Char(' '), 1, 1);
                const QString name = line.section(QLatin1Char(' '), 2);
                if (const TaskPtr t = cc.checkExistenceWithURL(link)) {
                    cc.commands().bgRenameTask(t, name);
                    say(QStringLiteral("renamed %1 %2").arg(link, t->name()));
                }
            }
        }
    });
    return app.exec();
}
