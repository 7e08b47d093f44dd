// The main window's own drawn views: the title bar and its buttons, the search bar's background,
// the share rows and the number field.
#include "LKNumberField.h"
#include "LKScreenPlacement.h"
#include "LKSearchBG.h"
#include "LKSideBarView.h"
#include "LKSpeedLimitPopover.h"
#include "LKShareMenuItem.h"
#include "LKTitleView.h"
#include "LKTopButton.h"
#include "WindowFixture.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Renders w with its children into an image and turns one pixel into a grey from 0 to 255. The
// coordinates index that image, so they match widget coordinates only at a device pixel ratio of
// 1. Each call grabs afresh and so sees the look of the moment.
int greyAt(QWidget* w, int x, int y)
{
    return qGray(w->grab().toImage().pixel(x, y));
}

// Makes w the active window and waits until the program agrees.
void activate(QWidget* w)
{
    // The ASSERT macros return from the function they stand in, so this helper has to return void,
    // and a failure here ends the helper but not the test that called it.
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    QApplication::setActiveWindow(w);
    // Activation comes through the window system's events, so the state is polled with a time
    // limit instead of being read once.
    ASSERT_TRUE(waitUntil([&] { return w->isActiveWindow(); }, 5000));
}
} // namespace

TEST(TopButtonTest, ImageFollowsKindEnablingAndFocus)
{
    // The table covers all eight combinations of the three flags. The kind picks the base name;
    // "_Unfocus" is added if unfocused, otherwise "_Off" if disabled, otherwise nothing.
    struct Case {
        bool resume, enabled, unfocus;
        const char* image;
    };
    const Case cases[] = {
        {false, true, false, "Topbar_PauseAll"},
        {false, false, false, "Topbar_PauseAll_Off"},
        {false, true, true, "Topbar_PauseAll_Unfocus"},
        {false, false, true, "Topbar_PauseAll_Unfocus"}, // unfocus wins over disabled
        {true, true, false, "Topbar_ResumeAll"},
        {true, false, false, "Topbar_ResumeAll_Off"},
        {true, true, true, "Topbar_ResumeAll_Unfocus"},
        {true, false, true, "Topbar_ResumeAll_Unfocus"},
    };
    for (const Case& c : cases) {
        // reached in both orders: enabling last and focus last
        LKTopButton a(!c.resume), b(c.resume);
        // a was built as the opposite kind, so this call has to switch it, while b has its kind
        // from the constructor alone. A name refreshed by only some of the setters would be stale
        // in one of the two.
        a.setIsResume(c.resume);
        a.setUnfocus(c.unfocus);
        a.setEnabled(c.enabled);
        b.setEnabled(c.enabled);
        b.setUnfocus(c.unfocus);
        EXPECT_EQ(a.imageName().toStdString(), c.image);
        EXPECT_EQ(b.imageName().toStdString(), c.image);
    }
}

TEST(TopButtonTest, TheThreeLooksDifferAndTheDisabledOneIsNotDimmedAgain)
{
    // Two pictures that each differ from a third may still be equal, so all three pairs are
    // compared. QImage compares by content, and two null images count as equal, so a pair of
    // pictures that both failed to load fails here too.
    for (const char* base : {"Topbar_PauseAll", "Topbar_ResumeAll"}) {
        const QString name = QString::fromLatin1(base);
        const QImage normal = LKTopButton::image(name).toImage();
        const QImage off = LKTopButton::image(name + QStringLiteral("_Off")).toImage();
        const QImage unfocus = LKTopButton::image(name + QStringLiteral("_Unfocus")).toImage();
        EXPECT_NE(normal, off);
        EXPECT_NE(off, unfocus);
        EXPECT_NE(normal, unfocus);
    }
    EXPECT_NE(LKTopButton::image(QStringLiteral("Topbar_PauseAll")).toImage(),
              LKTopButton::image(QStringLiteral("Topbar_ResumeAll")).toImage());

    // what a disabled button shows is its "_Off" picture as it stands
    QWidget holder;
    holder.setStyleSheet(QStringLiteral("background: white;"));
    auto* b = new LKTopButton(false, &holder);
    // Styles commonly grey out the picture of a disabled button. The "_Off" picture already is the
    // disabled look, so a second dimming would shift the pixels compared below.
    b->setEnabled(false);
    holder.resize(60, 40);
    holder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
    QImage expected(b->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be filled before drawing. The white is the
    // holder's background colour, so translucent parts of the picture blend to the same values on
    // both sides.
    expected.fill(Qt::white);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // pixels are read.
        QPainter p(&expected);
        p.drawPixmap(0, 0, LKTopButton::image(QStringLiteral("Topbar_PauseAll_Off")));
    }
    const QImage shown = b->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Guards the pixel reads: on a high-density screen the grab would be larger than b->size(),
    // and the same coordinates would mean another spot.
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(shown.pixel(17, 13), expected.pixel(17, 13)); // the mark
    EXPECT_EQ(shown.pixel(1, 13), expected.pixel(1, 13));   // the edge
}

