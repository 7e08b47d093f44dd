/*
 * Fills the settings table with factory values and answers questions about settings that need more
 * than a plain read. loadDefaults goes through the three setDefault helpers, which write a key
 * when it is missing or a reset is asked for, so a user's choices survive an ordinary start. The
 * readers further down look the table up at every call and hold no copy, so a changed setting
 * counts from the next call. They also turn odd stored values into usable ones, which lets the
 * table keep whatever was written to it.
 */
#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKHttpSettings.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"

#include <algorithm>

void LKAppUtil::setDefaultBool(bool value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    // The test is whether the key exists, not what it holds: a stored false is a choice of the
    // user and stays.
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
    // Only an asked-for reset rewrites what is there: keys the user wrote into a settings file
    // before the first start stay (missing keys get their factory values all the same).
    if (d.boolForKey(K::FactoryReset))
        reset = true;
    // Must come after the flag was read. When it was true, reset is true by now and this line
    // writes false, so one request causes one reset and the next start leaves the settings alone.
    setDefaultBool(false, K::FactoryReset, reset);

    const QString downloads = LKPathUtil::userDownloadFolder();
    const QString p2pFolder = QStringLiteral("%1/Larkspan Shared Files").arg(downloads);

    // Written straight to the table, without the helpers' test: a value changed by hand lasts
    // until the next call. WebKitDeveloperExtras and NSInitialToolTipDelay below are handled the
    // same way.
    d.setString(QStringLiteral("WEB"), K::DistChannel);
    setDefaultBool(false, K::ManualStartDownload, reset);
    // The outside notification system this key switched exists only on old desktops: removed.
    d.removeObjectForKey(K::Growl);
    // Switch and speed are separate keys. With these two values overallDownloadLimitKbps answers
    // 0; turning on the switch alone makes it answer 10, its lowest limit.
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
    // maxConcurrentTransfers reads this back and holds it between 0 and 10, so a factory value
    // above 10 would have no effect.
    setDefaultInteger(5, K::MaxConcurrentTasks, reset);
    d.setBool(false, K::WebKitDeveloperExtras);
    setDefaultInteger(0, K::ExitFromTab, reset);
    setDefaultString(QStringLiteral(""), K::HttpDownloadPath, reset);
    // This default and the P2P folder are built from the download folder found during this call.
    // Once stored they are fixed texts, and a later move of that folder does not change them
    // without a reset.
    setDefaultString(downloads, K::HttpDownloadPath2, reset);
    setDefaultString(p2pFolder, K::P2PDownloadPath, reset);
    setDefaultString(QStringLiteral(""), K::RemoteDownloadSP, reset);
    setDefaultString(QStringLiteral(""), K::RemoteSharedFolder, reset);
    setDefaultBool(false, K::RemoteAllowLocalNetwork, reset);
    setDefaultString(QStringLiteral(""), K::DropboxName, reset);
    setDefaultString(QStringLiteral(""), K::DropboxID, reset);
    setDefaultString(QStringLiteral(""), K::CloudAppKey, reset);
    setDefaultString(QStringLiteral("https://api.dropboxapi.com"), K::CloudAPIURL, reset);
    setDefaultString(QStringLiteral("https://content.dropboxapi.com"), K::CloudContentURL, reset);
    setDefaultString(QStringLiteral("https://www.dropbox.com/oauth2/authorize"), K::CloudAuthorizeURL, reset);
    setDefaultString(QStringLiteral("0.0.0.0"), K::MlnetHost, reset);
    setDefaultInteger(42424, K::MlnetPort, reset);
    setDefaultString(QStringLiteral("admin"), K::MlnetUser, reset);
    setDefaultString(QStringLiteral(""), K::MlnetPass, reset);
    d.setInteger(0, K::NSInitialToolTipDelay);
    // The maker's pages, address, site and P2P module: no address of ours exists yet, so none is
    // set and nothing is ever contacted until one is given.
    setDefaultString(QString(), K::HelpPageURL, reset);
    setDefaultString(QString(), K::RemoteHelpPageURL, reset);
    setDefaultString(QString(), K::RemoteEngineHelpPageURL, reset);
    setDefaultString(QString(), K::SupportMailAddress, reset);
    setDefaultString(QString(), K::ProductSiteHost, reset);
    setDefaultString(QString(), K::P2PModuleURL, reset);
    // The same constant is the fallback in anonymousPassword, so a missing key and a factory value
    // give the same password.
    setDefaultString(QString::fromLatin1(LKHttpSettings::kAnonymousFtpPassword), K::AnonymousFTPPassword, reset);
    setDefaultString(QStringLiteral(""), K::FirefoxAddonURL, reset);
    setDefaultString(QStringLiteral(""), K::ChromeExtensionURL, reset);
    setDefaultString(QStringLiteral("https://twitter.com/intent/tweet"), K::SharePostPageURL, reset);
    // Comes last so that it covers all the writes above.
    d.synchronize();
}

int LKAppUtil::maxConcurrentTransfers()
{
    const qint64 n = Defaults::standard().integerForKey(LKDefaultsKey::MaxConcurrentTasks);
    // Clamped as a 64-bit number and narrowed afterwards: -3 gives 0, 25 gives 10, and 4294967297
    // gives 10 too, where narrowing first would have made it 1.
    return int(std::clamp<qint64>(n, 0, 10));
}

bool LKAppUtil::p2pIsOn()
{
    const qint64 mode = Defaults::standard().integerForKey(LKDefaultsKey::P2PSwitch);
    // Names the two modes that count as on, so an unknown number in the settings reads as off.
    return mode == P2PModeLocal || mode == P2PModeRemote;
}

QString LKAppUtil::remoteProvider()
{
    return Defaults::standard().stringForKey(LKDefaultsKey::RemoteDownloadSP);
}

qint64 LKAppUtil::overallDownloadLimitKbps()
{
    const Defaults& d = Defaults::standard();
    if (!d.boolForKey(LKDefaultsKey::OverallDownloadLimit))
        return 0;
    // 0 is the answer for no limit, so a limit that is switched on must not come out as 0: a
    // stored 0 or -5 becomes 10, while 250 stays 250.
    return std::max<qint64>(10, d.integerForKey(LKDefaultsKey::OverallDownloadSpeed));
}

QString LKAppUtil::anonymousPassword()
{
    const Defaults& d = Defaults::standard();
    // Asks for the key and not for a non-empty text, so a password the user deliberately left
    // empty is used as it is.
    return d.hasKey(LKDefaultsKey::AnonymousFTPPassword) ? d.stringForKey(LKDefaultsKey::AnonymousFTPPassword)
                                                          : QString::fromLatin1(LKHttpSettings::kAnonymousFtpPassword);
}
