// The core's folders and files that the program prepares: incoming links, leftovers, the .torrent
// lookup, the download folder test and the server-list edit.
#include "support/TorrentFixture.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "core/LKCommonUtil.h"
#include "p2p/LKMLDonkeyCore.h"
#include "platform/Base32.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {
namespace K = LKDefaultsKey;
namespace C = LKMLDonkeyCore;

// Every test here starts from the same layout: defaults freshly loaded, the download folder made
// at ~/Downloads/p2p and named in the defaults, and an incoming folder in the core's configuration
// folder. The fixture removes nothing afterwards, so tests that delete or replace folders rely on
// this SetUp to make them again.
class CoreFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        p2p = QDir::homePath() + QStringLiteral("/Downloads/p2p");
        // Set after loadDefaults, so that the test's own folder is the value in force when the
        // core's functions look it up.
        Defaults::standard().setString(p2p, K::P2PDownloadPath);
        QDir().mkpath(p2p);
        root = LKPathUtil::mlnetConfigFolder();
        QDir().mkpath(root + QStringLiteral("/incoming"));
    }

    // A file that cannot be opened reads as empty, so a comparison with non-empty content also
    // proves that the file exists.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString p2p, root;
};

TEST_F(CoreFolders, IncomingEntriesBecomeLinksToTheDownloadFolder)
{
    const QString files = LKPathUtil::mlnetIncomingFilesFolder();
    const QString elsewhere = QDir::homePath() + QStringLiteral("/elsewhere");
    QDir().mkpath(elsewhere);
    // Each case puts something different at the place where the link belongs, and all must end as
    // a link to p2p. The real folder comes last because QFile::remove, which clears the place
    // before each case, removes links but not folders.
    struct Case {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"nothing", [] {}},
        {"a link to the folder", [&] { QFile::link(p2p, files); }},
        {"a link elsewhere", [&] { QFile::link(elsewhere, files); }},
        {"a dangling link", [&] { QFile::link(QDir::homePath() + QStringLiteral("/gone"), files); }},
        {"a real folder", [&] {
             QDir().mkpath(files);
             // A fatal assertion in a lambda leaves only the lambda, so after a failure here the
             // loop still goes on to the checks.
             ASSERT_TRUE(writeFile(files + QStringLiteral("/kept.bin"), "x"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(files);
        c.prepare();
        C::checkAndMakeIncoming(files, p2p);
        EXPECT_TRUE(QFileInfo(files).isSymLink());
        // canonicalFilePath resolves every link on both sides, so it does not matter how the link
        // spells its target. It is empty for a dangling link, which then differs from p2p, a
        // folder that exists.
        EXPECT_EQ(QFileInfo(files).canonicalFilePath(), QFileInfo(p2p).canonicalFilePath());
    }
    // The process id makes the name: with id 4321 the folder is expected beside the link as its
    // own path followed by "_4321".
    const QString aside = QStringLiteral("%1_%2").arg(files).arg(QCoreApplication::applicationPid());
    EXPECT_EQ(read(aside + QStringLiteral("/kept.bin")), QByteArray("x")) << "a real folder is renamed aside, never removed";

    // a download folder that is gone while the folder is not to be made: no entries at all
    QFile::remove(files);
    QDir(p2p).removeRecursively();
    C::initIncomingDirectory(true);
    C::checkIncoming(files);
    C::checkIncoming(LKPathUtil::mlnetIncomingDirectoriesFolder());
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well to
    // show that not even a broken link was made.
    EXPECT_FALSE(QFileInfo(files).isSymLink() || QFileInfo::exists(files));
    EXPECT_FALSE(QFileInfo(LKPathUtil::mlnetIncomingDirectoriesFolder()).isSymLink());
}

TEST_F(CoreFolders, LeftoversGoButLinksAreNeverFollowed)
{
    ASSERT_TRUE(writeFile(root + QStringLiteral("/urn_ed2k_part"), "x"));
    ASSERT_TRUE(writeFile(root + QStringLiteral("/state.tmp"), "x"));
    QDir().mkpath(root + QStringLiteral("/temp"));
    ASSERT_TRUE(writeFile(root + QStringLiteral("/temp/urn_inside"), "x"));
    ASSERT_TRUE(writeFile(root + QStringLiteral("/temp/deep.tmp"), "x"));
    // The name ends in .tmp just as the leftovers do, so only its place behind a link can keep it
    // from being removed.
    ASSERT_TRUE(writeFile(p2p + QStringLiteral("/users.tmp"), "mine"));
    C::initIncomingDirectory(false);

    C::removeTrashFiles();
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/urn_ed2k_part")));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/state.tmp")));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/temp/deep.tmp")));
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/temp/urn_inside"))) << "only the top level begins with urn_";
    EXPECT_EQ(read(p2p + QStringLiteral("/users.tmp")), QByteArray("mine")) << "the user's folder behind the incoming link";
}

