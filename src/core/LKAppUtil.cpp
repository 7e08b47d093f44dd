#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"

#include <algorithm>

void LKAppUtil::setDefaultBool(bool value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    if (reset || !d.hasKey(key))
        d.setBool(value, key);
}

void LKAppUtil::setDefaultInteger(qint64 value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    if (reset || !d.hasKey(key))
        d.setInteger(value, key);
}

void LKAppUtil::setDefaultString(const QString& value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    if (reset || !d.hasKey(key))
        d.setString(value, key);
}

void LKAppUtil::loadDefaults(bool reset)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    if (!d.hasKey(K::FactoryReset) || d.boolForKey(K::FactoryReset))
        reset = true;
    setDefaultBool(false, K::FactoryReset, reset);

    const QString downloads = LKPathUtil::userDownloadFolder();
    const QString p2pFolder = QStringLiteral("%1/Larkspan Shared Files").arg(downloads);

    d.setString(QStringLiteral("WEB"), K::DistChannel);
    setDefaultBool(false, K::ManualStartDownload, reset);
    // The outside notification system this key switched exists only on old desktops: removed.
    d.removeObjectForKey(K::Growl);
    setDefaultBool(false, K::OverallDownloadLimit, reset);
    setDefaultInteger(0, K::OverallDownloadSpeed, reset);
    setDefaultBool(false, K::OpenOnComplete, reset);
    setDefaultInteger(P2PModeLocal, K::P2PSwitch, reset);
    setDefaultBool(false, K::P2PUploadLimit, reset);
    setDefaultInteger(0, K::P2PUploadSpeed, reset);
    setDefaultBool(false, K::TrashFileOnRemove, reset);
    setDefaultBool(false, K::StartAtLogin, reset);
    setDefaultBool(true, K::ShowIconOnMenuBar, reset);
    setDefaultBool(true, K::ShowIconOnDock, reset);
    setDefaultBool(true, K::MonitorClipboard, reset);
    setDefaultBool(false, K::MuteAudibleNotification, reset);
    setDefaultBool(true, K::ShowDockMetre, reset);
    setDefaultBool(true, K::RememberDHChoice, reset);
    setDefaultBool(false, K::OpenInFinder, reset);
    setDefaultInteger(0, K::RemoteModeOff, reset);
    setDefaultInteger(0, K::RemoteSleep, reset);
    setDefaultInteger(0, K::RemoteAsDefault, reset);
    setDefaultInteger(5, K::MaxConcurrentTasks, reset);
    d.setBool(false, K::WebKitDeveloperExtras);
    setDefaultInteger(0, K::ExitFromTab, reset);
    setDefaultString(QStringLiteral(""), K::HttpDownloadPath, reset);
    setDefaultString(downloads, K::HttpDownloadPath2, reset);
    setDefaultString(p2pFolder, K::P2PDownloadPath, reset);
    setDefaultString(QStringLiteral(""), K::RemoteDownloadSP, reset);
    setDefaultString(QStringLiteral(""), K::DropboxName, reset);
    setDefaultString(QStringLiteral(""), K::DropboxID, reset);
    setDefaultString(QStringLiteral("0.0.0.0"), K::MlnetHost, reset);
    setDefaultInteger(42424, K::MlnetPort, reset);
    setDefaultString(QStringLiteral("admin"), K::MlnetUser, reset);
    setDefaultString(QStringLiteral(""), K::MlnetPass, reset);
    d.setInteger(0, K::NSInitialToolTipDelay);
    d.synchronize();
}

int LKAppUtil::maxConcurrentTransfers()
{
    const qint64 n = Defaults::standard().integerForKey(LKDefaultsKey::MaxConcurrentTasks);
    return int(std::clamp<qint64>(n, 0, 10));
}

void LKAppUtil::setSerial() {}
QString LKAppUtil::serialNumber() { return Defaults::standard().stringForKey(QString::fromLatin1(LKDefaultsKey::Serial)); }
QString LKAppUtil::serialForMachineId(const QByteArray&) { return QString(); }
