// The controller's adding of links: duplicates, torrents and the checks a link passes first.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerSupport.h"
#include "controller/LKControllerRemote.h"
#include "controller/LKTransferCommands.h"
#include "core/LKAppUtil.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "core/LKP2PAgent.h"
#include "core/LKPathUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKURLUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "remote/LKRemoteProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace K = LKDefaultsKey;
using namespace LKControllerSupport;

namespace {
// A new HTTP transfer never shows the name of another unfinished one of its folder: it takes the
// first numbered name that no such transfer has (the engine still steps past files on disk).
// tasks: the unfinished transfers of the list.
QString nameFreeAmongTransfers(const std::vector<Task*>& tasks, const TaskPtr& task)
{
    const QString wanted = task->name();
    const QString folder = task->path();
    auto competes = [&](const Task* t) {
        if (t == task.get())
            return false;
        const Task::ListState state = t->listState();
        return !state.deleted && !state.isP2P() && state.status != TaskStatusFinished && t->path() == folder;
    };
    // Most names are free: the others' names are gathered only when the wanted one is taken.
    if (std::none_of(tasks.begin(), tasks.end(), [&](const Task* t) { return t->name() == wanted && competes(t); }))
        return wanted;
    QSet<QString> taken;
    for (const Task* t : tasks)
        if (competes(t))
            taken.insert(t->name());
    QString name = wanted;
    for (qint64 n = 2; taken.contains(name) && n < 10000; ++n)
        name = LKPathUtil::numberedFileName(wanted, n);
    return name;
}
} // namespace

// ---------------------------------------------------------------- adding

namespace {
// The creation time every transfer of the batch being added on this thread gets: a batch is one
// moment, and the list (newest first, equal times in the order added) shows it in its own order.
thread_local std::optional<RefTime> t_batchCreationTime;
// What follows the save for each transfer of that batch: the store is saved once for the whole
// batch, and only then is any of them shown, started or queued.
thread_local std::vector<std::function<void()>>* t_batchAfterSave = nullptr;
// While that batch is shown and started: the top buttons are refreshed once after it, not after
// each of its transfers.
thread_local bool t_batchShowing = false;
thread_local bool t_batchButtonsWanted = false;
} // namespace

void LKCentralController::bgAddNewTasks(const LKAddRequest& request)
{
    // links addressed to this machine are added here
    const bool toHost = !request.targetHost.isEmpty() && request.targetHost != LKAppUtil::serialNumber();
    const QString& text = request.links;
    if (!text.contains(QLatin1Char('\n'))) {
        if (toHost)
            remote_->protocol().addRemoteTransferWithURL(text, request.targetHost);
        else
            addTaskWithStringUrl(request, {});
        return;
    }
    std::vector<std::function<void()>> afterSave;
    {
        t_batchCreationTime = Clock::now();
        t_batchAfterSave = &afterSave;
        const auto endOfBatch = qScopeGuard([] {
            t_batchCreationTime.reset();
            t_batchAfterSave = nullptr;
        });
        QSet<QString> seen;
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.size() < 7 || seen.contains(line))
                continue;
            if (toHost) {
                remote_->protocol().addRemoteTransferWithURL(line, request.targetHost);
                seen.insert(line);
            } else if (addTaskWithStringUrl({.links = line, .fromDesktop = request.fromDesktop}, {})) {
                seen.insert(line);
            }
        }
    }
    if (afterSave.empty())
        return;
    list_.saveNow();
    {
        t_batchShowing = true;
        t_batchButtonsWanted = false;
        const auto endOfShowing = qScopeGuard([] { t_batchShowing = false; });
        for (const std::function<void()>& next : afterSave)
            next();
    }
    if (std::exchange(t_batchButtonsWanted, false))
        commands_->bgUpdateTopButtonsStatus();
}


