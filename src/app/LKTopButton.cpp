/*
 * Draws a push button whose look comes from an image name built out of three states: its kind, the
 * window's focus and its own enabling. The setters and the enabled-change handler go through
 * resetImage, which composes the name and asks for a repaint when it differs from the last one.
 * paintEvent then draws a fresh pixmap for the current name and lays a dark veil over it while the
 * button is pressed.
 */
#include "LKTopButton.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

LKTopButton::LKTopButton(bool isResume, QWidget* parent) : QAbstractButton(parent), isResume_(isResume)
{
    setFocusPolicy(Qt::NoFocus);
    setObjectName(isResume ? QStringLiteral("resumeB") : QStringLiteral("pauseB"));
    resize(sizeHint());
    resetImage();
}

void LKTopButton::setIsResume(bool resume)
{
    isResume_ = resume;
    resetImage();
}

void LKTopButton::setUnfocus(bool unfocus)
{
    unfocus_ = unfocus;
    resetImage();
}

void LKTopButton::resetImage()
{
    QString name = isResume_ ? QStringLiteral("Topbar_ResumeAll") : QStringLiteral("Topbar_PauseAll");
    if (unfocus_)
        name += QStringLiteral("_Unfocus");
    else if (!isEnabled())
        name += QStringLiteral("_Off");
    if (name != imageName_) {
        imageName_ = name;
        update();
    }
}

void LKTopButton::changeEvent(QEvent* e)
{
    QAbstractButton::changeEvent(e);
    // isEnabled() already answers the new state when this event arrives, so the name can be
    // composed right here.
    if (e->type() == QEvent::EnabledChange)
        resetImage();
}

QPixmap LKTopButton::image(const QString& name, qreal devicePixelRatio)
{
    // No bitmaps ship with the program: a light rounded face with a pause or play mark. The face
    // and the mark fade for "_Off" and fade further, to the inactive bar's greys, for "_Unfocus".
    const bool resume = name.startsWith(QLatin1String("Topbar_ResumeAll"));
    const bool off = name.endsWith(QLatin1String("_Off"));
    const bool unfocused = name.endsWith(QLatin1String("_Unfocus"));
    QColor faceTop(252, 252, 252), faceBottom(226, 226, 226), edge(125, 125, 125), mark(64, 64, 64);
    if (off) {
        edge = QColor(160, 160, 160);
        mark = QColor(165, 165, 165);
    } else if (unfocused) {
        faceTop = QColor(250, 250, 250);
        faceBottom = QColor(244, 244, 244);
        edge = QColor(190, 190, 190);
        mark = QColor(196, 196, 196);
    }
    // The pixmap is sized in device pixels, while the ratio set on it keeps the drawing below in
    // logical units: at ratio 2 it holds 68 x 52 pixels for a 34 x 26 button.
    QPixmap pm(QSize(kWidth, kHeight) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel edge on pixel centres, which keeps it crisp under
    // antialiasing at ratio 1.
    const QRectF face(0.5, 0.5, kWidth - 1, kHeight - 1);
    QLinearGradient g(face.topLeft(), face.bottomLeft());
    g.setColorAt(0, faceTop);
    g.setColorAt(1, faceBottom);
    p.setPen(edge);
    p.setBrush(g);
    p.drawRoundedRect(face, 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    // The centre is (17, 13): the play mark spans x 13 to 23, and the pause bars cover 12 to 15.5
    // and 18.5 to 22.
    const QPointF c = face.center();
    if (resume) {
        QPainterPath play;
        play.moveTo(c.x() - 4, c.y() - 6);
        play.lineTo(c.x() + 6, c.y());
        play.lineTo(c.x() - 4, c.y() + 6);
        play.closeSubpath();
        p.drawPath(play);
    } else {
        p.drawRect(QRectF(c.x() - 5, c.y() - 6, 3.5, 12));
        p.drawRect(QRectF(c.x() + 1.5, c.y() - 6, 3.5, 12));
    }
    return pm;
}

void LKTopButton::paintEvent(QPaintEvent*)
{
    // The image alone tells the state: the disabled look is not dimmed a second time.
    QPainter p(this);
    p.drawPixmap(0, 0, image(imageName_, devicePixelRatioF()));
    if (isDown()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 40));
        p.drawRoundedRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1), 4, 4);
    }
}
