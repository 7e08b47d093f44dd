// The transfer commands' enabled/disabled table, straight from the menu validator (no window).
#include "LKMenuValidator.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QAction>
#include <gtest/gtest.h>
#include <tuple>

namespace {
namespace K = LKDefaultsKey;

// Statuses that stand for selected items without a live local record.
constexpr qint64 kRemoteItem = -1;
// In select(), kRemoteItem becomes a null task pointer, while kDeletedItem becomes a paused task
// that is marked as deleted.
constexpr qint64 kDeletedItem = -2;

// Answers the validator's questions from plain fields, so a test can set up any state without a
// window or a controller. The command states and counts are fixed independently of the selection
// and need not agree with it.
class FakeInputs : public LKMenuValidator::Inputs {
public:
    int panel_ = PanelAll;
    std::vector<TaskPtr> selection;
    // The two whole-list states differ, so a validator that mixed up resume-all and pause-all
    // would fail.
    bool resumeAll = true, pauseAll = false, diagnostics = false;
    // Local and remote answers are opposites in both pairs, so asking about the wrong list gives
    // the wrong enabled state.
    bool finishedLocal = true, finishedRemote = false, anyLocal = false, anyRemote = true;

    void select(const std::vector<qint64>& statuses)
    {
        // Each call replaces the earlier selection, which lets one object serve several
        // validations.
        selection.clear();
        for (qint64 s : statuses) {
            if (s == kRemoteItem) {
                // A null entry still counts as selected, so selectedTasksCount() can be 1 with no
                // task behind it.
                selection.push_back(nullptr);
                continue;
            }
            // The current size goes into the address, so each task in a selection gets its own:
            // the first ends in /0, the second in /1.
            TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/%1").arg(selection.size()), nullptr);
            // The deleted marker is not a status to store, so such a task is given the paused
            // status first and marked afterwards.
            t->setStatus(s == kDeletedItem ? TaskStatusPause : s);
            if (s == kDeletedItem)
                t->markDeleted();
            selection.push_back(t);
        }
    }

    int panel() const override { return panel_; }
    int selectedTasksCount() override { return int(selection.size()); }
    std::vector<TaskPtr> selectedTasks() override { return selection; }
    bool resumeAllEnabled() const override { return resumeAll; }
    bool pauseAllEnabled() const override { return pauseAll; }
    bool endUserDiagnosticEnabled() override { return diagnostics; }
    bool finishedCountGreaterThanZero(bool remote) override { return remote ? finishedRemote : finishedLocal; }
    bool transferCountGreaterThanZero(bool remote) override { return remote ? anyRemote : anyLocal; }
};

// The title an item has before validation. Commands without an entry start as "Item", so an
// expected title such as "Copy Address" can only have come from the validator.
const char* baseTitle(int tag)
{
    switch (tag) {
    case TagPause: return "Pause";
    case TagResume: return "Resume";
    case TagOpen: return "Open";
    case TagReveal: return "Show in Folder";
    default: return "Item";
    }
}
} // namespace

