#include "support/FakeDesktopServices.h"
#include "support/PrivateBus.h"
#include "support/SpinUntil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPingUser.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {
// A private bus with the recording notification server and file manager on it.
class PingUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.isValid());
        server_ = std::make_unique<FakeNotificationServer>();
        files_ = std::make_unique<FakeFileManager>();
        ASSERT_TRUE(server_->isValid());
        ASSERT_TRUE(files_->isValid());
        LKPingUser::setWaitIntervalMs(5);
    }
    void TearDown() override
    {
        LKPingUser::setShouldPresentHandler({});
        LKPingUser::setActivateHandler({});
    }

    // Sends a notice and waits until the server has it.
    FakeNotificationServer::Notice deliver(const QString& text, const QString& path = {}, bool force = false)
    {
        const qsizetype before = server_->notices.size();
        LKPingUser::notify(text, path, force);
        EXPECT_TRUE(spinUntil([&] { return server_->notices.size() > before && LKPingUser::pendingNoticeCount() > 0; }));
        return server_->notices.isEmpty() ? FakeNotificationServer::Notice() : server_->notices.last();
    }
    QString makeFile(const QString& name)
    {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }

    PrivateBus bus_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::unique_ptr<FakeFileManager> files_;
    OpenedUrlRecorder opened_;
    QTemporaryDir dir_;
};
} // namespace

TEST(PingUserInfo, FullPathOrForceShowNeverBoth)
{
    EXPECT_EQ(LKPingUser::userInfoFor({}, false), QVariantMap());
    EXPECT_EQ(LKPingUser::userInfoFor(QStringLiteral("/a/b"), false), (QVariantMap{{"fullpath", "/a/b"}}));
    EXPECT_EQ(LKPingUser::userInfoFor({}, true), (QVariantMap{{"forceShow", "forceShow"}}));
    EXPECT_EQ(LKPingUser::userInfoFor(QStringLiteral("/a/b"), true), (QVariantMap{{"forceShow", "forceShow"}}));
}

TEST_F(PingUserTest, NoticeReachesTheServerWithTitleTextAndDefaultAction)
{
    const auto n = deliver(QStringLiteral("Download finished: a.iso"), QStringLiteral("/x/a.iso"));
    EXPECT_EQ(n.summary, QStringLiteral("Larkspan"));
    EXPECT_EQ(n.body, QStringLiteral("Download finished: a.iso"));
    EXPECT_EQ(n.actions.value(0), QStringLiteral("default"));
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), QStringLiteral("larkspan"));
}

TEST_F(PingUserTest, TheApplicationDecidesWhichNoticesShow)
{
    QList<QVariantMap> asked;
    LKPingUser::setShouldPresentHandler([&](const QVariantMap& info) {
        asked.append(info);
        return info.contains(LKPingUser::kForceShow);
    });
    LKPingUser::notify(QStringLiteral("hidden"), QStringLiteral("/p"));
    deliver(QStringLiteral("forced"), {}, true);
    ASSERT_EQ(server_->notices.size(), 1);
    EXPECT_EQ(server_->notices[0].body, QStringLiteral("forced"));
    EXPECT_EQ(asked, (QList<QVariantMap>{{{"fullpath", "/p"}}, {{"forceShow", "forceShow"}}}));
}

TEST_F(PingUserTest, ClickRevealsAFileAndOpensAFolder)
{
    const QString file = makeFile(QStringLiteral("done.iso"));
    const auto n = deliver(QStringLiteral("done"), file);
    server_->invokeAction(n.id);
    ASSERT_TRUE(spinUntil([&] { return !files_->shownItems.isEmpty(); }));
    EXPECT_EQ(files_->shownItems[0], QStringList{QUrl::fromLocalFile(file).toString()});

    const auto folder = deliver(QStringLiteral("folder done"), dir_.path());
    server_->invokeAction(folder.id);
    ASSERT_TRUE(spinUntil([&] { return !opened_.opened.isEmpty(); }));
    EXPECT_EQ(opened_.opened[0], QUrl::fromLocalFile(dir_.path()));
    EXPECT_EQ(files_->shownItems.size(), 1);
}

