#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace K = LKDefaultsKey;

namespace {
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

TEST(AppUtilTest, TheFirstRunIsMarkedByItsOwnKey)
{
    Defaults& d = Defaults::standard();
    ASSERT_TRUE(LKAppUtil::firstRun());
    EXPECT_TRUE(QFileInfo(LKPathUtil::iconFolder()).isDir());
    EXPECT_TRUE(QFileInfo(LKPathUtil::tmpFolder()).isDir());
    EXPECT_EQ(d.integerForKey(K::MaxConcurrentTasks), 5);
    // not confirmed yet: the next start is a first start again
    EXPECT_TRUE(LKAppUtil::firstRun());
    LKAppUtil::markFirstRunDone();

    // a preference the user changed survives a later start without a store
    d.setInteger(8, K::MaxConcurrentTasks);
    writeFile(LKPathUtil::iconFolder() + QStringLiteral("/keep.png"), "x");
    QFile::remove(LKPathUtil::tasksSqliteFile());
    EXPECT_FALSE(LKAppUtil::firstRun());
    EXPECT_EQ(d.integerForKey(K::MaxConcurrentTasks), 8);
    EXPECT_TRUE(QFileInfo::exists(LKPathUtil::iconFolder() + QStringLiteral("/keep.png")));
}

TEST(AppUtilTest, AFirstRunThatEndedBeforeItsMainWindowCameUpComesBack)
{
    ASSERT_TRUE(LKAppUtil::firstRun());
    // confirmed, the store made, and the program ended before its main window came up
    writeFile(LKPathUtil::tasksSqliteFile(), "");
    EXPECT_TRUE(LKAppUtil::firstRun());
    LKAppUtil::markFirstRunDone();
    EXPECT_FALSE(LKAppUtil::firstRun());
}

TEST(AppUtilTest, AnExistingStoreWithoutTheMarkIsNoFirstRun)
{
    writeFile(LKPathUtil::tasksSqliteFile(), "");
    Defaults::standard().setInteger(7, K::MaxConcurrentTasks);
    EXPECT_FALSE(LKAppUtil::firstRun());
    EXPECT_EQ(Defaults::standard().integerForKey(K::MaxConcurrentTasks), 7);
    EXPECT_FALSE(LKAppUtil::firstRun());
}

TEST(AppUtilTest, DiagnosticsStayOnForADay)
{
    ManualClock clock;
    Defaults& d = Defaults::standard();
    EXPECT_FALSE(LKAppUtil::endUserDiagnosticEnabled());
    d.setInteger(LKAppUtil::kUserDiagActivation, K::UserDiag);
    EXPECT_TRUE(LKAppUtil::endUserDiagnosticEnabled());
    EXPECT_DOUBLE_EQ(d.doubleForKey(K::UserDiag), clock.value());
    clock.advance(86400.0);
    EXPECT_TRUE(LKAppUtil::endUserDiagnosticEnabled());
    clock.advance(1.0);
    EXPECT_FALSE(LKAppUtil::endUserDiagnosticEnabled());
    EXPECT_FALSE(d.hasKey(K::UserDiag));
}

TEST(AppUtilTest, MaxConcurrentTransfersIsCappedAtTen)
{
    for (auto [stored, read] : {std::pair{25, 10}, std::pair{3, 3}, std::pair{10, 10}}) {
        Defaults::standard().setInteger(stored, K::MaxConcurrentTasks);
        EXPECT_EQ(LKAppUtil::maxConcurrentTransfers(), read) << stored;
    }
}

TEST(AppUtilTest, RemoteFlagsAndTheirCleanUp)
{
    LKAppUtil::setRemoteModeOff(false);
    LKAppUtil::setRemoteSleepEnabled(true);
    LKAppUtil::setRemoteAsDefault(true);
    EXPECT_FALSE(LKAppUtil::isRemoteModeOff());
    EXPECT_TRUE(LKAppUtil::isRemoteSleepEnabled());
    EXPECT_TRUE(LKAppUtil::isRemoteAsDefault());
    EXPECT_EQ(Defaults::standard().integerForKey(K::RemoteSleep), 0);

    const QString remote = LKPathUtil::appRemoteFolder();
    writeFile(remote + QStringLiteral("/a/b/c.json"), "{}");
    writeFile(remote + QStringLiteral("/host.json"), "{}");
    Defaults::standard().setString(QStringLiteral("me"), K::DropboxName);
    int refreshed = 0;
    NotificationRegistration reg(QString::fromLatin1(LKAppUtil::kRefreshListNotification), [&](const Notification&) { ++refreshed; });
    LKAppUtil::clearRemoteDefaultsAndFiles();
    EXPECT_TRUE(LKAppUtil::isRemoteModeOff());
    EXPECT_FALSE(LKAppUtil::isRemoteSleepEnabled());
    EXPECT_FALSE(LKAppUtil::isRemoteAsDefault());
    EXPECT_EQ(Defaults::standard().stringForKey(K::DropboxName), QString());
    EXPECT_TRUE(QDir(remote).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_EQ(refreshed, 1);
}

TEST(AppUtilTest, DroppedContentBecomesText)
{
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.torrent")), QUrl::fromLocalFile(QStringLiteral("/tmp/b c.torrent"))});
    EXPECT_EQ(LKAppUtil::filterPBoardContent(&files), QStringLiteral("/tmp/a.torrent\n/tmp/b c.torrent\n"));
    QMimeData text;
    text.setText(QStringLiteral("http://127.0.0.1/x"));
    EXPECT_EQ(LKAppUtil::filterPBoardContent(&text), QStringLiteral("http://127.0.0.1/x"));
    QMimeData link;
    link.setUrls({QUrl(QStringLiteral("http://127.0.0.1/y"))});
    EXPECT_EQ(LKAppUtil::filterPBoardContent(&link), QStringLiteral("http://127.0.0.1/y"));
    QMimeData nothing;
    EXPECT_TRUE(LKAppUtil::filterPBoardContent(&nothing).isNull());
}

// Which part of a drop wins: local files (each once), then plain text, then the first link.
TEST(AppUtilTest, DroppedContentPrecedence)
{
    struct Case {
        const char* what;
        QList<QUrl> urls;
        QString text;
        QString expected;
    } cases[] = {
        {"a file named twice", {QUrl::fromLocalFile("/tmp/a b.torrent"), QUrl::fromLocalFile("/tmp/c"), QUrl::fromLocalFile("/tmp/a b.torrent")}, {},
         "/tmp/a b.torrent\n/tmp/c\n"},
        {"files win over text", {QUrl::fromLocalFile("/tmp/a")}, "http://x.example/t", "/tmp/a\n"},
        {"text wins over a link", {QUrl("http://x.example/u")}, "http://x.example/t", "http://x.example/t"},
        {"links only: the first", {QUrl("http://x.example/1"), QUrl("http://x.example/2")}, {}, "http://x.example/1"},
    };
    for (const Case& c : cases) {
        QMimeData data;
        data.setUrls(c.urls);
        if (!c.text.isEmpty())
            data.setText(c.text);
        EXPECT_EQ(LKAppUtil::filterPBoardContent(&data), c.expected) << c.what;
    }
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        archive_ = QDir::homePath() + QStringLiteral("/Downloads/mlnet.lksp.7zx");
        // stands in for the self-extracting archive: leaves a mark of its run and its argument
        script_ = "#!/bin/sh\necho \"$1\" > unpacked\nexit 3\n";
        writeFile(archive_, script_);
    }
    QString bin() const { return LKPathUtil::appBinFolder(); }
    QString sha() const { return QString::fromLatin1(QCryptographicHash::hash(script_, QCryptographicHash::Sha256).toHex()); }

    QString archive_;
    QByteArray script_;
};

TEST_F(ArchiveTest, WithoutADigestSettingTheArchiveNeverRuns)
{
    EXPECT_EQ(LKAppUtil::extractMLNETArchive(archive_), LKAppUtil::kArchiveRefused);
    EXPECT_FALSE(QFileInfo::exists(bin() + QStringLiteral("/unpacked")));
    EXPECT_FALSE(QFileInfo(bin() + QStringLiteral("/mlnet.lksp.7zx")).isExecutable());
}

TEST_F(ArchiveTest, AnArchiveThatDiffersFromTheDigestNeverRuns)
{
    Defaults::standard().setString(QString(64, QLatin1Char('0')), K::P2PModuleSHA256);
    EXPECT_EQ(LKAppUtil::extractMLNETArchive(archive_), LKAppUtil::kArchiveRefused);
    EXPECT_FALSE(QFileInfo::exists(bin() + QStringLiteral("/unpacked")));
    EXPECT_FALSE(QFileInfo::exists(bin() + QStringLiteral("/mlnet.lksp.7zx")));
}

// A module archive of these entries, written by libarchive (tar, or 7-Zip).
struct ArchiveEntry {
    QString name;
    QByteArray data;
    int type = AE_IFREG;
    QString link;
    int perm = 0644;
    bool hardlink = false;
};

QByteArray makeArchive(const QList<ArchiveEntry>& entries, bool sevenZip = false)
{
    QByteArray buffer(1 << 20, '\0');
    size_t used = 0;
    struct archive* a = archive_write_new();
    if (sevenZip)
        archive_write_set_format_7zip(a);
    else
        archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), size_t(buffer.size()), &used);
    for (const ArchiveEntry& x : entries) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, x.name.toUtf8().constData());
        archive_entry_set_filetype(e, x.type);
        archive_entry_set_perm(e, x.perm);
        if (x.hardlink)
            archive_entry_set_hardlink(e, x.link.toUtf8().constData());
        else if (x.type == AE_IFLNK)
            archive_entry_set_symlink(e, x.link.toUtf8().constData());
        archive_entry_set_size(e, x.type == AE_IFREG && !x.hardlink ? x.data.size() : 0);
        archive_write_header(a, e);
        if (x.type == AE_IFREG && !x.hardlink)
            archive_write_data(a, x.data.constData(), size_t(x.data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    buffer.truncate(qsizetype(used));
    return buffer;
}

TEST_F(ArchiveTest, TheCheckedArchiveIsUnpackedIntoTheBinFolderWithoutRunningIt)
{
    for (const bool sevenZip : {false, true}) {
        SCOPED_TRACE(sevenZip ? "7-Zip" : "tar");
        QDir(bin()).removeRecursively();
        writeFile(bin() + QStringLiteral("/mlnet"), "old core");
        const QByteArray data = makeArchive({{QStringLiteral("mlnet"), "#!core", AE_IFREG, {}, 0755},
                                             {QStringLiteral("lib/libcore.so.1"), "lib"},
                                             {QStringLiteral("lib/libcore.so"), {}, AE_IFLNK, QStringLiteral("libcore.so.1")}},
                                            sevenZip);
        writeFile(archive_, data);
        Defaults::standard().setString(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()), K::P2PModuleSHA256);
        EXPECT_EQ(LKAppUtil::extractMLNETArchive(archive_), 0);
        EXPECT_EQ(readFile(bin() + QStringLiteral("/mlnet")), QByteArray("#!core")) << "the new core replaces the old";
        EXPECT_TRUE(QFileInfo(bin() + QStringLiteral("/mlnet")).isExecutable());
        EXPECT_FALSE(QFileInfo(bin() + QStringLiteral("/lib/libcore.so.1")).isExecutable());
        EXPECT_EQ(QFileInfo(bin() + QStringLiteral("/lib/libcore.so")).symLinkTarget(), bin() + QStringLiteral("/lib/libcore.so.1"));
        EXPECT_FALSE(QFileInfo::exists(archive_));
        EXPECT_FALSE(QFileInfo::exists(bin() + QStringLiteral("/.unpacking")));
    }
}

