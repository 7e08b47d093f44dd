/*
 * Builds the panel that takes links, lets the user pick this computer or a remote host, and posts
 * the text on as a request. Text enters by typing, by a paste or through setText(), and
 * verifyInput() then decides whether Start is enabled. start() reads the field, asks
 * startDecision() where the request goes and posts it; when a remote start has no usable host it
 * hides the window with its text kept, and startRemoteDownload() resumes it when a notification
 * brings a serial. isRemote_ and chosenHostSerial_ carry the choice between these calls, and
 * updateCloudButtonState() has to follow a change of isRemote_ for the controls to show it. The
 * rules at the top are static functions that read none of the window's state.
 */
#include "LKNewTransWindowController.h"

#include "AppVersion.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKLinkIntake.h"
#include "platform/LKLog.h"
#include "core/LKCommonUtil.h"
#include "core/LKURLUtil.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QAbstractButton>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

namespace K = LKDefaultsKey;

namespace {
Defaults& defaults() { return Defaults::standard(); }

// One fixed translation context for free code, static functions and members alike.
QString tr2(const char* text) { return QCoreApplication::translate("LKNewTransWindowController", text); }

// Shared by the field's background and the fade painted over it. The two must stay the same
// colour, or the fade shows as a stripe.
const QColor kFieldWhite = QColor::fromRgbF(0.97647f, 0.97647f, 0.97647f);

// Keyed by host serial; each value is a map whose "hostname" entry is the name to show. It is read
// afresh on each call, so a host removed meanwhile is noticed at the next start.
QVariantMap remoteHosts() { return defaults().dictionaryForKey(QLatin1String(K::RemoteHosts)); }
} // namespace

// ---------------------------------------------------------------- the links field

LKAddNewUrlTextView::LKAddNewUrlTextView(QWidget* parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setWordWrapMode(QTextOption::NoWrap);
    setFrameShape(QFrame::NoFrame);
    QFont f = font();
    f.setPointSize(12);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, kFieldWhite);
    setPalette(pal);
    // Thin scroll bars that draw only their knob.
    const QString knob = QStringLiteral(
        "QScrollBar:vertical { width: 8px; background: transparent; margin: 0; }"
        "QScrollBar:horizontal { height: 8px; background: transparent; margin: 0; }"
        "QScrollBar::handle { background: rgb(193,193,193); border-radius: 4px; min-width: 16px; min-height: 16px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
    verticalScrollBar()->setStyleSheet(knob);
    horizontalScrollBar()->setStyleSheet(knob);
}

void LKAddNewUrlTextView::insertFromMimeData(const QMimeData* source)
{
    // The base class inserts first, so the test below sees the whole document. With "a\n" in the
    // field, pasting "b" gives "a\nb" and then "a\nb\n", which leaves the next paste on a line of
    // its own.
    QPlainTextEdit::insertFromMimeData(source);
    // each pasted block ends its line
    if (!toPlainText().endsWith(QLatin1Char('\n'))) {
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertText(QStringLiteral("\n"));
    }
    // The cursor goes to the end of the document even when the paste landed in the middle, ready
    // for the next link.
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
}

void LKAddNewUrlTextView::paintEvent(QPaintEvent* event)
{
    // The text has to be painted before the band, which covers it. A scroll area paints on its
    // viewport, so the painter opens there and not on the widget.
    QPlainTextEdit::paintEvent(event);
    QPainter p(viewport());
    // The band hugs the right edge: in a viewport 400 wide it starts at x = 360 and is 40 wide.
    const QRect band(viewport()->width() - kFadeWidth, 0, kFadeWidth, viewport()->height());
    QLinearGradient fade(band.topLeft(), band.topRight());
    // The same colour with no opacity, so that the gradient changes in opacity alone and does not
    // pass through a darker tone.
    QColor clear = kFieldWhite;
    clear.setAlphaF(0);
    fade.setColorAt(0, clear);
    fade.setColorAt(1, kFieldWhite);
    p.fillRect(band, fade);
}

// ---------------------------------------------------------------- the rules

bool LKNewTransWindowController::acceptableText(const QString& text)
{
    // An empty field never enables Start, and the link check isn't asked.
    if (text.isEmpty())
        return false;
    // A single line goes to the check untrimmed.
    if (!text.contains(QLatin1Char('\n')))
        return !LKURLUtil::checkAndProcessRawUrl(text).isEmpty();
    // One accepted line is enough. "x\ny\n" splits into "x", "y" and an empty part; the empty part
    // is skipped, and if the check takes only "y" the result is still true. Text that passes may
    // therefore hold lines the check refuses.
    const QStringList lines = text.split(QLatin1Char('\n'));
    return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return !line.trimmed().isEmpty() && !LKURLUtil::checkAndProcessRawUrl(line).isEmpty();
    });
}