TEST_F(CoreFolders, TheCoreCopyOfATorrentIsFoundByItsHashInEitherForm)
{
    // The torrent lies two levels below the torrents folder, so the lookup has to descend to find
    // it.
    const QString seeded = LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/seeded/sub");
    QDir().mkpath(seeded);
    const QString path = seeded + QStringLiteral("/one.torrent");
    ASSERT_TRUE(writeFile(path, multiFileTorrent()));
    ASSERT_TRUE(writeFile(LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/seeded/upper.TORRENT"), nonCanonicalTorrent()));
    const QString hash = LKCommonUtil::getHashOfTorrentWithPath(path);
    // A torrent's hash has 160 bits: 32 characters of base32 at 5 bits each, or 40 hex digits at 4
    // bits each. If the decoding failed, the empty array would be caught by the check for 40.
    ASSERT_EQ(hash.size(), 32);
    const QString hex = QString::fromLatin1(Base32::decode(hash).value_or(QByteArray()).toHex());
    ASSERT_EQ(hex.size(), 40);
    EXPECT_EQ(C::torrentPathByHash(hash), path);
    EXPECT_EQ(C::torrentPathByHash(hex.toUpper()), path) << "a hex identifier names the same file";
    EXPECT_EQ(C::torrentPathByHash(hash.toUpper()), path) << "the core writes base32 in upper case";
    EXPECT_TRUE(C::torrentPathByHash(LKCommonUtil::getHashOfTorrentWithPath(LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/seeded/upper.TORRENT"))).isEmpty())
        << "only the extension \"torrent\" counts";
    // Well formed as base32 and of the right length, so the empty answer comes from there being no
    // such torrent and not from a malformed hash.
    EXPECT_TRUE(C::torrentPathByHash(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")).isEmpty());
}

TEST_F(CoreFolders, TheDownloadFolderHoldsFilesUnlessOnlyHiddenOnes)
{
    EXPECT_FALSE(C::p2pDownloadFolderNotEmpty());
    QDir().mkpath(p2p + QStringLiteral("/.hidden"));
    ASSERT_TRUE(writeFile(p2p + QStringLiteral("/.hidden/x"), "x"));
    // Neither a file below a hidden folder nor an empty visible folder counts; the answer turns
    // true only when a file appears in the visible one. A folder that is missing altogether counts
    // as empty too.
    QDir().mkpath(p2p + QStringLiteral("/empty"));
    EXPECT_FALSE(C::p2pDownloadFolderNotEmpty());
    ASSERT_TRUE(writeFile(p2p + QStringLiteral("/empty/film.avi"), "x"));
    EXPECT_TRUE(C::p2pDownloadFolderNotEmpty());
    QDir(p2p).removeRecursively();
    EXPECT_FALSE(C::p2pDownloadFolderNotEmpty());
}

TEST_F(CoreFolders, TheServerListIsEditedOnceWholeLinesOnly)
{
    const QString kad = QStringLiteral("(kad, 0, \"%1\");").arg(QLatin1String(C::kKadNodesURL));
    const QString first = QStringLiteral("(\"server.met\", 0, \"%1\");").arg(QLatin1String(C::kServerMetURL));
    const QString second = QStringLiteral("(\"server.met\", 0, \"%1\");").arg(QLatin1String(C::kServersPhpURL));
    // It holds the second source's address without being that entry, so an edit that searched for
    // the address alone would wrongly take this line out.
    const QString comment = QStringLiteral("(* see %1 *)").arg(QLatin1String(C::kServersPhpURL));
    struct Case {
        const char* name;
        // Wherever the first source is present, the result has it followed by the kad entry and
        // then the second source, each on a line with the same indentation.
        QString before, after;
    } cases[] = {
        {"the first source gets the other two after it",
         QStringLiteral("web_infos = [\n  ") + first + QStringLiteral("\n  (\"guarding.p2p\", 96, \"x\");]\n"),
         QStringLiteral("web_infos = [\n  ") + first + QStringLiteral("\n  ") + kad + QStringLiteral("\n  ") + second
             + QStringLiteral("\n  (\"guarding.p2p\", 96, \"x\");]\n")},
        {"a second source elsewhere moves, a mention stays",
         comment + QStringLiteral("\n  ") + second + QStringLiteral("\n  ") + first + QStringLiteral("\n"),
         comment + QStringLiteral("\n  ") + first + QStringLiteral("\n  ") + kad + QStringLiteral("\n  ") + second + QStringLiteral("\n")},
        {"without the first source only the second goes", QStringLiteral("a\n") + second + QStringLiteral("\nb\n"), QStringLiteral("a\nb\n")},
        {"an edited file stays as it is", QStringLiteral("x\n") + kad + QStringLiteral("\n"), QStringLiteral("x\n") + kad + QStringLiteral("\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(C::downloadsIniPath(), c.before.toUtf8()));
        C::fixDownloadsIni();
        EXPECT_EQ(QString::fromUtf8(read(C::downloadsIniPath())), c.after);
        const QByteArray once = read(C::downloadsIniPath());
        // False means that nothing was changed. The bytes on disk are compared as well, so the
        // return value is not taken at its word.
        EXPECT_FALSE(C::fixDownloadsIni());
        EXPECT_EQ(read(C::downloadsIniPath()), once) << "byte for byte the same the second time";
    }
    QFile::remove(C::downloadsIniPath());
    // Without a file there is nothing to edit, and the call must not create one.
    EXPECT_FALSE(C::fixDownloadsIni());
    EXPECT_FALSE(QFile::exists(C::downloadsIniPath()));
}
} // namespace
