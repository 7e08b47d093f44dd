// The controller's P2P half: the core's module, downloaded as an ordinary transfer and installed
// from its archive once that finishes.
#include "controller/LKCentralControllerP2P.h"

#include "controller/LKCentralController.h"
#include "controller/LKCentralControllerSupport.h"
#include "controller/LKTransferList.h"
#include "core/LKAppUtil.h"
#include "core/LKMessageChannel.h"
#include "core/LKP2PCoreHost.h"
#include "core/LKPathUtil.h"
#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <QFile>

#include <atomic>

using namespace LKControllerSupport;

namespace {
constexpr int kMaxModuleInstalls = 3;
// Failures since the last successful install: extract() sets it back to 0 on its own thread, while
// mlnet7zxFailed() raises it on the main thread, hence the atomic.
std::atomic<int> moduleInstallFailures{0};
} // namespace

void LKCentralControllerP2P::addP2PModuleDownload()
{
    if (!LKAppUtil::p2pModuleCanBeFetched()) {
        consoleLog(QStringLiteral("P2P module: not downloaded, no address and digest are set (P2PModuleURL, P2PModuleSHA256)"));
        return;
    }
    // A transfer that already has this address is left as it is, so repeated calls add no second
    // download.
    if (!owner_.checkExistenceWithURL(LKAppUtil::p2pModuleURL()))
        owner_.addTaskWithStringUrl(LKAppUtil::p2pModuleURL());
}

void LKCentralControllerP2P::extract(const TaskPtr& task)
{
    const int status = LKAppUtil::extractMLNETArchive(task->fullPath());
    if (status != 0) {
        MainThread::run([this] { mlnet7zxFailed(); }, false);
        return;
    }
    moduleInstallFailures = 0;
    // Mode 0755: without the execute bits the core could not be launched.
    QFile::setPermissions(LKPathUtil::mlnetBinFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                         | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                         | QFileDevice::ExeOther);
    p2pCore_->fixServerListWhileIdle();
    // The archive's transfer goes only after a successful install, because mlnet7zxFailed() looks
    // it up by its address to download it again.
    commands_.bgRemoveTask(task, true, 1);
    LKMessageChannel::toWindow().removeTransferFromUI(task);
    bool wanted = false;
    {
        // The lock covers just the reading of the search text and the list; it is released before
        // the core is started.
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        wanted = !waitingToSearch_.isEmpty();
        for (const TaskPtr& t : list_.records())
            wanted = wanted || (!t->isDeleted() && t->willStartOnMlnetConnected());
    }
    // A core with nothing to do is not started: it takes a waiting search, a live transfer held
    // back for the connection, or leftovers in the download folder.
    if (wanted || p2pDownloadFolderNotEmpty())
        startMLNETCore();
}

void LKCentralControllerP2P::mlnet7zxFailed()
{
    QFile::remove(LKPathUtil::mlnetBinFile());
    // Failures 1 and 2 download the archive again; the third gives up, as does each later one
    // until an install succeeds.
    if (++moduleInstallFailures >= kMaxModuleInstalls) {
        owner_.notify(tr("Failed to install P2P module. Please try again later."), true);
        return;
    }
    owner_.notify(tr("Failed to install P2P module..."), true);
    if (TaskPtr module = owner_.checkExistenceWithURL(LKAppUtil::p2pModuleURL()))
        work_.performInBackground([this, module] { commands_.bgRedownloadTask(module); });
}