TEST(TitleViewTest, SearchFieldKeepsToTheRightEnd)
{
    struct Case {
        int width, fieldWidth, fieldX;
    };
    // The numbers follow two rules: the field ends 8 short of the bar's right edge, and its width
    // is the smaller of 328 and the bar's width less 264. At 500 that is 236, placed at 500 - 8 -
    // 236 = 256. At 592 the field just reaches 328, and at 1200 it stays 328 and moves to 864.
    const Case cases[] = {{500, 236, 256}, {700, 328, 364}, {592, 328, 256}, {1200, 328, 864}};
    LKTitleView v;
    v.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
    // Taken once as the reference: a change of width may move the field sideways but must leave
    // its row and height alone.
    const int y = v.search->y(), h = v.search->height();
    for (const Case& c : cases) {
        // The widths go up, down and up again, so the geometry has to come from the current width
        // and not from the previous one.
        v.resize(c.width, LKTitleView::kHeight);
        EXPECT_EQ(v.search->width(), c.fieldWidth) << c.width;
        EXPECT_EQ(v.search->x(), c.fieldX) << c.width;
        EXPECT_EQ(v.search->y(), y);
        EXPECT_EQ(v.search->height(), h);
    }
}

TEST(TitleViewTest, ButtonsStartFocusedAndFollowChangeUnfocus)
{
    LKTitleView v;
    EXPECT_TRUE(v.resumeB->isResume());
    EXPECT_FALSE(v.pauseB->isResume());
    EXPECT_FALSE(v.vbar.isNull());
    // Setting, clearing and setting again catches a flag that sticks after the first change.
    for (bool unfocus : {true, false, true}) {
        v.changeUnfocus(unfocus);
        EXPECT_EQ(v.pauseB->unfocus(), unfocus);
        EXPECT_EQ(v.resumeB->unfocus(), unfocus);
    }
}

TEST(TitleViewTest, ActiveAndInactiveLooks)
{
    QWidget window;
    auto* bar = new LKTitleView(&window);
    window.resize(400, 100);
    bar->resize(400, LKTitleView::kHeight);
    // A second top-level window, there only to take the activation away from the one that holds
    // the bar.
    QWidget other;
    other.resize(50, 50);
    struct Look {
        int bottomLine, bottomOfGradient, topOfGradient;
    };
    auto look = [&] {
        const int x = 60; // clear of the corners, the buttons and the field
        // The values must stand in the order of Look's fields. The rows are the last one, the one
        // just above it, and the second from the top.
        return Look{greyAt(bar, x, LKTitleView::kHeight - 1), greyAt(bar, x, LKTitleView::kHeight - 2), greyAt(bar, x, 1)};
    };
    activate(&window);
    ASSERT_TRUE(bar->activeLook());
    const Look active = look();
    // The fractions are shades of 255: 0.408 * 255 = 104.04. The line is flat, so it is compared
    // exactly. The gradient rows are sampled next to its ends, where the shade has already moved a
    // little, hence the tolerance of 3 around 0.686 * 255 = 174.9.
    EXPECT_EQ(active.bottomLine, 104);              // 0.408
    EXPECT_NEAR(active.bottomOfGradient, 175, 3);   // 0.686
    EXPECT_NEAR(active.topOfGradient, 231, 3);      // 0.906
    activate(&other);
    ASSERT_FALSE(bar->activeLook());
    const Look inactive = look();
    // Worked the same way: 0.655 * 255 = 167.0 and 0.976 * 255 = 248.9.
    EXPECT_EQ(inactive.bottomLine, 167);            // 0.655
    EXPECT_NEAR(inactive.bottomOfGradient, 224, 3); // 0.878
    EXPECT_NEAR(inactive.topOfGradient, 249, 3);    // 0.976
    // the separator sits at its place, over the gradient
    EXPECT_NE(greyAt(bar, LKTitleView::kVbarX, 20), greyAt(bar, LKTitleView::kVbarX + 4, 20));
}

