// The main window's menu validation and its context menus.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "core/LKDefaultsKeys.h"

#include <QAction>
#include <QJsonDocument>
#include <QMenu>
#include <QTimer>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// menus

void LKMainWindowController::applySelectionStatus(QAction* item, int tag, int n)
{
    if (n < 1) {
        item->setEnabled(false);
        return;
    }
    const QStringList ids = selectedIds();
    if (ids.size() == 1) {
        const TaskPtr t = obtainTask(ids.first());
        if (t && t->isDeleted()) {
            item->setEnabled(false);
            return;
        }
    }
    if (tag != TagPause && tag != TagResume) {
        item->setEnabled(true);
        return;
    }
    bool canAct = false;
    for (const QString& id : ids) {
        const TaskPtr t = obtainTask(id);
        const qint64 s = isLive(t) ? t->status() : 0;
        if (tag == TagPause)
            canAct = canAct || !(s == TaskStatusInit || s == TaskStatusPause || s == TaskStatusFinished);
        else
            canAct = canAct || !(s == TaskStatusActive || s == TaskStatusFinished || s == TaskStatusPrepare || s == TaskStatusInQueue);
    }
    item->setEnabled(canAct);
}

bool LKMainWindowController::validateMenuItem(QAction* item)
{
    if (!item)
        return false;
    const int raw = item->data().toInt();
    const int t = reducedTag(raw);
    const bool context = raw > kContextTagOffset;
    const int n = selectedTasksCount();
    auto hide = [item] {
        item->setVisible(false);
        item->setEnabled(false);
        return false;
    };
    item->setVisible(true);
    item->setEnabled(true);
    if (n >= 2 && panel_ == PanelRemote) {
        item->setEnabled(false);
        return false;
    }
    auto batch = [item, n](const QString& title) { item->setText(n >= 2 ? tr2("Batch ") + title : title); };
    auto plainTitle = [item] {
        QString s = item->text();
        const QString prefix = tr2("Batch ");
        return s.startsWith(prefix) ? s.mid(prefix.size()) : s;
    };
    if (panel_ == PanelSearch) {
        if (t == TagResume)
            batch(tr2("Start Download"));
        else if (t >= 1001 && t != TagCopy)
            return hide();
    } else if (t == TagResume) {
        batch(tr2("Resume"));
    }
    const bool openInFinder = defaults().boolForKey(QLatin1String(K::OpenInFinder));
    if (context && n <= 1) {
        if (t == TagOpen && !openInFinder)
            return hide();
        if (t == TagReveal && openInFinder)
            return hide();
    }
    if (t == TagRemove || t == TagRemoveOther) {
        if (context && panel_ == PanelRemote) {
            if (t == TagRemove) {
                item->setText(tr2("Remove from List"));
                item->setEnabled(n > 0);
                return n > 0;
            }
            if (n <= 1)
                return hide();
        } else if (context && t == TagRemove && n <= 1) {
            return hide();
        } else {
            const bool trash = defaults().boolForKey(QLatin1String(K::TrashFileOnRemove));
            const bool data = t == TagRemove ? trash : !trash;
            batch(data ? tr2("Remove Data") : tr2("Remove from List"));
        }
        applySelectionStatus(item, t, n);
        return item->isEnabled();
    }
    if (t == TagCopy) {
        item->setText(n < 2 ? tr2("Copy Address") : tr2("Copy Addresses"));
        applySelectionStatus(item, t, n);
        return item->isEnabled();
    }
    if (t == TagPause || t == TagOpen || t == TagResume || t == TagReveal) {
        batch(plainTitle());
        applySelectionStatus(item, t, n);
        return item->isEnabled();
    }
    switch (t) {
    case TagResumeAll: case TagResumeAll2: item->setEnabled(resumeAllEnabled_); break;
    case TagPauseAll: case TagPauseAll2: item->setEnabled(pauseAllEnabled_); break;
    case TagReportBroken:
        if (!(endUserDiagnosticEnabled && endUserDiagnosticEnabled()))
            return hide();
        item->setEnabled(n == 1);
        break;
    case TagRemoveAllFinished:
        item->setText(panel_ == PanelRemote ? tr2("Remove All Remote Complete") : tr2("Remove All Complete"));
        item->setEnabled(cc_ && cc_->finishedCountGreaterThanZero(panel_ == PanelRemote));
        break;
    case TagRemoveAll:
        item->setText(panel_ == PanelRemote ? tr2("Remove All Remote") : tr2("Remove All"));
        item->setEnabled(cc_ && cc_->transferCountGreaterThanZero(panel_ == PanelRemote));
        break;
    default:
        break;
    }
    return item->isEnabled();
}

QMenu* LKMainWindowController::contextMenuForView(LKListView* view)
{
    if (view->identifier() == QLatin1String("fsweb"))
        return nullptr;
    auto* menu = new QMenu(this);
    for (QAction* base : listContextMenu_->actions()) {
        const int tag = base->data().toInt();
        const int reduced = reducedTag(tag);
        if (view->isRemote() && (reduced == TagRemoveOther || reduced == TagReportBroken || reduced == TagReveal))
            continue;
        auto* a = new QAction(base->text(), menu);
        a->setData(tag);
        validateMenuItem(a);
        connect(a, &QAction::triggered, this, [this, a] {
            const int t = reducedTag(a->data().toInt());
            if (t == TagCopy)
                copy();
            else if (t == TagReportBroken)
                reportBrokenTransfer();
            else
                mainMenuTransferAction(a);
        });
        menu->addAction(a);
    }
    return menu;
}

void LKMainWindowController::showContextMenu(LKListView* view, const QPoint& globalPos)
{
    // The item under the pointer becomes the selection first; the menu opens on the page's
    // answer, or on the selection known so far when the page is slow to give one.
    auto done = std::make_shared<bool>(false);
    QPointer<LKListView> guard(view);
    auto open = [this, guard, globalPos, done](const QVariant& answer) {
        if (*done || !guard)
            return;
        *done = true;
        if (answer.typeId() == QMetaType::QString) {
            QStringList ids;
            for (const QJsonValue& v : QJsonDocument::fromJson(answer.toString().toUtf8()).array())
                if (v.isString())
                    ids << v.toString();
            selectionChangedInPage(guard->isRemote(), ids);
        }
        QMenu* menu = contextMenuForView(guard);
        if (!menu)
            return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(globalPos);
    };
    view->page()->runJavaScript(QStringLiteral("rightClickTask(),getSelected()"), open);
    QTimer::singleShot(kContextMenuWaitMs, this, [open] { open(QVariant()); });
}
