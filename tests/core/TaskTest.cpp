#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKManagedObjectContext.h"
#include "core/LKPathUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKURLUtil.h"
#include "core/Task.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "support/TorrentFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

namespace {
const QString kHash32 = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

TaskPtr make(const QString& link)
{
    return Task::initWithURL(link, nullptr);
}
} // namespace

TEST(Task, LinkAnalysisTable)
{
    const QString hexMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    const QString b32 = LKURLUtil::magnetInfoHash(hexMagnet);
    const struct {
        QString link;
        TaskType type;
        QString typeWord;
        QString name;
        QString hash;
        qint64 filesize;
    } cases[] = {
        {"ed2k://|file|MiXeD%20Name.avi|734003200|" + kHash32 + "|/", TaskTypeEd2k, "ed2k", "MiXeD Name.avi", kHash32.toLower(), 734003200},
        {"ed2k://|file|n|12abc|" + kHash32 + "|/", TaskTypeEd2k, "ed2k", "n", kHash32.toLower(), 12},
        {hexMagnet + "&dn=My%20Movie", TaskTypeBt, "bt", "My Movie", b32, -2},
        {"magnet:?xt=urn:btih:" + b32.toUpper() + "&tr=x", TaskTypeBt, "bt", b32.toUpper(), b32, -2},
        {"http://example.com/dir/file.zip", TaskTypeHttp, "http", "file.zip", QString(), 0},
        {"https://example.com/dir/", TaskTypeHttps, "http", "dir", QString(), 0},
        {"http://example.com/", TaskTypeHttp, "http", "example.com_", QString(), 0},
        {"http://example.com", TaskTypeHttp, "http", "example.com_", QString(), 0},
        {"ftp://example.com/pub/a%20b.iso", TaskTypeFtp, "http", "a b.iso", QString(), 0},
        {"HTTP://example.com/x.bin", TaskTypeOther, "http", "x.bin", QString(), 0},
    };
    for (const auto& c : cases) {
        TaskPtr t = make(c.link);
        EXPECT_EQ(t->type(), c.type) << c.link.toStdString();
        EXPECT_EQ(t->typeString(), c.typeWord) << c.link.toStdString();
        EXPECT_EQ(t->name(), c.name) << c.link.toStdString();
        EXPECT_EQ(t->p2pTaskHash(), c.hash) << c.link.toStdString();
        EXPECT_EQ(t->filesize(), c.filesize) << c.link.toStdString();
        EXPECT_EQ(t->isP2P(), c.type == TaskTypeEd2k || c.type == TaskTypeBt);
    }
}

TEST(Task, NamesFromOutsideNeverLeaveTheFolder)
{
    const QString cases[] = {
        "ed2k://|file|..%2F..%2Fetc%2Fpasswd|10|" + kHash32 + "|/",
        "ed2k://|file|..|10|" + kHash32 + "|/",
        "magnet:?xt=urn:btih:" + QString(32, 'a') + "&dn=%2Ftmp%2Fevil",
        "magnet:?xt=urn:btih:" + QString(32, 'a') + "&dn=a%00b",
        "http://example.com/%2E%2E",
        "http://example.com/a%2Fb",
    };
    QTemporaryDir dir;
    for (const QString& link : cases) {
        TaskPtr t = make(link);
        t->setPath(dir.path());
        const QString name = t->name();
        EXPECT_FALSE(name.contains('/')) << link.toStdString();
        EXPECT_FALSE(name.contains(QChar(0))) << link.toStdString();
        EXPECT_NE(name, "..");
        EXPECT_NE(name, ".");
        EXPECT_TRUE(LKPathUtil::isStrictlyInside(t->fullPath(), dir.path())) << t->fullPath().toStdString();
    }
}

TEST(Task, NamesReadAsTheyAreInTheListAndOnDisk)
{
    // a right-to-left override makes "invoice<RLO>fdp.exe" read "invoiceexe.pdf"
    const QString cases[] = {
        "http://example.com/invoice%E2%80%AEfdp.exe",
        "ed2k://|file|invoice%E2%80%AEfdp.exe|10|" + kHash32 + "|/",
        "magnet:?xt=urn:btih:" + QString(32, 'a') + "&dn=invoice%E2%80%AEfdp.exe",
    };
    QTemporaryDir dir;
    for (const QString& link : cases) {
        TaskPtr t = make(link);
        t->setPath(dir.path());
        EXPECT_EQ(t->name(), "invoicefdp.exe") << link.toStdString();
        EXPECT_EQ(t->fullPath(), dir.path() + "/invoicefdp.exe") << link.toStdString();
    }
    // a name given later (a server, the P2P core, a rename) is cleaned the same way
    TaskPtr t = make("http://example.com/a.bin");
    t->setName(QString::fromUtf8("report\u2067\u200B.pdf\u2069"));
    EXPECT_EQ(t->name(), "report.pdf");
}