namespace {
// The core's copy of a .torrent, under a name that no other torrent holds in its folder (the
// core's copies are found again by info-hash, never by name); the same bytes already there are
// taken as they are.
LKResult<QString> copyTorrentForCore(const QString& source, const QString& folder)
{
    const QString name = LKPathUtil::safeFileName(QFileInfo(source).fileName());
    QFile in(source);
    if (name.isEmpty() || !in.open(QIODevice::ReadOnly))
        return LKError(tr("The file \"%1\" cannot be read: %2.")
                           .arg(source, name.isEmpty() ? QStringLiteral("no usable name") : in.errorString()));
    const QByteArray bytes = in.readAll();
    if (!QDir().mkpath(folder))
        return LKError(tr("The folder \"%1\" cannot be made.").arg(folder));
    const QFileInfo named(name);
    for (int n = 1; n <= 1000; ++n) {
        const QString candidate = n == 1 ? name
            : named.suffix().isEmpty() ? QStringLiteral("%1_%2").arg(name).arg(n)
                                       : QStringLiteral("%1_%2.%3").arg(named.completeBaseName()).arg(n).arg(named.suffix());
        const QString path = folder + QLatin1Char('/') + candidate;
        QFile there(path);
        if (there.exists()) {
            if (there.open(QIODevice::ReadOnly) && there.readAll() == bytes)
                return path;
            continue;
        }
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            return LKError(tr("The copy \"%1\" cannot be written: %2.").arg(path, out.errorString()));
        return path;
    }
    return LKError(tr("The folder \"%1\" holds too many torrents named \"%2\".").arg(folder, name));
}
} // namespace

bool LKCentralController::addTaskWithStringUrl(const QString& url)
{
    return addTaskWithStringUrl({.links = url}, {});
}

bool LKCentralController::addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime)
{
    return addTaskWithStringUrl({.links = url}, {.creationTime = useExistingCreationTime});
}

bool LKCentralController::addRemoteTaskWithStringUrl(const QString& url)
{
    return addTaskWithStringUrl({.links = url}, {.isRemote = true});
}

QString LKCentralController::hashOfLink(const QString& link)
{
    if (LKURLUtil::isLocalTorrentFile(link))
        return LKCommonUtil::getHashOfTorrentWithPath(link);
    if (LKURLUtil::hasEd2kPrefix(link))
        return LKURLUtil::getEd2kComponent(link, 2, true);
    if (link.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix), Qt::CaseInsensitive))
        return LKURLUtil::magnetInfoHash(link);
    return QString();
}

TaskPtr LKCentralController::checkExistenceWithURL(const QString& url) const
{
    const QString hash = hashOfLink(url); // before the lock: a torrent file can be large
    std::lock_guard<std::recursive_mutex> g(list_.lock());
    return list_.find(url, hash);
}

