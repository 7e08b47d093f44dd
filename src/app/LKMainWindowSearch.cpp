// The search bar below the title bar (file type, minimum and maximum size), Enter in the title
// bar's field (an eD2k search in the search panel, a remembered filter word elsewhere), the
// recent-words menu, and a hit downloaded with its icon flying to the side bar.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKPageCall.h"
#include "LKSideBarView.h"
#include "core/LKAppUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKStringUtil.h"
#include "core/LKURLUtil.h"

#include <QAction>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QStyle>
#include <QVariantAnimation>

using namespace LKMainWindowSupport;

namespace {
constexpr int kIconSize = 32;
constexpr const char* kInsertNewline = "insertNewline:";

// The field's magnifier, which opens the recent words.
QIcon magnifier()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(110, 110, 110), 1.6));
    p.drawEllipse(QRectF(2, 2, 8.5, 8.5));
    // The circle has its centre at 6.25 and a radius of 4.25, so its rim crosses the diagonal near
    // 9.26; the handle starts just outside it.
    p.drawLine(QPointF(9.5, 9.5), QPointF(14, 14));
    return QIcon(pm);
}

// Point on a cubic Bezier curve: t = 0 gives a, t = 1 gives e, and c1 and c2 only pull the path
// towards themselves. At t = 0.5 the weights are 1/8, 3/8, 3/8 and 1/8.
QPointF cubic(const QPointF& a, const QPointF& c1, const QPointF& c2, const QPointF& e, double t)
{
    const double u = 1 - t;
    return u * u * u * a + 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t * e;
}
} // namespace

// Needs searchBoundaryContainer_, search_ and the central widget to exist already. Enter in any of
// the four fields ends in control(), so the checks before a search stand in one place.
void LKMainWindowController::initSearchBoundaryFields()
{
    auto* row = new QHBoxLayout(searchBoundaryContainer_);
    row->setContentsMargins(10, 2, 10, 2);
    row->setSpacing(6);
    auto field = [this](int tag, const char* placeholder, const char* name, int width) {
        auto* f = new QLineEdit(searchBoundaryContainer_);
        f->setObjectName(QLatin1String(name));
        f->setProperty("tag", tag);
        f->setPlaceholderText(tr2(placeholder));
        QPalette pal = f->palette();
        pal.setColor(QPalette::PlaceholderText, QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f));
        f->setPalette(pal);
        f->setFixedWidth(width);
        // textEdited comes only from the user's typing, not from setText(), so
        // controlTextDidChange() can rewrite the text without calling itself again.
        connect(f, &QLineEdit::textEdited, this, [this, f] { controlTextDidChange(f); });
        connect(f, &QLineEdit::returnPressed, this, [this, f] { control(f, QLatin1String(kInsertNewline)); });
        return f;
    };
    auto label = [this, row](const char* text) {
        auto* l = new QLabel(tr2(text), searchBoundaryContainer_);
        l->setTextFormat(Qt::PlainText);
        row->addWidget(l);
    };
    label("Type:");
    typeField_ = field(TagSearchType, "Any", "searchType", 90);
    row->addWidget(typeField_);
    label("Size:");
    minField_ = field(TagSearchMin, "Min", "searchMin", 80);
    row->addWidget(minField_);
    label("to");
    maxField_ = field(TagSearchMax, "Max", "searchMax", 80);
    row->addWidget(maxField_);
    row->addStretch(1);

    connect(search_, &QLineEdit::returnPressed, this, [this] { control(search_, QLatin1String(kInsertNewline)); });
    recentMenu_ = new QMenu(search_);
    recentMenu_->setObjectName(QStringLiteral("recentMenu"));
    // Filled at each opening, because the words depend on the panel shown at that moment and may
    // have changed since the last time.
    connect(recentMenu_, &QMenu::aboutToShow, this, [this] { buildRecentMenu(); });
    QAction* recent = search_->addAction(magnifier(), QLineEdit::LeadingPosition);
    recent->setObjectName(QStringLiteral("recentWords"));
    recent->setToolTip(tr2("Recent"));
    connect(recent, &QAction::triggered, this, [this] {
        recentMenu_->popup(search_->mapToGlobal(QPoint(0, search_->height())));
    });

    iconview_ = new QLabel(centralWidget());
    iconview_->setObjectName(QStringLiteral("iconview"));
    iconview_->setFixedSize(kIconSize, kIconSize);
    iconview_->hide(); // only its place and picture are used; the flying copy shows
}

