// A picture of the real window: a blank or unstyled list fails.
#include "WindowFixture.h"

#include <QImage>
#include <QPixmap>

namespace {
int countNear(const QImage& img, QColor want, int tolerance)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance
                && std::abs(c.blue() - want.blue()) <= tolerance)
                ++n;
        }
    return n;
}
} // namespace

TEST_F(WindowTest, ScreenshotShowsAStyledList)
{
    addTask(QStringLiteral("http://127.0.0.1/ubuntu.iso"), QStringLiteral("ubuntu-24.04-desktop-amd64.iso"), 1, 3, 1000, 600);
    addTask(QStringLiteral("http://127.0.0.1/paused.zip"), QStringLiteral("paused archive.zip"), 2, 2, 1000, 300);
    addTask(QStringLiteral("http://127.0.0.1/done.pdf"), QStringLiteral("finished report.pdf"), 3, 1, 1000, 1000);
    for (const TaskPtr& t : model.tasks)
        t->updateSizes(true);
    openWindow(760, 420);
    ASSERT_TRUE(waitUntil([&] { return js(QStringLiteral("document.querySelectorAll('li.transfer:not(.noshow)').length")).toInt() == 3; }));
    click(model.tasks[1]->uiid());
    QImage shot;
    // the compositor may need a few frames before the page shows, and the click's repaint comes
    // after the first of them: the picture counts once both the bars and the selection are in it
    const bool drawn = waitUntil([&] {
        shot = window->webview()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return countNear(shot, QColor(0x3b, 0x8c, 0xed), 12) > 100 && countNear(shot, QColor(0xd6, 0xe6, 0xfb), 6) > 2000;
    }, 20000);
    EXPECT_GT(countNear(shot, QColor(0x3b, 0x8c, 0xed), 12), 100) << "no progress bar drawn";
    const QString out = QStringLiteral(LARKSPAN_BINARY_DIR "/window-screenshot.png");
    shot.save(out);
    window->grab().save(QStringLiteral(LARKSPAN_BINARY_DIR "/window-whole.png"));
    // the selected item's background, the bottom bar, and dark text
    EXPECT_TRUE(drawn);
    EXPECT_GT(countNear(shot, QColor(0xd6, 0xe6, 0xfb), 6), 2000) << "no selection colour";
    EXPECT_GT(countNear(shot, QColor(0xdf, 0xdf, 0xdf), 16), 1000) << "no bottom bar";
    EXPECT_GT(countNear(shot, QColor(0x22, 0x22, 0x22), 40), 50) << "no name text";
    // a blank page is one colour
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 4)
        for (int x = 0; x < shot.width(); x += 4)
            colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 20);
}
