/*
 * Checks how a transfer gets its icon and how old icons are cleared away. iconKey picks a key from
 * the link, name, status and kind of transfer. updateIconPath makes it a png path in the icon
 * folder, says whether an earlier icon changed and has the image drawn on the main thread. The
 * clean-up goes by a time stamp in a file, here moved on with a manual clock. The count of drawn
 * files holds only if the folder starts out empty.
 */
#include "core/LKImageUtil.h"
#include "core/LKPathUtil.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {
// One pixel that is not fully transparent is enough. An image that failed to load has no size and
// gives false.
bool hasVisiblePixels(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}

void writeStamp(const QByteArray& text)
{
    QDir().mkpath(LKPathUtil::appHomeFolder());
    QFile f(LKPathUtil::clearIconFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Opening the file for writing creates it. It stays empty, which will do where only its presence
// counts.
void putIcon(const QString& name)
{
    QDir().mkpath(LKPathUtil::iconFolder());
    QFile f(LKPathUtil::iconFolder() + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}
} // namespace

TEST(IconKey, ChoosesCautionFolderExtensionOrEmpty)
{
    // A status of 1000 or 1009 comes first, even for a transfer of many files, then the folder,
    // then the extension. That is taken from the name, or from the link if the name is empty, in
    // lower case and without the query: movie.MKV?session=1 gives mkv.
    const struct { const char* url; const char* name; qint64 status; bool multi; const char* key; } cases[] = {
        {"http://h/a", "file.zip", 3, false, "zip"},
        {"http://h/a", "file.zip", 1000, false, "LKCaution"},
        {"http://h/a", "file.zip", 1009, true, "LKCaution"},
        {"magnet:?x", "Album", 1, true, "LKFolder"},
        {"http://h/a", "README", 0, false, ".empty"},
        {"http://h/noext", "", 0, false, ".empty"},
        {"http://h/dir/movie.MKV?session=1", "", 0, false, "mkv"},
        {"http://h/a", "archive.tar.gz", 0, false, "gz"},
        {"http://h/a", "name.c++", 0, false, "c++"},
        {"http://h/a", "file.zip?x=1", 0, false, "zip"},
        // extensions from outside that would not be plain file names
        {"http://h/a", "x.ab cd", 0, false, ".empty"},
        {"http://h/a", "x.\u00e9t\u00e9", 0, false, ".empty"},
        {"http://h/a", "x.aaaaaaaaaaaaaaaaaaaaaaaa", 0, false, ".empty"},
        {"http://h/a", "x.a\\b", 0, false, ".empty"},
        {"http://h/a", "trailingdot.", 0, false, ".empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKImageUtil::iconKey(QString::fromLatin1(c.url), QString::fromUtf8(c.name), c.status, c.multi),
                  QString::fromLatin1(c.key)) << c.name << " " << c.url;
}

TEST(IconPath, UpdatedOnlyWhenAnEarlierIconChanges)
{
    // Starts as true, so a false afterwards shows that the call has set it.
    bool updated = true;
    const QString first = LKImageUtil::updateIconPath(QString(), QStringLiteral("http://h/f.zip"), QStringLiteral("f.zip"), 1, false, &updated);
    EXPECT_FALSE(updated) << "the first icon of a new transfer";
    EXPECT_EQ(first, LKPathUtil::iconFolder() + QStringLiteral("/zip.png"));

    // Going from status 1 to 3 leaves the key at zip, so the path stays the same and nothing is
    // reported.
    EXPECT_EQ(LKImageUtil::updateIconPath(first, QStringLiteral("http://h/f.zip"), QStringLiteral("f.zip"), 3, false, &updated), first);
    EXPECT_FALSE(updated);

    const QString failed = LKImageUtil::updateIconPath(first, QStringLiteral("http://h/f.zip"), QStringLiteral("f.zip"), 1000, false, &updated);
    EXPECT_TRUE(updated);
    EXPECT_NE(failed, first);
}

TEST(IconFiles, AreThirtyTwoPixelPngImagesOfTheTheme)
{
    for (const char* name : {"a.zip", "b.pdf", "noext", "c.unknownthing"}) {
        const QString path = LKImageUtil::updateIconPath(QString(), QString(), QString::fromLatin1(name), 0, false, nullptr);
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), QByteArray("png")) << name;
        const QImage image = reader.read();
        EXPECT_EQ(image.size(), QSize(32, 32)) << name;
        EXPECT_TRUE(hasVisiblePixels(image)) << name;
    }
    // With the last flag true, status 1000 still gives the caution icon, and status 1 gives the
    // folder.
    for (qint64 status : {qint64(1000), qint64(1)}) {
        const QString path = LKImageUtil::updateIconPath(QString(), QString(), QStringLiteral("x"), status, true, nullptr);
        EXPECT_EQ(QImage(path).size(), QSize(32, 32));
    }
    // The six are zip, pdf, .empty, unknownthing, LKCaution and LKFolder. Without QDir::Hidden the
    // one that begins with a dot would not be counted.
    EXPECT_EQ(QDir(LKPathUtil::iconFolder()).entryList(QDir::Files | QDir::Hidden).size(), 6);
    // The theme's icons differ by type (a drawn stand-in would be the same for all).
    const QString dir = LKPathUtil::iconFolder() + QLatin1Char('/');
    EXPECT_NE(QImage(dir + QStringLiteral("zip.png")), QImage(dir + QStringLiteral("pdf.png")));
    EXPECT_NE(QImage(dir + QStringLiteral("LKFolder.png")), QImage(dir + QStringLiteral(".empty.png")));
}

TEST(IconFiles, RequestsFromAWorkerAreDrawnOnTheMainThread)
{
    std::atomic<bool> done{false};
    QString path;
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            path = LKImageUtil::updateIconPath(QString(), QString(), QStringLiteral("w.txt"), 0, false, nullptr);
        done = true;
    });
    // The worker does not wait for the drawing, so it can be joined before any event is handled.
    // The join also makes its last write to path visible here.
    worker.join();
    EXPECT_FALSE(QFile::exists(path)) << "the worker itself draws nothing";
    // The drawing waits in the main thread's queue and is done only when events are processed.
    QCoreApplication::processEvents();
    EXPECT_EQ(QImage(path).size(), QSize(32, 32));
}

