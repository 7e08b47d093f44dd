// The windows must draw something: a grab of each, headless, has to show more than one flat colour.
#include "LKFirstRunWindow.h"
#include "LKMenuBarIconView.h"
#include "WindowFixture.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <gtest/gtest.h>

namespace {
// The standard deviation of the grey values of a window's grab; 0 for a blank one.
double greyDeviation(QWidget* w)
{
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    QCoreApplication::processEvents();
    const QImage img = w->grab().toImage().convertToFormat(QImage::Format_Grayscale8);
    if (img.isNull() || img.width() < 50 || img.height() < 50)
        return 0.0;
    double sum = 0, sq = 0;
    const double n = double(img.width()) * img.height();
    for (int y = 0; y < img.height(); ++y) {
        const uchar* line = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x) {
            sum += line[x];
            sq += double(line[x]) * line[x];
        }
    }
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, sq / n - mean * mean));
}
} // namespace

TEST(WindowGrabTest, BlankWindowIsCaught)
{
    QWidget blank;
    blank.resize(300, 200);
    EXPECT_LT(greyDeviation(&blank), 1.0);
}

TEST(WindowGrabTest, FirstRunWindowDrawsItsContent)
{
    LKFirstRunWindow w;
    EXPECT_GT(greyDeviation(&w), 8.0);
    if (qEnvironmentVariableIsSet("LARKSPAN_GRAB_DIR"))
        w.grab().save(qEnvironmentVariable("LARKSPAN_GRAB_DIR") + QStringLiteral("/first-run.png"));
}

TEST(WindowGrabTest, StatusItemPicturesDiffer)
{
    const QImage on = LKMenuBarIconView::image(QLatin1String(LKMenuBarIconView::kImageOn)).pixmap(22).toImage();
    const QImage off = LKMenuBarIconView::image(QLatin1String(LKMenuBarIconView::kImageOff)).pixmap(22).toImage();
    const QImage clicked = LKMenuBarIconView::image(QLatin1String(LKMenuBarIconView::kImageClicked)).pixmap(22).toImage();
    EXPECT_FALSE(on.isNull());
    EXPECT_NE(on, off);
    EXPECT_NE(off, clicked);
}

// The real main window over a fake controller, its pages loaded.
class MainWindowGrabTest : public WindowTest {};

TEST_F(MainWindowGrabTest, MainWindowDrawsItsContent)
{
    addTask(QStringLiteral("http://a.example/one.zip"), QStringLiteral("one.zip"), 2, 800000000.0, 1000, 400);
    openWindow();
    EXPECT_GT(greyDeviation(window.get()), 8.0);
    // the list itself, not only the title bar around it
    EXPECT_GT(greyDeviation(window->webview()), 3.0);
    if (qEnvironmentVariableIsSet("LARKSPAN_GRAB_DIR"))
        window->grab().save(qEnvironmentVariable("LARKSPAN_GRAB_DIR") + QStringLiteral("/main.png"));
}
