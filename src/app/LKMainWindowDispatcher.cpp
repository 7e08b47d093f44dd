// The main window's dispatcher: the controller's messages, turned into changes of the window.
#include "LKMainWindowController.h"

#include "LKListView.h"
#include "LKMainWindowSupport.h"
#include "LKTopButton.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKPathUtil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>

using namespace LKMainWindowSupport;

// ---------------------------------------------------------------------------------------------
// the dispatcher

void LKMainWindowController::centralControllerToMainThread(const Notification& n)
{
    const QVariantMap& m = n.userInfo;
    const QString msg = m.value(QLatin1String(MC::kMsg)).toString();
    const TaskPtr task = taskFromVariant(m.value(QLatin1String(MC::kTask)));
    if (msg == QLatin1String(MC::msgTaskFinishedAndUpdateDockTile)) {
        ++dockCounter_;
        updateDockTile();
    } else if (msg == QLatin1String(MC::msgRemoveAllFinishedWithResult)) {
        for (const QString& id : m.value(QLatin1String(MC::kRemoveAllResult)).toString().split(QLatin1Char(':')))
            if (!id.isEmpty())
                webview_->call(QStringLiteral("removeTransfer"), QJsonArray{id});
    } else if (msg == QLatin1String(MC::msgUpdateSingleTask)) {
        updateSingleTransfer(task, false);
    } else if (msg == QLatin1String(MC::msgRefreshSearchResultList)) {
        refreshSearchResultList(m.value(QLatin1String(MC::kSearchFinished)).toBool());
    } else if (msg == QLatin1String(MC::msgShowEmptySearchResultList)) {
        showEmptyList();
    } else if (msg == QLatin1String(MC::msgMLNETLivingDying)) {
        mlnetTurnedOnOrOff(m.value(QLatin1String(MC::kMlnetLivingDying)).toBool());
    } else if (msg == QLatin1String(MC::msgUpdateTransfersVisibility)) {
        updateTransfersVisibility(task);
    } else if (msg == QLatin1String(MC::msgOpenTaskFailed)) {
        fileNotFoundWhenOpenTask(task);
    } else if (msg == QLatin1String(MC::msgAskP2PModuleUpgrade)) {
        askP2PModuleUpgrade();
    } else if (msg == QLatin1String(MC::msgRemoveTransferFromUI)) {
        if (task)
            removeTransfer(task, true, 1);
    } else if (msg == QLatin1String(MC::msgUpdateTopButtonStatuses)) {
        updateTopButtonStatuses(m.value(QLatin1String(MC::kNewStatuses)).toList());
    } else if (msg == QLatin1String(MC::msgRemoteTransferAdded)) {
        remoteTransferAdded(m);
    } else if (msg == QLatin1String(MC::msgTransferAdded)) {
        transferAdded(m);
    }
}

void LKMainWindowController::askP2PModuleUpgrade()
{
    const int answer = alert(tr2("P2P module needs update, download now?"), tr2("OK"), tr2("Cancel"));
    if (cc_)
        cc_->setMlnetUpgradeDialogResult(answer);
}

void LKMainWindowController::updateTopButtonStatuses(const QVariantList& statuses)
{
    if (statuses.size() < 6)
        return;
    bool s[6];
    for (int i = 0; i < 6; ++i)
        s[i] = statuses.at(i).toBool();
    if (!(s[0] != resumeAllEnabled_ && s[1] != pauseAllEnabled_))
        updateTransfersVisibility(nullptr);
    resumeAllEnabled_ = panel_ == PanelRemote ? s[4] : s[0];
    pauseAllEnabled_ = panel_ == PanelRemote ? s[5] : s[1];
    resumeAllButton_->setEnabled(resumeAllEnabled_);
    pauseAllButton_->setEnabled(pauseAllEnabled_);
    if (defaults().boolForKey(QLatin1String(K::ShowDockMetre))) {
        if (dockTile_.progressHidden == s[2])
            dockTile_.progressHidden = !s[2];
        if (!dockTile_.progressHidden && s[3] && cc_) {
            qint64 done = 0, total = 0;
            for (const TaskPtr& t : cc_->taskList()) {
                if (isLive(t) && t->status() == TaskStatusPause && t->filesize() > 0) {
                    done += t->downloaded();
                    total += t->filesize();
                }
            }
            if (total > 0)
                dockTile_.percentage = done * 100 / total;
        }
        if (!dockTile_.progressHidden)
            dockTile_.paused = s[3];
        if (dockTileChanged)
            dockTileChanged(dockTile_);
    }
    if (recheckSleepPrevention)
        recheckSleepPrevention();
}

