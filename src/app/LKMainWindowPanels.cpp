// The window's panels: the side bar's switch between them and the slide of the remote page over
// the local one.
#include "LKListView.h"
#include "LKMainWindowController.h"
#include "LKSearchBG.h"
#include "LKSideBarView.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>


// Dims what lies under it towards the dark backdrop: a page's own opacity is unreliable on a web
// view, so the local page is darkened by painting over it.
class LKDimOverlay : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)
public:
    explicit LKDimOverlay(QWidget* parent) : QWidget(parent)
    {
        // Clicks pass through to the page below, which stays usable while dimmed.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("localDim"));
        hide();
    }
    double opacity() const { return opacity_; }
    // 1.0 means no dimming, and the overlay hides. Being a property, it can be driven by the fade
    // in switchRemote.
    void setOpacity(double o)
    {
        opacity_ = o;
        setVisible(o < 1.0);
        raise();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The opacity is the page's, so the paint takes the remainder: at 0.7 the alpha is int(0.3
        // * 255) = 76.
        QPainter(this).fillRect(rect(), QColor(30, 30, 30, int((1.0 - opacity_) * 255)));
    }

private:
    double opacity_ = 1.0;
};

namespace {
namespace K = LKDefaultsKey;

Defaults& defaults() { return Defaults::standard(); }

// The pages' area lays its children out itself: the remote page is placed, not stacked.
class PageArea : public QWidget {
public:
    PageArea(QWidget* parent, std::function<void()> layOut) : QWidget(parent), layOut_(std::move(layOut)) {}

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QWidget::resizeEvent(e);
        // Reaches the window's layOutPages, which uses all the widgets made in buildPageArea; the
        // area must not get a resize event before they exist.
        layOut_();
    }

private:
    std::function<void()> layOut_;
};

QEasingCurve easeOut()
{
    QEasingCurve c(QEasingCurve::BezierSpline);
    // The control points (0, 0) and (0.58, 1) give a curve that starts fast and slows down towards
    // the end.
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
}
} // namespace

void LKMainWindowController::buildPageArea(QWidget* parent)
{
    pages_ = new PageArea(parent, [this] { layOutPages(); });
    blackBoard_ = new QWidget(pages_);
    blackBoard_->setObjectName(QStringLiteral("blackBoard"));
    blackBoard_->setAutoFillBackground(true);
    QPalette dark = blackBoard_->palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    blackBoard_->setPalette(dark);
    blackBoard_->hide();

    webviewContainer_ = new QWidget(pages_);
    webviewContainer_->setObjectName(QStringLiteral("webviewContainer"));
    auto* holder = new QVBoxLayout(webviewContainer_);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->setSpacing(0);
    searchBoundaryContainer_ = new LKSearchBG(webviewContainer_);
    searchBoundaryContainer_->setObjectName(QStringLiteral("searchBoundaryContainer"));
    searchBoundaryContainer_->setFixedHeight(28);
    searchBoundaryContainer_->hide();
    holder->addWidget(searchBoundaryContainer_);
    webview_ = new LKListView(QStringLiteral("local"), receiver_, webviewContainer_);
    webview_->setObjectName(QStringLiteral("webview"));
    holder->addWidget(webview_, 1);
    // Not added to the layout, which would stack it below the page instead of over it; layOutPages
    // gives it the container's full size.
    dim_ = new LKDimOverlay(webviewContainer_);

    cloudView_ = new LKListView(QStringLiteral("cloud"), receiver_, pages_);
    cloudView_->setObjectName(QStringLiteral("cloudView"));
    cloudView_->hide();
}

void LKMainWindowController::buildPanelMenu()
{
    auto* menu = menuBar()->addMenu(QCoreApplication::translate("LKMainWindowController", "&View"));
    menu->setObjectName(QStringLiteral("panelMenu"));
    const std::pair<int, const char*> panels[] = {
        {PanelAll, "All Transfers"}, {PanelDownloading, "Downloading"}, {PanelFinished, "Finished"},
        {PanelSearch, "Search"}, {PanelRemote, "Remote Transfers"},
    };
    // no keys: Ctrl+1 already brings the main window up
    for (const auto& [tag, title] : panels) {
        QAction* a = menu->addAction(QCoreApplication::translate("LKMainWindowController", title));
        a->setData(tag);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, a] { mainMenuSwitchPanel(a); });
    }
    // The marks are set at each opening because the panel also changes through the side bar, and
    // because a checkable action toggles itself when chosen, even for the current panel.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        for (QAction* a : menu->actions())
            a->setChecked(a->data().toInt() == panel_);
    });
}

