/*
 * Keeps a percentage, a pause flag and a hidden flag, and passes them on only when they differ
 * from what went out before. The setters merely store; display() compares the state with what was
 * last sent and last drawn, then calls sendLauncherEntry, emits changed(), or does both.
 * decorated() paints the same state into an icon through draw() and fillRect(). Callers therefore
 * set the values first and call display() afterwards.
 */
#include "LKDockAnimator.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/TaskBarEntry.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

namespace {
bool metreOn()
{
    return Defaults::standard().boolForKey(QLatin1String(LKDefaultsKey::ShowDockMetre));
}

void fillRounded(QPainter& p, const QRectF& r, const QColor& colour)
{
    QPainterPath path;
    path.addRoundedRect(r, LKDockAnimator::kRadius, LKDockAnimator::kRadius);
    p.fillPath(path, colour);
}
} // namespace

LKDockAnimator::LKDockAnimator(QObject* parent) : QObject(parent)
{
    sendLauncherEntry = [](const QString& badge, bool visible, qint64 percentage) {
        TaskBarEntry::update(badge, visible, percentage);
    };
}

LKDockAnimator& LKDockAnimator::shared()
{
    static LKDockAnimator* instance = new LKDockAnimator; // lives as long as the program
    return *instance;
}

void LKDockAnimator::setPercentage(qint64 percentage)
{
    if (!metreOn()) {
        // Only setHidden(false) takes this back; the setters never show the metre again by
        // themselves.
        hidden_ = true;
        return;
    }
    // While paused the last figure stays, so on resuming setPaused(false) has to come before the
    // new percentage.
    if (!paused_)
        percentage_ = std::clamp<qint64>(percentage, 0, 100);
}

void LKDockAnimator::setPaused(bool paused)
{
    if (!metreOn()) {
        hidden_ = true;
        return;
    }
    paused_ = paused;
}

void LKDockAnimator::display(const QString& badge)
{
    const bool visible = !hidden_;
    if (!sent_ || badge != sentBadge_ || visible != sentVisible_ || (visible && percentage_ != sentPercentage_)) {
        sent_ = true;
        sentBadge_ = badge;
        sentVisible_ = visible;
        sentPercentage_ = percentage_;
        if (sendLauncherEntry)
            sendLauncherEntry(badge, visible, percentage_);
    }
    // Percentage and pause share one number: 40 running gives 80, 40 paused gives 81. The start
    // value -2 matches no state, so the first display() emits.
    const int picture = hidden_ ? -1 : int(percentage_) * 2 + (paused_ ? 1 : 0);
    if (picture != drawnPicture_) {
        drawnPicture_ = picture;
        Q_EMIT changed();
    }
}

QRectF LKDockAnimator::fillRect(const QRectF& bounds, qint64 percentage)
{
    // In bounds 200 wide, 50 percent gives 100, while 1 percent gives 2 and is raised to 3.
    const qreal width = std::max(kMinimumFill, qreal(percentage) * bounds.width() / 100.0);
    return QRectF(bounds.topLeft(), QSizeF(std::min(width, bounds.width()), bounds.height()));
}

void LKDockAnimator::draw(QPainter& p, const QRectF& bounds, qint64 percentage, bool paused)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    fillRounded(p, bounds, QColor::fromRgbF(0, 0, 0, 0.6f));
    const QColor fill = paused ? QColor::fromRgbF(1, 1, 1, 0.3f) : QColor::fromRgbF(0.2890625f, 0.63671875f, 0.984375f, 0.6f);
    fillRounded(p, fillRect(bounds, percentage), fill);
    p.restore();
}

QIcon LKDockAnimator::decorated(const QIcon& icon) const
{
    if (hidden_ || !metreOn())
        return icon;
    QIcon out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm = icon.pixmap(size, size);
        if (pm.isNull())
            continue;
        QPainter p(&pm);
        // At size 16 the sixth is under 3, so the bar is 3 high and starts at y 12; at 48 it is 8
        // high and starts at y 39.
        const qreal h = std::max<qreal>(3, size / 6.0);
        draw(p, QRectF(1, size - h - 1, size - 2, h), percentage_, paused_);
        p.end();
        out.addPixmap(pm);
    }
    return out;
}
