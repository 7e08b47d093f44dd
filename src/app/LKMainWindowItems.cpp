// The main window's lists: the pages fed with the item builder's items, the remote panel, the
// speeds and the dock tile.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKPageCall.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKStringUtil.h"

#include <QLineEdit>
#include <QPointer>
#include <QTimer>

using namespace LKMainWindowSupport;

namespace {
// about what one list item takes in a page call, to size the text once
constexpr qsizetype kItemTextSize = 512;
// more than a window's height of items
constexpr int kFirstPartItems = 60;
// the page builds longer lists after their first screenful
constexpr std::size_t kLongList = 200;
} // namespace

// ---------------------------------------------------------------------------------------------
// list items

LKListItemBuilder LKMainWindowController::itemBuilder() const
{
    // looked up again every minute (a new time zone shows soon), and at every build within the
    // day's last hour (the shortest day has 23), so that a new day shows at once
    const RefTime now = Clock::now();
    // The first test catches a clock that was set back: the difference would be negative, thus
    // below 60, and the old day would stay in use until the clock caught up. Up to 23 * 3600 =
    // 82800 seconds after the start of the day, a found value serves for a minute at a time.
    if (now < startOfTodayFoundAt_ || now - startOfTodayFoundAt_ >= 60 || now >= startOfToday_ + 23 * 3600) {
        startOfToday_ = LKStringUtil::startOfToday();
        startOfTodayFoundAt_ = now;
    }
    return LKListItemBuilder(panel_, filterKeyword_, nativeNameWidth(), startOfToday_);
}

// Puts the rebuild off until control is back in the event loop, so that several requests in a row
// cost one rebuild. Leaving the search panel for another local one asks twice, in closeSearchView
// and in sidebarPanelChangedFrom; the second request finds the flag set and returns. The list is
// read when the timer fires, with the panel and filter as they are then.
void LKMainWindowController::wholeListClearAndReload()
{
    if (rebuildPending_)
        return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // The flag may be down by now: updateTransfersVisibility rebuilds directly while a filter
        // is set, and that rebuild has already answered this request.
        if (rebuildPending_)
            doWholeListClearAndReload();
    });
}

void LKMainWindowController::doWholeListClearAndReload()
{
    rebuildPending_ = false;
    const bool search = panel_ == PanelSearch;
    const LKListItemBuilder items = itemBuilder();
    // Without a controller the list is empty, and the page is still told to rebuild.
    const std::vector<TaskPtr> tasks =
        cc_ ? items.tasksFilteredAndSorted(search ? cc_->resultList() : cc_->taskList()) : std::vector<TaskPtr>();
    const QString remote = QString::number(remoteSPLength());
    const QString andThen = QStringLiteral(";updateTransfersVisibility();updateMsgBoxVisibility(") + remote + QLatin1Char(')');
    // A long first list (at start): the panel's first screenful goes alone and is drawn at once;
    // the whole list follows after that frame, read by the page only then.
    const bool firstLong = localPageReady_ && !listGiven_ && !search && tasks.size() > kLongList;
    // Raised only when the page is ready, and after firstLong has read it: a rebuild before that
    // leaves the split to the first list the ready page gets. A short list or a search list uses
    // it up too. With 500 live transfers at start, the first script carries at most 60 items and
    // the second all 500.
    listGiven_ = listGiven_ || localPageReady_;
    if (firstLong) {
        LKPageCall first(u"rebuildList", kFirstPartItems * kItemTextSize);
        first.beginArray();
        int n = 0;
        // Only items the panel shows count towards the 60. Otherwise the first part for the
        // finished panel could fill up with unfinished transfers, which the page hides, and the
        // window would show nothing.
        for (const TaskPtr& t : tasks)
            if (n < kFirstPartItems && isLive(t) && showsInPanel(t)) {
                items.localItem(first, t, true, true);
                ++n;
            }
        first.endArray();
        webview_->runScript(std::move(first).script(andThen));
    }
    // one call for the whole list; the panel's visibility then shows its items
    LKPageCall call(u"rebuildList", qsizetype(tasks.size()) * kItemTextSize);
    call.beginArray();
    // No panel test here, unlike in the first part: the page itself hides what the panel doesn't
    // show, so a switch between local panels needs no rebuild as long as no filter is set.
    for (const TaskPtr& t : tasks)
        if (isLive(t))
            items.localItem(call, t, true, !(search && t->status() == TaskStatusSearchResult));
    call.endArray();
    webview_->runScript(firstLong ? std::move(call).textScript(u"rebuildListAfterFrame", QString(QLatin1Char(',') + remote))
                                  : std::move(call).script(andThen));
}

