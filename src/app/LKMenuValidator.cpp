/*
 * Decides for one menu action at a time whether it shows, whether it is enabled and what it is
 * called, from the selection and panel that in_ reports and from two settings. validateMenuItem()
 * first resets the action, then narrows it by panel, by kind of menu and by tag. Tags that work on
 * selected tasks end in applySelectionStatus(), which looks at the tasks themselves.
 */
#include "LKMenuValidator.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QAction>
#include <QCoreApplication>

namespace {
namespace K = LKDefaultsKey;

// The window's texts, in the window's translation context.
QString tr2(const char* text) { return QCoreApplication::translate("LKMainWindowController", text); }

bool setting(const char* key) { return Defaults::standard().boolForKey(QLatin1String(key)); }
} // namespace

// An empty selection, or a single deleted task, disables the item whatever its tag. Past that,
// only pause and resume depend on the tasks' states.
void LKMenuValidator::applySelectionStatus(QAction* item, int tag, int n)
{
    if (n < 1) {
        item->setEnabled(false);
        return;
    }
    const std::vector<TaskPtr> tasks = in_.selectedTasks();
    if (tasks.size() == 1) {
        const TaskPtr& t = tasks.front();
        if (t && t->isDeleted()) {
            item->setEnabled(false);
            return;
        }
    }
    if (tag != TagPause && tag != TagResume) {
        item->setEnabled(true);
        return;
    }
    // One fitting task is enough: with one active and one paused task selected, both Pause and
    // Resume are enabled.
    bool canAct = false;
    for (const TaskPtr& t : tasks) {
        const qint64 s = t && !t->isDeleted() ? t->status() : 0;
        if (tag == TagPause)
            canAct = canAct || !(s == TaskStatusInit || s == TaskStatusPause || s == TaskStatusFinished);
        else
            canAct = canAct || !(s == TaskStatusActive || s == TaskStatusFinished || s == TaskStatusPrepare || s == TaskStatusInQueue);
    }
    item->setEnabled(canAct);
}

bool LKMenuValidator::validateMenuItem(QAction* item)
{
    if (!item)
        return false;
    const int raw = item->data().toInt();
    const int t = reducedTag(raw);
    // Context menu items carry tags above the offset; raw is needed to tell them apart, while the
    // comparisons below use the reduced tag.
    const bool context = raw > kContextTagOffset;
    const int n = in_.selectedTasksCount();
    const int panel = in_.panel();
    auto hide = [item] {
        item->setVisible(false);
        item->setEnabled(false);
        return false;
    };
    // Undoes what an earlier pass hid or disabled, since the same action is validated again and
    // again.
    item->setVisible(true);
    item->setEnabled(true);
    if (n >= 2 && panel == PanelRemote) {
        item->setEnabled(false);
        return false;
    }
    auto batch = [item, n](const QString& title) { item->setText(n >= 2 ? tr2("Batch ") + title : title); };
    // Takes off the prefix of an earlier pass before batch() adds it again; otherwise the title
    // would grow to "Batch Batch ...".
    auto plainTitle = [item] {
        QString s = item->text();
        const QString prefix = tr2("Batch ");
        return s.startsWith(prefix) ? s.mid(prefix.size()) : s;
    };
    if (panel == PanelSearch) {
        // Of the tags from 1001 up, only resume, under another title, and copy remain on the
        // search panel.
        if (t == TagResume)
            batch(tr2("Start Download"));
        else if (t >= 1001 && t != TagCopy)
            return hide();
    } else if (t == TagResume) {
        batch(tr2("Resume"));
    }
    const bool openInFinder = setting(K::OpenInFinder);
    // For at most one task the context menu offers either Open or Reveal, as the setting says;
    // with several selected both stay.
    if (context && n <= 1) {
        if (t == TagOpen && !openInFinder)
            return hide();
        if (t == TagReveal && openInFinder)
            return hide();
    }
    if (t == TagRemove || t == TagRemoveOther) {
        if (context && panel == PanelRemote) {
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
            // The two remove items always differ. With the setting on, TagRemove removes the data
            // and TagRemoveOther only the list entry; with it off they swap.
            const bool trash = setting(K::TrashFileOnRemove);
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
    case TagResumeAll: case TagResumeAll2: item->setEnabled(in_.resumeAllEnabled()); break;
    case TagPauseAll: case TagPauseAll2: item->setEnabled(in_.pauseAllEnabled()); break;
    case TagRename: item->setEnabled(n == 1 && panel != PanelRemote); break;
    case TagReportBroken:
        if (!in_.endUserDiagnosticEnabled())
            return hide();
        item->setEnabled(n == 1);
        break;
    case TagRemoveAllFinished:
        item->setText(panel == PanelRemote ? tr2("Remove All Remote Complete") : tr2("Remove All Complete"));
        item->setEnabled(in_.finishedCountGreaterThanZero(panel == PanelRemote));
        break;
    case TagRemoveAll:
        item->setText(panel == PanelRemote ? tr2("Remove All Remote") : tr2("Remove All"));
        item->setEnabled(in_.transferCountGreaterThanZero(panel == PanelRemote));
        break;
    default:
        break;
    }
    return item->isEnabled();
}