TEST(SearchBGTest, PaleGradientWithALineAlongTheBottom)
{
    LKSearchBG bg;
    bg.resize(300, 28);
    // At a height of 28, row 27 is the line, row 26 the gradient's last row and row 0 its first.
    // The three shades are those expected of the inactive title bar above.
    EXPECT_EQ(greyAt(&bg, 10, 27), 167);
    EXPECT_NEAR(greyAt(&bg, 10, 26), 224, 3);
    EXPECT_NEAR(greyAt(&bg, 10, 0), 249, 3);
    // The shade changes only from top to bottom, so one row has one grey; a rounded corner would
    // let something else show at (0, 0).
    EXPECT_EQ(greyAt(&bg, 0, 0), greyAt(&bg, 150, 0)); // square corners
}

TEST(ShareMenuItemTest, PointerOverTheRowHighlightsIt)
{
    LKShareMenuItem cell(QStringLiteral("Copy Link"));
    cell.resize(150, 22);
    EXPECT_FALSE(cell.inside());
    EXPECT_EQ(cell.textField()->text(), QStringLiteral("Copy Link"));
    // A QLabel left on automatic format would interpret markup found in a title; plain text shows
    // it literally.
    EXPECT_EQ(cell.textField()->textFormat(), Qt::PlainText);
    // The second round proves that leaving restores a state from which the row can be entered
    // again.
    for (int round = 0; round < 2; ++round) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // sendEvent delivers before it returns, so the result can be checked at once, with no
        // shown window or real pointer.
        QApplication::sendEvent(&cell, &enter);
        EXPECT_TRUE(cell.inside());
        EXPECT_EQ(cell.textField()->palette().color(QPalette::WindowText), QColor(0, 136, 204));
        EXPECT_EQ(cell.textField()->cursor().shape(), Qt::PointingHandCursor);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&cell, &leave);
        EXPECT_FALSE(cell.inside());
        EXPECT_EQ(cell.textField()->palette().color(QPalette::WindowText), QColor(Qt::black));
    }
}