bool LKMainWindowController::showsInPanel(const TaskPtr& t) const
{
    // as the page's visibility has it
    const bool finished = t->status() == TaskStatusFinished;
    // Downloading means everything not finished, whatever its status; panels other than these two
    // take every transfer.
    return panel_ == PanelFinished ? finished : panel_ == PanelDownloading ? !finished : true;
}

// Only asks for the refresh; itemsRefresh builds the text later. Both flags hold for a whole
// updateItems call, so items with different flags can't share one, and each pair of flags has its
// own kind.
void LKMainWindowController::updateSingleTransfer(const TaskPtr& t, bool noCreation, bool addInvisible)
{
    if (!isLive(t))
        return;
    // The items of a tick go as one call, each as it stands when the call is made.
    static const QString kinds[4] = {QStringLiteral("updateItems"), QStringLiteral("updateItems atTop"),
                                     QStringLiteral("updateItems noCreation"), QStringLiteral("updateItems noCreation atTop")};
    // The order of the kinds must fit this index: noCreation true with addInvisible false gives 1
    // * 2 + 0 = 2, "updateItems noCreation". The QPointer makes the callback return an empty
    // script when the window is gone by then.
    webview_->refreshItem(kinds[int(noCreation) * 2 + int(addInvisible)], t->uiid(), QVariant::fromValue(t),
                          [self = QPointer(this), noCreation, addInvisible](const QVariantList& items) {
                              return self ? self->itemsRefresh(items, noCreation, addInvisible) : QString();
                          });
}

QString LKMainWindowController::itemsRefresh(const QVariantList& items, bool noCreation, bool addInvisible) const
{
    const LKListItemBuilder builder = itemBuilder();
    LKPageCall call(u"updateItems", items.size() * kItemTextSize);
    call.beginArray();
    int written = 0;
    for (const QVariant& item : items) {
        const TaskPtr t = taskFromVariant(item);
        // Tested again although updateSingleTransfer did so: the transfer may have been removed
        // since the request. If no item is left, the result is an empty string, not a call with an
        // empty array.
        if (!isLive(t))
            continue;
        builder.localItem(call, t, true, !(panel_ == PanelSearch && t->status() == TaskStatusSearchResult));
        ++written;
    }
    call.endArray().boolean(noCreation).boolean(addInvisible);
    return written > 0 ? std::move(call).script() : QString();
}

