/*
 * Builds two rows of a switch, a number field and a unit label, ties each control to its setting
 * with bindSetting, and paints the balloon shape itself. showAbove is the way to open it: it
 * settles the size, then the position, then arrowX_, which paintEvent uses to place the arrow.
 * Hiding the popover emits closed.
 */
#include "LKSpeedLimitPopover.h"

#include "LKNumberField.h"
#include "LKScreenPlacement.h"
#include "LKValueTransformers.h"
#include "core/LKDefaultsKeys.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace {
QString tr2(const char* text) { return QCoreApplication::translate("LKSpeedLimitPopover", text); }
QVariant same(const QVariant& v) { return v; }
QVariant asText(const QVariant& v) { return QString::number(v.toLongLong()); }
// An empty or unreadable text becomes 0, the answer of toLongLong when it finds no number.
QVariant asNumber(const QVariant& v) { return v.toString().toLongLong(); }
} // namespace

LKSpeedLimitPopover::LKSpeedLimitPopover(QWidget* parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    namespace K = LKDefaultsKey;
    setObjectName(QStringLiteral("poSpeedLimit"));
    // Leaves the corners and the strip beside the arrow see-through, as paintEvent fills only the
    // balloon's path.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* grid = new QGridLayout(this);
    // The extra kArrow at the bottom keeps the controls inside the body, above the strip that the
    // arrow takes.
    grid->setContentsMargins(14, 12, 14, 12 + kArrow);
    // box and speed are references to the member pointers, so each call to row sets them; the
    // object names below rely on that.
    auto row = [&](int r, const char* title, const char* limitKey, const char* speedKey, QCheckBox*& box, LKNumberField*& speed) {
        box = new QCheckBox(tr2(title), this);
        speed = new LKNumberField(this);
        // Room for six digits, one more than the longest speed, and 12 pixels for the field's
        // edges.
        speed->setFixedWidth(speed->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 12);
        speed->setAlignment(Qt::AlignRight);
        grid->addWidget(box, r, 0);
        grid->addWidget(speed, r, 1);
        grid->addWidget(new QLabel(tr2("KB/s"), this), r, 2);
        bindSetting(box, QLatin1String(limitKey), {}, same);
        bindSetting(speed, QLatin1String(speedKey), asText, asNumber);
    };
    row(0, "Limit download speed", K::OverallDownloadLimit, K::OverallDownloadSpeed, downloadSwitch_, downloadSpeed_);
    row(1, "Limit P2P upload speed", K::P2PUploadLimit, K::P2PUploadSpeed, uploadSwitch_, uploadSpeed_);
    downloadSwitch_->setObjectName(QStringLiteral("OverallDownloadLimit"));
    downloadSpeed_->setObjectName(QStringLiteral("OverallDownloadSpeed"));
    uploadSwitch_->setObjectName(QStringLiteral("P2PUploadLimit"));
    uploadSpeed_->setObjectName(QStringLiteral("P2PUploadSpeed"));
}

void LKSpeedLimitPopover::showAbove(const QRect& anchor)
{
    // Must come first, since the position below is worked out from width() and height().
    adjustSize();
    // above the button, centred on it, kept on the window (its arrow still points at the button)
    const QPoint at = LKScreenPlacement::keptOnWindow(
        QRect(QPoint(anchor.center().x() - width() / 2, anchor.top() - height()), size()), parentWidget());
    // With the anchor's centre at 500 and a width of 200, the popover starts at 400 and the arrow
    // is at 100; if it is pushed left to 320, the arrow moves to 180. The limits of 16 and 184
    // keep the arrow's base off the rounded corners. std::clamp needs a width of at least 32 here.
    arrowX_ = std::clamp(anchor.center().x() - at.x(), kArrow * 2, width() - kArrow * 2);
    move(at);
    show();
}

void LKSpeedLimitPopover::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel outline on whole pixels.
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - kArrow);
    QPainterPath path;
    path.addRoundedRect(body, 6, 6);
    QPainterPath arrow;
    arrow.moveTo(arrowX_ - kArrow, body.bottom());
    arrow.lineTo(arrowX_, body.bottom() + kArrow);
    arrow.lineTo(arrowX_ + kArrow, body.bottom());
    arrow.closeSubpath();
    // Joining the two shapes leaves no outline between the body and the arrow.
    path = path.united(arrow);
    p.setPen(QColor(0, 0, 0, 60));
    p.setBrush(palette().window());
    p.drawPath(path);
}

void LKSpeedLimitPopover::hideEvent(QHideEvent* e)
{
    QFrame::hideEvent(e);
    // Sent for a click outside, which closes a Qt::Popup, as well as for a call to hide().
    Q_EMIT closed();
}
