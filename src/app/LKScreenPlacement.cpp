/*
 * Computes positions and sizes by clamping one axis at a time, and applies them to real windows. A
 * popup goes through keptOnWindow, which gets the window frame and a screen from Qt and hands
 * plain rectangles to keptInside. A top-level window goes through fitToScreen, which measures the
 * frame margins, asks fitted for the new frame and then resizes or moves the window. keepOnScreen
 * repeats that at each show through an event filter.
 */
#include "LKScreenPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QEvent>
#include <QWidget>
#include <algorithm>

namespace {
// One axis: the start that keeps [start, start + size) in [low, high) when it fits, else at low.
int kept(int start, int size, int low, int high)
{
    // The outer max wins when size is larger than the range, so the start stays visible: low 0,
    // high 100 and size 120 give 0, not -20. With size 30 and start 90 the result is 70.
    return std::max(low, std::min(start, high - size));
}
} // namespace

QPoint LKScreenPlacement::keptInside(const QRect& wanted, const QRect& window, const QRect& screen)
{
    // the window's part on the screen; the screen itself when the popup does not fit there
    QRect room = screen.isValid() ? window.intersected(screen) : window;
    if (room.width() < wanted.width() || room.height() < wanted.height() || room.isEmpty())
        room = screen.isValid() ? screen : window;
    // left() + width() is the exclusive end that kept expects; QRect::right() would be one less.
    QPoint at(kept(wanted.left(), wanted.width(), room.left(), room.left() + room.width()),
              kept(wanted.top(), wanted.height(), room.top(), room.top() + room.height()));
    // whatever the room, never off the screen
    if (screen.isValid())
        at = QPoint(kept(at.x(), wanted.width(), screen.left(), screen.left() + screen.width()),
                    kept(at.y(), wanted.height(), screen.top(), screen.top() + screen.height()));
    return at;
}

QPoint LKScreenPlacement::keptOnWindow(const QRect& wanted, const QWidget* anchor)
{
    const QWidget* window = anchor ? anchor->window() : nullptr;
    const QRect frame = window ? window->frameGeometry() : QRect();
    // screenAt gives null when the centre lies on no screen, for instance past a screen's edge;
    // the window's screen and then the primary one stand in.
    QScreen* screen = QGuiApplication::screenAt(wanted.center());
    if (!screen && window)
        screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return keptInside(wanted, frame.isValid() ? frame : wanted, screen ? screen->availableGeometry() : QRect());
}

QRect LKScreenPlacement::fitted(const QRect& frame, const QMargins& margins, const QRect& area)
{
    if (!area.isValid())
        return frame;
    // Only the content is cut down, the margins stay whole: an 800 x 600 area with margins 4, 28,
    // 4, 4 leaves 792 x 568.
    const QSize room = area.size().shrunkBy(margins);
    QRect inside = frame.marginsRemoved(margins);
    inside.setSize(inside.size().boundedTo(room));
    QRect out = inside.marginsAdded(margins);
    out.moveTo(kept(out.left(), out.width(), area.left(), area.left() + area.width()),
               kept(out.top(), out.height(), area.top(), area.top() + area.height()));
    return out;
}

void LKScreenPlacement::fitToScreen(QWidget* window)
{
    if (!window)
        return;
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QMargins margins(window->geometry().left() - window->frameGeometry().left(),
                     window->geometry().top() - window->frameGeometry().top(),
                     window->frameGeometry().right() - window->geometry().right(),
                     window->frameGeometry().bottom() - window->geometry().bottom());
    if (!window->isWindow())
        return;
    // not framed yet: room for a usual title bar and border, and the window manager places it
    const bool framed = !margins.isNull();
    if (!framed)
        margins = QMargins(4, 28, 4, 4);
    const QRect frame = window->geometry().marginsAdded(margins);
    const QRect fit = fitted(frame, margins, screen->availableGeometry());
    // resize takes the size without the frame, so the margins come off again. The window's minimum
    // size wins over the fit.
    if (fit.size() != frame.size())
        window->resize(fit.marginsRemoved(margins).size().expandedTo(window->minimumSize()));
    if (framed && fit.topLeft() != frame.topLeft())
        window->move(fit.topLeft()); // a window's position is its frame's
}

namespace {
class ScreenKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Show)
            LKScreenPlacement::fitToScreen(static_cast<QWidget*>(watched));
        // False lets the show event go on to the window itself.
        return false;
    }
};
} // namespace

void LKScreenPlacement::keepOnScreen(QWidget* window)
{
    // The window owns the keeper, so both go together. The window must not be null, and each call
    // adds one more filter.
    window->installEventFilter(new ScreenKeeper(window));
    fitToScreen(window);
}