// The speed-limit popover opens over a button at the window's left end, the share popup under one
// at its right end: centred on them, each spilled past the window's edge.
TEST(PopupPlacementTest, PopupsStayOnTheWindowOrAtLeastOnTheScreen)
{
    // QRect takes x, y, width and height, so the window spans 100 to 700 across and 100 to 500
    // down.
    const QRect screen(0, 0, 1280, 800), window(100, 100, 600, 400);
    const struct {
        const char* what;
        QRect wanted, window, screen;
        // Only the position is expected back, as the popup keeps its size. Past the right edge it
        // moves to 700 - 95 = 605, past the bottom to 500 - 51 = 449. A popup too wide for its
        // window is held by the screen alone, so x 50 stays and x -40 becomes 0. With the window
        // half off the screen, the screen's edge wins: 1280 - 120 = 1160.
        QPoint at;
    } cases[] = {
        {"inside: where asked", QRect(300, 200, 120, 60), window, screen, {300, 200}},
        {"past the left edge", QRect(60, 400, 240, 80), window, screen, {100, 400}},
        {"past the right edge", QRect(650, 150, 95, 51), window, screen, {605, 150}},
        {"past the bottom", QRect(300, 480, 95, 51), window, screen, {300, 449}},
        {"wider than the window: on the screen", QRect(50, 200, 700, 60), QRect(100, 100, 300, 400), screen, {50, 200}},
        {"wider than the window, past the screen", QRect(-40, 200, 700, 60), QRect(0, 100, 300, 400), screen, {0, 200}},
        {"window half off the screen", QRect(1200, 200, 120, 60), QRect(1000, 100, 600, 400), screen, {1160, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LKScreenPlacement::keptInside(c.wanted, c.window, c.screen), c.at);
    }
}

// The main window at scale 2 asked for 1520 x 1040 pixels on a screen 1000 high: its bottom bar
// lay off the screen. A window fits the screen's free area with its frame.
TEST(ScreenPlacementTest, AWindowFitsTheFreeAreaWithItsFrame)
{
    // Left, top, right and bottom. The rectangles in the table include this frame: 1524 x 1066 is
    // 1520 x 1040 plus 2 + 2 across and 24 + 2 down.
    const QMargins frame(2, 24, 2, 2);
    const struct {
        const char* what;
        // A window that is too large shrinks to the area, and one that merely lies outside is
        // moved: 1280 - 764 = 516 and 800 - 546 = 254. Below the panel only the height is cut, to
        // 472, and y goes from 30 to 28.
        QRect window, area, fit;
    } cases[] = {
        {"fits: left as it is", QRect(100, 100, 764, 546), QRect(0, 0, 1280, 800), QRect(100, 100, 764, 546)},
        {"too high and too wide", QRect(0, 0, 1524, 1066), QRect(0, 0, 640, 500), QRect(0, 0, 640, 500)},
        {"too high, below a panel", QRect(10, 30, 764, 546), QRect(0, 28, 1280, 472), QRect(10, 28, 764, 472)},
        {"fits but lies off the area", QRect(900, 500, 764, 546), QRect(0, 0, 1280, 800), QRect(516, 254, 764, 546)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LKScreenPlacement::fitted(c.window, frame, c.area), c.fit);
    }
}

// Each side-bar button shows its picture above its title, and the longest title ("Downloading")
// whole, inside the button's tile, at the size of the others.
TEST(SideBarViewTest, ButtonsShowTheirPictureAndTheirWholeTitle)
{
    LKSideBarView bar;
    bar.resize(66, 5 * 60 + 16);
    bar.sidebarPanelChanged(102);
    bar.show();
    const QImage whole = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The buttons' geometry is in logical units and is used below to cut pixels out of the grab,
    // which works only if the two scales agree.
    ASSERT_EQ(whole.devicePixelRatio(), 1.0);
    for (LKSideBarButton* b : {bar.allBtn, bar.downBtn, bar.finBtn, bar.schBtn, bar.rmtBtn}) {
        SCOPED_TRACE(b->text().toStdString());
        const QImage shot = whole.copy(b->geometry()); // on the bar's dark backdrop
        ASSERT_EQ(shot.size(), QSize(66, 58));
        // Counts the pixels of area for which ink holds, each adding 0 or 1. QRect's bottom() and
        // right() are the last row and column inside, hence the <= in both loops.
        auto count = [&](QRect area, auto&& ink) {
            int n = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    n += ink(QColor(shot.pixel(x, y)));
            return n;
        };
        // light strokes on the dark tile: the picture (upper part) and the title (lower part)
        auto light = [](const QColor& c) { return c.lightness() > 120; };
        // The area is centred in the 66-wide tile: 21 + 24 + 21.
        EXPECT_GT(count(QRect(21, 8, 24, 14), light), 20) << "no picture";
        EXPECT_GT(count(QRect(4, 36, 58, 16), light), 8) << "no title";
        // every title at one size, the one at which "Downloading" shows whole
        EXPECT_EQ(b->shownTitlePixelSize(), bar.downBtn->shownTitlePixelSize());
        // nothing of the title reaches the tile's sides, where it would be cut off
        EXPECT_EQ(count(QRect(0, 34, 5, 20), light) + count(QRect(61, 34, 5, 20), light), 0) << "title cut off";
    }
}

TEST(NumberFieldTest, KeepsAtMostFiveDigits)
{
    struct Case {
        const char* typed;
        const char* kept;
    };
    // The leading digits are read up to the first other character, after an optional sign or
    // blank, and the last five are kept as a number. So "100000" leaves "00000", which is 0, and
    // "12a9" stops at 12.
    const Case cases[] = {
        {"123456", "23456"}, {"12345", "12345"}, {"-5", "5"}, {"", "0"}, {"00012", "12"}, {"12a9", "12"},
        {"abc", "0"}, {" 42", "42"}, {"+7", "7"}, {"100000", "0"},
        {"12345678901234567890", "67890"}, // pasted: no overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(LKNumberField::keptNumber(QString::fromLatin1(c.typed)).toStdString(), c.kept) << c.typed;
}

TEST(NumberFieldTest, TypingShowsAndReportsOnlyTheKeptNumber)
{
    LKNumberField field;
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    field.selectAll();
    // Attached before the typing, so that it records each text a listener would be told about.
    QSignalSpy changed(&field, &QLineEdit::textChanged);
    QTest::keyClicks(&field, QStringLiteral("123456"));
    EXPECT_EQ(field.text(), QStringLiteral("23456"));
    // With the cursor at the start, the minus would make "-23456"; the sign must be dropped and
    // the digits kept.
    QTest::keyClick(&field, Qt::Key_Home);
    QTest::keyClicks(&field, QStringLiteral("-"));
    EXPECT_EQ(field.text(), QStringLiteral("23456"));
    field.selectAll();
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), QStringLiteral("0"));
    // A kept number passes through keptNumber unchanged. An intermediate "123456", or the empty
    // text after the Backspace, would not, so this shows that neither was ever signalled.
    for (const QList<QVariant>& args : changed) {
        const QString t = args.at(0).toString();
        EXPECT_EQ(t, LKNumberField::keptNumber(t)) << t.toStdString();
    }
    // A text set by the program goes through the same rule as a typed one.
    field.setText(QStringLiteral("-99"));
    EXPECT_EQ(field.text(), QStringLiteral("99"));
}

