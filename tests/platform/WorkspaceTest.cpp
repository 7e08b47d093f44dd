/*
 * Checks how Workspace reveals and trashes a file, using a private bus and recorded URL openings
 * in place of the real desktop. SetUp needs a valid bus and creates an empty a.bin under the home
 * folder. The two reveal tests differ only in whether a FakeFileManager exists, which decides
 * between asking it and opening the folder.
 */
#include "platform/Workspace.h"
#include "support/FakeDesktopServices.h"
#include "support/PrivateBus.h"
#include "support/SpinUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.isValid());
        file_ = QDir::homePath() + QStringLiteral("/Downloads/a.bin");
        QDir().mkpath(QFileInfo(file_).absolutePath());
        QFile f(file_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    PrivateBus bus_;
    OpenedUrlRecorder opened_;
    QString file_;
};

TEST_F(WorkspaceTest, RevealAsksTheFileManagerFromAnyThread)
{
    FakeFileManager files;
    ASSERT_TRUE(files.isValid());
    // Joined before the spinning starts, so the calling thread has ended by then.
    std::thread([this] { Workspace::revealPath(file_); }).join();
    ASSERT_TRUE(spinUntil([&] { return !files.shownItems.isEmpty(); }));
    EXPECT_EQ(files.shownItems[0], QStringList{QUrl::fromLocalFile(file_).toString()});
    EXPECT_TRUE(opened_.opened.isEmpty());
}

TEST_F(WorkspaceTest, WithoutAFileManagerRevealOpensTheFolder)
{
    Workspace::revealPath(file_);
    ASSERT_TRUE(spinUntil([&] { return !opened_.opened.isEmpty(); }));
    EXPECT_EQ(opened_.opened[0], QUrl::fromLocalFile(QFileInfo(file_).absolutePath()));
}

TEST_F(WorkspaceTest, TrashWorksWithoutADataFolder)
{
    // Not created here, so isDir() below shows that moveToTrash made it.
    const QString data = QDir::homePath() + QStringLiteral("/fresh-data");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    EXPECT_TRUE(Workspace::moveToTrash(file_));
    EXPECT_FALSE(QFileInfo::exists(file_));
    EXPECT_TRUE(QFileInfo(data).isDir());
}
