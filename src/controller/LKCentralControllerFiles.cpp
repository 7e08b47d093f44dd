// The controller's file operations: the inside-the-folder check, the Trash, deletion, free names
// and the moves that follow the user's renames.
#include "controller/LKCentralController.h"

#include "core/LKAppUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKP2PAgent.h"
#include "core/LKPathUtil.h"
#include "http/LKHttpOperator.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/Workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace K = LKDefaultsKey;

bool LKCentralController::isSpecialLink(const QString& link)
{
    return !link.isEmpty() && (link == LKAppUtil::p2pModuleURL() || link == LKAppUtil::safariExtensionInstallerURL()
        || link == LKAppUtil::pluginInstallerURL());
}

// A path the controller may trash, delete or move for this transfer: strictly inside the folder
// it belongs to, never the folder itself.
bool LKCentralController::pathIsInsideTaskFolder(const TaskPtr& task, const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString folder = QFileInfo(path).absolutePath();
    const QString taskFolder = task->folder();
    const QString p2pFolder = Defaults::standard().stringForKey(K::P2PDownloadPath);
    for (const QString& f : {taskFolder, p2pFolder}) {
        if (!f.isEmpty() && QDir(f).absolutePath() == QDir(folder).absolutePath())
            return LKPathUtil::isStrictlyInside(path, f);
    }
    return false;
}

bool LKCentralController::moveToTrash(const QString& path)
{
    if (options_.moveToTrash)
        return options_.moveToTrash(path);
    return Workspace::moveToTrash(path);
}

void LKCentralController::deletePath(const TaskPtr& task, const QString& path)
{
    if (!pathIsInsideTaskFolder(task, path))
        return;
    const QFileInfo fi(path);
    if (fi.isDir() && !fi.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

bool LKCentralController::bgTrashTaskPath(const TaskPtr& task, const QString& path, bool removeData)
{
    if (!removeData || !QFileInfo::exists(path))
        return true;
    if (!pathIsInsideTaskFolder(task, path)) {
        consoleLog(QStringLiteral("not moved to the Trash, outside the transfer's folder: %1").arg(path));
        return true;
    }
    if (moveToTrash(path))
        return true;
    consoleLog(QStringLiteral("moving to the Trash failed, the transfer is kept: %1").arg(path));
    return false;
}

// The old data of a transfer downloaded again goes to the Trash, never straight away.
void LKCentralController::trashOldData(const TaskPtr& task, const QString& path)
{
    if (!QFileInfo::exists(path) || !pathIsInsideTaskFolder(task, path))
        return;
    moveToTrash(path);
}

void LKCentralController::renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    const QString folder = task->folder();
    const QString oldPath = folder + QLatin1Char('/') + LKPathUtil::safeFileName(oldName);
    if (!QFileInfo::exists(oldPath) || !pathIsInsideTaskFolder(task, oldPath))
        return;
    // never onto another file: a taken name becomes the first free numbered one
    const QString target = LKPathUtil::freeFileName(LKPathUtil::safeFileName(newName), folder);
    const QString targetPath = folder + QLatin1Char('/') + target;
    if (target.isEmpty() || !pathIsInsideTaskFolder(task, targetPath) || !QFile::rename(oldPath, targetPath)) {
        task->setName(oldName);
        return;
    }
    if (target != newName)
        task->setName(target);
}

void LKCentralController::renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName)
{
    const QString folder = task->folder();
    const QString ext = QLatin1Char('.') + QLatin1String(LKPathUtil::kTempExtension);
    const QString oldTemp = folder + QLatin1Char('/') + LKPathUtil::safeFileName(oldName) + ext;
    const QString target = LKPathUtil::freeFileName(LKPathUtil::safeFileName(newName), folder);
    if (target.isEmpty()) {
        task->setName(oldName);
        return;
    }
    if (target != newName)
        task->setName(target);
    if (!QFileInfo::exists(oldTemp)) {
        // Nothing written yet: the name alone changes, and a file of its own keeps it from the probe.
        if (!options_.renameTemporaryFile && pathIsInsideTaskFolder(task, task->fullPath()))
            LKHttpOperator::keepGivenName(task);
        return;
    }
    const QString newTemp = folder + QLatin1Char('/') + target + ext;
    if (!pathIsInsideTaskFolder(task, oldTemp) || !pathIsInsideTaskFolder(task, newTemp)) {
        consoleLog(QStringLiteral("rename of \"%1\" refused: the name leads outside its folder").arg(oldTemp));
        task->setName(oldName);
        return;
    }
    if (options_.renameTemporaryFile) {
        if (!options_.renameTemporaryFile(oldName, target, task))
            task->setName(oldName);
        return;
    }
    if (const LKResult<void> moved = LKHttpOperator::renameFrom(oldName, target, task); !moved) {
        // The operator followed the new name itself meanwhile (or finished under it): the name stays.
        const QString now = task->fullPath();
        if (!QFileInfo::exists(oldTemp) && (QFileInfo::exists(now + ext) || QFileInfo::exists(now)))
            return;
        consoleLog(moved.error().withContext(QStringLiteral("rename of \"%1\"").arg(oldTemp)));
        task->setName(oldName);
    }
}