double LKMainWindowController::localPageOpacity() const
{
    return dim_->opacity();
}

void LKMainWindowController::layOutPages()
{
    const QRect r = pages_->rect();
    blackBoard_->setGeometry(r);
    webviewContainer_->setGeometry(r);
    dim_->setGeometry(webviewContainer_->rect());
    // The local page and its overlay have followed the resize by now; placing the remote page too
    // would fight the running animation.
    if (overlapAnimation_ > 0)
        return; // the slide places the remote page
    const bool remote = panel_ == PanelRemote;
    // Outside its panel the remote page is parked one width to the right, at x = 800 in an area
    // 800 wide, where the next slide starts.
    cloudView_->setGeometry(remote ? r : r.translated(r.width(), 0));
    cloudView_->setVisible(remote);
    cloudView_->raise();
    dim_->setOpacity(remote ? 0.7 : 1.0);
}

void LKMainWindowController::mainMenuSwitchPanel(QObject* sender)
{
    // A sender that is neither a side bar button nor an action with a number leads to the full
    // list.
    int to = PanelAll;
    if (auto* b = qobject_cast<LKSideBarButton*>(sender))
        to = b->tag();
    else if (auto* a = qobject_cast<QAction*>(sender); a && a->data().canConvert<int>())
        to = a->data().toInt();
    mainMenuSwitchPanel(to);
}

void LKMainWindowController::mainMenuSwitchPanel(int panel)
{
    switch (panel) {
    case PanelAll: case PanelDownloading: case PanelFinished: case PanelSearch: case PanelRemote: break;
    default: panel = PanelAll;
    }
    sidebarPanelChangedFrom(panel_, panel);
    // Read after the switch, so it is the new panel that is stored and signalled, even when it was
    // already the current one.
    defaults().setInteger(panel_, QLatin1String(K::ExitFromTab));
    Q_EMIT sideBarPanelChanged(panel_);
}

void LKMainWindowController::sidebarPanelChangedFrom(int from, int to)
{
    if (from == to)
        return;
    // Set before anything else: the rebuilds, refreshRemoteTransfers and endSwitch all go by
    // panel_.
    panel_ = to;
    if (to == PanelSearch)
        openSearchView();
    else if (from == PanelSearch)
        closeSearchView();
    if (to == PanelRemote) {
        // No panel has the id 0; coming from it, there is no slide and no refresh that goes with
        // it.
        if (from != 0)
            switchRemote(from == PanelSearch);
    } else {
        if (from == PanelRemote)
            switchRemote(to == PanelSearch);
        // The page then holds a filtered list or search results, which don't fit the new panel. In
        // other cases it keeps its items and updatePanel only changes which are shown.
        if (!search_->text().isEmpty() || from == PanelSearch) {
            clearFilterField();
            webview_->call(QStringLiteral("hideMessage"));
            wholeListClearAndReload();
        }
        webview_->call(QStringLiteral("updatePanel"), QJsonArray{to});
        updateTransfersVisibility(nullptr);
    }
    if (to == PanelSearch)
        search_->setFocus(Qt::OtherFocusReason);
    else
        (to == PanelRemote ? cloudView_ : webview_)->setFocus(Qt::OtherFocusReason);
}