// Takes the same tags that initSearchBoundaryFields() stores in each field's "tag" property; any
// other tag gives null.
QLineEdit* LKMainWindowController::searchBoundaryField(int tag) const
{
    switch (tag) {
    case TagSearchType: return typeField_;
    case TagSearchMin: return minField_;
    case TagSearchMax: return maxField_;
    default: return nullptr;
    }
}

QLabel* LKMainWindowController::animatedIconView() const
{
    return animatedIconView_;
}

// Sets the title bar's field and the page's message for the search panel, and does nothing on
// other panels. Without P2P the field is turned off and the page says why, whatever hits are held.
void LKMainWindowController::updateControlsForSearchPanel(bool coreChanged)
{
    if (panel_ != PanelSearch)
        return;
    webview_->call(QStringLiteral("updatePanel"), QJsonArray{PanelSearch});
    const QString pressEnter = tr2("Press enter to search");
    if (!LKAppUtil::p2pIsOn()) {
        search_->setEnabled(false);
        webview_->call(QStringLiteral("showMessage"), QJsonArray{tr2("Please enable P2P in Preferences to search ED2K."), QString()});
        return;
    }
    search_->setEnabled(true);
    search_->setFocus(Qt::OtherFocusReason);
    // After a core change the prompt is shown even if hits are held, unless a search is running.
    // Otherwise held hits hide the message, since the prompt would stand over the list.
    if (coreChanged) {
        if (!searchSpinning_)
            webview_->call(QStringLiteral("showMessage"), QJsonArray{pressEnter, QString()});
    } else if (cc_ && !cc_->resultList().empty()) {
        webview_->call(QStringLiteral("hideMessage"));
    } else {
        webview_->call(QStringLiteral("showMessage"), QJsonArray{pressEnter, QString()});
    }
}

// Normalises a size while it is being typed and puts the caret back, since setText() moves it to
// the end.
void LKMainWindowController::controlTextDidChange(QLineEdit* field)
{
    if (field == minField_ || field == maxField_) {
        const QString typed = field->text();
        // a point just typed waits for its digits: as "2 M" the next digit made "25 M"
        const bool bareDecimalPoint = typed.contains(QRegularExpression(QStringLiteral("^\\s*[+-]?\\d*\\.(\\D|$)")));
        // The pattern finds a point with no digit after it: "2." and "2. M" are left alone, while
        // "2.5 M" goes on to be normalised.
        const QString normal = bareDecimalPoint ? typed : LKStringUtil::smartUpdateSearchBoundarySize(typed);
        if (normal != typed) {
            const int caret = field->cursorPosition();
            // If "5" becomes "5 M", the length grows by two and the caret goes to 3 - 2 = 1, right
            // after the digit, so the next digit extends the number. With a smaller change the old
            // caret stays, capped at the new length.
            field->setText(normal);
            // the number stays where it is typed, before the space and the unit
            if (normal.size() >= typed.size() + 2 || normal.size() < typed.size())
                field->setCursorPosition(int(normal.size()) - 2);
            else
                field->setCursorPosition(std::min(caret, int(normal.size())));
        }
        // The space matters: "0 M" is emptied and shows the placeholder again, but "0.5 M" is
        // kept.
        if (field->text().startsWith(QLatin1String("0 ")))
            field->clear();
    }
    // the type field takes any text; the title bar's field filters through its timer
}

// Stores the word first, because the refreshes below run after it. The search panel returns before
// that, so keywords typed there never replace the filter.
void LKMainWindowController::filterTextChanged()
{
    if (panel_ == PanelSearch)
        return; // there the field holds the keywords of the next search
    filterKeyword_ = search_->text();
    if (panel_ == PanelRemote)
        refreshRemoteTransfers();
    else if (filterKeyword_.isEmpty())
        doWholeListClearAndReload(); // with a text the visibility refresh rebuilds it
    updateTransfersVisibility(nullptr);
}

