// The main window's actions: the transfer commands of the menus and buttons, copy and the report
// of a broken transfer.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "core/LKURLUtil.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QTextEdit>
#include <QUrl>
#include <QWebEnginePage>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// actions

TaskPtr LKMainWindowController::obtainTask(const QString& uiid)
{
    // Remote ids are turned away here, so a caller holding one gets null and has to take another
    // way, as getURL does.
    if (!cc_ || uiid.startsWith(QLatin1String(LKWebViewCommandReceiver::kRemotePrefix)))
        return nullptr;
    // The same id is looked up in the search hits or in the transfers depending on the panel
    // shown, so the result holds for the panel at the time of the call. No match gives null, which
    // callers must check.
    const std::vector<TaskPtr> list = panel_ == PanelSearch ? cc_->resultList() : cc_->taskList();
    for (const TaskPtr& t : list)
        if (t && t->uiid() == uiid)
            return t;
    return nullptr;
}

// A null string means there is no link to give; copyToClipboard tells that apart from an empty one
// and leaves the clipboard as it was.
QString LKMainWindowController::getURL(const QString& uiid)
{
    if (uiid.startsWith(QLatin1String(LKWebViewCommandReceiver::kRemotePrefix))) {
        // the digest is the last part: a serial could hold a "-" itself
        const qsizetype dash = uiid.lastIndexOf(QLatin1Char('-'));
        if (dash < 0 || !cc_)
            return QString();
        return cc_->getRemoteURL(uiid.mid(dash + 1, 32));
    }
    const TaskPtr t = obtainTask(uiid);
    if (!t)
        return QString();
    // A torrent's link is put together from its hash and name. The name is encoded because a raw
    // "&" in it would end the dn parameter early.
    if (t->isTorrent())
        return QLatin1String(LKURLUtil::kMagnetPrefix) + t->p2pTaskHash() + QStringLiteral("&dn=") + LKURLUtil::urlEncode(t->name());
    return t->uri();
}

// One entry point for a single transfer: its status, not the command clicked, decides whether it
// starts, pauses, opens or is added from the search hits.
void LKMainWindowController::pauseResumeOpen(const QString& uiid)
{
    const TaskPtr t = obtainTask(uiid);
    if (!isLive(t) || !cc_)
        return;
    const qint64 s = t->status();
    // Starting a P2P transfer needs P2P on or mlnet already running. When neither holds the user
    // is asked first, and the branch returns on either answer: Enable has started the transfer by
    // then, and Cancel leaves it as it was.
    if (t->isP2P() && (s == TaskStatusPause || s == TaskStatusActiveAtLastQuit) && !LKAppUtil::p2pIsOn() && !cc_->mlnetIsRunning()) {
        const int answer = alert(tr2("Larkspan needs to enable P2P functions to proceed. Do you want to enable P2P?"),
                                 tr2("Enable"), tr2("Cancel"));
        if (answer == kAlertFirstButtonReturn) {
            // The setting is written before the start, so that the start already finds P2P
            // enabled.
            defaults().setInteger(P2PModeLocal, QLatin1String(K::P2PSwitch));
            cc_->bgStartTask(t);
        }
        return;
    }
    // Each status from TaskStatusError upward counts as a failure to start again. As this range is
    // tested first, a status handled further down must have a value below TaskStatusError to reach
    // its branch.
    if (s == TaskStatusInit || s == TaskStatusPause || s >= TaskStatusError)
        cc_->bgStartTask(t);
    else if (s == TaskStatusActive || s == TaskStatusPrepare || s == TaskStatusInQueue)
        cc_->bgPauseTask(t);
    else if (s == TaskStatusFinished)
        cc_->bgOpenTask(t, -1);
    else if (s == TaskStatusSearchResult)
        addSearchResult(t);
}

void LKMainWindowController::pauseAllClicked(const std::optional<QStringList>& selection)
{
    if (!cc_)
        return;
    // The remote panel acts on all its transfers and ignores the selection; false pauses them, and
    // resumeAllClicked passes true to start them.
    if (panel_ == PanelRemote) {
        cc_->pauseStartAllRemoteTasks(false);
        cc_->bgUpdateTopButtonsStatus();
        return;
    }
    // One step in the controller: pausing them one by one would let the queue start the waiting
    // transfers between the pauses.
    cc_->bgPauseAllTasks(selection.value_or(QStringList()));
}

void LKMainWindowController::resumeAllClicked(const std::optional<QStringList>& selection)
{
    if (!cc_)
        return;
    if (panel_ == PanelRemote) {
        cc_->pauseStartAllRemoteTasks(true);
        cc_->bgUpdateTopButtonsStatus();
        return;
    }
    cc_->bgResumeAllTasks(selection.value_or(QStringList()));
}