LKNewTransWindowController::OpenMode LKNewTransWindowController::openMode(NewTransOrigin origin, bool remoteAsDefault,
                                                                          bool forced)
{
    OpenMode m;
    // The button follows the saved preference; every other origin takes the caller's wish and
    // ignores the preference.
    m.remote = origin == NewTransOrigin::Button ? remoteAsDefault : forced;
    // Opening from the menu or the button doesn't paste, so offerLink(), which opens as Menu, can
    // put its own link in without clipboard text getting in first.
    m.paste = origin == NewTransOrigin::ClipboardCheck || origin == NewTransOrigin::None;
    return m;
}

LKNewTransWindowController::StartDecision LKNewTransWindowController::startDecision(bool remote, bool accountLinked,
                                                                                    const QString& dhsn, bool hostKnown)
{
    // The order of the tests matters: a local start needs neither account nor host, and a missing
    // account is reported before a missing host, since a host can't be used without one.
    if (!remote)
        return StartDecision::Local;
    if (!accountLinked)
        return StartDecision::ConnectFirst;
    // A chosen serial that has left the host list counts as no choice. With a linked account, "A1"
    // gives Remote while the list holds it and ChooseHost once it doesn't.
    if (dhsn.isEmpty() || !hostKnown)
        return StartDecision::ChooseHost;
    return StartDecision::Remote;
}

bool LKNewTransWindowController::isValidHostSerial(const QString& serial)
{
    // Static, so the pattern is built once. Its lower bound of 1 turns an empty serial away.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    return pattern.match(serial).hasMatch();
}

