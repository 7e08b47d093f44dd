#include "LKSideBarView.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QVBoxLayout>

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

void LKSideBarButton::paintEvent(QPaintEvent*)
{
    // No bitmaps ship with the program: the "on" look is a lighter tile and a blue mark.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect().adjusted(4, 3, -4, -3);
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(62, 62, 62));
        p.drawRoundedRect(r, 5, 5);
        p.setBrush(QColor(0, 136, 204));
        p.drawRect(QRect(0, r.top() + 6, 3, r.height() - 12));
    } else if (underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(45, 45, 45));
        p.drawRoundedRect(r, 5, 5);
    }
    QFont f = font();
    f.setPixelSize(10);
    p.setFont(f);
    p.setPen(isChecked() ? QColor(255, 255, 255) : QColor(170, 170, 170));
    p.drawText(r, Qt::AlignCenter | Qt::TextWordWrap, text());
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
            b->setChecked(!b->isChecked());
            Q_EMIT buttonClicked(b);
        });
    }
    column->addStretch(1);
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
    for (LKSideBarButton* b : {allBtn, downBtn, finBtn, schBtn, rmtBtn})
        b->setChecked(false);
    buttonFor(panel)->setChecked(true);
}

void LKSideBarView::paintEvent(QPaintEvent* e)
{
    QPainter(this).fillRect(e->rect(), QColor(30, 30, 30));
}
