#pragma once
// Every key of the user defaults, in one place.
#include "platform/CrashCapture.h"

namespace LKDefaultsKey {
// registered, in the order the defaults table writes them
inline constexpr const char* FactoryReset = "FactoryReset";
inline constexpr const char* DistChannel = "DistChannel";
inline constexpr const char* ManualStartDownload = "ManualStartDownload";
inline constexpr const char* Growl = "Growl";
inline constexpr const char* OverallDownloadLimit = "OverallDownloadLimit";
inline constexpr const char* OverallDownloadSpeed = "OverallDownloadSpeed";
inline constexpr const char* OpenOnComplete = "OpenOnComplete";
inline constexpr const char* P2PSwitch = "P2PSwitch";
inline constexpr const char* P2PUploadLimit = "P2PUploadLimit";
inline constexpr const char* P2PUploadSpeed = "P2PUploadSpeed";
inline constexpr const char* TrashFileOnRemove = "TrashFileOnRemove";
inline constexpr const char* StartAtLogin = "StartAtLogin";
inline constexpr const char* ShowIconOnMenuBar = "ShowIconOnMenuBar";
inline constexpr const char* ShowIconOnDock = "ShowIconOnDock";
inline constexpr const char* MonitorClipboard = "MonitorClipboard";
inline constexpr const char* MuteAudibleNotification = "MuteAudibleNotification";
inline constexpr const char* ShowDockMetre = "ShowDockMetre";
inline constexpr const char* RememberDHChoice = "RememberDHChoice";
inline constexpr const char* OpenInFinder = "OpenInFinder";
inline constexpr const char* RemoteModeOff = "RemoteModeOff";
inline constexpr const char* RemoteSleep = "RemoteSleep";
inline constexpr const char* RemoteAsDefault = "RemoteAsDefault";
inline constexpr const char* MaxConcurrentTasks = "MaxConcurrentTasks";
inline constexpr const char* WebKitDeveloperExtras = "WebKitDeveloperExtras";
inline constexpr const char* ExitFromTab = "ExitFromTab";
inline constexpr const char* HttpDownloadPath = "HttpDownloadPath";
inline constexpr const char* HttpDownloadPath2 = "HttpDownloadPath2";
inline constexpr const char* P2PDownloadPath = "P2PDownloadPath";
inline constexpr const char* RemoteDownloadSP = "RemoteDownloadSP";
// with RemoteDownloadSP "Folder": the folder all hosts share (kept in step by any tool)
inline constexpr const char* RemoteSharedFolder = "RemoteSharedFolder";
// a download host fetches links to this machine or the local network only when YES
inline constexpr const char* RemoteAllowLocalNetwork = "RemoteAllowLocalNetwork";
inline constexpr const char* DropboxName = "DropboxName";
inline constexpr const char* DropboxID = "DropboxID";
// the cloud service: the application key (no secret) and the base URLs of its API
inline constexpr const char* CloudAppKey = "CloudAppKey";
inline constexpr const char* CloudAPIURL = "CloudAPIURL";
inline constexpr const char* CloudContentURL = "CloudContentURL";
inline constexpr const char* CloudAuthorizeURL = "CloudAuthorizeURL";
inline constexpr const char* MlnetHost = "MlnetHost";
inline constexpr const char* MlnetPort = "MlnetPort";
inline constexpr const char* MlnetUser = "MlnetUser";
inline constexpr const char* MlnetPass = "MlnetPass";
// not a setting: the keyring entry of the remote core's password, typed in the P2P pane
inline constexpr const char* MlnetRemotePassword = "mlnetRemotePassword";
inline constexpr const char* NSInitialToolTipDelay = "NSInitialToolTipDelay";
// the maker's pages and address
inline constexpr const char* HelpPageURL = "HelpPageURL";
inline constexpr const char* RemoteHelpPageURL = "RemoteHelpPageURL";
inline constexpr const char* RemoteEngineHelpPageURL = "RemoteEngineHelpPageURL";
inline constexpr const char* SupportMailAddress = "SupportMailAddress";
// the maker's web site (a host name; the User-Agent rule and the installers' links) and the P2P
// module archive's address; empty: none, and nothing is fetched from them
inline constexpr const char* ProductSiteHost = "ProductSiteHost";
inline constexpr const char* P2PModuleURL = "P2PModuleURL";
inline constexpr const char* AnonymousFTPPassword = "AnonymousFTPPassword";
inline constexpr const char* FirefoxAddonURL = "FirefoxAddonURL";
inline constexpr const char* ChromeExtensionURL = "ChromeExtensionURL";
// the web service's page for a new post (share)
inline constexpr const char* SharePostPageURL = "SharePostPageURL";

// not registered: absent until their writer sets them
inline constexpr const char* Serial = "Serial";
inline constexpr const char* UserDiag = "UserDiag";
inline constexpr const char* NoDockIconStartup = "NoDockIconStartup";
inline constexpr const char* UpdateFrom = "UpdateFrom";
inline constexpr const char* LKException = CrashCapture::kExceptionKey;
inline constexpr const char* LKExceptionMessage = CrashCapture::kExceptionMessageKey;
inline constexpr const char* LKExceptionThread = CrashCapture::kExceptionThreadKey;
inline constexpr const char* LKExceptionTimestamp = CrashCapture::kExceptionTimestampKey;
inline constexpr const char* LKExceptionSince = "LKExceptionSince";
inline constexpr const char* ICloudToken = "iCloudToken";
inline constexpr const char* RemoteHosts = "RemoteHosts";
inline constexpr const char* RemoteDefaultDH = "RemoteDefaultDH";
inline constexpr const char* DryRunRemoteMlnet = "DryRunRemoteMlnet";
// the first start has been made (written by it)
inline constexpr const char* FirstRunDone = "FirstRunDone";
// the archive's expected digest; absent: the archive is refused
inline constexpr const char* P2PModuleSHA256 = "P2PModuleSHA256";
// the news page of the help menu; absent: the item is off
inline constexpr const char* SocialPageURL = "SocialPageURL";
} // namespace LKDefaultsKey

// P2PSwitch values
enum P2PMode : int {
    P2PModeLocal = 201,
    P2PModeOff = 202,
    P2PModeRemote = 203,
};