QString LKNewTransWindowController::plainHostName(const QString& name)
{
    QString out;
    for (const QChar c : name)
        out += (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            ? QChar(QLatin1Char(' ')) : c;
    // Runs after control characters have become spaces, so that runs of them shrink to one space
    // and those at the ends disappear.
    out = out.simplified();
    // A name of 70 characters becomes its first 63 and an ellipsis, 64 in all; one of exactly 64
    // stays whole.
    if (out.size() > 64)
        out = out.left(63) + QChar(0x2026);
    // Doubling comes after the cut, so the cut can't split a pair and leave a lone mark. The
    // result can be longer than 64 for that reason.
    return out.replace(QLatin1Char('&'), QLatin1String("&&")); // a button reads "&" as a shortcut mark
}

QString LKNewTransWindowController::remoteChoiceTitle(const QString& hostName)
{
    QString title = tr2("Remote Computer");
    // The name goes in as given. A caller that puts the title on a button passes it through
    // plainHostName() first, as indicatorButtonClicked() does.
    if (!hostName.isEmpty())
        title += QStringLiteral(" (%1)").arg(hostName);
    return title;
}

int LKNewTransWindowController::remotePopoverWidth(const QString& title)
{
    QFont f = QApplication::font();
    f.setPointSize(12);
    // Measured in 12 points, with 46 pixels added around the text. A title 150 wide gives 196 and
    // is raised to 224, one of 300 gives 346, and one of 1200 is held at 1000.
    return std::clamp(QFontMetrics(f).horizontalAdvance(title) + 46, 224, 1000);
}

QPoint LKNewTransWindowController::draggedTopLeft(const QPoint& topLeft, const QPointF& pointerInWindow,
                                                  const QPointF& initialLocation, int availableTop)
{
    // Both pointer positions are relative to the window, so their difference is how far the window
    // lags behind the pointer. From (100, 50), with the press at (20, 10) and the pointer now at
    // (30, 12), it goes to (110, 52); with an available top of 60 it stops at (110, 60).
    QPoint p = topLeft + (pointerInWindow - initialLocation).toPoint();
    if (p.y() < availableTop)
        p.setY(availableTop);
    return p;
}

bool LKNewTransWindowController::shouldOpenRemoteDownloadPreference(const std::function<void(const QUrl&)>& openUrl)
{
    const int answer = LKCommonUtil::showAlert(
        tr2("To perform remote download features, Larkspan needs to be connected."),
        tr2("Do you want to connect this Larkspan with Larkspan on other computers?"), tr2("Learn more"), tr2("Cancel"),
        tr2("Connect"));
    // The callers take true as leave to open the preference pane. Every other answer ends in
    // false, including the one that opens the help page.
    if (answer == kAlertFirstButtonReturn)
        return true;
    if (answer == kAlertThirdButtonReturn && openUrl) {
        QUrl page(defaults().stringForKey(QLatin1String(K::RemoteHelpPageURL)));
        // A missing or malformed address in the defaults opens nothing.
        if (page.isValid() && !page.isEmpty()) {
            // setQuery() replaces whatever query the stored address already had.
            page.setQuery(QStringLiteral("ver=") + larkspanBuildNumber());
            openUrl(page);
        }
    }
    return false;
}

// ---------------------------------------------------------------- the window

LKNewTransWindowController::LKNewTransWindowController(bool virgin, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint), virgin_(virgin)
{
    setObjectName(QStringLiteral("NewTransfer"));
    setWindowTitle(tr2("New Transfer"));
    // Does nothing until a caller sets this public member. An empty function is also accepted, as
    // the alert code tests it before calling.
    openUrl = [](const QUrl&) {};
    buildWindow();
    buildRemotePopover();
    registrations_.emplace_back(QLatin1String(kStartRemoteDownloadWithDHSN), [this](const Notification& n) {
        const QString serial = n.object.toString();
        // Runs at once when the notification is posted on this window's thread and is queued to
        // that thread otherwise, because widgets may be touched only there. The serial is captured
        // by value since the notification may be gone by then.
        QMetaObject::invokeMethod(this, [this, serial] { startRemoteDownload(serial); }, Qt::AutoConnection);
    });
    // No text change has been signalled yet, so this sets the first state: placeholder shown,
    // Start disabled.
    verifyInput(QString());
}

LKNewTransWindowController::~LKNewTransWindowController()
{
    // The registered callback captures this window, so the registrations go before anything it
    // could reach.
    registrations_.clear();
    // The hints have no parent to delete them. Both are null if the window was never shown as a
    // virgin one, and deleting null does nothing.
    delete virginClip_;
    delete virginRemote_;
}

void LKNewTransWindowController::buildWindow()
{
    resize(480, 168);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 8, 14, 12);
    outer->setSpacing(6);

    // the top row is the drag handle; the window itself does the dragging
    auto* top = new QHBoxLayout;
    auto* title = new QLabel(tr2("New Transfer"), this);
    title->setObjectName(QStringLiteral("dragHandle"));
    title->setStyleSheet(QStringLiteral("color: #555; font-weight: bold;"));
    top->addWidget(title);
    top->addStretch(1);
    closeBtn_ = new QPushButton(QStringLiteral("\u2715"), this);
    closeBtn_->setObjectName(QStringLiteral("closeButton"));
    closeBtn_->setFlat(true);
    closeBtn_->setFixedSize(20, 20);
    closeBtn_->setCursor(Qt::ArrowCursor);
    closeBtn_->setToolTip(tr2("Close"));
    closeBtn_->setStyleSheet(QStringLiteral("QPushButton { color: #888; border: none; }"
                                            "QPushButton:hover { color: #fff; background: #d9534f; border-radius: 10px; }"
                                            "QPushButton:focus { color: #2f86eb; border: 2px solid #2f86eb; border-radius: 10px; }"));
    setImage(closeBtn_, QStringLiteral("Button_CloseWindow"));
    // The filter swaps the picture's name as the pointer enters and leaves.
    closeBtn_->installEventFilter(this);
    connect(closeBtn_, &QPushButton::clicked, this, [this] { closeAndClear(); });
    // Escape closes the window as its close button does
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] { closeAndClear(); });
    top->addWidget(closeBtn_);
    outer->addLayout(top);

    auto* fieldBox = new QWidget(this);
    auto* fieldLayout = new QVBoxLayout(fieldBox);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    urlField_ = new LKAddNewUrlTextView(fieldBox);
    urlField_->setObjectName(QStringLiteral("urlField"));
    // Tab leaves the field for the controls (a link has no tab); Ctrl+Return starts from it
    urlField_->setTabChangesFocus(true);
    // The filter sees keys before the field does, which lets Ctrl+Return start without adding a
    // line.
    urlField_->installEventFilter(this);
    fieldLayout->addWidget(urlField_);
    // A child of the viewport, so that it lies over the text area and not over the frame or the
    // scroll bars.
    placeHolder_ = new QLabel(tr2("Type or paste links here, one per line"), urlField_->viewport());
    placeHolder_->setObjectName(QStringLiteral("placeHolder"));
    placeHolder_->setStyleSheet(QStringLiteral("color: #999;"));
    placeHolder_->move(6, 4);
    placeHolder_->adjustSize();
    // Clicks on the placeholder must reach the field beneath it.
    placeHolder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    outer->addWidget(fieldBox, 1);
    // setText() raises settingText_ around its change. Without that test, the clearing done by
    // showWindow() would close the hint it has just shown.
    connect(urlField_, &QPlainTextEdit::textChanged, this, [this] {
        if (!settingText_)
            closeHints(); // the user's own edit
        verifyInput(urlField_->toPlainText());
    });

    // The switches in this window's own colours, whatever the desktop's scheme, with a ring
    // where the keyboard is.
    const QString switchStyle = QStringLiteral(
        "QToolButton { color: #333; background: #f7f7f7; border: 1px solid #b5b5b5; border-radius: 4px; padding: 3px 8px; }"
        "QToolButton:checked { background: #d6e4f7; border-color: #7aa7e6; }"
        "QToolButton:focus { border: 2px solid #2f86eb; padding: 2px 7px; }");
    auto* bottom = new QHBoxLayout;
    cloudButton_ = new QToolButton(this);
    cloudButton_->setObjectName(QStringLiteral("cloudButton"));
    cloudButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    cloudButton_->setStyleSheet(switchStyle);
    cloudButton_->setFocusPolicy(Qt::StrongFocus);
    connect(cloudButton_, &QToolButton::clicked, this, [this] { indicatorButtonClicked(); });
    bottom->addWidget(cloudButton_);
    monitorClip_ = new QToolButton(this);
    monitorClip_->setObjectName(QStringLiteral("monitorClip"));
    monitorClip_->setText(tr2("Watch Clipboard"));
    monitorClip_->setCheckable(true);
    monitorClip_->setStyleSheet(switchStyle);
    monitorClip_->setFocusPolicy(Qt::StrongFocus);
    monitorClip_->setToolTip(tr2("Offer copied links when Larkspan becomes active"));
    // The click has already toggled the checkable button by itself; the handler then sets it from
    // the stored value, so the two can't drift apart.
    connect(monitorClip_, &QToolButton::clicked, this, [this] { monitorClipboardClicked(true); });
    bottom->addWidget(monitorClip_);
    bottom->addStretch(1);
    startBtn_ = new QPushButton(tr2("Start"), this);
    startBtn_->setObjectName(QStringLiteral("startButton"));
    startBtn_->setMinimumWidth(86);
    startBtn_->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: #9aa7b5; border: none; border-radius: 4px; padding: 4px 12px; }"
        "QPushButton:enabled { background: #2f86eb; }"
        "QPushButton:focus { border: 2px solid #0b3d7a; padding: 2px 10px; }"));
    connect(startBtn_, &QPushButton::clicked, this, [this] { start(); });
    bottom->addWidget(startBtn_);
    outer->addLayout(bottom);
    // The close button stands first on screen but comes last in the tab order, so Tab from the
    // links goes through the choices to Start.
    setTabOrder(urlField_, cloudButton_);
    setTabOrder(cloudButton_, monitorClip_);
    setTabOrder(monitorClip_, startBtn_);
    setTabOrder(startBtn_, closeBtn_);
}