TEST(NumberFieldTest, SpeedLimitFieldsStoreTheKeptNumber)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    // Stored before the popover is built, which must pick it up as the field's first text.
    d.setInteger(300, QLatin1String(K::OverallDownloadSpeed));
    LKSpeedLimitPopover po(nullptr);
    EXPECT_EQ(po.downloadSpeed()->text(), QStringLiteral("300"));
    po.showAbove(QRect(200, 300, 20, 18));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&po));
    for (LKNumberField* field : {po.downloadSpeed(), po.uploadSpeed()}) {
        field->setFocus();
        // With the old text selected, the first key replaces it. The sixth digit then turns 12345
        // into 23456 and the seventh makes it 34567.
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("1234567"));
    }
    EXPECT_EQ(po.downloadSpeed()->text(), QStringLiteral("34567"));
    // Compared with an integer variant, since the setting is to hold a number and not the field's
    // text.
    EXPECT_EQ(d.objectForKey(QLatin1String(K::OverallDownloadSpeed)), QVariant(qlonglong(34567)));
    EXPECT_EQ(d.integerForKey(QLatin1String(K::P2PUploadSpeed)), 34567);
    // a value set elsewhere shows
    d.setInteger(12, QLatin1String(K::P2PUploadSpeed));
    // Polled, so a change that reaches the field through the event loop passes as well.
    EXPECT_TRUE(waitUntil([&] { return po.uploadSpeed()->text() == QLatin1String("12"); }, 5000));
}

TEST_F(WindowTest, TitleBarLooksFollowTheWindowsFocus)
{
    Defaults::standard().setInteger(5, QLatin1String(LKDefaultsKey::MaxConcurrentTasks));
    addTask(QStringLiteral("http://127.0.0.1/p"), QStringLiteral("p"), TaskStatusPause, 1);
    openWindow();
    LKTitleView* bar = window->titleView();
    QWidget other;
    other.resize(50, 50);
    activate(window.get());
    // A paused task is in the list, yet both buttons start disabled; the status update further
    // down is what enables resume-all.
    EXPECT_EQ(bar->pauseB->imageName(), QStringLiteral("Topbar_PauseAll_Off"));
    EXPECT_EQ(bar->resumeB->imageName(), QStringLiteral("Topbar_ResumeAll_Off"));
    EXPECT_EQ(greyAt(bar, 60, LKTitleView::kHeight - 1), 104);

    activate(&other);
    EXPECT_EQ(bar->pauseB->imageName(), QStringLiteral("Topbar_PauseAll_Unfocus"));
    EXPECT_EQ(greyAt(bar, 60, LKTitleView::kHeight - 1), 167);
    // enabled while unfocused: still the unfocused look
    events().updateTopButtonStatuses(LKTopButtonStatuses{true, false, false, false, false, false});
    // Of the six statuses only the first was set, and it is the resume button that it enables.
    EXPECT_TRUE(bar->resumeB->isEnabled());
    EXPECT_EQ(bar->resumeB->imageName(), QStringLiteral("Topbar_ResumeAll_Unfocus"));

    activate(window.get());
    // The enabling that was hidden by the unfocused look must show once the window is active
    // again.
    EXPECT_EQ(bar->resumeB->imageName(), QStringLiteral("Topbar_ResumeAll"));
    EXPECT_EQ(bar->pauseB->imageName(), QStringLiteral("Topbar_PauseAll_Off"));

    // the buttons are the window's pause-all and resume-all
    QTest::mouseClick(bar->resumeB, Qt::LeftButton);
    // Exactly one call is expected, with nothing after the space. The click gets through only
    // because the button was enabled above, as a disabled button ignores it.
    EXPECT_EQ(model.callsStartingWith(QStringLiteral("resumeAll")), QStringList{QStringLiteral("resumeAll ")}) << model.calls.join(u'|').toStdString();

    // the field keeps to the right end as the window is resized
    for (int w : {620, 900}) {
        window->resize(w, 520);
        // The bar takes its new width from the window's layout, so the test waits for it before
        // measuring the field.
        ASSERT_TRUE(waitUntil([&] { return bar->width() == w; }, 5000));
        // QRect's right() is the last column inside, so adding 1 gives the edge: 612 for a window
        // 620 wide.
        EXPECT_EQ(window->searchField()->geometry().right() + 1, w - 8);
        // Both widths are past the point where the field stops growing: 620 - 264 = 356, so 328 is
        // the smaller.
        EXPECT_EQ(window->searchField()->width(), std::min(328, w - 264));
    }
}