TEST(IconCleanUp, EmptiesTheFolderOnlyAfterThirtyDays)
{
    ManualClock clock(800000000.0);
    putIcon(QStringLiteral("zip.png"));
    LKImageUtil::cleanIconFolderEvery30Days(); // no stamp yet: cleans and stamps
    EXPECT_TRUE(QDir(LKPathUtil::iconFolder()).isEmpty());
    QFile stamp(LKPathUtil::clearIconFile());
    ASSERT_TRUE(stamp.open(QIODevice::ReadOnly));
    EXPECT_EQ(stamp.readAll(), QByteArray("800000000.000000"));

    // Thirty days are 30 * 86400 = 2592000 seconds. Exactly that age is not enough, but one second
    // more is. That cleaning sets a new stamp, so 100 seconds later the icon stays.
    const struct { double advance; bool cleans; } steps[] = {{2592000.0, false}, {1.0, true}, {100.0, false}};
    for (const auto& s : steps) {
        putIcon(QStringLiteral("pdf.png"));
        clock.advance(s.advance);
        LKImageUtil::cleanIconFolderEvery30Days();
        EXPECT_EQ(QDir(LKPathUtil::iconFolder()).isEmpty(), s.cleans) << s.advance;
    }
    EXPECT_TRUE(QDir(LKPathUtil::iconFolder()).exists()) << "the folder itself stays";

    // The clock stands at 802592101 by now. A stamp of 900000000 would put off the cleaning for
    // years if it were believed, so it counts as due, like one that is no number.
    for (const QByteArray& stampText : {QByteArray("garbage"), QByteArray("900000000.0")}) { // unreadable, future
        writeStamp(stampText);
        putIcon(QStringLiteral("pdf.png"));
        LKImageUtil::cleanIconFolderEvery30Days();
        EXPECT_TRUE(QDir(LKPathUtil::iconFolder()).isEmpty()) << stampText.constData();
    }
}