// Slides the remote page in or out, depending on panel_, which must already be the new one.
// fromSearch tells that the search panel is at the other end: left on the way to the remote page,
// entered on the way back.
void LKMainWindowController::switchRemote(bool fromSearch)
{
    if (!search_->text().isEmpty())
        clearFilterField();
    // A slide still under way ends where it is; the new one starts from there.
    if (switchAnimation_) {
        QAbstractAnimation* old = switchAnimation_;
        // Cleared before stop(), so that the finished handler, should it still run, sees a foreign
        // group and returns. The old slide's end is therefore run here by hand, which keeps
        // overlapAnimation_ balanced.
        switchAnimation_ = nullptr;
        old->stop();
        old->deleteLater();
        if (switchEnd_)
            std::exchange(switchEnd_, {})();
    }
    ++overlapAnimation_;
    const bool towardsRemote = panel_ == PanelRemote;
    const QRect r = pages_->rect();
    QRect cloudTarget = r;
    double dimTarget = 0.7;
    if (towardsRemote) {
        refreshRemoteTransfers();
        // closeSearchView has just hidden the bar; it is shown again so that it doesn't vanish
        // while the local page is still in sight. endSwitch hides it.
        if (fromSearch)
            searchBoundaryContainer_->show();
        // A page still visible from an interrupted slide keeps its place, and the new slide goes
        // on from there.
        if (!cloudView_->isVisible())
            cloudView_->setGeometry(r.translated(r.width(), 0));
        updateMsgBoxVisibility(cloudView_);
    } else {
        webviewContainer_->show();
        // The filter may have been cleared on the way to the remote page without a rebuild of the
        // local list.
        wholeListClearAndReload();
        cloudTarget = r.translated(r.width(), 0);
        dimTarget = 1.0;
        dim_->setOpacity(0.7);
    }
    cloudView_->show();
    cloudView_->raise();
    blackBoard_->show();
    blackBoard_->lower();
    // Held in a member so that a slide that finishes, is interrupted or has no duration ends the
    // same way. Each caller empties the member as it calls, so the end runs once per slide.
    switchEnd_ = [this, towardsRemote, fromSearch] { endSwitch(towardsRemote, fromSearch); };
    if (switchDurationMs <= 0) {
        cloudView_->setGeometry(cloudTarget);
        dim_->setOpacity(dimTarget);
        std::exchange(switchEnd_, {})();
    } else {
        auto* group = new QParallelAnimationGroup(this);
        auto* fade = new QPropertyAnimation(dim_, "opacity", group);
        // No start value is set, so the animation begins at the property's current value; the same
        // goes for the geometry below.
        fade->setEndValue(dimTarget);
        auto* slide = new QPropertyAnimation(cloudView_, "geometry", group);
        slide->setEndValue(cloudTarget);
        for (QPropertyAnimation* a : {fade, slide}) {
            a->setDuration(switchDurationMs);
            a->setEasingCurve(easeOut());
        }
        switchAnimation_ = group;
        connect(group, &QAbstractAnimation::finished, this, [this, group] {
            if (switchAnimation_ != group)
                return;
            switchAnimation_ = nullptr;
            group->deleteLater();
            if (switchEnd_)
                std::exchange(switchEnd_, {})();
        });
        group->start();
    }
    if (cc_)
        cc_->bgUpdateTopButtonsStatus();
}

void LKMainWindowController::endSwitch(bool towardsRemote, bool fromSearch)
{
    --overlapAnimation_;
    if (overlapAnimation_ == 0) {
        blackBoard_->hide();
        // Goes by the current panel, not the slide's direction, since an interrupted slide ends
        // when panel_ has already moved on.
        cloudView_->setVisible(panel_ == PanelRemote);
    }
    // On a quick way from search to remote and back, the first slide's end runs with panel_ at
    // PanelSearch again, and the bar must stay.
    if (towardsRemote && fromSearch && panel_ != PanelSearch)
        searchBoundaryContainer_->hide();
}

void LKMainWindowController::clearFilterField()
{
    // Keeps clear() from reaching the field's handlers as if the user had typed. The keyword is
    // therefore emptied by hand, and a rebuild is left to the callers.
    const QSignalBlocker quiet(search_);
    filterTimer_->stop(); // a filter still waiting for the typing to pause is void
    search_->clear();
    filterKeyword_.clear();
}

void LKMainWindowController::openSearchView()
{
    searchBoundaryContainer_->show();
    clearFilterField();
    search_->setPlaceholderText(QCoreApplication::translate("LKMainWindowController", "Search eD2k"));
    updateControlsForSearchPanel(false);
    wholeListClearAndReload();
}

void LKMainWindowController::closeSearchView()
{
    if (cc_)
        cc_->stopMlnetSearch();
    searchSpinning_ = false;
    // May stand before the filter is cleared, because the rebuild runs only after control is back
    // in the event loop.
    wholeListClearAndReload();
    searchBoundaryContainer_->hide();
    clearFilterField();
    for (QLineEdit* field : {typeField_, minField_, maxField_})
        field->clear();
    // The field may have been disabled in the search panel while P2P was off; as a filter it has
    // to take text again.
    search_->setEnabled(true);
    search_->setPlaceholderText(QCoreApplication::translate("LKMainWindowController", "Filter"));
}

#include "LKMainWindowPanels.moc"