TEST_F(ArchiveTest, AnEntryThatWouldLeaveTheFolderRefusesTheWholeArchive)
{
    const QString outside = QDir::homePath() + QStringLiteral("/outside");
    const struct {
        const char* name;
        ArchiveEntry entry;
    } cases[] = {
        {"a parent step", {QStringLiteral("../outside"), "x"}},
        {"a parent step further in", {QStringLiteral("lib/../../outside"), "x"}},
        {"an absolute path", {outside, "x"}},
        {"a link out", {QStringLiteral("up"), {}, AE_IFLNK, QStringLiteral("../../outside")}},
        {"an absolute link", {QStringLiteral("etc"), {}, AE_IFLNK, QStringLiteral("/etc")}},
        {"a hard link", {QStringLiteral("hard"), {}, AE_IFREG, QStringLiteral("/etc/passwd"), 0644, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(bin()).removeRecursively();
        const QByteArray data = makeArchive({{QStringLiteral("mlnet"), "#!core", AE_IFREG, {}, 0755}, c.entry});
        writeFile(archive_, data);
        Defaults::standard().setString(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()), K::P2PModuleSHA256);
        EXPECT_EQ(LKAppUtil::extractMLNETArchive(archive_), LKAppUtil::kArchiveRefused);
        EXPECT_FALSE(QFileInfo::exists(outside));
        EXPECT_FALSE(QFileInfo::exists(bin() + QStringLiteral("/mlnet"))) << "nothing of a refused archive is moved into place";
    }
}

// Links that each look contained, but that lead out once the links before them are on disk.
TEST_F(ArchiveTest, LinksThatLeadOutThroughOtherLinksRefuseTheWholeArchive)
{
    QDir().mkpath(bin());
    const QString staging = QFileInfo(bin()).canonicalFilePath() + QStringLiteral("/.unpacking");
    const int depth = int(staging.split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
    // s -> ., s/t -> .. (t, one up), u2 -> t/.. (two up), u3 -> u2/.. ... u<depth> is the root
    QList<ArchiveEntry> chain{{QStringLiteral("s"), {}, AE_IFLNK, QStringLiteral(".")},
                              {QStringLiteral("s/t"), {}, AE_IFLNK, QStringLiteral("..")}};
    QString up = QStringLiteral("t");
    for (int k = 2; k <= depth; ++k) {
        const QString next = QStringLiteral("u%1").arg(k);
        chain.append({next, {}, AE_IFLNK, up + QStringLiteral("/..")});
        up = next;
    }
    const QString bashrc = QDir::homePath() + QStringLiteral("/.bashrc");
    QList<ArchiveEntry> throughChain = chain;
    throughChain.append({up + bashrc, "echo owned\n"});
    const struct {
        const char* name;
        QList<ArchiveEntry> entries;
    } cases[] = {
        {"a file written through a chain of links", throughChain},
        {"a link through a link to the folder above", {{QStringLiteral("t"), {}, AE_IFLNK, QStringLiteral(".")},
                                                       {QStringLiteral("u"), {}, AE_IFLNK, QStringLiteral("t/..")}}},
        {"a link through a folder that is a link", {{QStringLiteral("lib"), {}, AE_IFLNK, QStringLiteral(".")},
                                                    {QStringLiteral("lib/x"), {}, AE_IFLNK, QStringLiteral("..")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(bin()).removeRecursively();
        QList<ArchiveEntry> entries{{QStringLiteral("mlnet"), "#!core", AE_IFREG, {}, 0755}};
        entries += c.entries;
        const QByteArray data = makeArchive(entries);
        writeFile(archive_, data);
        Defaults::standard().setString(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()), K::P2PModuleSHA256);
        EXPECT_EQ(LKAppUtil::extractMLNETArchive(archive_), LKAppUtil::kArchiveRefused);
        EXPECT_FALSE(QFileInfo::exists(bashrc));
        EXPECT_FALSE(QFileInfo::exists(bin() + QStringLiteral("/mlnet"))) << "nothing of a refused archive is moved into place";
        const QStringList left = QDir(bin()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(QLatin1Char(' ')));
    }
}

TEST(AppUtilTest, ThePlugInSwitch)
{
    const QString res = QDir::homePath() + QStringLiteral("/res");
    LKAppUtil::setPluginResourceFolder(res);
    writeFile(res + QStringLiteral("/LarkspanPlugin.plugin/Contents/Info.plist"), "<on/>");
    writeFile(res + QStringLiteral("/LarkspanPlugin.plugin/Contents/libLarkspanPlugin.so"), "elf");
    writeFile(res + QStringLiteral("/npapi-disabled-Info.plist"), "<off/>");

    // off on a fresh home: nothing is installed and no link is made
    LKAppUtil::switchNPAPIPlugin(false);
    EXPECT_FALSE(LKAppUtil::isNPAPIPluginOn());
    EXPECT_FALSE(QFileInfo(LKAppUtil::pluginLinkPath()).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(LKAppUtil::installedPluginPath()));
    LKAppUtil::switchNPAPIPlugin(true);
    EXPECT_TRUE(LKAppUtil::isNPAPIPluginOn());
    const QFileInfo link(LKAppUtil::pluginLinkPath());
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(), LKAppUtil::installedPluginPath() + QStringLiteral("/Contents/libLarkspanPlugin.so"));
    EXPECT_TRUE(link.exists()); // it points at the copied library
    // off again: the link goes, the copy is disabled
    LKAppUtil::switchNPAPIPlugin(false);
    EXPECT_FALSE(LKAppUtil::isNPAPIPluginOn());
    EXPECT_FALSE(QFileInfo(LKAppUtil::pluginLinkPath()).isSymLink());
    LKAppUtil::setPluginResourceFolder(QString());
}