TEST_F(PingUserTest, ActionsFromOthersOrOfOtherNoticesAreIgnored)
{
    bool activated = false;
    LKPingUser::setActivateHandler([&] { activated = true; });
    const QString file = makeFile(QStringLiteral("x.bin"));
    const auto n = deliver(QStringLiteral("done"), file);
    server_->invokeAction(n.id, QStringLiteral("default"), true); // not from the name's owner
    server_->invokeAction(n.id + 100);                             // not our notice
    server_->invokeAction(n.id, QStringLiteral("other-action"));
    // A later real click is the only one answered.
    const auto plain = deliver(QStringLiteral("no path"));
    server_->invokeAction(plain.id);
    ASSERT_TRUE(spinUntil([&] { return activated; }));
    EXPECT_TRUE(files_->shownItems.isEmpty());
    EXPECT_TRUE(opened_.opened.isEmpty());
}

TEST_F(PingUserTest, ClosedNoticesAreForgotten)
{
    const auto n = deliver(QStringLiteral("a"));
    EXPECT_EQ(LKPingUser::pendingNoticeCount(), 1);
    server_->closeNotice(n.id);
    EXPECT_TRUE(spinUntil([] { return LKPingUser::pendingNoticeCount() == 0; }));
}

TEST_F(PingUserTest, AClickWaitsForTheFileWithoutBlocking)
{
    const QString later = dir_.filePath(QStringLiteral("later.iso"));
    LKPingUser::responseUserAction(later);
    EXPECT_EQ(LKPingUser::waitingClickCount(), 1) << "answered at once; the waiting is on a timer";
    QCoreApplication::processEvents();
    EXPECT_TRUE(files_->shownItems.isEmpty());
    makeFile(QStringLiteral("later.iso"));
    ASSERT_TRUE(spinUntil([&] { return !files_->shownItems.isEmpty(); }));
    EXPECT_EQ(files_->shownItems[0], QStringList{QUrl::fromLocalFile(later).toString()});
    EXPECT_EQ(LKPingUser::waitingClickCount(), 0);

    // One that never appears gives up after its tries and shows nothing.
    LKPingUser::responseUserAction(dir_.filePath(QStringLiteral("never.iso")));
    ASSERT_TRUE(spinUntil([] { return LKPingUser::waitingClickCount() == 0; }));
    makeFile(QStringLiteral("never.iso"));
    QCoreApplication::processEvents();
    EXPECT_EQ(files_->shownItems.size(), 1);
    EXPECT_TRUE(opened_.opened.isEmpty());
}

TEST_F(PingUserTest, RelativePathsLieInTheP2PFolderAndNoFileManagerOpensTheFolder)
{
    Defaults::standard().setString(dir_.path(), QString::fromLatin1(LKDefaultsKey::P2PDownloadPath));
    QDir(dir_.path()).mkpath(QStringLiteral("sub"));
    makeFile(QStringLiteral("sub/shared.avi"));
    files_.reset(); // no file manager on the bus
    LKPingUser::responseUserAction(QStringLiteral("sub/shared.avi"));
    ASSERT_TRUE(spinUntil([&] { return !opened_.opened.isEmpty(); }));
    EXPECT_EQ(opened_.opened[0], QUrl::fromLocalFile(dir_.filePath(QStringLiteral("sub"))));
}

TEST_F(PingUserTest, MarkupServersGetTheTextEscaped)
{
    server_.reset();
    server_ = std::make_unique<FakeNotificationServer>(true);
    ASSERT_TRUE(server_->isValid());
    EXPECT_EQ(deliver(QStringLiteral("<img src=x> & b")).body, QStringLiteral("&lt;img src=x&gt; &amp; b"));
}

TEST(PingUserWithoutServer, NoticesAreDroppedQuietly)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.isValid());
    LKPingUser::notify(QStringLiteral("nobody listens"));
    LKPingUser::notify(QStringLiteral("still nobody"), QStringLiteral("/p"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(spinUntil([] { return LKPingUser::pendingNoticeCount() == 0; }, 200));
}