// Without a filter the page can sort out by itself what to show. With one, the list is rebuilt and
// the page asked how many items remain, to choose between the empty-list message and the message
// box. In the search panel the field holds keywords, so its text doesn't count as a filter. t may
// be null when no single transfer changed.
void LKMainWindowController::updateTransfersVisibility(const TaskPtr& t)
{
    if (t)
        updateSingleTransfer(t, false, true);
    const bool filtering = !search_->text().isEmpty() && panel_ != PanelSearch;
    if (!filtering) {
        // Every status change asks for it: one pass over the list per tick is enough.
        webview_->callOnce(QStringLiteral("updateTransfersVisibility"));
        webview_->callOnce(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
        return;
    }
    // Rebuilt directly, not through wholeListClearAndReload: put off to the event loop, the
    // rebuild would come after the count asked for below, which would then be that of the old
    // items.
    doWholeListClearAndReload();
    webview_->call(QStringLiteral("updateTransfersVisibility"));
    if (!cc_) {
        updateMsgBoxVisibility(webview_);
        return;
    }
    const bool remote = panel_ == PanelRemote;
    if (remote ? cc_->remoteList().empty() : cc_->taskList().empty()) {
        showEmptyList();
        return;
    }
    (remote ? cloudView_ : webview_)->call(QStringLiteral("onshowTransfers"), {}, [self = QPointer(this)](const QVariant& shown) {
        if (!self)
            return;
        // An answer that isn't a number also converts to 0 and so shows the empty-list message.
        if (shown.toInt() == 0)
            self->showEmptyList();
        else
            self->updateMsgBoxVisibility(self->webview_);
    });
}

void LKMainWindowController::updateMsgBoxVisibility(LKListView* view)
{
    view->call(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
}

void LKMainWindowController::refreshSearchResultList(bool finished)
{
    if (panel_ != PanelSearch || !LKAppUtil::p2pIsOn() || !cc_)
        return;
    std::vector<TaskPtr> hits = cc_->resultList();
    if (finished)
        std::stable_sort(hits.begin(), hits.end(),
                         [](const TaskPtr& a, const TaskPtr& b) { return a->availability() > b->availability(); });
    // Done before the time check below, so that the spinner goes with the first refresh even if
    // that one sends no results.
    if (searchSpinning_) {
        webview_->call(QStringLiteral("hideMessage"));
        searchSpinning_ = false;
    }
    const RefTime now = Clock::now();
    // At most one batch per 0.1 seconds while the search runs: after one at 0.00, a call at 0.05
    // is dropped and one at 0.12 goes through. Nothing is lost, as each batch holds the whole
    // result list, and the final call is never dropped.
    if (!finished && now - lastSearchResultUpdate_ < 0.1)
        return;
    lastSearchResultUpdate_ = now;
    const QFont font = LKWebViewCommandReceiver::nameFont();
    const int width = nativeNameWidth();
    QJsonArray batch;
    for (const TaskPtr& h : hits) {
        if (!h)
            continue;
        QJsonObject d;
        d.insert(QStringLiteral("id"), h->uiid());
        d.insert(QStringLiteral("state"), QStringLiteral("search-result"));
        d.insert(QStringLiteral("type"), h->typeString());
        d.insert(QStringLiteral("icon"), h->iconPath());
        d.insert(QStringLiteral("name"), h->name());
        // The full name goes along in "name"; only this copy is shortened to the column's width.
        d.insert(QStringLiteral("shownName"), LKWebViewCommandReceiver::stringByTruncateMiddle(h->name(), width, font));
        d.insert(QStringLiteral("sizeTotal"), LKStringUtil::byteToHumanReadable(h->filesize()));
        batch.append(d);
    }
    webview_->call(QStringLiteral("appendSearchResults"), QJsonArray{batch, finished});
}

int LKMainWindowController::nativeNameWidth() const
{
    // In a window narrower than its fixed columns the difference is negative; the name then gets a
    // width of 0.
    return std::max(0, width() - kSideBarWidth - kLeftColumn - kRightColumn);
}

void LKMainWindowController::showEmptyList(const QString& reason)
{
    // A keyword still waits to be searched, so it is too early to say that nothing matches.
    if (panel_ == PanelSearch && cc_ && !cc_->waitingToSearch().isEmpty())
        return;
    // With the flag left up, the next refreshSearchResultList would take this message for the
    // spinner and hide it.
    if (panel_ == PanelSearch)
        searchSpinning_ = false; // the message takes the spinner's place
    const QString text = panel_ != PanelSearch ? tr2("No matching transfer") : reason.isEmpty() ? tr2("No matching file") : reason;
    shownView()->call(QStringLiteral("showMessage"), QJsonArray{text, 0});
}

void LKMainWindowController::p2pIsTurnedOnInPrefs()
{
    // the field was off while P2P was: it takes keywords again
    if (LKAppUtil::p2pIsOn())
        updateControlsForSearchPanel(true);
}

void LKMainWindowController::startMlnetSpin()
{
    webview_->call(QStringLiteral("startSpinner"));
    // Gives the element its running id back; if the page has no "stop-spin" element, jQuery
    // matches nothing and the line has no effect.
    webview_->runScript(QStringLiteral("$('#stop-spin').attr('id','spinner')"));
    // Tells refreshSearchResultList that there is a spinner to take away.
    searchSpinning_ = true;
}

void LKMainWindowController::updateSpeedLimitButtonImage()
{
    const bool on = defaults().boolForKey(QLatin1String(K::OverallDownloadLimit))
        || defaults().boolForKey(QLatin1String(K::P2PUploadLimit));
    webview_->call(QStringLiteral("setElementClass"),
                   QJsonArray{QStringLiteral("bottom-wrapper"), on ? QStringLiteral("sl-enabled") : QStringLiteral("sl-disabled")});
}

void LKMainWindowController::refreshRemoteTransfers()
{
    if (panel_ != PanelRemote || !cc_)
        return;
    const LKListItemBuilder items = itemBuilder();
    const std::vector<LKRemoteRecord> records = items.remoteRecordsFilteredAndSorted(cc_->remoteList());
    const QJsonArray groups = items.remoteGroups(records, [this](const QString& serial) { return cc_->hostName(serial); });
    cloudView_->call(QStringLiteral("rebuildRemote"), QJsonArray{groups});
    // An empty list has two meanings: without a filter there are no remote transfers and the
    // message box decides what to show, with one nothing matched.
    if (records.empty()) {
        if (search_->text().isEmpty())
            updateMsgBoxVisibility(cloudView_);
        else
            showEmptyList();
    }
}

void LKMainWindowController::updateSingleRemoteTransfer(const QVariantMap& update)
{
    if (panel_ != PanelRemote)
        return;
    // An update lacking one of these keys is dropped whole. "icon" and "replace" are optional and
    // read as empty text when absent.
    for (const char* key : {"uiid", "url", "name", "status", "size"})
        if (!update.contains(QLatin1String(key)))
            return;
    const QString uiid = update.value(QStringLiteral("uiid")).toString();
    const qint64 size = update.value(QStringLiteral("size")).toLongLong();
    const QString replace = update.value(QStringLiteral("replace")).toString();
    // "replace" holds the id of an item already in the page, which turns into this transfer; no
    // separate item update follows.
    if (!replace.isEmpty()) {
        cloudView_->call(QStringLiteral("replaceTorrentFileWithP2PTransfer"),
                         QJsonArray{replace, uiid, update.value(QStringLiteral("name")).toString(),
                                    update.value(QStringLiteral("icon")).toString(), LKStringUtil::byteToHumanReadable(size)});
        return;
    }
    LKRemoteRecord r;
    r.URL = update.value(QStringLiteral("url")).toString();
    r.name = update.value(QStringLiteral("name")).toString();
    r.status = update.value(QStringLiteral("status")).toString();
    r.filesize = size;
    r.iconPath = update.value(QStringLiteral("icon")).toString();
    QJsonObject d = itemBuilder().remoteItem(r);
    d.insert(QStringLiteral("id"), uiid); // the update names its item
    cloudView_->call(QStringLiteral("updateRemoteItem"), QJsonArray{d});
}

// The list is read by position: 0 and 1 are the two rate texts, 2 the ids of the transfers to
// refresh, 3 the dock tile's percentage. A shorter list is ignored. The rates and the tile are set
// even when no ids are given.
void LKMainWindowController::updateGlobalSpeeds(const QVariantList& speeds)
{
    if (speeds.size() < 4)
        return;
    webview_->call(QStringLiteral("setRates"), QJsonArray{speeds.at(0).toString(), speeds.at(1).toString()});
    dockTile_.percentage = speeds.at(3).toLongLong();
    if (dockTileChanged)
        dockTileChanged(dockTile_);
    // one batch for every transfer the governor names
    const QStringList ids = speeds.at(2).toStringList();
    if (ids.isEmpty() || !cc_)
        return;
    const LKListItemBuilder items = itemBuilder();
    LKPageCall call(u"updateItems", ids.size() * kItemTextSize);
    call.beginArray();
    int written = 0;
    for (const TaskPtr& t : cc_->tasksWithUiids(ids))
        if (isLive(t)) {
            items.localItem(call, t, true, true);
            ++written;
        }
    // The same two flags as in itemsRefresh, noCreation and addInvisible, both off.
    call.endArray().boolean(false).boolean(false);
    if (written > 0)
        webview_->runScript(std::move(call).script());
}

// An active application resets the counter, so the badge shows only what came in while it was
// inactive. Without an applicationIsActive callback it counts as inactive.
void LKMainWindowController::updateDockTile()
{
    const qint64 old = dockCounter_;
    const bool active = applicationIsActive && applicationIsActive();
    if (active)
        dockCounter_ = 0;
    dockTile_.badge = (!active && dockCounter_ > 0) ? QString::number(dockCounter_) : QString();
    if (dockTileChanged)
        dockTileChanged(dockTile_);
    // Called while the counter is positive and once more when it falls to 0. With a counter of 3,
    // activation makes old 3 and the counter 0, so the icon is told false; the next call finds 0
    // and 0 and stays quiet.
    if (statusIconChanged && (dockCounter_ >= 1 || old >= 1))
        statusIconChanged(dockCounter_ >= 1);
}

void LKMainWindowController::fileNotFoundWhenOpenTask(const TaskPtr& t)
{
    if (!t)
        return;
    const int answer = alert(tr2("File not available."), tr2("Cancel"), tr2("Remove Transfer"), tr2("Redownload"));
    if (answer == kAlertSecondButtonReturn && cc_)
        cc_->bgRedownloadTask(t);
    else if (answer == kAlertThirdButtonReturn)
        removeTransfer(t, false, 1);
}
