/*
 * Answers the P2P core interface by forwarding to the free functions of LKMLDonkeyCore and keeps
 * no state, so the expected digest is looked up again at each check. Its own logic is the
 * comparison of the installed module and the idle test before the server list is changed.
 */
#include "p2p/LKMLDonkeyCoreHost.h"

#include "p2p/LKMLDonkeyCore.h"
#include "platform/Defaults.h"

#include <QFile>

QString LKMLDonkeyCoreHost::programPath()
{
    return LKMLDonkeyCore::programPath();
}

namespace {
QString expectedModuleDigest()
{
    return Defaults::standard().stringForKey(QLatin1String(LKMLDonkeyCore::kModuleDigestKey)).trimmed().toLower();
}
} // namespace

bool LKMLDonkeyCoreHost::checksModule(const QString& program)
{
    // Only the module this program installs is compared: a core the user names is theirs.
    return LKMLDonkeyCore::isInstalledModule(program) && !expectedModuleDigest().isEmpty();
}

bool LKMLDonkeyCoreHost::isOutdatedModule(const QString& program)
{
    // A module that is unreadable or shorter than the digested range yields an empty digest; that
    // differs from the non-empty expected one, so it counts as outdated.
    return checksModule(program) && LKMLDonkeyCore::moduleDigest(program) != expectedModuleDigest();
}

void LKMLDonkeyCoreHost::forgetFirstRun()
{
    QFile::remove(LKMLDonkeyCore::markerPath());
}

void LKMLDonkeyCoreHost::fixServerListWhileIdle()
{
    // Pid 0 means no live core, and only then is downloads.ini edited.
    if (!LKMLDonkeyCore::checkMlnetRunning(LKMLDonkeyCore::programPath()))
        LKMLDonkeyCore::fixDownloadsIni();
}

bool LKMLDonkeyCoreHost::downloadFolderNotEmpty()
{
    return LKMLDonkeyCore::p2pDownloadFolderNotEmpty();
}

QString LKMLDonkeyCoreHost::torrentPathByHash(const QString& hash)
{
    return LKMLDonkeyCore::torrentPathByHash(hash);
}

void LKMLDonkeyCoreHost::relinkIncoming()
{
    LKMLDonkeyCore::initIncomingDirectory(false);
}

LKP2PWebReply LKMLDonkeyCoreHost::webCommand(const QStringList& words, int timeoutMs)
{
    return LKMLDonkeyCore::webCommandReply(words, timeoutMs);
}
