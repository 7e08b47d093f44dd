// Writes a transfer store of finished downloads, as a year of use leaves it, for the list cases of
// http_bench.py: "larkspan_store_fill <store file> <count> <folder>". Each record is a finished HTTP
// transfer of 1 KiB into the folder, made before now, newest first in the order written.
#include "core/LKCoreDataAgent.h"
#include "core/Task.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <store file> <count> <folder>\n", argv[0]);
        return 2;
    }
    const QString store = QString::fromLocal8Bit(argv[1]);
    const int count = QByteArray(argv[2]).toInt();
    const QString folder = QString::fromLocal8Bit(argv[3]);
    std::unique_ptr<LKCoreDataAgent> agent = LKCoreDataAgent::create(store);
    if (!agent) {
        std::fprintf(stderr, "the store %s cannot be made\n", argv[1]);
        return 1;
    }
    const RefTime now = Clock::now();
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("finished-%1.bin").arg(i, 5, 10, QLatin1Char('0'));
        TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1:9/old/") + name, agent->tasksManagedObjectContext());
        if (!t) {
            std::fprintf(stderr, "record %d cannot be made\n", i);
            return 1;
        }
        t->setPath(folder);
        t->setName(name);
        t->setCreatedOn(now - 86400.0 - i * 60.0);
        t->setFinishOn(now - 86400.0 - i * 60.0 + 1.0);
        t->setFilesize(1024);
        t->setDownloaded(1024);
        t->setStatus(TaskStatusFinished);
    }
    agent->saveToPersistentStoreImmediately();
    agent->stop();
    std::printf("%d\n", count);
    return 0;
}
