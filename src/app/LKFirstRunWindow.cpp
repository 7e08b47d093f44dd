/*
 * Builds the first-run window in its constructor: an introduction, a button for each browser
 * helper and a confirm button. A click on a choice installs nothing; it only changes the picture
 * and the image name on the button, and that name is the sole store of the choice. addChoice()
 * tags each button, so whoever receives confirmed() can find it with choiceButton() and read it
 * with isSelected().
 */
#include "LKFirstRunWindow.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
const char* kIntroHtml =
    "<h2>Welcome to Larkspan</h2>"
    "<p>Larkspan downloads HTTP, HTTPS and FTP links over several connections at once, resumes them "
    "after a pause or a restart, and hands BitTorrent and eD2k links to an MLDonkey core.</p>"
    "<p>Give it links on its command line (<i>larkspan LINK</i>), by opening <i>larkspan://</i>, "
    "<i>magnet</i> and <i>ed2k</i> links or <i>.torrent</i> files with it, or from your browser "
    "with the helpers below.</p>"
    "<p>With <b>remote download</b>, computers that share a folder (kept in step by a synchronising "
    "tool or a network share) download for each other; set it up in Preferences, Remote.</p>";

QIcon choiceImage(bool selected)
{
    QPixmap pm(22, 22);
    // A new pixmap holds undefined pixels; without this the area outside the rounded box would
    // show them.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(82, 120, 196), 2));
    p.setBrush(selected ? QColor(82, 120, 196) : QColor(Qt::white));
    // The pen is 2 wide and centred on the outline, so the box from 2 to 20 paints from 1 to 21
    // and its border is not cut off by the 22-pixel picture.
    p.drawRoundedRect(QRectF(2, 2, 18, 18), 4, 4);
    if (selected) {
        p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(10, 15), QPointF(16, 7)}));
    }
    return QIcon(pm);
}

// Sets the name and the icon together: isSelected() reads the name, the user sees the icon, and
// setting one alone would make them disagree.
void showImage(QAbstractButton* button, bool selected)
{
    button->setProperty(LKFirstRunWindow::kImageProperty,
                        QLatin1String(selected ? LKFirstRunWindow::kImageSelected : LKFirstRunWindow::kImageUnselected));
    button->setIcon(choiceImage(selected));
}
} // namespace

LKFirstRunWindow::LKFirstRunWindow(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("VirginWindow"));
    setWindowTitle(QStringLiteral("Welcome to Larkspan"));
    // Makes the grey below show even when the window is given a parent; a child widget would
    // otherwise let its parent's background through.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(230, 230, 230));
    setPalette(pal);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QTextBrowser(this);
    intro->setProperty(kTagProperty, kIntroTextTag);
    intro->setHtml(QLatin1String(kIntroHtml));
    intro->setOpenExternalLinks(false);
    intro->setMinimumHeight(180);
    intro_ = intro;
    layout->addWidget(intro);

    auto* heading = new QLabel(QStringLiteral("<b>Catch downloads in your browser</b>"), this);
    layout->addWidget(heading);
    // The choices get a container of their own, which keeps the confirm button out of the search
    // in choiceButton().
    choices_ = new QWidget(this);
    auto* choiceLayout = new QVBoxLayout(choices_);
    choiceLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(choices_);
    addChoice(BrowserExtensionFirefox, QStringLiteral("Firefox extension"),
              QStringLiteral("installs Larkspan's helper and opens the extension in Firefox"), false);
    addChoice(BrowserExtensionChrome, QStringLiteral("Chrome / Chromium extension"),
              QStringLiteral("installs Larkspan's helper and shows how to load the extension"), false);
    // No choice of the browser plug-in: no current browser loads one.

    confirm_ = new QPushButton(QStringLiteral("Start Larkspan"), this);
    confirm_->setDefault(true);
    layout->addWidget(confirm_, 0, Qt::AlignRight);
    // The shortcuts below go through click(), so the mouse, Return and Enter all arrive at this
    // one signal.
    connect(confirm_, &QPushButton::clicked, this, [this] { Q_EMIT confirmed(confirm_); });
    // A default button only answers Return inside a dialog; this window is not one.
    for (int k : {Qt::Key_Return, Qt::Key_Enter})
        connect(new QShortcut(QKeySequence(k), this), &QShortcut::activated, confirm_, &QPushButton::click);
    resize(520, 460);
}

QAbstractButton* LKFirstRunWindow::addChoice(int tag, const QString& title, const QString& detail, bool on)
{
    auto* button = new QToolButton(choices_);
    button->setProperty(kTagProperty, tag);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setText(title + QStringLiteral(" \u2014 ") + detail);
    button->setIconSize(QSize(22, 22));
    showImage(button, on);
    // The captured button is also the sender, so the connection ends with it and the pointer
    // cannot dangle.
    connect(button, &QToolButton::clicked, this, [button] { flip(button); });
    choices_->layout()->addWidget(button);
    return button;
}

// Searches by the tag property that addChoice() set. A tag that no button carries gives nullptr.
QAbstractButton* LKFirstRunWindow::choiceButton(int tag) const
{
    for (QAbstractButton* b : choices_->findChildren<QAbstractButton*>())
        if (b->property(kTagProperty).toInt() == tag)
            return b;
    return nullptr;
}

// Null counts as not selected, so the result of choiceButton() can be passed straight in.
bool LKFirstRunWindow::isSelected(const QAbstractButton* button)
{
    return button && button->property(kImageProperty).toString() == QLatin1String(kImageSelected);
}

// Derives the new state from the button's own property, so two flips restore the first. Unlike
// isSelected(), it needs a button that is not null.
void LKFirstRunWindow::flip(QAbstractButton* button)
{
    showImage(button, !isSelected(button));
}