bool LKMainWindowController::okToRemoveTask(const TaskPtr& t)
{
    // Only a live transfer that is active or preparing is worth a question; the others go without
    // one.
    if (!isLive(t))
        return true;
    const qint64 s = t->status();
    if (s == TaskStatusActive || s == TaskStatusPrepare) {
        // only an explicit "Yes" removes: no answer (no alert could show) keeps the transfer
        AlertRequest question;
        question.title = tr2("The transfer is active. Sure to remove?");
        question.text = tr2("The part downloaded so far is deleted.");
        question.rightButton = tr2("Cancel");
        question.leftButton = tr2("Yes");
        // The second button is the left one, "Yes". Comparing with it, rather than ruling out
        // Cancel, makes each other result count as a no.
        return AlertPresenter::present(question) == kAlertSecondButtonReturn;
    }
    return true;
}

// Asks through okToRemoveTask for each transfer, so removing several can show several alerts. A
// refusal leaves both the page's item and the transfer alone.
void LKMainWindowController::removeTransfer(const TaskPtr& t, bool removeData, int allowContinueQueue)
{
    if (!t || !okToRemoveTask(t))
        return;
    webview_->call(QStringLiteral("removeTransfer"), QJsonArray{t->uiid()});
    if (cc_)
        cc_->bgRemoveTask(t, removeData, allowContinueQueue);
}

// Answers from the lists that selectionChangedInPage keeps, without a round trip to the page. The
// view shown picks the list, not panel_.
QStringList LKMainWindowController::selectedIds()
{
    return shownView() == cloudView_ ? remoteSelection_ : localSelection_;
}

int LKMainWindowController::selectedTasksCount()
{
    return int(selectedIds().size());
}

void LKMainWindowController::selectionChangedInPage(bool remote, const QStringList& ids)
{
    (remote ? remoteSelection_ : localSelection_) = ids;
}

void LKMainWindowController::mainMenuTransferAction(QAction* item)
{
    if (!item || !cc_ || selectedTasksCount() < 1)
        return;
    // This is a copy: an alert shown during the loops below may let the page report a new
    // selection, and the loops still finish with the ids they began with.
    const QStringList ids = selectedIds();
    if (ids.isEmpty())
        return;
    const int tag = reducedTag(item->data().toInt());
    switch (tag) {
    case TagPause:
        if (ids.size() == 1)
            pauseResumeOpen(ids.first());
        else
            pauseAllClicked(ids);
        break;
    // A single id goes through pauseResumeOpen, which can offer to enable P2P; several go to the
    // controller in one step.
    case TagResume:
        if (panel_ == PanelSearch) {
            // "Start Download" of several hits downloads each; only the first flies
            for (const QString& id : ids)
                if (const TaskPtr hit = obtainTask(id))
                    addSearchResult(hit);
        } else if (ids.size() == 1)
            pauseResumeOpen(ids.first());
        else
            resumeAllClicked(ids);
        break;
    case TagOpen:
    case TagReveal:
        for (const QString& id : ids)
            if (const TaskPtr t = obtainTask(id))
                cc_->bgOpenTask(t, tag == TagOpen ? 0 : 1);
        break;
    case TagRemove:
    case TagRemoveOther:
        // Remote transfers have no choice about their data, so TagRemoveOther does nothing here,
        // and neither does a selection of several.
        if (panel_ == PanelRemote) {
            if (ids.size() == 1 && tag == TagRemove)
                removeRemoteTaskWithUIID(ids.first());
            break;
        }
        {
            // TagRemove follows the user's setting and TagRemoveOther does the opposite: with the
            // setting on, the first removes the data and the second keeps it.
            const bool trash = defaults().boolForKey(QLatin1String(K::TrashFileOnRemove));
            const bool removeData = tag == TagRemove ? trash : !trash;
            // The last argument is 0 for each id but the last, which gets the count: three ids
            // pass 0, 0 and 3.
            for (qsizetype i = 0; i < ids.size(); ++i)
                if (const TaskPtr t = obtainTask(ids.at(i)))
                    removeTransfer(t, removeData, i == ids.size() - 1 ? int(ids.size()) : 0);
        }
        break;
    default:
        break;
    }
}

