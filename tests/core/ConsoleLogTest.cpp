#include "core/LKCoreDataAgent.h"
#include "platform/LKLog.h"
#include "core/LKURLUtil.h"
#include "core/Task.h"

#include <QFile>
#include <QTemporaryFile>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// What the console log writes while fn runs.
template <typename Fn>
QByteArray consoleOutput(Fn fn)
{
    QTemporaryFile capture;
    EXPECT_TRUE(capture.open());
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(capture.handle(), STDERR_FILENO);
    fn();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    QFile read(capture.fileName());
    EXPECT_TRUE(read.open(QIODevice::ReadOnly));
    return read.readAll();
}
} // namespace

TEST(ConsoleLog, IllegalLinksAreLoggedWithoutCredentialsOrQuery)
{
    const struct { const char* link; const char* shown; } cases[] = {
        {"http://anna:s3cret@files.example.org/a.iso?token=T0K3N", "illegal URL:http://files.example.org/a.iso"},
        {"ftp://bob:pw@ftp.example.org:2121/pub/", "illegal URL:ftp://ftp.example.org:2121/pub/"},
        {"notalink", "illegal URL:notalink"},
    };
    for (const auto& c : cases) {
        const QByteArray out = consoleOutput([&] { consoleLogIllegalURL(QString::fromLatin1(c.link)); });
        EXPECT_TRUE(out.contains(c.shown)) << out.constData();
        for (const char* secret : {"s3cret", "T0K3N", "anna", ":pw@"})
            EXPECT_FALSE(out.contains(secret)) << out.constData();
    }
}

TEST(ConsoleLog, UnsavedRecordIsLoggedWithoutCredentialsOrQuery)
{
    auto store = LKCoreDataAgent::create();
    ASSERT_TRUE(store);
    TaskPtr t = Task::initWithURL(QStringLiteral("http://anna:s3cret@files.example.org/a.iso?token=T0K3N"),
                                  store->tasksManagedObjectContext());
    t->setName(QString());
    const QByteArray out = consoleOutput([&] { store->saveToPersistentStoreImmediately(); });
    EXPECT_TRUE(out.contains("http://files.example.org/a.iso")) << out.constData();
    for (const char* secret : {"s3cret", "T0K3N", "anna"})
        EXPECT_FALSE(out.contains(secret)) << out.constData();
}
