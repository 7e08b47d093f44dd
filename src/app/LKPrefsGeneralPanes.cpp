// The General pane (download folders, concurrency, opening and removing) and the UI Settings pane
// (where the icon shows, the task-bar progress, the open action).
#include "LKPrefsWindowController.h"
#include "LKValueTransformers.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace K = LKDefaultsKey;

namespace {
Defaults& defaults() { return Defaults::standard(); }

// One download folder's row, used both to build the pane and to refresh its icons.
struct FolderRow {
    const char* key;
    const char* label;
    int chooseTag;
    int clearTag; // 0: the folder can't be cleared
};
// The order here is the index into folderButtons_ and folderMenus_ and the number folderButton()
// takes. The loops over the rows count to 3, so a new row means changing them too. Labels are
// translated only when the pane is built.
const FolderRow kFolders[3] = {
    {K::HttpDownloadPath, "Download folder:", LKPrefsWindowController::kChooseFirstFolder, LKPrefsWindowController::kClearFirstFolder},
    {K::HttpDownloadPath2, "Second download folder:", LKPrefsWindowController::kChooseSecondFolder,
     LKPrefsWindowController::kClearSecondFolder},
    {K::P2PDownloadPath, "P2P download folder:", LKPrefsWindowController::kChooseP2PFolder, 0},
};

// An empty path gets no icon and an existing one its own. A path that is set but missing, say on
// an unmounted disk, gets a plain folder, so it still looks different from an unset one.
QIcon pathImage(const QString& path)
{
    if (path.isEmpty())
        return QIcon();
    if (QFileInfo::exists(path))
        return QFileIconProvider().icon(QFileInfo(path));
    return QIcon::fromTheme(QStringLiteral("folder"), QFileIconProvider().icon(QFileIconProvider::Folder));
}

// The key also serves as the object name, so the box can be found by its setting. Stored values
// pass through Defaults::toBool on the way in; the box's state is written back unchanged.
QCheckBox* boundCheck(const QString& text, const char* key, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QLatin1String(key));
    bindSetting(box, QLatin1String(key), [](const QVariant& v) { return QVariant(Defaults::toBool(v)); },
                [](const QVariant& v) { return v; });
    return box;
}

// The transformer must be a name that LKValueTransformer::named knows, since its result is
// dereferenced. It ties the stored value to the choice shown, so items can't be reordered without
// looking at it.
QComboBox* boundChoice(const QStringList& items, const char* key, const char* transformer, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(key));
    combo->addItems(items);
    bindSetting(combo, QLatin1String(key), *LKValueTransformer::named(QLatin1String(transformer)));
    return combo;
}
} // namespace

// Controls are bound to their settings as they are made, so there is no separate load or save
// step. The folder buttons are the exception: they only show their setting, and setDownloadPath
// writes it.
QWidget* LKPrefsWindowController::buildGeneralPane()
{
    auto* pane = new QWidget;
    auto* form = new QFormLayout(pane);
    for (int i = 0; i < 3; ++i) {
        const FolderRow& row = kFolders[i];
        auto* button = new QPushButton(pane);
        button->setObjectName(QLatin1String(row.key));
        button->setMinimumWidth(260);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 3px 8px;"));
        auto* menu = new QMenu(button);
        QAction* choose = menu->addAction(tr("Choose Folder..."));
        choose->setProperty(kTagProperty, row.chooseTag);
        // The tag is copied into the handler, which runs long after this loop has ended.
        connect(choose, &QAction::triggered, this, [this, tag = row.chooseTag] { setDownloadPath(tag); });
        if (row.clearTag) {
            QAction* clear = menu->addAction(tr("Don't Use This Folder"));
            clear->setProperty(kTagProperty, row.clearTag);
            connect(clear, &QAction::triggered, this, [this, tag = row.clearTag] { setDownloadPath(tag); });
        }
        button->setMenu(menu);
        // No reverse transformer is given, because the button's text is a display form of the path
        // and must not be stored.
        bindSetting(button, QLatin1String(row.key), LKDownloadPathTransformer::transformedValue, nullptr, "text");
        folderButtons_[i] = button;
        folderMenus_[i] = menu;
        form->addRow(tr(row.label), button);
    }

    auto* tasks = new QWidget(pane);
    auto* tasksRow = new QHBoxLayout(tasks);
    tasksRow->setContentsMargins(0, 0, 0, 0);
    maxTasks_ = new QSlider(Qt::Horizontal, tasks);
    maxTasks_->setObjectName(QLatin1String(K::MaxConcurrentTasks));
    maxTasks_->setRange(1, kMaxConcurrentTasks);
    maxTasks_->setPageStep(1);
    maxTasks_->setTickPosition(QSlider::TicksBelow);
    auto* count = new QLabel(tasks);
    count->setMinimumWidth(24);
    connect(maxTasks_, &QSlider::valueChanged, count, [count](int v) { count->setNum(v); });
    // Clamps what is read, so a stored 0 shows as 1 and a huge value as kMaxConcurrentTasks. The
    // bound is applied in 64 bits, before the cast to int could wrap.
    bindSetting(maxTasks_, QLatin1String(K::MaxConcurrentTasks),
                [](const QVariant& v) { return QVariant(int(qBound<qint64>(1, v.toLongLong(), qint64(kMaxConcurrentTasks)))); },
                [](const QVariant& v) { return QVariant(v.toInt()); }, "value");
    // valueChanged fires only on a change. setRange has already moved the slider to 1, so a stored
    // 1 gives no signal and the label would stay blank without this.
    count->setNum(maxTasks_->value());
    tasksRow->addWidget(maxTasks_);
    tasksRow->addWidget(count);
    form->addRow(tr("Transfers at once:"), tasks);

    form->addRow(QString(), boundCheck(tr("Open files when they finish"), K::OpenOnComplete, pane));
    form->addRow(tr("Removing a transfer:"),
                 boundChoice({tr("Keeps its files"), tr("Moves its files to the Trash")}, K::TrashFileOnRemove,
                             "LKRemoveDataTransformer", pane));
    form->addRow(QString(), boundCheck(tr("Offer links found on the clipboard"), K::MonitorClipboard, pane));
    form->addRow(QString(), boundCheck(tr("No sound when a transfer finishes"), K::MuteAudibleNotification, pane));
    return pane;
}

