#include "LKMenuBarIconView.h"

#include "LKDockAnimator.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {
// A downward arrow on a disc; "on" adds a dot, "clicked" inverts the disc.
QPixmap drawImage(const QString& name, int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const bool clicked = name == QLatin1String(LKMenuBarIconView::kImageClicked);
    const QColor disc = clicked ? QColor(30, 30, 30) : QColor(82, 120, 196);
    const QColor mark = clicked ? QColor(230, 230, 230) : QColor(255, 255, 255);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    QPainterPath arrow;
    arrow.moveTo(s * 0.42, s * 0.22);
    arrow.lineTo(s * 0.58, s * 0.22);
    arrow.lineTo(s * 0.58, s * 0.50);
    arrow.lineTo(s * 0.72, s * 0.50);
    arrow.lineTo(s * 0.50, s * 0.76);
    arrow.lineTo(s * 0.28, s * 0.50);
    arrow.lineTo(s * 0.42, s * 0.50);
    arrow.closeSubpath();
    p.setBrush(mark);
    p.drawPath(arrow);
    if (name == QLatin1String(LKMenuBarIconView::kImageOn)) {
        p.setBrush(QColor(240, 80, 60));
        p.drawEllipse(QRectF(s * 0.64, s * 0.04, s * 0.32, s * 0.32));
    }
    return pm;
}
} // namespace

QIcon LKMenuBarIconView::image(const QString& name)
{
    QIcon icon;
    for (int size : {16, 22, 32, 48})
        icon.addPixmap(drawImage(name, size));
    return icon;
}

LKMenuBarIconView::LKMenuBarIconView(QObject* parent) : QObject(parent), statusItem_(new QSystemTrayIcon(this))
{
    statusItem_->setToolTip(QStringLiteral("Larkspan"));
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The menu (when set) opens by itself on a context click; any other click is ours.
        if (reason == QSystemTrayIcon::Context && menu_)
            return;
        mouseDown();
        mouseUp();
    });
    updateImage();
    connect(&LKDockAnimator::shared(), &LKDockAnimator::changed, this, &LKMenuBarIconView::updateImage);
    statusItem_->show();
    // On an XEmbed tray the icon is a widget of Qt's own, made by show(). Widgets get a press that
    // follows one of the same button on the same spot within the double-click time as a double
    // click only, and that widget answers a left one with DoubleClick and a right or middle one
    // with nothing: no menu, no activation. Each press there is made a press again.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QSystemTrayIconSys"))
            w->installEventFilter(this);
    }
}

bool LKMenuBarIconView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonDblClick)
        return QObject::eventFilter(watched, event);
    const auto* e = static_cast<QMouseEvent*>(event);
    QMouseEvent press(QEvent::MouseButtonPress, e->position(), e->scenePosition(), e->globalPosition(), e->button(),
                      e->buttons(), e->modifiers(), e->pointingDevice());
    press.setTimestamp(e->timestamp());
    QCoreApplication::sendEvent(watched, &press);
    return true;
}

LKMenuBarIconView::~LKMenuBarIconView()
{
    statusItem_->hide();
}

void LKMenuBarIconView::setModeOn(bool on)
{
    imgOn_ = on;
    updateImage();
}

void LKMenuBarIconView::setMenu(QMenu* menu)
{
    if (menu_ == menu)
        return;
    if (menu_)
        disconnect(menu_, nullptr, this, nullptr);
    menu_ = menu;
    menuOn_ = false;
    if (menu_) {
        connect(menu_, &QMenu::aboutToShow, this, &LKMenuBarIconView::menuWillOpen);
        connect(menu_, &QMenu::aboutToHide, this, &LKMenuBarIconView::menuDidClose);
        connect(menu_, &QObject::destroyed, this, [this] { menu_ = nullptr; menuOn_ = false; });
    }
    statusItem_->setContextMenu(menu_);
    updateImage();
}

void LKMenuBarIconView::mouseDown()
{
    if (menuOn_) {
        // A click while the menu is open only closes it.
        if (menu_)
            menu_->hide();
        return;
    }
    mouseDown_ = true;
    updateImage();
}

void LKMenuBarIconView::mouseUp()
{
    if (!mouseDown_)
        return;
    if (onClick)
        onClick();
    mouseDown_ = false;
    updateImage();
}

void LKMenuBarIconView::menuWillOpen()
{
    menuOn_ = true;
    updateImage();
}

void LKMenuBarIconView::menuDidClose()
{
    menuOn_ = false;
    updateImage();
}

QString LKMenuBarIconView::imageName() const
{
    if (mouseDown_)
        return QLatin1String(kImageClicked);
    return QLatin1String(imgOn_ ? kImageOn : kImageOff);
}

void LKMenuBarIconView::updateImage()
{
    statusItem_->setIcon(LKDockAnimator::shared().decorated(image(imageName())));
}