// Handles Enter for all four fields and returns true once the key is dealt with, even if nothing
// was started; other commands return false. On the search panel it reads every field, whichever
// one had the key.
bool LKMainWindowController::control(QLineEdit* field, const QString& command)
{
    if (command != QLatin1String(kInsertNewline))
        return false;
    if (panel_ != PanelSearch) {
        const QString word = search_->text();
        // Enter in a size field remembers nothing, nor does a word of spaces only. The word is
        // stored as typed, not trimmed.
        if (field == search_ && !word.trimmed().isEmpty())
            LKCommonUtil::pushRecentFilter(word);
        return true;
    }
    if (!LKAppUtil::p2pIsOn() || !cc_)
        return true; // the search field is off; Enter in the size fields starts nothing either
    const QString type = typeField_->text();
    const qint64 min = LKStringUtil::searchBoundarySizeToByte(minField_->text());
    const qint64 max = LKStringUtil::searchBoundarySizeToByte(maxField_->text());
    // Bounds are compared only if both are at least 1 byte, so a minimum of 5 with a maximum of 0
    // passes. Equal bounds pass too.
    if (min >= 1 && max >= 1 && min > max) {
        alert(tr2("Min should be less than Max."), tr2("OK"), QString());
        return true;
    }
    const QString keyword = search_->text();
    if (keyword.trimmed().isEmpty()) {
        alert(tr2("Dude you forgot something?"), tr2("OK"), QString());
        return true;
    }
    rebuildPending_ = false; // a rebuild still waiting would bring the last search's hits back
    // The old hits are cleared before the new search starts, so that its first results don't land
    // among them.
    webview_->call(QStringLiteral("rebuildList"), QJsonArray{QJsonArray()});
    lastSearchResultUpdate_ = Clock::now();
    startMlnetSpin();
    cc_->bgDonkeySearch(keyword, min, max, type);
    // Reached only after all checks, so a refused search isn't remembered.
    LKCommonUtil::pushRecentSearch(keyword);
    return true;
}

// Lists searches on the search panel and filter words elsewhere. clear() also deletes the old
// actions, which the menu owns, along with their connections.
void LKMainWindowController::buildRecentMenu()
{
    recentMenu_->clear();
    const bool searching = panel_ == PanelSearch;
    const QStringList words = LKCommonUtil::recentItems(searching);
    recentMenu_->addAction(searching ? tr2("Recent Searches") : tr2("Recent Filters"))->setEnabled(false);
    for (const QString& w : words) {
        if (w.isEmpty())
            continue;
        QString shown = w;
        shown.replace(QLatin1Char('&'), QLatin1String("&&")); // a word, not a shortcut
        QAction* a = recentMenu_->addAction(shown);
        // Captures w and not shown, or the doubled "&" would end up in the field. Choosing a word
        // only fills the field; a search still waits for Enter.
        connect(a, &QAction::triggered, this, [this, w] { search_->setText(w); });
    }
    recentMenu_->addSeparator();
    QAction* clear = recentMenu_->addAction(tr2("Clear Recent"));
    clear->setObjectName(QStringLiteral("clearRecent"));
    clear->setEnabled(!words.isEmpty());
    connect(clear, &QAction::triggered, this, [this] { clearRecentKeyword(); });
}

// Clears only the list that belongs to the present panel; the other one stays.
void LKMainWindowController::clearRecentKeyword()
{
    LKCommonUtil::clearRecent(panel_ == PanelSearch);
}