QWidget* LKPrefsWindowController::buildUIPane()
{
    auto* pane = new QWidget;
    auto* form = new QFormLayout(pane);
    showIconOn_ = new QComboBox(pane);
    showIconOn_->setObjectName(QStringLiteral("showIconOn"));
    showIconOn_->addItem(tr("Task bar and tray"), kIconDockAndBar);
    showIconOn_->addItem(tr("Task bar only"), kIconDockOnly);
    showIconOn_->addItem(tr("Tray only"), kIconBarOnly);
    // activated comes only from the user's choice, not from setCurrentIndex, so
    // selectIconPlacementFromDefaults can set the box without running the change again. The
    // handler gets the item's tag, not its position.
    connect(showIconOn_, &QComboBox::activated, this, [this](int index) { showIconOnChanged(showIconOn_->itemData(index).toInt()); });
    form->addRow(tr("Show Larkspan in:"), showIconOn_);
    relaunchHint_ = new QLabel(tr("Takes effect when Larkspan starts again."), pane);
    relaunchHint_->setObjectName(QStringLiteral("relaunchHint"));
    form->addRow(QString(), relaunchHint_);

    dockMetre_ = boundCheck(tr("Show the progress in the task bar"), K::ShowDockMetre, pane);
    // The handler reads the setting, not the box, so it relies on the binding made in boundCheck
    // having stored the click first.
    connect(dockMetre_, &QCheckBox::clicked, this, [this] { showProgressOnDockChanged(); });
    form->addRow(QString(), dockMetre_);
    form->addRow(tr("Clicking a finished transfer:"),
                 boundChoice({tr("Opens the file"), tr("Shows it in the file manager")}, K::OpenInFinder,
                             "LKOpenWithFinderTransformer", pane));
    return pane;
}

QPushButton* LKPrefsWindowController::folderButton(int which) const
{
    return which >= 0 && which < 3 ? folderButtons_[which] : nullptr;
}

// Searches the folder menus by tag. buildGeneralPane must have run, since the menu pointers are
// followed without a check.
QAction* LKPrefsWindowController::folderAction(int tag) const
{
    for (QMenu* m : folderMenus_)
        for (QAction* a : m->actions())
            if (a->property(kTagProperty).toInt() == tag)
                return a;
    return nullptr;
}

// Handles every entry of the folder menus. A clear tag empties one of the two ordinary folders, a
// choose tag asks for a folder and stores it, and other tags are ignored.
void LKPrefsWindowController::setDownloadPath(int tag)
{
    Defaults& d = defaults();
    const QString first = QLatin1String(K::HttpDownloadPath), second = QLatin1String(K::HttpDownloadPath2);
    if (tag == kClearFirstFolder || tag == kClearSecondFolder) {
        const QString& cleared = tag == kClearFirstFolder ? first : second;
        const QString& other = tag == kClearFirstFolder ? second : first;
        // At least one of the two folders must stay set: with the first at /a and the second
        // empty, clearing the first is refused, while clearing the second is allowed. The P2P
        // folder doesn't count.
        if (!d.stringForKey(other).isEmpty())
            d.setString(QString(), cleared);
        else
            s_.notify(tr("Can not set both folder empty"), true);
        refreshFolderChooserIcons();
        return;
    }
    const FolderRow* row = nullptr;
    for (const FolderRow& r : kFolders)
        if (r.chooseTag == tag)
            row = &r;
    if (!row)
        return;
    const QString key = QLatin1String(row->key);
    QString start = d.stringForKey(key);
    if (start.isEmpty())
        start = QDir::homePath();
    // An empty answer, from a cancelled dialog or because no chooser is set, leaves the stored
    // path as it is.
    const QString chosen = s_.chooseFolder ? s_.chooseFolder(this, tr("Choose a Download Folder"), start) : QString();
    if (!chosen.isEmpty()) {
        if (!QDir::isAbsolutePath(chosen) || !QFileInfo(chosen).isDir()) {
            s_.notify(tr("Can't use that, please choose again"), true);
            return;
        }
        // Stored in one normal form: /home/a//b/../c/ becomes /home/a/c.
        d.setString(QDir::cleanPath(chosen), key);
    }
    // Reached after a cancelled choice too; only a refused folder returns before it.
    if (tag == kChooseP2PFolder && s_.relinkP2PIncoming)
        s_.relinkP2PIncoming();
    refreshFolderChooserIcons();
}

