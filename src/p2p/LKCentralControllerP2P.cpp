// The controller's P2P half: the core's life cycle, torrent information, rates, search. The
// operations are in place for the notifications the controller registers; the P2P engine fills
// them in.
#include "core/LKCentralController.h"
#include "core/LKP2PAgent.h"

void LKCentralController::startMLNETCore(const QVariant&) {}
void LKCentralController::startMLNETCoreInMainThread() {}

void LKCentralController::killMLNET(const QVariant&)
{
    setP2PAgent(nullptr);
}

void LKCentralController::restartMLNET(const Notification&) {}
void LKCentralController::doRestartMLNET() {}

void LKCentralController::remoteMlnetFailed(const Notification&)
{
    // Posted on the agent's own queue, which cannot end itself: the drop goes to another thread.
    performInBackground([this] { killMLNET(QVariant()); });
}

bool LKCentralController::mlnetIsRunning() const
{
    return bool(p2pAgent());
}

void LKCentralController::handleMLNETConnected(const Notification&) {}
void LKCentralController::handleMLNETFeedTaskReady(const Notification&) {}
void LKCentralController::handleTorrentInfo(const Notification&) {}
void LKCentralController::handleSpeedLimitValueChanges(const Notification&) {}
void LKCentralController::ratesChange(qint64, qint64, const QVariantMap&) {}
void LKCentralController::extract(const TaskPtr&) {}
void LKCentralController::mlnet7zxFailed() {}
void LKCentralController::bgDonkeySearch(const QStringList&, qint64, qint64, const QString&) {}
void LKCentralController::handleMLNETSearchReady(const Notification&) {}
void LKCentralController::handleNewSearchResult(const Notification&) {}
void LKCentralController::stopMlnetSearch() {}

bool LKCentralController::p2pDownloadFolderNotEmpty()
{
    return false;
}

QString LKCentralController::torrentPathByHash(const QString&)
{
    return QString();
}
