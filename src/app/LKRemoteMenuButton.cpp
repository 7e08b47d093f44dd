/*
 * A flat push button that looks like a link: black text that turns blue when the pointer enters
 * and grey when pressed. The event handlers let QPushButton act first and then call setTitleColor,
 * which keeps the colour in the widget's palette.
 */
#include "LKRemoteMenuButton.h"

#include <QEnterEvent>

LKRemoteMenuButton::LKRemoteMenuButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    setTitleColor(Qt::black);
}

QColor LKRemoteMenuButton::titleColor() const
{
    return palette().color(QPalette::ButtonText);
}

void LKRemoteMenuButton::setTitleColor(const QColor& color)
{
    QPalette p = palette();
    p.setColor(QPalette::ButtonText, color);
    setPalette(p);
}

void LKRemoteMenuButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    setTitleColor(QColor::fromRgbF(0.0f, 0.53333333f, 0.8f, 1.0f));
}

void LKRemoteMenuButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    setTitleColor(Qt::black);
}

void LKRemoteMenuButton::mousePressEvent(QMouseEvent* event)
{
    QPushButton::mousePressEvent(event);
    setTitleColor(QColor::fromRgbF(0.43137255f, 0.43137255f, 0.43137255f, 1.0f));
    // Draws the grey at once instead of waiting for the event loop.
    repaint();
}