void LKNewTransWindowController::buildRemotePopover()
{
    // A popup closes itself on a click outside it, without passing through this class's handlers.
    // The event filter installed below catches the hiding, whatever caused it.
    poRemote_ = new QFrame(this, Qt::Popup);
    poRemote_->setObjectName(QStringLiteral("poRemote"));
    poRemote_->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(poRemote_);
    layout->setContentsMargins(8, 8, 8, 8);
    // Fills the two members passed by reference. The click handler captures the tag by value
    // because it outlives this call.
    auto row = [&](QPushButton*& button, QLabel*& mark, const QString& text, int tag) {
        auto* line = new QHBoxLayout;
        mark = new QLabel(QStringLiteral("\u2713"), poRemote_);
        mark->setFixedWidth(16);
        QSizePolicy keep = mark->sizePolicy();
        keep.setRetainSizeWhenHidden(true); // the titles stay in one column
        mark->setSizePolicy(keep);
        button = new QPushButton(text, poRemote_);
        button->setFlat(true);
        button->setProperty(kTagProperty, tag);
        button->setStyleSheet(QStringLiteral("text-align: left;"));
        connect(button, &QPushButton::clicked, this, [this, tag] { chooseRemoteMethod(tag); });
        line->addWidget(mark);
        line->addWidget(button, 1);
        layout->addLayout(line);
    };
    row(useLocalButton_, useLocalDisk_, tr2("This Computer"), kLocalTag);
    row(useDefaultButton_, useDefaultRemote_, remoteChoiceTitle(QString()), kRemoteTag);
    useLocalButton_->setObjectName(QStringLiteral("useLocalButton"));
    useDefaultButton_->setObjectName(QStringLiteral("useDefaultButton"));
    chooseHostButton_ = new QPushButton(tr2("Choose Download Host..."), poRemote_);
    chooseHostButton_->setObjectName(QStringLiteral("chooseHostButton"));
    chooseHostButton_->setFlat(true);
    chooseHostButton_->setStyleSheet(QStringLiteral("text-align: left;"));
    connect(chooseHostButton_, &QPushButton::clicked, this, [this] { chooseRemoteTarget(); });
    auto* last = new QHBoxLayout;
    last->addSpacing(22); // under the titles, past the marks
    last->addWidget(chooseHostButton_, 1);
    layout->addLayout(last);
    poRemote_->installEventFilter(this);
}

