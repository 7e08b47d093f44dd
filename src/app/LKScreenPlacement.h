#pragma once
// Where windows and popups go on the screen. A popup of a window goes where it was asked for,
// moved as little as needed to lie inside the window, or, when it is larger than the window,
// inside the screen's free area. A window fits the screen's free area with its frame, at any
// scale.
#include <QMargins>
#include <QPoint>
#include <QRect>

class QWidget;

namespace LKScreenPlacement {
// wanted: the popup's rectangle where its anchor puts it; window: the window's frame; screen:
// the screen's available area (all in the same coordinates). The answer is the popup's top left.
QPoint keptInside(const QRect& wanted, const QRect& window, const QRect& screen);
// The same for a popup of the window that holds anchor, in global coordinates.
QPoint keptOnWindow(const QRect& wanted, const QWidget* anchor);

// The frame a window of frame (its frame margins given) takes in the free area: no larger than the
// area, and moved into it. frame and area in the same (logical) coordinates.
QRect fitted(const QRect& frame, const QMargins& margins, const QRect& area);
// Resizes and moves window (shown or about to be) so that it and its frame fit its screen's free
// area; a window manager's frame not known yet counts as a usual one.
void fitToScreen(QWidget* window);
// fitToScreen now and whenever window is shown.
void keepOnScreen(QWidget* window);
} // namespace LKScreenPlacement