TEST(Task, LocalTorrentBecomesItsMagnetLink)
{
    QTemporaryDir dir;
    const QString single = dir.path() + "/a.torrent";
    const QString multi = dir.path() + "/b.torrent";
    ASSERT_TRUE(writeFile(single, nonCanonicalTorrent()));
    ASSERT_TRUE(writeFile(multi, multiFileTorrent()));

    TaskPtr a = make(single);
    EXPECT_EQ(a->type(), TaskTypeBt);
    EXPECT_EQ(a->name(), "movie.mkv");
    EXPECT_EQ(a->filesize(), 1234);
    EXPECT_EQ(a->p2pTaskHash(), LKCommonUtil::getHashOfTorrentWithPath(single));
    EXPECT_TRUE(a->urlString().startsWith("magnet:?xt=urn:btih:" + a->p2pTaskHash()));
    EXPECT_FALSE(a->isMultiFiles());

    TaskPtr b = make(multi);
    EXPECT_EQ(b->filesize(), 150);
    EXPECT_EQ(b->name(), "folder");
    EXPECT_TRUE(b->isMultiFiles());

    // unreadable data keeps its link and says so
    const QString broken = dir.path() + "/broken.torrent";
    ASSERT_TRUE(writeFile(broken, "not bencode"));
    TaskPtr c = make(broken);
    EXPECT_EQ(c->status(), TaskStatusTorrentUnreadable);
    EXPECT_EQ(c->urlString(), broken);
    EXPECT_EQ(c->type(), TaskTypeBt);
}

TEST(Task, TorrentFoundAgainInTheCoreFolder)
{
    LKAppUtil::loadDefaults(false); // the local core: "MlnetHost" 0.0.0.0
    const QString sub = LKPathUtil::mlnetTorrentsFolder() + "/old";
    ASSERT_TRUE(QDir().mkpath(sub));
    ASSERT_TRUE(writeFile(sub + "/gone.torrent", nonCanonicalTorrent()));
    QTemporaryDir dir;
    const QString missingButTorrent = dir.path() + "/gone.torrent";
    ASSERT_TRUE(writeFile(missingButTorrent, ""));
    TaskPtr t = make(missingButTorrent);
    EXPECT_EQ(t->name(), "movie.mkv");
    EXPECT_EQ(t->p2pTaskHash(), LKCommonUtil::getHashOfTorrentWithPath(sub + "/gone.torrent"));
}

TEST(Task, UiidIsKeptWithinARun)
{
    TaskPtr t = make("http://example.com/a");
    const QString id = t->uiid();
    EXPECT_EQ(id.size(), 32);
    EXPECT_FALSE(id.contains('-'));
    t->handleUrlSet();
    EXPECT_EQ(t->uiid(), id);
    EXPECT_NE(make("http://example.com/a")->uiid(), id);
}

TEST(Task, SizeTextsFollowTheOneSecondRule)
{
    ManualClock clock;
    TaskPtr t = make("http://example.com/a.bin");
    t->setStatus(TaskStatusActive);
    t->setFilesize(2500000);
    t->setDownloaded(1000000);
    t->updateSizes(false); // first update after a status change always runs
    EXPECT_EQ(t->sizeTotal(), "2.5 MB");
    EXPECT_EQ(t->sizeLeft(), "1.5 MB");
    EXPECT_EQ(t->sizeDetail(), "1/2.5 MB"); // same unit: the done part is only its number

    t->setDownloaded(2000000);
    clock.advance(0.5);
    t->updateSizes(false);
    EXPECT_EQ(t->sizeLeft(), "1.5 MB"); // within a second: unchanged
    clock.advance(0.6);
    t->updateSizes(false);
    EXPECT_EQ(t->sizeLeft(), "500 KB");
    EXPECT_EQ(t->sizeDetail(), "2/2.5 MB");

    const struct {
        qint64 status, filesize, downloaded;
        QString total, left, detail;
    } cases[] = {
        {TaskStatusInQueue, 100, 0, "Waiting...", "Waiting...", "Waiting..."},
        {TaskStatusInit, 100, 0, "", "", ""},
        {TaskStatusPrepare, 100, 0, "", "", ""},
        {TaskStatusSearchResult, 3000, 0, "3 KB", "3 KB", "3 KB"},
        {TaskStatusActive, -1, 5000, "Unknown", "Unknown", "5 KB/?"},
        {TaskStatusActive, -2, 5000, "", "", ""},
        {TaskStatusPause, 0, 0, "0 KB", "0 KB", ""},
        {TaskStatusPause, 2000000, 999, "2 MB", "2 MB", "999 B/2 MB"},
    };
    for (const auto& c : cases) {
        t->setStatus(c.status);
        t->setFilesize(c.filesize);
        t->setDownloaded(c.downloaded);
        t->updateSizes(true);
        EXPECT_EQ(t->sizeTotal(), c.total) << c.status << " " << c.filesize;
        EXPECT_EQ(t->sizeLeft(), c.left) << c.status << " " << c.filesize;
        EXPECT_EQ(t->sizeDetail(), c.detail) << c.status << " " << c.filesize;
    }
}