void LKNewTransWindowController::setImage(QWidget* w, const QString& name)
{
    // Only records the name as a property; colours and borders come from the style sheets.
    w->setProperty(kImageProperty, name);
}

void LKNewTransWindowController::paintEvent(QPaintEvent*)
{
    // square corners: without a compositor a transparent corner is drawn black
    QPainter p(this);
    p.fillRect(rect(), QColor(236, 236, 236));
    p.setPen(QColor(190, 190, 190));
    // An outline drawn with a one-pixel pen reaches one pixel beyond the rectangle's width and
    // height, so without the adjustment its right and bottom sides would fall outside the window.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---------------------------------------------------------------- showing

void LKNewTransWindowController::showWindow(NewTransOrigin origin, bool forceRemote)
{
    if (!placed_) {
        // first showing: centred, in the upper third of the screen; later where the user left it
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            // The available area leaves out panels and docks. With 1920 by 1080 from the origin
            // and a window of 480 by 168, the corner lands at x = 720 and y = 304.
            const QRect a = s->availableGeometry();
            move(a.left() + (a.width() - width()) / 2, a.top() + (a.height() - height()) / 3);
        }
        placed_ = true;
    }
    show();
    raise();
    activateWindow();
    urlField_->setFocus(Qt::ActiveWindowFocusReason); // typing or a paste goes to the links at once
    // The hints are made once, after show(), since they are placed by the buttons' position on
    // screen. Clearing virgin_ keeps later showings from making them again and losing the first
    // pair.
    if (virgin_) {
        virginRemote_ = makeHint(QStringLiteral("virginRemote"),
                                 tr2("Download here, or on another computer of yours through remote download."));
        virginClip_ = makeHint(QStringLiteral("virginClip"),
                               tr2("When this is on, links you copy are offered as soon as you come back to Larkspan."));
        // one hint at a time: the clipboard's follows once the remote one is closed
        clipHintWaits_ = true;
        placeHint(virginRemote_, cloudButton_, 4, true);
        virgin_ = false;
    }
    const OpenMode mode = openMode(origin, LKAppUtil::isRemoteAsDefault(), forceRemote);
    isRemote_ = mode.remote;
    // Clears what an earlier showing left, such as text kept while a host was being chosen, before
    // the clipboard's links may go in.
    setText(QString());
    if (mode.paste)
        pasteURL();
    const QString defaultHost = defaults().stringForKey(QLatin1String(K::RemoteDefaultDH));
    // Without a linked account or a saved default, the chosen host stays as it was.
    if (LKLinkIntake::cloudProviderLinked() && !defaultHost.isEmpty())
        chosenHostSerial_ = defaultHost;
    updateCloudButtonState();
    // False only shows the stored setting; true would flip it on every showing.
    monitorClipboardClicked(false);
}

void LKNewTransWindowController::offerLink(const QString& link, bool remote)
{
    // A window already open keeps its place and chosen host, but its text is replaced by the link.
    if (!isVisible())
        showWindow(NewTransOrigin::Menu, remote);
    // Needed for a window that was already visible, where showWindow() has not set the choice.
    isRemote_ = remote;
    setText(link);
    updateCloudButtonState();
    raise();
    activateWindow();
    urlField_->setFocus(Qt::ActiveWindowFocusReason);
}

