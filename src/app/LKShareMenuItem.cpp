/*
 * Shows a share row as a single label and recolours that label through its palette when the
 * pointer enters or leaves.
 */
#include "LKShareMenuItem.h"

#include <QHBoxLayout>
#include <QLabel>

LKShareMenuItem::LKShareMenuItem(const QString& title, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ShareItemCell"));
    textField_ = new QLabel(this);
    // QLabel guesses the format by default, so without this a title that looks like markup would
    // be rendered as rich text.
    textField_->setTextFormat(Qt::PlainText);
    textField_->setText(title);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->addWidget(textField_);
    setTextColour(Qt::black);
}

void LKShareMenuItem::setTextColour(const QColor& c)
{
    // Starting from the label's own palette keeps its other colour roles unchanged.
    QPalette pal = textField_->palette();
    pal.setColor(QPalette::WindowText, c);
    textField_->setPalette(pal);
}

void LKShareMenuItem::enterEvent(QEnterEvent* e)
{
    QWidget::enterEvent(e);
    setTextColour(highlightColour());
    textField_->setCursor(Qt::PointingHandCursor);
    inside_ = true;
}

void LKShareMenuItem::leaveEvent(QEvent* e)
{
    QWidget::leaveEvent(e);
    setTextColour(Qt::black);
    inside_ = false;
}
