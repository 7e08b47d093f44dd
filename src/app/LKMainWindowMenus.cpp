// The main window's context menus, and its side of the menu validator.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKMenuValidator.h"

#include <QAction>
#include <QJsonDocument>
#include <QMenu>
#include <QTimer>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// menus

namespace {
// The window's side of the menu validator.
class WindowMenuInputs final : public LKMenuValidator::Inputs {
public:
    // Made anew for each validation and gone after it, so it borrows the window and the
    // controller. cc may be null; the two count questions then answer false.
    WindowMenuInputs(LKMainWindowController& window, LKMainWindowModel* cc) : w_(window), cc_(cc) {}
    int panel() const override { return w_.panel(); }
    int selectedTasksCount() override { return w_.selectedTasksCount(); }
    std::vector<TaskPtr> selectedTasks() override
    {
        std::vector<TaskPtr> tasks;
        for (const QString& id : w_.selectedIds())
            tasks.push_back(w_.obtainTask(id));
        return tasks;
    }
    bool resumeAllEnabled() const override { return w_.resumeAllEnabled(); }
    bool pauseAllEnabled() const override { return w_.pauseAllEnabled(); }
    // Without the callback the answer is false.
    bool endUserDiagnosticEnabled() override { return w_.endUserDiagnosticEnabled && w_.endUserDiagnosticEnabled(); }
    bool finishedCountGreaterThanZero(bool remote) override { return cc_ && cc_->finishedCountGreaterThanZero(remote); }
    bool transferCountGreaterThanZero(bool remote) override { return cc_ && cc_->transferCountGreaterThanZero(remote); }

private:
    LKMainWindowController& w_;
    LKMainWindowModel* cc_;
};
} // namespace

bool LKMainWindowController::validateMenuItem(QAction* item)
{
    WindowMenuInputs inputs(*this, cc_);
    return LKMenuValidator(inputs).validateMenuItem(item);
}

// Builds a fresh menu of copies, so each opening is validated against the selection of that
// moment. The caller has to see to its deletion; until then the window is its parent. Null means
// the view has no context menu.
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
        // The copy keeps the full tag, and the handler reduces it again: 13005 becomes 3005,
        // TagCopy. Only copying and reporting are handled here, the rest goes the main menu's way.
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

// The page's answer and the timer both call open, and the shared flag lets only the first through.
// An answer after the timeout is ignored, its selection included, so the open menu still fits the
// selection it was validated for.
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
        // The timer passes an invalid value, which leaves the selection alone. A text that isn't a
        // JSON array gives no ids and so an empty selection.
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
    // The comma operator runs rightClickTask first and makes getSelected's value the script's
    // result.
    view->runScript(QStringLiteral("rightClickTask(),getSelected()"), open);
    QTimer::singleShot(kContextMenuWaitMs, this, [open] { open(QVariant()); });
}
