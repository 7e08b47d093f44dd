// The task-bar progress metre: its setters' rules, the drawn bar, and the launcher-entry signal on
// the private session bus, sent only when something it shows changed.
#include "LKDockAnimator.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/TaskBarEntry.h"
#include "support/SpinUntil.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {
// Writes a setting shared by the whole process, so a test that depends on it sets it first instead
// of relying on the previous test.
void metreSetting(bool on)
{
    Defaults::standard().setBool(on, QLatin1String(LKDefaultsKey::ShowDockMetre));
}

// Collects the property map, the second argument of the Update signal; a signal without one adds
// an empty map. Q_OBJECT in a source file is why the moc output is included at the end.
class Listener : public QObject {
    Q_OBJECT
public:
    QList<QVariantMap> received;
public Q_SLOTS:
    void onUpdate(const QDBusMessage& m) { received.append(qdbus_cast<QVariantMap>(m.arguments().value(1))); }
};
} // namespace

TEST(DockAnimator, SettersFollowPauseAndTheSetting)
{
    metreSetting(true);
    LKDockAnimator m;
    // A new metre starts at 1, not 0.
    EXPECT_EQ(m.percentage(), 1);
    m.setPercentage(40);
    EXPECT_EQ(m.percentage(), 40);
    m.setPaused(true);
    m.setPercentage(70); // ignored while paused
    EXPECT_EQ(m.percentage(), 40);
    m.setPaused(false);
    m.setPercentage(70);
    EXPECT_EQ(m.percentage(), 70);

    // setting off: every call hides, the stored values stay
    metreSetting(false);
    // The 10 is dropped, not kept for later: the value read below is still 70, and the pause
    // request is dropped in the same way.
    m.setPercentage(10);
    EXPECT_TRUE(m.isHidden());
    m.setPaused(true);
    EXPECT_EQ(m.percentage(), 70);
    EXPECT_FALSE(m.paused());
}

TEST(DockAnimator, DrawsTrackFillAndAStubAtZero)
{
    // A width of 100 makes one percent one unit wide, so 50 gives 50.0; zero gives the 3.0 stub
    // instead of an empty bar.
    const QRectF bounds(0, 0, 100, 10);
    EXPECT_DOUBLE_EQ(LKDockAnimator::fillRect(bounds, 0).width(), 3.0);
    EXPECT_DOUBLE_EQ(LKDockAnimator::fillRect(bounds, 50).width(), 50.0);
    EXPECT_DOUBLE_EQ(LKDockAnimator::fillRect(bounds, 100).width(), 100.0);

    auto render = [&](qint64 pct, bool paused) {
        QImage img(100, 10, QImage::Format_ARGB32_Premultiplied);
        // An opaque white ground gives translucent paint a known colour to blend with, on which
        // the colour limits below depend.
        img.fill(Qt::white);
        QPainter p(&img);
        LKDockAnimator::draw(p, bounds, pct, paused);
        return img;
    };
    const QImage running = render(50, false);
    // At 50 percent the fill ends at x = 50, so x = 25 samples the fill and x = 75 the track, both
    // at mid-height.
    const QColor fill = running.pixelColor(25, 5), track = running.pixelColor(75, 5);
    EXPECT_GT(fill.blue(), fill.red() + 60); // blue over white
    EXPECT_LT(track.lightness(), 120);       // the dark track
    const QColor pausedFill = render(50, true).pixelColor(25, 5);
    EXPECT_LT(std::abs(pausedFill.red() - pausedFill.blue()), 10); // pale grey, no blue
    EXPECT_GT(pausedFill.lightness(), track.lightness());
    const QImage zero = render(0, false);
    EXPECT_GT(zero.pixelColor(1, 5).blue(), zero.pixelColor(1, 5).red() + 30); // the 3-point stub
    // x = 6 lies past the 3-unit stub and must look like plain track.
    EXPECT_EQ(zero.pixelColor(6, 5), track);
}

TEST(DockAnimator, LauncherEntrySentOnlyWhenWhatItShowsChanges)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    Listener listener;
    ASSERT_TRUE(bus.connect(QString(), QLatin1String(TaskBarEntry::kPath), QLatin1String(TaskBarEntry::kInterface),
                            QStringLiteral("Update"), &listener, SLOT(onUpdate(QDBusMessage))));
    // The bus takes the match rule asynchronously: probe until signals arrive, then count from there.
    const QString probe = QStringLiteral("999");
    // Each attempt sends one probe and waits up to 200 ms for any signal, for about ten seconds in
    // all. Several probes may be under way by then; their count of 999 tells them from the real
    // updates.
    ASSERT_TRUE(spinUntil([&] {
        TaskBarEntry::update(probe, false, 0);
        return spinUntil([&] { return !listener.received.isEmpty(); }, 200);
    }, 10000));
    metreSetting(true);
    LKDockAnimator m; // the real sender: TaskBarEntry on the session bus
    int sends = 0;
    // The wrapper counts the calls and still forwards them, so the bus sees what the metre really
    // sends.
    auto real = m.sendLauncherEntry;
    m.sendLauncherEntry = [&](const QString& b, bool v, qint64 p) { ++sends; real(b, v, p); };
    int pictures = 0; // the tray icon redraws
    QObject::connect(&m, &LKDockAnimator::changed, [&] { ++pictures; });

    // Four of the seven display calls should send: 10, 11, hidden and the badge "2". The repeated
    // 10 and the hidden 12 change nothing visible, and the badge sends without a new picture.
    m.setPercentage(10);
    m.display(QString());
    m.setPercentage(10);
    m.display(QString()); // nothing new
    m.setPercentage(11);
    m.display(QString());
    m.setHidden(true);
    m.display(QString());
    m.setPercentage(12);
    m.display(QString()); // hidden: the percentage shows nowhere
    m.display(QStringLiteral("2"));
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(pictures, 3); // 10, 11, hidden
    // Signals arrive later than the calls that sent them, so wait for the badge update, the last
    // one sent.
    ASSERT_TRUE(spinUntil([&] {
        return !listener.received.isEmpty() && listener.received.last().value(QStringLiteral("count")).toLongLong() == 2;
    }, 10000));
    // Late probes were sent before the real updates, so they sit at the front. The loop ends
    // before the list is empty, because the last entry has count 2.
    while (listener.received.first().value(QStringLiteral("count")).toLongLong() == probe.toLongLong())
        listener.received.removeFirst();
    ASSERT_EQ(listener.received.size(), 4);
    // Progress travels as a fraction, so 10 percent arrives as 0.10; the indexes follow the order
    // of the four sends.
    EXPECT_DOUBLE_EQ(listener.received[0].value(QStringLiteral("progress")).toDouble(), 0.10);
    EXPECT_TRUE(listener.received[0].value(QStringLiteral("progress-visible")).toBool());
    EXPECT_DOUBLE_EQ(listener.received[1].value(QStringLiteral("progress")).toDouble(), 0.11);
    EXPECT_FALSE(listener.received[2].value(QStringLiteral("progress-visible")).toBool());
    EXPECT_EQ(listener.received[3].value(QStringLiteral("count")).toLongLong(), 2);
}

#include "DockAnimatorTest.moc"
