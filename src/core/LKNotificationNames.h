#pragma once
// The names of the notifications between the engines and the controller, so that an engine can
// post them without knowing the controller.
struct LKNotificationNames {
    // Notifications the controller listens to (their posters use these names).
    static constexpr const char* kP2PTorrentInfoObtained = "p2p2ccTorrentInfoObtained";
    static constexpr const char* kP2PNewSearchResultFound = "p2p2ccNewSearchResultFound";
    static constexpr const char* kP2PMLNETSearchReady = "p2p2ccMLNETSearchReady";
    static constexpr const char* kP2PMLNETFeedTaskReady = "p2p2ccMLNETFeedTaskReady";
    static constexpr const char* kP2PMLNETConnected = "p2p2ccMLNETConnected";
    static constexpr const char* kPrefStartMlnet = "pref2ccStartMlnet";
    static constexpr const char* kMainUpdateSpeedLimitValues = "main2ccUpdateSpeedLimitValues";
    static constexpr const char* kP2PRestartMLNET = "p2p2ccRestartMLNET";
    static constexpr const char* kPrefKillMlnet = "pref2ccKillMlnet";
    static constexpr const char* kRdUpdateCtrlMsg = "rdNotificationUpdateCtrlMsg";
    static constexpr const char* kRdUpdateHostInfo = "rdNotificationUpdateHostInfo";
    static constexpr const char* kRdUpdateTaskInfo = "rdNotificationUpdateTaskInfo";
    static constexpr const char* kRdDHDisconnected = "rdDHDisconnected";
    static constexpr const char* kRdDropboxLinked = "rdNotificationDropboxLinked";
    static constexpr const char* kRdICloudLinked = "rdNotificationICloudLinked";
    static constexpr const char* kUiICloudTurnedOff = "uiNotificationICloudTurnedOff";
    static constexpr const char* kRdRepublishList = "rdNotificationRepublishList";
    static constexpr const char* kRdStartRefreshRemote = "rdStartRefreshRemote";
    static constexpr const char* kUiShowDockMetreIfApplicable = "uiNotificationShowDockMetreIfApplicable";
    static constexpr const char* kUiRemoteDownloadUnlinked = "uiNotificationRemoteDownloadUnlinked";
    static constexpr const char* kUiMlnetToRemoteFailed = "uiNotificationMlnetToRemoteFailed";
    // The argument of killMLNET at quit: P2P statuses stay as they are.
    static constexpr const char* kAppWillTerminate = "appWillTerminate";

};