TEST(Task, TimeLeftNeedsARateAndASize)
{
    TaskPtr t = make("http://example.com/a.bin");
    t->setStatus(TaskStatusActive);
    t->setFilesize(100000);
    t->setDownloaded(40000);
    EXPECT_EQ(t->timeLeftString(), "");
    t->setRate(1000);
    EXPECT_EQ(t->timeLeftString(), "1 m 0 s");
    t->setStatus(TaskStatusPause);
    EXPECT_EQ(t->timeLeftString(), "");
}

TEST(Task, FolderRules)
{
    LKAppUtil::loadDefaults(false);
    Defaults& d = Defaults::standard();
    QTemporaryDir dir;
    TaskPtr http = make("http://example.com/a.bin");
    // the first HTTP folder is empty by default: the Downloads folder takes its place
    EXPECT_EQ(http->folder(), d.stringForKey(LKDefaultsKey::HttpDownloadPath2));
    EXPECT_EQ(http->path(), d.stringForKey(LKDefaultsKey::HttpDownloadPath2));

    d.setString(dir.path(), LKDefaultsKey::HttpDownloadPath);
    TaskPtr second = make("http://example.com/b.bin");
    EXPECT_EQ(second->folder(), dir.path());
    EXPECT_EQ(second->fullPath(), dir.path() + "/b.bin");

    TaskPtr p2p = make("magnet:?xt=urn:btih:" + QString(32, 'a'));
    EXPECT_EQ(p2p->folder(), d.stringForKey(LKDefaultsKey::P2PDownloadPath));

    // a file as path gives its folder; a missing folder gives the default without storing it
    const QString file = dir.path() + "/plain";
    ASSERT_TRUE(writeFile(file, "x"));
    http->setPath(file);
    EXPECT_EQ(http->folder(), dir.path());
    http->setPath(dir.path() + "/missing");
    EXPECT_EQ(http->folder(), dir.path());
    EXPECT_EQ(http->path(), dir.path() + "/missing");
    EXPECT_TRUE(http->resetFolder());
    EXPECT_EQ(http->path(), dir.path());
    EXPECT_FALSE(http->resetFolder());
}

TEST(Task, ObserversSeeOldAndNewValues)
{
    TaskPtr t = make("http://example.com/a.zip");
    QStringList seen;
    t->addKeyObserver(Task::kStatus, [&](const QString& key, const QVariant& o, const QVariant& n) {
        seen << QStringLiteral("%1:%2>%3").arg(key).arg(o.toLongLong()).arg(n.toLongLong());
    });
    t->addKeyObserver(Task::kRate, [&](const QString& key, const QVariant& o, const QVariant& n) {
        seen << QStringLiteral("%1:%2>%3").arg(key).arg(o.toLongLong()).arg(n.toLongLong());
    });
    t->setStatus(TaskStatusActive);
    t->setRate(5);
    t->setStatus(TaskStatusFinished);
    EXPECT_EQ(seen, (QStringList{"status:0>1", "rate:0>5", "status:1>3"}));
}

