#pragma once
// Application-wide operations: the defaults table and what builds on it. One idea a file:
// LKAppUtil.cpp the defaults table and the settings read from it, LKAppUtilIdentity.cpp this
// machine's host id, LKAppUtilFirstRun.cpp the first start, LKAppUtilDesktopHandlers.cpp the
// program as the desktop's handler of P2P links, LKAppUtilDiagnostics.cpp the diagnostics switch
// and the broken-transfer report, LKAppUtilModuleArchive.cpp the P2P module's archive,
// LKAppUtilBrowser.cpp the browser plug-in and extensions, LKAppUtilDrop.cpp the text a drop
// carries, LKAppUtilRemoteFlags.cpp the remote-download flags and their clean-up.
#include <QString>

class QMimeData;

class LKAppUtil {
public:
    // ---- the defaults table
    // Writes the factory values: every registered key that is missing, or all of them when reset
    // is true or "FactoryReset" is true. Some keys are written at every start.
    static void loadDefaults(bool reset);
    static void setDefaultBool(bool value, const QString& key, bool reset);
    static void setDefaultInteger(qint64 value, const QString& key, bool reset);
    static void setDefaultString(const QString& value, const QString& key, bool reset);

    // "MaxConcurrentTasks", at most 10.
    static int maxConcurrentTransfers();
    // "P2PSwitch" set to the local or the remote core.
    static bool p2pIsOn();
    // "RemoteDownloadSP": the cloud service or folder remote download goes through; "" for none.
    static QString remoteProvider();
    // The overall download limit in kB/s (at least 10) while "OverallDownloadLimit" is on; 0 else.
    static qint64 overallDownloadLimitKbps();
    // the password that goes with the user name "anonymous"
    static QString anonymousPassword();

    // ---- this machine's identity
    // The host id in "Serial": an application-specific id derived from the machine id (never the
    // raw machine id), 12 upper-case hex digits; the key is removed when there is no machine id.
    static void setSerial();
    static QString serialNumber();
    // The id setSerial stores for a machine id.
    static QString serialForMachineId(const QByteArray& machineId);

    // ---- the first start
    // The first start: marked by a settings key of its own, so a lost store resets nothing; it
    // counts as done only once the user confirmed its window and the main window is up
    // (markFirstRunDone); until then the key stays false, and a store made meanwhile changes nothing.
    // Settings written before it are kept.
    static bool firstRun();
    static void markFirstRunDone();

    // ---- the desktop's handler of P2P links
    static void setAsDefaultMagnetApp();
    static void setAsDefaultEd2kApp();
    static void setAsDefaultTorrentApp();

    // ---- diagnostics
    // "UserDiag" holding this number switches diagnostics on for 24 hours from then
    static constexpr qint64 kUserDiagActivation = 20130917;
    static constexpr double kUserDiagDuration = 86400.0;
    static bool endUserDiagnosticEnabled();
    // Opens a mail to the maker with the diagnostics file attached.
    static void reportBrokenTransfer(const QString& path);

    // ---- the P2P module's archive
    // the archive's exit status when it is refused before it runs
    static constexpr int kArchiveRefused = 126;
    // Checks the downloaded archive against the SHA-256 of the "P2PModuleSHA256" setting (empty:
    // refused) before anything else reads it, unpacks it (no code of it runs) into a staging
    // folder, refusing entries and links that would leave it, and moves what it holds into the
    // bin folder. The archive is deleted. Answers 0, kArchiveRefused when it is refused, -1 on
    // another failure.
    static int extractMLNETArchive(const QString& path);
    // The P2P module archive's address (the setting "P2PModuleURL"; empty: none).
    static QString p2pModuleURL();
    // Only with an address and a digest to check it against is the module ever downloaded.
    static bool p2pModuleCanBeFetched();

    // ---- the browser plug-in and extensions
    // BrowserExtensionTag
    static constexpr int kBrowserFirefox = 401;
    static constexpr int kBrowserChrome = 402;
    static constexpr int kBrowserSafari = 403;
    static bool isNPAPIPluginOn();
    static void switchNPAPIPlugin(bool on);
    // Installs the browser helper for that browser and opens the extension for installing there;
    // an alert says what happened and what is left to do (LKBrowserExtension::install).
    static void turnOnBrowserExtension(int tag);
    // The product's own web site (the setting "ProductSiteHost"; empty: none).
    static QString productSiteHost();
    // the special links: their transfers are installers, never moved to the Trash
    static QString safariExtensionInstallerURL();
    static QString pluginInstallerURL();
    // Where the plug-in bundle and the disabled property list come from: the program's shared
    // data folder, unless set (tests).
    static QString pluginResourceFolder();
    static void setPluginResourceFolder(const QString& folder);
    // ~/.mozilla/plugins/_LarkspanPlugin.so, a link to the library in the installed copy
    static QString pluginLinkPath();
    static QString installedPluginPath();

    // ---- the text a drop carries: file paths each followed by "\n", a text, or a link; null else.
    static QString filterPBoardContent(const QMimeData* data);

    // ---- remote download's flags
    // posted (no object) when the remote list is to be drawn again
    static constexpr const char* kRefreshListNotification = "rdNotificationRefreshList";
    static bool isRemoteModeOff();
    static void setRemoteModeOff(bool v);
    static bool isRemoteSleepEnabled();
    static void setRemoteSleepEnabled(bool v);
    static bool isRemoteAsDefault();
    static void setRemoteAsDefault(bool v);
    static void clearRemoteDefaultsAndFiles();
};