QString LKMainWindowController::remoteUiid(const QString& serial, const QString& url)
{
    const QByteArray digest = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex();
    return QStringLiteral("rt:%1-%2").arg(serial, QString::fromLatin1(digest));
}

void LKMainWindowController::remoteTransferAdded(const QVariantMap& message)
{
    if (!cc_)
        return;
    const std::optional<LKRemoteRecord> r = cc_->remoteRecordFromMessage(message.value(QLatin1String(MC::kTask)));
    if (!r)
        return;
    const QString id = remoteUiid(r->dhsn, r->URL);
    const QString name = r->name.isEmpty() ? r->URL : r->name;
    // the page adds the item only when it has none with this id
    cloudView_->call(QStringLiteral("addNewRemoteTransfer"),
                     QJsonArray{id, r->status, name, r->iconPath, r->dhsn,
                                message.value(QLatin1String(MC::kDHName)).toString()});
    cloudView_->call(QStringLiteral("updateMsgBoxVisibility"), QJsonArray{remoteSPLength()});
    if (panel_ != PanelRemote)
        switchToPanel(PanelRemote);
}

void LKMainWindowController::transferAdded(const QVariantMap& message)
{
    const TaskPtr t = taskFromVariant(message.value(QLatin1String(MC::kTask)));
    if (!isLive(t))
        return;
    // the first transfer is there: the first-run hint has done its work
    if (QWidget* hint = findChild<QLabel*>(QStringLiteral("virginNewTransVC")))
        hint->close();
    const QString replace = message.value(QLatin1String(MC::kReplaceTask)).toString();
    if (!replace.isEmpty()) {
        replaceTorrentTransfer(t, replace);
        return;
    }
    if (message.value(QLatin1String(MC::kUseOldCreationTime)).toInt() == 1) {
        wholeListClearAndReload();
        return;
    }
    if (panel_ == PanelAll || panel_ == PanelDownloading) {
        const QString text = search_->text();
        if (text.isEmpty() || t->name().contains(text, Qt::CaseSensitive)) {
            if (!isVisible())
                wholeListClearAndReload();
            else
                webview_->call(QStringLiteral("addNewTransfer"),
                               QJsonArray{t->uiid(), QStringLiteral("transfer-state-") + t->statusString(), t->name(),
                                          t->iconPath(), t->typeString()});
            // an item made while the list was rebuilt is only refreshed
            updateTransfersVisibility(t);
        } else {
            updateTransfersVisibility(t);
        }
    } else {
        updateTransfersVisibility(t);
    }
    if (panel_ == PanelRemote)
        switchToPanel(PanelAll);
}

bool LKMainWindowController::torrentHandedOver(const TaskPtr& oldTask) const
{
    // The P2P side has the metadata once the core's incoming folder holds a whole copy of the file.
    const QFileInfo original(oldTask->fullPath());
    if (!original.isFile())
        return true; // nothing left to keep
    const QFileInfo copy(QDir(LKPathUtil::mlnetTorrentsFolder()).filePath(QStringLiteral("incoming/") + original.fileName()));
    return copy.isFile() && copy.size() == original.size();
}

void LKMainWindowController::replaceTorrentTransfer(const TaskPtr& added, const QString& oldUiid)
{
    if (!isVisible()) {
        wholeListClearAndReload();
    } else {
        webview_->call(QStringLiteral("replaceTorrentFileWithP2PTransfer"),
                       QJsonArray{oldUiid, added->uiid(), added->name(), added->iconPath(), QString()});
        updateSingleTransfer(added, true);
    }
    TaskPtr old;
    if (cc_)
        for (const TaskPtr& t : cc_->taskList())
            if (t && t->uiid() == oldUiid)
                old = t;
    if (!old || old == added || !cc_)
        return;
    // the .torrent file goes only once the P2P side has its own copy; otherwise only the record
    cc_->bgRemoveTask(old, torrentHandedOver(old), 0);
}

void LKMainWindowController::mlnetTurnedOnOrOff(bool on)
{
    if (on) {
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("unhidden")});
        turnOnUpload_ = true;
    } else {
        if (cc_)
            cc_->stopMlnetSearch();
        searchSpinning_ = false; // the stopped search sends nothing more
        webview_->call(QStringLiteral("setElementClass"), QJsonArray{QStringLiteral("up-rate"), QStringLiteral("hidden")});
    }
    updateControlsForSearchPanel(true);
    wholeListClearAndReload();
    updateTransfersVisibility(nullptr);
}

void LKMainWindowController::updateIconForTaskToMainThread(const QString& uiid)
{
    const TaskPtr t = obtainTask(uiid);
    if (t)
        webview_->call(QStringLiteral("flipIcon"), QJsonArray{uiid, t->iconPath()});
}