QFrame* LKNewTransWindowController::makeHint(const QString& name, const QString& text)
{
    // A hint never takes the window's input: it shows without activating and is no popup.
    auto* hint = new QFrame(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    hint->setObjectName(name);
    hint->setAttribute(Qt::WA_ShowWithoutActivating);
    hint->setStyleSheet(QStringLiteral("QFrame { background: white; border: 1px solid #c8c8c8; }"
                                       "QLabel { border: none; padding: 6px; color: #333; }"));
    auto* layout = new QVBoxLayout(hint);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(text, hint);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFixedWidth(200);
    layout->addWidget(label);
    // A press lands on the label that fills the hint, so both are watched; the filter climbs from
    // either to the hint.
    hint->installEventFilter(this);
    label->installEventFilter(this);
    // The hint is the connection's context, so the connection ends when the hint is deleted.
    // Hiding matters here because the hint is a top-level window and would otherwise stay over
    // other applications.
    connect(qApp, &QGuiApplication::applicationStateChanged, hint, [this](Qt::ApplicationState s) {
        if (s != Qt::ApplicationActive)
            closeHints();
    });
    return hint;
}

void LKNewTransWindowController::placeHint(QFrame* hint, QWidget* anchor, int gap, bool show)
{
    // With show false a hidden hint stays hidden and only a visible one is moved. A null hint is
    // normal: they exist only after a virgin window has been shown.
    if (!hint || !(show || hint->isVisible()))
        return;
    hint->adjustSize();
    // For an anchor 26 high and a gap of 4, the hint's corner goes 30 below the anchor's top left
    // corner.
    hint->move(anchor->mapToGlobal(QPoint(0, anchor->height() + gap)));
    hint->show();
}

void LKNewTransWindowController::placeHints(bool show)
{
    // below their buttons (one at a time, see closePopover)
    placeHint(virginRemote_, cloudButton_, 4, show);
    placeHint(virginClip_, monitorClip_, 4, show);
}

void LKNewTransWindowController::closeHints()
{
    // Drops the waiting clipboard hint as well, so once the user types or leaves the application
    // it doesn't turn up later.
    clipHintWaits_ = false;
    for (QFrame* hint : {virginClip_, virginRemote_})
        if (hint && hint->isVisible())
            hint->hide();
}

void LKNewTransWindowController::closePopover(const QString& identifier, bool mousePressInWindow)
{
    if (identifier == QLatin1String("poClip")) {
        if (virginClip_)
            virginClip_->hide();
    } else if (identifier == QLatin1String("poRemote")) {
        if (virginRemote_)
            virginRemote_->hide();
        // Closing the remote hint by a click brings up the clipboard's, once, as the flag is
        // cleared first. A hidden window has no button on screen to point at, hence the visibility
        // test.
        if (clipHintWaits_ && isVisible()) {
            clipHintWaits_ = false;
            placeHint(virginClip_, monitorClip_, 4, true);
        }
    } else if (identifier == QLatin1String("poNewTrans")) {
        // the window's own click view closes nothing
    } else if (mousePressInWindow) {
        closeHints();
    }
}

void LKNewTransWindowController::updateCloudButtonState()
{
    // Brings the button and the popover's check marks into line with isRemote_; it reads the
    // choice and never changes it.
    setImage(cloudButton_, QLatin1String(isRemote_ ? "Urlbox_RemoteSwitch_On" : "Urlbox_RemoteSwitch"));
    cloudButton_->setText(isRemote_ ? tr2("Remote") : tr2("This Computer"));
    cloudButton_->setToolTip(isRemote_ ? tr2("Downloaded by another computer") : tr2("Downloaded by this computer"));
    useLocalDisk_->setVisible(!isRemote_);
    useDefaultRemote_->setVisible(isRemote_);
}

void LKNewTransWindowController::indicatorButtonClicked()
{
    updateCloudButtonState();
    QString name;
    // An unknown serial or an entry without a name falls through the empty map to an empty string,
    // and the title then shows no brackets.
    if (!chosenHostSerial_.isEmpty())
        name = plainHostName(remoteHosts().value(chosenHostSerial_).toMap().value(QStringLiteral("hostname")).toString());
    const QString title = remoteChoiceTitle(name);
    useDefaultButton_->setText(title);
    poRemote_->adjustSize();
    poRemote_->resize(remotePopoverWidth(title), poRemote_->sizeHint().height());
    // Must follow updateCloudButtonState(), which would overwrite the pressed picture. Hiding the
    // popover puts the normal one back.
    setImage(cloudButton_, QStringLiteral("Urlbox_RemoteSwitch_clicked"));
    poRemote_->move(cloudButton_->mapToGlobal(QPoint(0, cloudButton_->height())));
    poRemote_->show();
}

void LKNewTransWindowController::chooseRemoteMethod(int tag)
{
    // Any tag but the local one means remote.
    isRemote_ = tag != kLocalTag;
    updateCloudButtonState();
    poRemote_->hide();
}

void LKNewTransWindowController::chooseRemoteTarget()
{
    // Set before the account is checked, so the choice stays remote even if the user turns the
    // alert down.
    isRemote_ = true;
    if (LKLinkIntake::cloudProviderLinked()) {
        updateCloudButtonState();
        NotificationCenter::defaultCenter().post(QLatin1String(kShowChooseDH));
        return;
    }
    chosenHostSerial_.clear();
    // The popup is hidden before the alert opens, so that it doesn't hold the input the alert
    // needs.
    poRemote_->hide();
    const bool connect = shouldOpenRemoteDownloadPreference(openUrl);
    updateCloudButtonState();
    if (connect && openPreferencePane_)
        openPreferencePane_(2);
}

void LKNewTransWindowController::startRemoteDownload(const QString& hostSerial)
{
    // The serial arrives from outside this window, so it is tested before it is stored. The log
    // line leaves the value out.
    if (!isValidHostSerial(hostSerial)) {
        consoleLog(QStringLiteral("a download host with an unusable serial was ignored"));
        return;
    }
    chosenHostSerial_ = hostSerial;
    verifyInput(urlField_->toPlainText());
    // Resumes a start that stopped for want of a host, using the text still in the field. If the
    // stored list doesn't hold this serial, a remote start() asks for a host again.
    if (startBtn_->isEnabled())
        start();
}

void LKNewTransWindowController::verifyInput(const QString& text)
{
    placeHolder_->setVisible(text.isEmpty());
    // Runs the link check on every change of text, so its cost is felt while typing.
    const bool ok = acceptableText(text);
    setImage(startBtn_, QLatin1String(ok ? "Urlbox_Button_Blue" : "Urlbox_Button"));
    startBtn_->setEnabled(ok);
}

void LKNewTransWindowController::pasteURL()
{
    // only the accepted links are taken from the clipboard; the rest of its text is never kept
    QString links = LKCommonUtil::obtainProcessedUrlsFromPasteboard();
    // Leaves the field as it is when the clipboard has no accepted link.
    if (links.isEmpty())
        return;
    if (!links.endsWith(QLatin1Char('\n')))
        links += QLatin1Char('\n');
    setText(links);
    urlField_->moveCursor(QTextCursor::End);
    urlField_->ensureCursorVisible();
}

void LKNewTransWindowController::monitorClipboardClicked(bool fromSender)
{
    bool on = defaults().boolForKey(QLatin1String(K::MonitorClipboard));
    // A user's click flips and stores the setting; otherwise the stored value is only shown.
    if (fromSender) {
        on = !on;
        defaults().setBool(on, QLatin1String(K::MonitorClipboard));
    }
    monitorClip_->setChecked(on);
    setImage(monitorClip_, on ? QStringLiteral("Urlbox_ClipSwitch_On") : QStringLiteral("Urlbox_ClipSwitch"));
}

void LKNewTransWindowController::start()
{
    // Read once and used for both tests, so the two can't disagree. As the unlinked case returns
    // below, startDecision() can't answer ConnectFirst here.
    const bool linked = LKLinkIntake::cloudProviderLinked();
    // Comes before anything is hidden, so the user returns from the alert to an open window with
    // its links.
    if (isRemote_ && !linked) {
        if (shouldOpenRemoteDownloadPreference(openUrl) && openPreferencePane_)
            openPreferencePane_(2);
        return;
    }
    const QString text = urlField_->toPlainText();
    closeHints();
    hide(); // the text stays until the host is chosen
    // This computer's own serial is the target unless the decision is Remote.
    QString target = LKAppUtil::serialNumber();
    const StartDecision decision = startDecision(isRemote_, linked, chosenHostSerial_, remoteHosts().contains(chosenHostSerial_));
    // Returns without closeAndClear(): the text and isRemote_ must survive until
    // startRemoteDownload() brings the answer. With "A1" as that answer and in the host list, the
    // second pass gets Remote and posts "A1" as the target.
    if (decision == StartDecision::ChooseHost) {
        chosenHostSerial_.clear();
        NotificationCenter::defaultCenter().post(QLatin1String(kChooseDHForNewURL));
        return;
    }
    if (decision == StartDecision::Remote)
        target = chosenHostSerial_;
    // The request carries the whole text, including blank or refused lines, so whoever receives it
    // has to check each line again.
    NotificationCenter::defaultCenter().post(QLatin1String(kAddTask),
                                             QVariant::fromValue(LKAddRequest{.links = text, .targetHost = target}));
    closeAndClear();
}

void LKNewTransWindowController::closeAndClear()
{
    closeHints();
    hide();
    // isRemote_ is left alone, as the next showWindow() sets it anew.
    chosenHostSerial_.clear();
    setText(QString());
}

void LKNewTransWindowController::setText(const QString& text)
{
    // The field signals its change during setPlainText(), so the flag has to be up for just that
    // call.
    settingText_ = true;
    urlField_->setPlainText(text);
    settingText_ = false;
    verifyInput(text);
}

// ---------------------------------------------------------------- events

bool LKNewTransWindowController::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate)
        verifyInput(urlField_->toPlainText());
    // The hints are windows of their own: they go with the window, whatever hides it, and follow
    // it when it moves.
    if (event->type() == QEvent::Hide)
        closeHints();
    else if (event->type() == QEvent::Move)
        placeHints(false);
    return QWidget::event(event);
}

