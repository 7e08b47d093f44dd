#include "core/LKPathUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(LKPathUtil, HomeFolderLayout)
{
    const QString home = qEnvironmentVariable("XDG_DATA_HOME") + "/Larkspan";
    EXPECT_EQ(LKPathUtil::appHomeFolder(), home);
    EXPECT_EQ(LKPathUtil::tasksSqliteFile(), home + "/tasks.sqlite");
    EXPECT_EQ(LKPathUtil::authzFile(), home + "/authz");
    EXPECT_EQ(LKPathUtil::iconFolder(), home + "/icon");
    EXPECT_EQ(LKPathUtil::mlnetBinFile(), home + "/bin/mlnet");
    EXPECT_EQ(LKPathUtil::folderInAppHomeFolder({"mlnet", "incoming", "files"}), LKPathUtil::mlnetIncomingFilesFolder());
    EXPECT_EQ(LKPathUtil::folderInAppHomeFolder({}), home);
    EXPECT_FALSE(QFileInfo::exists(home)); // naming creates nothing

    EXPECT_EQ(LKPathUtil::remoteToLocalFile(), home + "/remote/tasks");
    EXPECT_TRUE(QFileInfo(home + "/remote").isDir());
    EXPECT_FALSE(QFileInfo::exists(home + "/remote/tasks"));
}

TEST(LKPathUtil, DownloadsFolderFallsBackToTheHomeFolder)
{
    // the test home has no user-dirs file: XDG gives ~/Downloads
    EXPECT_EQ(LKPathUtil::userDownloadFolder(), QDir::homePath() + "/Downloads");
}

TEST(LKPathUtil, SafeFileNameTable)
{
    const struct { QString in; QString out; } cases[] = {
        {"plain.zip", "plain.zip"}, {"../../etc/passwd", ".._.._etc_passwd"}, {"..", ""}, {".", ""},
        {"...", "___"}, {"/", "_"}, {QString("a") + QChar(0) + "b", "ab"}, {"line\nfeed", "linefeed"},
        {"  padded  ", "padded"}, {"back\\slash", "back_slash"}, {"", ""}, {".hidden", ".hidden"},
        {QString::fromUtf8("caf\xc3\xa9 \xe6\x97\xa5"), QString::fromUtf8("caf\xc3\xa9 \xe6\x97\xa5")},
        // a name that reads otherwise than it is
        {QString::fromUtf8("invoice\u202Efdp.exe"), "invoicefdp.exe"}, {QString::fromUtf8("\u2067..\u2069"), ""},
        {QString::fromUtf8("a\u0085\u200Bb"), "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKPathUtil::safeFileName(c.in), c.out) << c.in.toStdString();
    EXPECT_LE(LKPathUtil::safeFileName(QString(300, QChar(0xe9))).toUtf8().size(), 255);
}

TEST(LKPathUtil, StrictlyInside)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("sub");
    QFile::link("/etc", dir.path() + "/escape");
    EXPECT_TRUE(LKPathUtil::isStrictlyInside(dir.path() + "/sub/file", dir.path()));
    EXPECT_TRUE(LKPathUtil::isStrictlyInside(dir.path() + "/new", dir.path() + "/"));
    EXPECT_FALSE(LKPathUtil::isStrictlyInside(dir.path(), dir.path()));
    EXPECT_FALSE(LKPathUtil::isStrictlyInside(dir.path() + "/sub/..", dir.path()));
    EXPECT_FALSE(LKPathUtil::isStrictlyInside(dir.path() + "/../x", dir.path()));
    EXPECT_FALSE(LKPathUtil::isStrictlyInside(dir.path() + "x/file", dir.path()));
    EXPECT_FALSE(LKPathUtil::isStrictlyInside(dir.path() + "/escape/passwd", dir.path()));
}
