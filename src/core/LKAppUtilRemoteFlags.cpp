/*
 * Reads and writes the remote-download flags in the defaults, and resets them together with the
 * account values, the host table and the contents of the remote folder.
 */
#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace K = LKDefaultsKey;

bool LKAppUtil::isRemoteModeOff()
{
    return Defaults::standard().integerForKey(K::RemoteModeOff) == 1;
}

void LKAppUtil::setRemoteModeOff(bool v)
{
    Defaults::standard().setInteger(v ? 1 : 0, K::RemoteModeOff);
}

bool LKAppUtil::isRemoteSleepEnabled()
{
    // The stored number is inverted: 0 means enabled and 1 disabled, so
    // setRemoteSleepEnabled(true) writes 0.
    return Defaults::standard().integerForKey(K::RemoteSleep) == 0;
}

void LKAppUtil::setRemoteSleepEnabled(bool v)
{
    Defaults::standard().setInteger(v ? 0 : 1, K::RemoteSleep);
}

bool LKAppUtil::isRemoteAsDefault()
{
    return Defaults::standard().integerForKey(K::RemoteAsDefault) == 1;
}

void LKAppUtil::setRemoteAsDefault(bool v)
{
    Defaults::standard().setInteger(v ? 1 : 0, K::RemoteAsDefault);
}

void LKAppUtil::clearRemoteDefaultsAndFiles()
{
    setRemoteModeOff(true);
    setRemoteAsDefault(false);
    setRemoteSleepEnabled(false);
    Defaults& d = Defaults::standard();
    for (const char* key : {K::DropboxName, K::DropboxID, K::ICloudToken, K::RemoteDownloadSP})
        d.setString(QString(), key);
    d.setObject(QVariantMap(), K::RemoteHosts);
    QDir remote(LKPathUtil::appRemoteFolder());
    for (const QFileInfo& fi : remote.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        // A link to a folder is removed as a link, so the folder it points at keeps its contents.
        // A failure is logged and the loop goes on.
        const bool ok = fi.isDir() && !fi.isSymLink() ? QDir(fi.filePath()).removeRecursively() : QFile::remove(fi.filePath());
        if (!ok)
            consoleLog(QStringLiteral("remote clean-up failed: %1").arg(fi.filePath()));
    }
    // Posted last, so that a listener reading the flags or the folder finds them already reset.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kRefreshListNotification));
}
