/*
 * Fills the widget at each paint with a vertical gradient, darker grey at the bottom, and draws a
 * one-pixel line over its last row.
 */
#include "LKSearchBG.h"

#include "core/LKURLUtil.h"

#include <QLinearGradient>
#include <QPainter>

LKSearchBG::LKSearchBG(QWidget* parent) : QWidget(parent) {}

void LKSearchBG::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF b = rect();
    p.save();
    p.setClipPath(LKCommonUtil::clippingPathWithRect(b, 0));
    QLinearGradient g(b.bottomLeft(), b.topLeft());
    g.setColorAt(0, QColor::fromRgbF(0.878f, 0.878f, 0.878f));
    g.setColorAt(1, QColor::fromRgbF(0.976f, 0.976f, 0.976f));
    p.fillRect(b, g);
    p.restore();
    // Drawn after restore(), so the clip path no longer applies to it.
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgbF(0.655f, 0.655f, 0.655f));
}