TEST(MenuValidator, TransferCommandsBySelectionPanelAndSettings)
{
    using S = std::vector<qint64>;
    // Each row names only what departs from the defaults below: nothing selected, the panel for
    // all transfers, the main menu, settings off, and a visible, enabled result. Designated
    // initialisers must follow the order of the fields, so a new field has to be placed with that
    // in mind.
    struct Case {
        const char* what;
        int tag;
        // One suitable task is enough to enable a command: paused plus active can be paused, while
        // active plus queued leaves nothing to resume. A removed record alone disables "Open", but
        // next to a paused task it does not. Two or more items put "Batch" before most titles,
        // whereas copying uses the plural "Copy Addresses".
        S selection{};
        // The same command changes with the panel: resuming reads "Start Download" in the search
        // panel, where pausing and removing are hidden, and copying two items is refused in the
        // remote panel.
        int panel = PanelAll;
        // Whether the item belongs to the context menu, which hides commands the main menu keeps:
        // for a single paused task, removal is hidden here but shown there.
        bool context = false;
        // Matters to the rows for a single item in the context menu: on shows "Open" and hides
        // "Show in Folder", off does the reverse. With two items "Open" is shown even when it is
        // off.
        bool openInFinder = false;
        // Swaps the meaning of the two removal commands. When on, TagRemove reads "Remove Data"
        // and TagRemoveOther "Remove from List"; when off, they trade titles.
        bool trash = false;
        // Without diagnostics the report is hidden. With them it is visible, but enabled for
        // exactly one task: two selected leave it greyed out.
        bool diagnostics = false;
        // Every row that expects a hidden item expects it disabled too. The reverse does not hold,
        // as many disabled items stay visible.
        bool visible = true;
        // Checked twice, against the validator's return value and against the state left on the
        // action, so the two must agree.
        bool enabled = true;
        const char* title = nullptr; // nullptr: not checked
    } cases[] = {
        {.what = "nothing selected", .tag = TagPause, .enabled = false},
        {.what = "nothing selected: copy", .tag = TagCopy, .enabled = false, .title = "Copy Address"},
        {.what = "paused: nothing to pause", .tag = TagPause, .selection = {TaskStatusPause}, .enabled = false, .title = "Pause"},
        {.what = "paused: resume", .tag = TagResume, .selection = {TaskStatusPause}, .title = "Resume"},
        {.what = "init: nothing to pause", .tag = TagPause, .selection = {TaskStatusInit}, .enabled = false},
        {.what = "one running among paused", .tag = TagPause, .selection = {TaskStatusPause, TaskStatusActive}, .title = "Batch Pause"},
        {.what = "running and queued: nothing to resume", .tag = TagResume, .selection = {TaskStatusActive, TaskStatusInQueue},
         .enabled = false, .title = "Batch Resume"},
        {.what = "preparing: nothing to resume", .tag = TagResume, .selection = {TaskStatusPrepare}, .enabled = false},
        {.what = "failed: resume", .tag = TagResume, .selection = {TaskStatusError}},
        {.what = "finished: no pause", .tag = TagPause, .selection = {TaskStatusFinished}, .enabled = false},
        {.what = "finished: no resume", .tag = TagResume, .selection = {TaskStatusFinished}, .enabled = false},
        {.what = "finished: open", .tag = TagOpen, .selection = {TaskStatusFinished}, .title = "Open"},
        {.what = "one removed record", .tag = TagOpen, .selection = {kDeletedItem}, .enabled = false},
        {.what = "a removed record among two", .tag = TagOpen, .selection = {kDeletedItem, TaskStatusPause}, .title = "Batch Open"},
        {.what = "two copied", .tag = TagCopy, .selection = {TaskStatusPause, TaskStatusFinished}, .title = "Copy Addresses"},
        // the remote panel acts on one item at a time
        {.what = "remote: two selected", .tag = TagCopy, .selection = {kRemoteItem, kRemoteItem}, .panel = PanelRemote, .enabled = false},
        {.what = "remote: one copied", .tag = TagCopy, .selection = {kRemoteItem}, .panel = PanelRemote},
        {.what = "remote context: remove from the list", .tag = TagRemove, .selection = {kRemoteItem}, .panel = PanelRemote,
         .context = true, .title = "Remove from List"},
        {.what = "remote context: nothing to remove", .tag = TagRemove, .panel = PanelRemote, .context = true, .enabled = false,
         .title = "Remove from List"},
        {.what = "remote context: no data removal", .tag = TagRemoveOther, .selection = {kRemoteItem}, .panel = PanelRemote,
         .context = true, .visible = false, .enabled = false},
        // the search panel: hits are started, not paused
        {.what = "search: start", .tag = TagResume, .selection = {TaskStatusSearchResult}, .panel = PanelSearch, .title = "Start Download"},
        {.what = "search: two started", .tag = TagResume, .selection = {TaskStatusSearchResult, TaskStatusSearchResult},
         .panel = PanelSearch, .title = "Batch Start Download"},
        {.what = "search: no pause", .tag = TagPause, .selection = {TaskStatusSearchResult}, .panel = PanelSearch, .visible = false,
         .enabled = false},
        {.what = "search: no removal", .tag = TagRemove, .selection = {TaskStatusSearchResult}, .panel = PanelSearch, .visible = false,
         .enabled = false},
        {.what = "search: copy", .tag = TagCopy, .selection = {TaskStatusSearchResult}, .panel = PanelSearch, .title = "Copy Address"},
        // the context menu offers one of open and reveal for a single item, after the setting
        {.what = "context: open hidden", .tag = TagOpen, .selection = {TaskStatusFinished}, .context = true, .visible = false,
         .enabled = false},
        {.what = "context: open shown", .tag = TagOpen, .selection = {TaskStatusFinished}, .context = true, .openInFinder = true},
        {.what = "context: reveal hidden", .tag = TagReveal, .selection = {TaskStatusFinished}, .context = true, .openInFinder = true,
         .visible = false, .enabled = false},
        {.what = "context: reveal shown", .tag = TagReveal, .selection = {TaskStatusFinished}, .context = true, .title = "Show in Folder"},
        {.what = "context: two opened", .tag = TagOpen, .selection = {TaskStatusFinished, TaskStatusFinished}, .context = true,
         .title = "Batch Open"},
        {.what = "context: one removed by its hover button", .tag = TagRemove, .selection = {TaskStatusPause}, .context = true,
         .visible = false, .enabled = false},
        {.what = "context: two removed", .tag = TagRemove, .selection = {TaskStatusPause, TaskStatusPause}, .context = true,
         .title = "Batch Remove from List"},
        // which removal deletes the data follows the setting
        {.what = "remove, trash on", .tag = TagRemove, .selection = {TaskStatusPause}, .trash = true, .title = "Remove Data"},
        {.what = "remove other, trash on", .tag = TagRemoveOther, .selection = {TaskStatusPause}, .trash = true, .title = "Remove from List"},
        {.what = "remove, trash off", .tag = TagRemove, .selection = {TaskStatusPause}, .title = "Remove from List"},
        {.what = "two, remove other, trash off", .tag = TagRemoveOther, .selection = {TaskStatusPause, TaskStatusActive},
         .title = "Batch Remove Data"},
        {.what = "remove with nothing selected", .tag = TagRemove, .enabled = false, .title = "Remove from List"},
        // the report needs diagnostics and exactly one transfer
        {.what = "report without diagnostics", .tag = TagReportBroken, .selection = {TaskStatusError}, .visible = false, .enabled = false},
        {.what = "report one", .tag = TagReportBroken, .selection = {TaskStatusError}, .diagnostics = true},
        {.what = "report two", .tag = TagReportBroken, .selection = {TaskStatusError, TaskStatusError}, .diagnostics = true,
         .enabled = false},
        // whole-list commands follow the controller's states, not the selection
        {.what = "resume all", .tag = TagResumeAll},
        {.what = "resume all, second item", .tag = TagResumeAll2, .selection = {TaskStatusActive}},
        {.what = "pause all", .tag = TagPauseAll, .selection = {TaskStatusActive}, .enabled = false},
        {.what = "pause all, second item", .tag = TagPauseAll2, .enabled = false},
        {.what = "remove all complete", .tag = TagRemoveAllFinished, .title = "Remove All Complete"},
        {.what = "remove all remote complete", .tag = TagRemoveAllFinished, .panel = PanelRemote, .enabled = false,
         .title = "Remove All Remote Complete"},
        {.what = "remove all", .tag = TagRemoveAll, .enabled = false, .title = "Remove All"},
        {.what = "remove all remote", .tag = TagRemoveAll, .panel = PanelRemote, .title = "Remove All Remote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The defaults are shared by the whole program, so both settings are written for every
        // row, including the false ones; otherwise a row would inherit them from the one before.
        Defaults::standard().setBool(c.openInFinder, QLatin1String(K::OpenInFinder));
        Defaults::standard().setBool(c.trash, QLatin1String(K::TrashFileOnRemove));
        FakeInputs in;
        in.panel_ = c.panel;
        in.diagnostics = c.diagnostics;
        in.select(c.selection);
        QAction item(QString::fromLatin1(baseTitle(c.tag)));
        // The validator recognises the command by this number alone. The offset marks the context
        // menu's copy of a command, so both menus can share one set of tags.
        item.setData(c.context ? c.tag + kContextTagOffset : c.tag);
        item.setVisible(false); // left from an earlier validation
        // The validator is a temporary that lives for this one call, so no row can depend on what
        // an earlier validation remembered.
        const bool enabled = LKMenuValidator(in).validateMenuItem(&item);
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(item.isEnabled(), c.enabled);
        EXPECT_EQ(item.isVisible(), c.visible);
        // Rows without a title leave the text unchecked; building a string from the null pointer
        // would not give a useful comparison.
        if (c.title) {
            EXPECT_EQ(item.text(), QLatin1String(c.title));
        }
    }
}

// A menu item is validated each time its menu opens: the batch prefix follows the selection and
// never doubles; the item shows again once the panel allows it.
TEST(MenuValidator, RevalidatingTheSameItem)
{
    // The inputs and the action are shared by all steps, unlike in the table test, because what
    // carries over on the action is the point here.
    FakeInputs in;
    QAction item(QStringLiteral("Open"));
    // The cast stores the tag as a plain int in the action's data.
    item.setData(int(TagOpen));
    // The order of the steps matters, since each starts from the title the last one left. Two
    // items turn "Open" into "Batch Open", and three must not make it "Batch Batch Open". In the
    // search panel the item is hidden and its title stays as it was, although one hit is selected.
    // A single finished task then removes the prefix and brings the item back.
    for (const auto& [statuses, panel, title, visible] :
         std::vector<std::tuple<std::vector<qint64>, int, const char*, bool>>{
             {{TaskStatusFinished, TaskStatusFinished}, PanelAll, "Batch Open", true},
             {{TaskStatusFinished, TaskStatusFinished, TaskStatusPause}, PanelAll, "Batch Open", true},
             {{TaskStatusSearchResult}, PanelSearch, "Batch Open", false},
             {{TaskStatusFinished}, PanelFinished, "Open", true},
         }) {
        in.select(statuses);
        in.panel_ = panel;
        // The return value is not needed here; the title and visibility left on the action are
        // what the next step builds on.
        LKMenuValidator(in).validateMenuItem(&item);
        EXPECT_EQ(item.text(), QLatin1String(title)) << statuses.size();
        EXPECT_EQ(item.isVisible(), visible) << statuses.size();
    }
    // A null item is accepted and reported as disabled.
    EXPECT_FALSE(LKMenuValidator(in).validateMenuItem(nullptr));
}