TEST(Task, IconChangePostsTheUiidOnTheMainThread)
{
    TaskPtr t = make("http://example.com/a.zip");
    QStringList posted;
    NotificationRegistration reg(Task::kUpdateIconNotification, [&](const Notification& n) { posted << n.object.toString(); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(posted.isEmpty()); // the first icon posts nothing
    t->setStatus(TaskStatusError);
    EXPECT_TRUE(t->iconPath().contains("/LKCaution"));
    QCoreApplication::processEvents();
    EXPECT_EQ(posted, QStringList{t->uiid()});
}

TEST(Task, IconFollowsFailuresAcrossTheStatusLife)
{
    // Each step: the status set, whether the caution icon shows after it, whether the change of
    // icon is posted.
    const struct {
        qint64 status;
        bool caution;
        bool posted;
    } steps[] = {
        {TaskStatusInQueue, false, false}, {TaskStatusPrepare, false, false}, {TaskStatusActive, false, false},
        {TaskStatusError, true, true},     {TaskStatusHTTPLoginNeeded, true, false}, {TaskStatusInit, false, true},
        {TaskStatusActive, false, false},  {TaskStatusFinished, false, false},
    };
    TaskPtr t = make("http://example.com/a.zip");
    const QString normal = t->iconPath();
    ASSERT_FALSE(normal.isEmpty());
    QStringList posted;
    NotificationRegistration reg(Task::kUpdateIconNotification, [&](const Notification& n) { posted << n.object.toString(); });
    QCoreApplication::processEvents();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status);
        posted.clear();
        t->setStatus(step.status);
        QCoreApplication::processEvents();
        EXPECT_EQ(t->iconPath().contains("/LKCaution"), step.caution);
        if (!step.caution)
            EXPECT_EQ(t->iconPath(), normal);
        EXPECT_EQ(posted, step.posted ? QStringList{t->uiid()} : QStringList());
    }
}

TEST(Task, DeletedRecordAnswersEmptyAndTellsNoOne)
{
    LKManagedObjectContext ctx(true);
    TaskPtr t = Task::initWithURL("http://example.com/a.zip", &ctx);
    int calls = 0;
    t->addKeyObserver(QString(), [&](const QString&, const QVariant&, const QVariant&) { ++calls; });
    ctx.deleteObject(t);
    EXPECT_EQ(t->uri(), "");
    EXPECT_EQ(t->t_name(), "");
    EXPECT_EQ(t->t_filesize(), 0);
    t->setT_name("other");
    t->setStatus(TaskStatusActive);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(ctx.hasChanges()); // never saved, so nothing to delete either
}

TEST(Task, EqualityRules)
{
    const QString ed = "ed2k://|file|a|1|" + kHash32 + "|/";
    TaskPtr e = make(ed);
    EXPECT_TRUE(e->isEqualToURL("ED2K://|FILE|other name|99|" + kHash32.toLower() + "|/"));
    EXPECT_FALSE(e->isEqualToURL("ed2k://|file|a|1"));
    const QString m = "magnet:?xt=urn:btih:" + QString(32, 'a') + "&dn=x";
    TaskPtr g = make(m);
    EXPECT_TRUE(g->isEqualToURL(m));
    EXPECT_FALSE(g->isEqualToURL(m + "&tr=y")); // exact text for magnets here; the add road compares hashes
    EXPECT_TRUE(make("http://a.test/x")->isEqualToURL("http://a.test/x"));
    // paths and queries are case-sensitive: another file, not a duplicate
    EXPECT_FALSE(make("http://a.test/File.bin")->isEqualToURL("http://a.test/file.bin"));
    EXPECT_FALSE(make("http://a.test/get?id=Ab")->isEqualToURL("http://a.test/get?id=aB"));
}

TEST(Task, StatusWordsOfThePages)
{
    // the word names the page's class for the transfer: a paused one must not show as running
    const struct {
        qint64 status;
        const char* word;
    } cases[] = {{0, "init"},     {1, "active"},   {2, "pause"},          {3, "finished"}, {4, "prepare"},
                 {5, "post-process"}, {6, "inqueue"}, {7, "active"}, {10, "init"},     {998, "init"},
                 {999, "search-result"}, {1000, "error"}, {1009, "error"}};
    for (const auto& c : cases)
        EXPECT_EQ(Task::statusStringFor(c.status), QLatin1String(c.word)) << c.status;
}

TEST(Task, ConcurrentReadersAndWriters)
{
    TaskPtr t = make("http://example.com/a.bin");
    t->setFilesize(1000000);
    // a fixed amount of work per thread, so the run does not depend on the machine's speed
    constexpr qint64 kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (qint64 n = 0; n < kRounds; ++n) {
                if (i % 2) {
                    t->setDownloaded(n % 1000000);
                    t->setName(QStringLiteral("name%1").arg(n % 7));
                } else {
                    t->updateSizes(true);
                    (void)t->name().size();
                    (void)t->sizeDetail();
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(t->name().startsWith("name"));
}