void LKMainWindowController::mainMenuRemoveAllOrCompleted(QAction* item)
{
    if (!item || !cc_)
        return;
    // The context menu's item carries the same tag raised by kContextTagOffset, so both values
    // have to be tested.
    const bool finishedOnly = item->data().toInt() == TagRemoveAllFinished
        || item->data().toInt() == TagRemoveAllFinished + kContextTagOffset;
    const bool remote = panel_ == PanelRemote;
    QString message, left;
    if (finishedOnly) {
        message = remote ? tr2("Sure to remove all remote complete transfers?") : tr2("Sure to remove all complete transfers?");
        left = remote ? tr2("Remove All Remote Complete") : tr2("Remove All Complete");
    } else {
        message = remote ? tr2("Sure to remove ALL remote transfers?") : tr2("Sure to remove ALL transfers?");
        left = remote ? tr2("Remove All Remote") : tr2("Remove All");
    }
    // Cancel is the first button here, so removal goes ahead only on the second.
    if (alert(message, tr2("Cancel"), left) != kAlertSecondButtonReturn)
        return;
    if (remote) {
        // The ids of the remote transfers come from the page, and its answer arrives after this
        // method has returned. The window may be gone by then, hence the guarded pointer.
        cloudView_->call(QStringLiteral("getAllRemote"), QJsonArray{finishedOnly}, [self = QPointer(this)](const QVariant& answer) {
            if (!self)
                return;
            // An answer that is not a JSON array parses to an empty one, so nothing is removed;
            // entries other than strings are skipped.
            for (const QVariant& v : QJsonDocument::fromJson(answer.toString().toUtf8()).array().toVariantList())
                if (v.typeId() == QMetaType::QString)
                    self->removeRemoteTaskWithUIID(v.toString());
        });
    } else {
        cc_->bgRemoveAll(finishedOnly);
    }
}

void LKMainWindowController::copy()
{
    // The order decides who gets the command: a focused text edit, then selected text in the
    // search field, then the page. A text edit ends it even with nothing selected.
    if (QWidget* focus = QApplication::focusWidget(); focus && qobject_cast<QTextEdit*>(focus)) {
        qobject_cast<QTextEdit*>(focus)->copy();
        return;
    }
    // Focus alone is not enough: with no text selected in the search field, the links of the
    // selected transfers are copied instead.
    if (search_->hasFocus() && search_->hasSelectedText()) {
        search_->copy();
        return;
    }
    // the page's selection is here already; only a rename in progress needs the page's word
    const QStringList ids = selectedTasksCount() > 0 ? selectedIds() : QStringList();
    // The ids are taken now and travel with the question, so a selection changed before the answer
    // does not alter what is copied. The view is held too, as another one may be shown by then.
    shownView()->call(QStringLiteral("isRenaming"), {}, [self = QPointer(this), view = QPointer(shownView()), ids](const QVariant& renaming) {
        if (!self || !view)
            return;
        if (renaming.toBool())
            view->page()->triggerAction(QWebEnginePage::Copy);
        else
            self->copyLinks(ids);
    });
}

void LKMainWindowController::copyLinks(const QStringList& ids)
{
    if (ids.isEmpty())
        return;

    if (ids.size() == 1) {
        copyToClipboard(getURL(ids.first()));
        return;
    }
    // Ids without a link are left out and each link ends its own line, so links a and b give
    // "a\nb\n".
    QString text;
    for (const QString& id : ids) {
        const QString link = getURL(id);
        if (!link.isEmpty())
            text += link + QLatin1Char('\n');
    }
    if (!text.isEmpty())
        copyToClipboard(text);
}

void LKMainWindowController::copyToClipboard(const QString& text)
{
    // Tests for null, not empty: null is getURL's sign that nothing was found, and the user's
    // clipboard should survive that.
    if (text.isNull())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    // The text is offered twice, as explicit UTF-8 bytes and as Qt's usual text, for programs that
    // ask for either format. The clipboard takes ownership of data, so it must not be deleted
    // here.
    data->setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
    data->setText(text);
    clipboard->setMimeData(data);
}

void LKMainWindowController::reportBrokenTransfer()
{
    if (panel_ == PanelRemote)
        return;
    const QStringList ids = selectedIds();
    // A report is about exactly one transfer; with none or several selected the command does
    // nothing.
    if (ids.size() != 1)
        return;
    const TaskPtr t = obtainTask(ids.first());
    if (!t)
        return;
    auto notify = [this](const QString& text) {
        if (notifyUser)
            notifyUser(text);
    };
    if (t->isP2P()) {
        notify(tr2("Can not report P2P transfer issues."));
        return;
    }
    // The record is found by name: the first 10 hex digits of the MD5 of the fully encoded
    // address. Another encoding or length here would give a different name, and existing records
    // would no longer be found.
    const QByteArray digest = QCryptographicHash::hash(t->httpURL().toString(QUrl::FullyEncoded).toUtf8(),
                                                       QCryptographicHash::Md5).toHex().left(10);
    const QString path = QStringLiteral("%1/lksp.%2.rbt.txt").arg(LKPathUtil::tmpFolder(), QString::fromLatin1(digest));
    if (QFileInfo::exists(path) && sendBrokenTransferReport)
        sendBrokenTransferReport(path);
    else
        notify(tr2("No diagnostics record found. Please re-run this transfer and try again."));
}
