#include "LKTitleView.h"

#include "LKTopButton.h"
#include "core/LKURLUtil.h"

#include <QEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>

namespace {
QColor grey(double v) { return QColor::fromRgbF(float(v), float(v), float(v)); }
} // namespace

LKTitleView::LKTitleView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("titleView"));
    setFixedHeight(kHeight);
    resumeB = new LKTopButton(true, this);
    pauseB = new LKTopButton(false, this);
    const int y = (kHeight - LKTopButton::kHeight) / 2;
    resumeB->move(kResumeX, y);
    pauseB->move(kPauseX, y);
    resumeB->setIsResume(true);
    pauseB->setIsResume(false);
    changeUnfocus(false);
    search = new QLineEdit(this);
    search->setObjectName(QStringLiteral("search"));
    // the height stays what it is; only the width and x follow the bar's width
    const int h = search->sizeHint().height();
    search->setGeometry(searchX(width()), (kHeight - h) / 2, searchWidth(width()), h);
    if (vbar.isNull())
        vbar = placeHolderImage();
}

void LKTitleView::changeUnfocus(bool unfocus)
{
    pauseB->setUnfocus(unfocus);
    resumeB->setUnfocus(unfocus);
}

bool LKTitleView::activeLook() const
{
    // On this desktop a window is only ever the active one while its program is active.
    return isActiveWindow();
}

QPixmap LKTitleView::placeHolderImage()
{
    // An etched line: a dark column beside a light one, over the bar's height.
    QPixmap pm(2, kHeight - 1);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.fillRect(0, 4, 1, pm.height() - 8, QColor(0, 0, 0, 60));
    p.fillRect(1, 4, 1, pm.height() - 8, QColor(255, 255, 255, 150));
    return pm;
}

void LKTitleView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    const int w = e->size().width();
    search->setGeometry(searchX(w), search->y(), searchWidth(w), search->height());
}

void LKTitleView::paintEvent(QPaintEvent*)
{
    const bool active = activeLook();
    QPainter p(this);
    // all but the top row, with rounded top corners; the bottom line overlays the last row
    const QRectF r(0, 1, width(), height() - 1);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(LKCommonUtil::clippingPathWithRect(r, 4));
    QLinearGradient g(r.bottomLeft(), r.topLeft());
    g.setColorAt(0, grey(active ? 0.686 : 0.878));
    g.setColorAt(1, grey(active ? 0.906 : 0.976));
    p.fillRect(r, g);
    p.restore();
    p.fillRect(QRect(0, height() - 1, width(), 1), grey(active ? 0.408 : 0.655));
    p.drawPixmap(kVbarX, height() - vbar.height(), vbar);
}

bool LKTitleView::event(QEvent* e)
{
    // the window passes these on to its children; the activation change itself it keeps
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate)
        update();
    return QWidget::event(e);
}
