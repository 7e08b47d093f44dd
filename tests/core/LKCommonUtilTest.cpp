/*
 * Exercises the shared helpers: the two lists of recent words and their files, the clip path for a
 * rectangle, and the alert call. Words go in through the push calls and are checked both as the
 * list read back and on disk. The alert test answers through a presenter of its own, which refers
 * to the test's local variables and so has to be taken out before the test returns.
 */
#include "core/LKPathUtil.h"
#include "core/LKCommonUtil.h"
#include "support/SpinUntil.h"
#include "platform/AlertPresenter.h"
#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QFile>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {
QByteArray fileContent(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

TEST(RecentWords, KeepsTheLastTwentyNewestFirst)
{
    // With 25 words pushed and room for 20, w1 to w5 fall off the end and w6 is the oldest left.
    for (int i = 1; i <= 25; ++i)
        LKCommonUtil::pushRecentSearch(QStringLiteral("w%1").arg(i));
    const QStringList list = LKCommonUtil::recentSearch();
    ASSERT_EQ(list.size(), 20);
    EXPECT_EQ(list.first(), QStringLiteral("w25"));
    EXPECT_EQ(list.last(), QStringLiteral("w6"));
    const QByteArray text = fileContent(LKPathUtil::searchRecentFile());
    EXPECT_TRUE(text.startsWith("w25\nw24\n"));
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_TRUE(LKCommonUtil::recentFilter().isEmpty()) << "the filter list is a file of its own";
}

TEST(RecentWords, DuplicatesLineBreaksAndClearing)
{
    LKCommonUtil::pushRecentFilter(QStringLiteral("iso"));
    LKCommonUtil::pushRecentFilter(QStringLiteral("d\u00e9but"));
    LKCommonUtil::pushRecentFilter(QStringLiteral("iso"));
    LKCommonUtil::pushRecentFilter(QStringLiteral("two\nlines"));
    // Pushing iso again does not remove the earlier one, so it is listed twice. The line break has
    // become a space.
    EXPECT_EQ(LKCommonUtil::recentFilter(),
              (QStringList{"two lines", "iso", QStringLiteral("d\u00e9but"), "iso"}));
    LKCommonUtil::pushRecentSearch(QStringLiteral("s"));
    LKCommonUtil::clearRecent(false);
    EXPECT_TRUE(LKCommonUtil::recentFilter().isEmpty());
    // Clearing empties the list but leaves its file in place, and false picks the filter list
    // alone.
    EXPECT_TRUE(QFile::exists(LKPathUtil::filterRecentFile()));
    EXPECT_EQ(LKCommonUtil::recentSearch(), QStringList{"s"});
}

TEST(ClippingPath, RoundsOnlyTheTopCorners)
{
    const QRectF rect(10, 20, 200, 40);
    const QPainterPath square = LKCommonUtil::clippingPathWithRect(rect, 0);
    EXPECT_EQ(square.boundingRect(), rect);
    EXPECT_TRUE(square.contains(QPointF(10.5, 20.5)));

    const QPainterPath rounded = LKCommonUtil::clippingPathWithRect(rect, 8);
    EXPECT_EQ(rounded.boundingRect(), rect);
    // The arc for radius 8 has its centre at (18, 28). This point is 7.5 away both ways, about
    // 10.6 in all, so it lies outside.
    EXPECT_FALSE(rounded.contains(QPointF(10.5, 20.5)));   // top left
    EXPECT_FALSE(rounded.contains(QPointF(209.5, 20.5)));  // top right
    EXPECT_TRUE(rounded.contains(QPointF(10.5, 59.5)));    // bottom left stays square
    EXPECT_TRUE(rounded.contains(QPointF(209.5, 59.5)));
    EXPECT_TRUE(rounded.contains(QPointF(110, 20.5)));     // the top edge between the corners
}

TEST(AlertPresenter, RunsOnTheMainThreadAndAnswersNothingWithoutAPresenter)
{
    EXPECT_EQ(LKCommonUtil::showAlert(QStringLiteral("t"), QStringLiteral("x"), QStringLiteral("Cancel"), {}, QStringLiteral("OK")),
              kAlertNoAnswer);

    std::atomic<bool> onMain{false};
    AlertPresenter::setPresenter([&](AlertRequest& r) {
        onMain = MainThread::isMainThread();
        EXPECT_EQ(r.buttonsInOrder(), (QStringList{"OK", "Later", "Cancel"}));
        return int(kAlertThirdButtonReturn);
    });
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        answer = LKCommonUtil::showAlert(QStringLiteral("t"), QStringLiteral("x"), QStringLiteral("Cancel"),
                                         QStringLiteral("Later"), QStringLiteral("OK"));
    });
    // The wait comes before the join: the worker is held in showAlert until the presenter has
    // answered on this thread.
    spinUntil([&] { return answer.load() >= 0; });
    worker.join();
    // Cancel is last of the three buttons, so the third button's answer comes back as 1002.
    EXPECT_EQ(answer.load(), 1002);
    EXPECT_TRUE(onMain.load());
    AlertPresenter::setPresenter({});
}