bool LKCentralController::addTaskWithStringUrl(const LKAddRequest& request, const AddedAs& as)
{
    const QString& rawUrl = request.links;
    const QString& replace = as.replace;
    const bool isRemote = as.isRemote;
    const bool later = request.later;
    const std::optional<RefTime>& useExistingCreationTime = as.creationTime;
    const QString checked = LKURLUtil::checkAndProcessRawUrl(rawUrl);
    if (checked.isNull()) {
        consoleLogIllegalURL(rawUrl);
        return false;
    }
    // the store keeps the link, the keyring its password
    const QString url = LKSecurityUtil::keepLinkPasswordInKeyring(checked);
    const bool localTorrent = LKURLUtil::isLocalTorrentFile(url);
    // read before the lock: a torrent file can be large
    const QString hash = hashOfLink(url);
    if (localTorrent && hash.isEmpty()) {
        TaskPtr dup = checkExistenceWithURL(url);
        if (!dup) {
            notify(tr("Corrupted .torrent file detected"), false, QString());
            return false;
        }
    }

    TaskPtr task;
    TaskPtr existing;
    {
        // The duplicate check, the creation and the append are one step: two threads adding the
        // same link make one transfer.
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        existing = list_.find(url, hash);
        if (!existing) {
            task = Task::initWithURL(url, list_.store() ? list_.store()->tasksManagedObjectContext() : nullptr);
            if (task) {
                task->setIsRemote(isRemote); // before any reader of the list can see it
                task->setFromDesktop(request.fromDesktop && !isRemote);
                if (const QString name = LKPathUtil::safeFileName(request.browserName); !name.isEmpty() || !request.userAgent.isEmpty()) {
                    task->setFromBrowser(name, request.userAgent);
                    if (!name.isEmpty() && !task->isP2P())
                        task->setName(name);
                }
                // An old creation time may have files of an earlier run on disk; a new one cannot.
                task->setMadeInThisRun(!useExistingCreationTime);
                if (!task->isP2P() && task->hasName())
                    if (const QString free = nameFreeAmongTransfers(list_.index().unfinished(), task); free != task->name())
                        task->setName(free);
                list_.add(task);
            }
        }
    }
    if (existing) {
        if (url == LKAppUtil::p2pModuleURL() || url == LKAppUtil::safariExtensionInstallerURL())
            return false;
        if (!isRemote) {
            // a link's password is never shown
            const QUrl shown(existing->urlString());
            const QString link = !existing->isP2P() && shown.isValid() ? shown.toString(QUrl::RemovePassword)
                                                                     : existing->urlString();
            notify(tr("Duplicate Transfer: %1\n[%2]").arg(existing->name(), link), true, QString());
            return false;
        }
        remote_->protocol().addExistingTaskToRemoteList(existing);
        return true;
    }
    if (!task)
        return false;

    task->setStatus(TaskStatusInit);
    task->setCreatedOn(useExistingCreationTime ? *useExistingCreationTime
                       : t_batchCreationTime ? *t_batchCreationTime : Clock::now());
    if (!request.referer.isEmpty())
        task->setReferer(request.referer);
    if (!request.cookie.isEmpty())
        task->setCookies(request.cookie);
    auto afterSave = [this, task, url, later, replace, isRemote, useExistingCreationTime, localTorrent, hash] {
        showAndStartAdded(task, url, later, replace, isRemote, useExistingCreationTime.has_value(), localTorrent, hash);
    };
    if (t_batchAfterSave) {
        t_batchAfterSave->push_back(std::move(afterSave));
        return true;
    }
    list_.saveNow();
    afterSave();
    return true;
}

namespace {
bool serverAnswered(qint64 status)
{
    return status == TaskStatusActive || status == TaskStatusPostProcess || status == TaskStatusFinished;
}
} // namespace

std::optional<QString> LKCentralController::handedOverOutcome(const QString& url)
{
    const TaskPtr task = checkExistenceWithURL(url);
    if (!task)
        return std::nullopt;
    const qint64 status = task->status();
    if (status >= TaskStatusError) {
        const std::optional<LKError> error = task->lastError();
        return error && !error->text().isEmpty() ? error->text() : task->statusString();
    }
    if (serverAnswered(status))
        return QString();
    // A transfer that starts later asks the server when the browser's download is long gone: a
    // link good for one fetch would give neither of them the file.
    QString why;
    if (status == TaskStatusInQueue)
        why = tr("Larkspan would only queue it behind the transfers under way");
    else if (status == TaskStatusPause)
        why = tr("Larkspan's transfer of it was paused before its server answered");
    else if (status == TaskStatusInit && Defaults::standard().boolForKey(K::ManualStartDownload) && !isSpecialLink(url))
        why = tr("Larkspan starts its transfers only when told to");
    else
        return std::nullopt; // starting: its server has not answered yet
    withdrawHandedOver(url);
    return why;
}

void LKCentralController::withdrawHandedOver(const QString& url)
{
    const TaskPtr task = checkExistenceWithURL(url);
    if (task && !serverAnswered(task->status()) && task->status() < TaskStatusError)
        performInBackground([this, task] { commands_->bgRemoveTask(task, true, 1); });
}

