/*
 * Builds a column of checkable buttons, paints them by hand and keeps one of them marked. A click
 * leaves the mark where it was and only emits buttonClicked; the mark moves when
 * sidebarPanelChanged is called with a panel number, which is matched to a button by buttonFor.
 * When it paints, each button renders its picture for the screen's pixel ratio and takes a title
 * size that suits its sibling buttons too.
 */
#include "LKSideBarView.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>
#include <QPaintEvent>
#include <QPixmap>
#include <QVBoxLayout>
#include <algorithm>

LKSideBarButton::LKSideBarButton(int tag, const QString& imageName, const QString& title, QWidget* parent)
    : QAbstractButton(parent), tag_(tag), imageName_(imageName)
{
    setText(title);
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("sideBarButton%1").arg(tag));
    setToolTip(title);
    setCursor(Qt::PointingHandCursor);
}

QPixmap LKSideBarButton::picture(const QString& name, int side, qreal ratio)
{
    // the pictures are drawings: rendered at the screen's scale, sharp at any
    QImageReader reader(QStringLiteral(":/images/%1.svg").arg(name));
    // A side of 24 at ratio 1.5 is rendered as 36 pixels; the pixel ratio set on the pixmap below
    // makes it draw as 24 points again.
    reader.setScaledSize(QSize(side, side) * ratio);
    QPixmap p = QPixmap::fromImageReader(&reader);
    p.setDevicePixelRatio(ratio);
    return p;
}

int LKSideBarButton::titlePixelSize(const QFont& font, const QString& title, int width)
{
    // the longest title ("Downloading") is shown whole: a smaller size rather than cut
    QFont f = font;
    int size = kTitlePixelSize;
    // Tries 10, 9 and 8. When none fits, the loop ends with 7, which is returned without being
    // measured.
    for (; size > kTitlePixelSize - 3; --size) {
        f.setPixelSize(size);
        if (QFontMetrics(f).horizontalAdvance(title) <= width)
            break;
    }
    return size;
}

int LKSideBarButton::shownTitlePixelSize() const
{
    // the title's box in paintEvent
    const int width = rect().adjusted(4, 3, -4, -3).width() - 2;
    // At the hinted width of 66 this is 66 - 8 - 2 = 56. It must stay equal to the width of the
    // title rectangle in paintEvent, or titles are measured for the wrong space.
    int size = titlePixelSize(font(), text(), width);
    // The smallest size wins: if one title needs 9 and the others fit at 10, 9 is the answer.
    // Siblings are measured with this button's font and width, so the buttons agree only while
    // they share both.
    if (parentWidget())
        for (const LKSideBarButton* other : parentWidget()->findChildren<LKSideBarButton*>(Qt::FindDirectChildrenOnly))
            size = std::min(size, titlePixelSize(font(), other->text(), width));
    return size;
}

void LKSideBarButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect().adjusted(4, 3, -4, -3);
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(62, 62, 62));
        p.drawRoundedRect(r, 5, 5);
        p.setBrush(QColor(0, 136, 204));
        // The blue strip sits at the widget's left edge, outside the rounded box, which starts at
        // x 4.
        p.drawRect(QRect(0, r.top() + 6, 3, r.height() - 12));
    } else if (underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(45, 45, 45));
        p.drawRoundedRect(r, 5, 5);
    }
    const QPixmap image = picture(shownImage(), kPictureSide, devicePixelRatioF());
    // QRect::center() rounds down, hence the + 1: at width 66 the centre is 32 and the picture
    // starts at 21, leaving 21 on either side.
    p.drawPixmap(QPoint(r.center().x() + 1 - kPictureSide / 2, r.top() + 5), image);
    const QRect title(r.left() + 1, r.top() + 5 + kPictureSide + 2, r.width() - 2, r.bottom() - r.top() - kPictureSide - 7);
    QFont f = font();
    f.setPixelSize(shownTitlePixelSize());
    p.setFont(f);
    p.setPen(isChecked() ? QColor(255, 255, 255) : QColor(170, 170, 170));
    p.drawText(title, Qt::AlignHCenter | Qt::AlignTop, text());
}

LKSideBarView::LKSideBarView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sbv"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(2);
    struct Def {
        LKSideBarButton** field;
        int tag;
        const char* image;
        const char* title;
    };
    const Def defs[] = {
        {&allBtn, 101, "Tabbar_All", "All"},
        {&downBtn, 102, "Tabbar_Download", "Downloading"},
        {&finBtn, 104, "Tabbar_Finished", "Finished"},
        {&schBtn, 105, "Tabbar_Search", "Search"},
        {&rmtBtn, 106, "Tabbar_Remote", "Remote"},
    };
    for (const Def& d : defs) {
        LKSideBarButton* b = new LKSideBarButton(d.tag, QString::fromLatin1(d.image),
                                      QCoreApplication::translate("LKSideBarView", d.title), this);
        *d.field = b;
        column->addWidget(b);
        // a click only asks; the window marks the button when the panel has changed
        connect(b, &QAbstractButton::clicked, this, [this, b] {
            // Qt has already toggled the button when clicked arrives, so this puts the old state
            // back. It comes before the signal, so that a receiver calling sidebarPanelChanged has
            // the last word.
            b->setChecked(!b->isChecked());
            Q_EMIT buttonClicked(b);
        });
    }
    column->addStretch(1);
    // No button has the value 0, so "all" is marked. This must follow the loop, which sets the
    // pointers used here.
    sidebarPanelChanged(0);
}

LKSideBarButton* LKSideBarView::buttonFor(int panel) const
{
    switch (panel) {
    case 102: return downBtn;
    case 104: return finBtn;
    case 105: return schBtn;
    case 106: return rmtBtn;
    default: return allBtn;
    }
}

void LKSideBarView::sidebarPanelChanged(int panel)
{
    // setChecked does not emit clicked, so moving the mark never asks for another panel change.
    for (LKSideBarButton* b : {allBtn, downBtn, finBtn, schBtn, rmtBtn})
        b->setChecked(false);
    buttonFor(panel)->setChecked(true);
}

void LKSideBarView::paintEvent(QPaintEvent* e)
{
    QPainter(this).fillRect(e->rect(), QColor(30, 30, 30));
}