void LKNewTransWindowController::keyPressEvent(QKeyEvent* event)
{
    // Return presses the focused switch or button, as Space does, and starts from anywhere else
    // but the links field, where it ends a line (Ctrl+Return starts there, see eventFilter).
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Start is kept out of the first branch, so Return on it goes through the enabled test
        // like Return elsewhere. With the focus on the clipboard switch, Return toggles that
        // switch and starts nothing.
        auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
        if (focused && focused != startBtn_)
            focused->click();
        else if (startBtn_->isEnabled())
            start();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LKNewTransWindowController::closeEvent(QCloseEvent* event)
{
    // A close from the window manager drops the text and the chosen host, just as the close button
    // does.
    closeAndClear();
    event->accept();
}

void LKNewTransWindowController::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    closePopover(QString(), true);
    // The point the pointer has to keep inside the window during a manual drag; draggedTopLeft()
    // measures from it.
    initialLocation_ = event->position();
    // The window manager moves the window when it can; otherwise the window follows the pointer.
    manualDrag_ = !(windowHandle() && windowHandle()->startSystemMove());
    event->accept();
}

void LKNewTransWindowController::mouseMoveEvent(QMouseEvent* event)
{
    // While the window manager does the moving, manualDrag_ is false and these moves go to the
    // base class, so the window isn't moved twice.
    if (!manualDrag_ || !(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const int availableTop = s ? s->availableGeometry().top() : 0;
    move(draggedTopLeft(pos(), event->position(), initialLocation_, availableTop));
    event->accept();
}

bool LKNewTransWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == urlField_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            if (startBtn_->isEnabled())
                start();
            // Swallowed even when Start is disabled, so Ctrl+Return never adds a line.
            return true;
        }
    } else if (watched == closeBtn_) {
        if (event->type() == QEvent::Enter)
            setImage(closeBtn_, QStringLiteral("Button_CloseWindow_Hover"));
        else if (event->type() == QEvent::Leave)
            setImage(closeBtn_, QStringLiteral("Button_CloseWindow"));
    } else if (watched == poRemote_) {
        // Covers each way the popover can close, including a click elsewhere, and takes the
        // pressed picture off the button.
        if (event->type() == QEvent::Hide)
            updateCloudButtonState();
    } else if (event->type() == QEvent::MouseButtonPress) {
        QObject* o = watched;
        // Climbs from the pressed widget to the hint holding it. A press on another watched
        // widget, such as the links field, runs up to null and closes nothing.
        while (o && o != virginClip_ && o != virginRemote_)
            o = o->parent();
        if (o)
            closePopover(o == virginClip_ ? QStringLiteral("poClip") : QStringLiteral("poRemote"));
    }
    // The press isn't consumed, so the widget still gets it.
    return QWidget::eventFilter(watched, event);
}