void LKCentralController::showAndStartAdded(const TaskPtr& task, const QString& url, bool later, const QString& replace,
                                            bool isRemote, bool oldCreationTime, bool localTorrent, const QString& hash)
{
    const Defaults& d = Defaults::standard();
    const bool manual = d.boolForKey(K::ManualStartDownload);
    const bool isP2PLink = LKURLUtil::hasEd2kPrefix(url) || localTorrent || url.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix));
    if (!isP2PLink) {
        // Observed before its first start, so a fast failure or a fast start is never missed.
        observeATask(task);
        LKMessageChannel::toWindow().transferAdded(task, {}, false);
        if ((!manual && !later) || isSpecialLink(task->urlString()))
            commands_->bgStartTask(task);
        if (t_batchShowing)
            t_batchButtonsWanted = true;
        else
            commands_->bgUpdateTopButtonsStatus();
        return;
    }

    observeATask(task);
    auto addedMessage = [&] { LKMessageChannel::toWindow().transferAdded(task, replace, oldCreationTime); };
    // the core may lose its copy (an old state restored), and a transfer that waits is handed
    // later: the transfer keeps one of its own from the start
    if (localTorrent)
        LKCentralControllerP2P::keepOwnTorrentCopy(url, hash);
    if (!LKAppUtil::p2pIsOn()) {
        if (localTorrent)
            task->setIsLocalTorrentFile(false);
        addedMessage();
        task->setStatus(TaskStatusPause);
        return;
    }
    if (later || manual) {
        addedMessage();
        task->setStatus(TaskStatusPause);
        return;
    }
    if (commands_->checkConcurrentTask(task)) {
        task->setStatus(TaskStatusInQueue);
        task->updateSizes(true);
        LKMessageChannel::toWindow().updateSingleTask(task);
        return;
    }
    QString torrentCopy;
    if (localTorrent) {
        if (const QString why = LKCentralControllerP2P::torrentRefusal(url); !why.isEmpty()) {
            addedMessage();
            failTransfer(task, TaskStatusError, LKError(why));
            return;
        }
        const LKResult<QString> copy = copyTorrentForCore(url, LKPathUtil::mlnetTorrentsFolder() + QStringLiteral("/incoming"));
        if (!copy) {
            consoleLog(copy.error().withContext(QStringLiteral("the .torrent is not handed to the P2P core")));
            addedMessage();
            failTransfer(task, TaskStatusError, copy.error());
            return;
        }
        torrentCopy = *copy;
    }
    // A core that has not welcomed us yet takes nothing: the transfer waits for it like one
    // added before the core started.
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    const bool coreReady = agent && agent->mlnetConnected();
    if (coreReady) {
        task->setIsLocalTorrentFile(false);
        if (localTorrent && !torrentCopy.isEmpty())
            agent->startBTTaskWithLocalTorrentFile(torrentCopy);
    } else if (localTorrent) {
        task->setIsLocalTorrentFile(true);
    }
    if (!replace.isEmpty() && isRemote) {
        for (const TaskPtr& t : taskListCopy())
            if (t->uiid() == replace) {
                task->setOrigin(t->urlString());
                break;
            }
    }
    addedMessage();
    if (coreReady) {
        addP2PTaskPostProcess(task, url);
        return;
    }
    task->setStatus(TaskStatusPrepare);
    task->setWillStartOnMlnetConnected(true);
    if (!agent && !p2p_->mlnetStarting())
        p2p_->startMLNETCore();
    return;
}

void LKCentralController::addP2PTaskPostProcess(const TaskPtr& task, const QString& url)
{
    if (!task || task->isDeleted())
        return;
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (agent)
        agent->resetMLDonkeyTaskStatus(task->p2pTaskHash());
    if (LKURLUtil::hasEd2kPrefix(url)) {
        if (agent)
            agent->addTask(url, true);
        task->setStatus(TaskStatusActive);
    } else if (url.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix))) {
        // a transfer from a .torrent waits for the core's list, which says whether the core
        // lacks it and must have the transfer's own copy (reconcileWithCore)
        if (!task->isLocalTorrentFile() && agent && !QFileInfo::exists(LKCentralControllerP2P::ownTorrentPath(task->p2pTaskHash())))
            agent->addTask(url, true);
        if (task->status() != TaskStatusPause)
            task->setStatus(TaskStatusActive);
    }
}