// Asks the page where the hit's row is, starts the flight from there, then adds the link. The
// flight is only decoration: with the page not loaded, or an answer of another form, the link is
// added without it.
void LKMainWindowController::addSearchResult(const TaskPtr& hit)
{
    if (!isLive(hit) || !cc_)
        return;
    // Link and icon path are copied now, because the page answers later and the callback doesn't
    // hold the task.
    const QString link = hit->uri();
    const QString icon = hit->iconPath();
    if (!webview_->isLoaded()) {
        cc_->bgAddNewTasks(link);
        return;
    }
    QPointer<LKMainWindowController> self(this);
    webview_->runScript(
        LKPageCall::callText(u"getCellPosition", QJsonArray{hit->uiid()}),
        [self, link, icon](const QVariant& answer) {
            // The window may be gone by the time the page answers; the QPointer is then null and
            // nothing here may be touched.
            if (!self)
                return;
            // Expects two numbers with one space between them. "120 40" gives p + q = 160 and a y
            // of 173 in the page, which mapTo() turns into the central widget's coordinates.
            const QStringList pq = answer.toString().split(QLatin1Char(' '));
            if (pq.size() == 2) {
                const double p = pq[0].toDouble(), q = pq[1].toDouble();
                // the page measures from its top, as the window does here
                const QPoint inPage(79 - kSideBarWidth, int(p + q) + 13);
                self->iconview_->move(self->webview_->mapTo(self->centralWidget(), inPage));
                QPixmap pm(icon);
                // A path that can't be loaded gives a null pixmap; the style's file icon takes its
                // place.
                if (pm.isNull())
                    pm = self->style()->standardIcon(QStyle::SP_FileIcon).pixmap(kIconSize, kIconSize);
                self->iconview_->setPixmap(pm.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
                self->startSearchResultAnimation();
            }
            self->cc_->bgAddNewTasks(link);
        });
}

// Flies a copy of iconview_ to the downloading button, so iconview_ must have its place and
// picture before the call. A label left hidden by the last flight is replaced by a new one.
void LKMainWindowController::startSearchResultAnimation()
{
    if (animatedIconView_ && !animatedIconView_->isHidden())
        return; // one flight at a time
    QWidget* content = centralWidget();
    QWidget* target = sbv_->buttonFor(PanelDownloading);
    if (!target)
        return;
    // Points are the icon's lower-left corner, as the flight is drawn from it.
    const QRect t(target->mapTo(content, QPoint(0, 0)), target->size());
    const QPointF e(t.left() + 4, t.top() + 8);
    const QRect s = iconview_->geometry();
    // With iconview_ at y = 200 this gives 200 + 24 = 224, and place() takes off 32, so the copy
    // starts at y = 192.
    const QPointF a(s.left(), s.top() + s.height() * 3.0 / 4.0);
    // Lies 150 pixels above the end point, so the icon comes down onto the button from above.
    const QPointF c2(e.x(), e.y() - 150);
    if (animatedIconView_)
        animatedIconView_->deleteLater();
    auto* view = new QLabel(content);
    view->setObjectName(QStringLiteral("animatedIconView"));
    view->setPixmap(iconview_->pixmap());
    // Lets clicks reach the widgets under the flying icon.
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto place = [view](const QPointF& lowerLeft) { view->move(QPoint(int(lowerLeft.x()), int(lowerLeft.y()) - kIconSize)); };
    view->resize(kIconSize, kIconSize);
    place(a);
    view->show();
    view->raise();
    animatedIconView_ = view;
    // With no duration the end state is reached before this method returns, without an animation
    // or the event loop.
    if (flightDurationMs <= 0) {
        place(e);
        animationDidStop();
        return;
    }
    // A child of the label, so it can't outlive what it moves; otherwise it deletes itself when it
    // stops.
    auto* flight = new QVariantAnimation(view);
    flight->setStartValue(0.0);
    flight->setEndValue(1.0);
    flight->setDuration(flightDurationMs);
    // Changes only the pace, slow at both ends; the path itself comes from cubic().
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    flight->setEasingCurve(easeInOut);
    connect(flight, &QVariantAnimation::valueChanged, view,
            [place, a, c2, e](const QVariant& v) { place(cubic(a, a, c2, e, v.toDouble())); });
    connect(flight, &QVariantAnimation::finished, this, [this] { animationDidStop(); });
    flight->start(QAbstractAnimation::DeleteWhenStopped);
}

// Hides the label but keeps it. Being hidden is what lets startSearchResultAnimation() begin the
// next flight.
void LKMainWindowController::animationDidStop()
{
    if (animatedIconView_)
        animatedIconView_->hide();
}