void LKPrefsWindowController::refreshFolderChooserIcons()
{
    for (int i = 0; i < 3; ++i) {
        const QString path = defaults().stringForKey(QLatin1String(kFolders[i].key));
        folderButtons_[i]->setIcon(pathImage(path));
        // The P2P row has no clear entry to hide. For the others the transformer decides from the
        // path whether there is anything to clear.
        if (kFolders[i].clearTag)
            if (QAction* clear = folderAction(kFolders[i].clearTag))
                clear->setVisible(!LKEraseDownloadPathMenuitemHiddenTransformer::transformedValue(path).toBool());
    }
}

// ---------------------------------------------------------------- UI Settings

void LKPrefsWindowController::selectIconPlacementFromDefaults()
{
    const bool dock = defaults().boolForKey(QLatin1String(K::ShowIconOnDock));
    const bool bar = defaults().boolForKey(QLatin1String(K::ShowIconOnMenuBar));
    // Both flags set give the first choice and the bar flag alone the tray. Everything else,
    // including neither flag, falls back to the task bar, so some way to the program is always
    // selected.
    const int tag = dock && bar ? kIconDockAndBar : bar ? kIconBarOnly : kIconDockOnly;
    showIconOn_->setCurrentIndex(showIconOn_->findData(tag));
    // without a tray, "tray only" would leave no way back to the program
    if (auto* model = qobject_cast<QStandardItemModel*>(showIconOn_->model()))
        if (QStandardItem* item = model->item(showIconOn_->findData(kIconBarOnly)))
            item->setEnabled(s_.trayAvailable && s_.trayAvailable());
}

// Stores the placement as three settings and applies what can be applied now. Only a change to
// tray-only can need a restart: the hint shows when noDockKey was false before the choice, and
// stays hidden when it was already true.
void LKPrefsWindowController::showIconOnChanged(int tag)
{
    Defaults& d = defaults();
    const QString dockKey = QLatin1String(K::ShowIconOnDock), barKey = QLatin1String(K::ShowIconOnMenuBar),
                  noDockKey = QLatin1String(K::NoDockIconStartup);
    // Read before the branches below overwrite it.
    const bool hadNoDockIcon = d.boolForKey(noDockKey);
    relaunchHidden_ = true;
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    if (tag == kIconBarOnly && !(s_.trayAvailable && s_.trayAvailable())) {
        // the task-bar entry would be the only way back to the program: refused
        selectIconPlacementFromDefaults();
    } else if (tag == kIconDockAndBar || tag == kIconDockOnly) {
        nc.post(QLatin1String(tag == kIconDockAndBar ? kTurnOnMenubar : kTurnOffMenubar));
        d.setBool(true, dockKey);
        d.setBool(tag == kIconDockAndBar, barKey);
        // Needed only when the program was set to run without a task-bar icon; otherwise the icon
        // is already there.
        if (hadNoDockIcon) {
            if (s_.showIconOnDock)
                s_.showIconOnDock();
            d.setBool(false, noDockKey);
        }
    } else if (tag == kIconBarOnly) {
        nc.post(QLatin1String(kTurnOnMenubar));
        d.setBool(false, dockKey);
        d.setBool(true, barKey);
        d.setBool(true, noDockKey);
        // the running program keeps its task-bar entry until it starts again
        relaunchHidden_ = hadNoDockIcon;
    }
    relaunchHint_->setVisible(!relaunchHidden_);
}

// Switching off hides the progress directly. Switching on only posts a request, leaving it to the
// observer whether there is progress to show.
void LKPrefsWindowController::showProgressOnDockChanged()
{
    if (!defaults().boolForKey(QLatin1String(K::ShowDockMetre))) {
        if (s_.hideTaskBarProgress)
            s_.hideTaskBarProgress();
    } else {
        NotificationCenter::defaultCenter().post(QLatin1String(kShowDockMetreIfApplicable));
    }
}
