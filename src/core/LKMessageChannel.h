#pragma once
// The one way from the controller's threads to the main window: a message (a QVariantMap whose
// "msg" is one of the names below) posted as the user info of mCentralControllerToMainThread on
// the main thread. Task values are the live records (TaskPtr in a QVariant), not copies.
//
// Ordering: messages posted by one thread are handled in the order of posting, after the work
// already queued for the main thread, whether they wait or not. A waiting post from the main
// thread is handled inside the call; from another thread the poster blocks until the main thread
// has handled it, so it must not hold a lock that the handling needs. After shutdown() no post
// waits any more (waiting posters are released and their messages dropped).
#include <QString>
#include <QVariantMap>

class LKMessageChannel {
public:
    static constexpr const char* kNotificationName = "mCentralControllerToMainThread";
    static constexpr const char* kMsg = "msg";

    // message names
    static constexpr const char* msgUpdateSingleTask = "msgUpdateSingleTask";
    static constexpr const char* msgTransferAdded = "msgTransferAdded";
    static constexpr const char* msgUpdateTransfersVisibility = "msgUpdateTransfersVisibility";
    static constexpr const char* msgRemoveTransferFromUI = "msgRemoveTransferFromUI";
    static constexpr const char* msgTaskFinishedAndUpdateDockTile = "msgTaskFinishedAndUpdateDockTile";
    static constexpr const char* msgOpenTaskFailed = "msgOpenTaskFailed";
    static constexpr const char* msgRemoveAllFinishedWithResult = "msgRemoveAllFinishedWithResult";
    static constexpr const char* msgUpdateTopButtonStatuses = "msgUpdateTopButtonStatuses";
    static constexpr const char* msgRefreshSearchResultList = "msgRefreshSearchResultList";
    static constexpr const char* msgShowEmptySearchResultList = "msgShowEmptySearchResultList";
    static constexpr const char* msgMLNETLivingDying = "msgMLNETLivingDying";
    static constexpr const char* msgAskP2PModuleUpgrade = "msgAskP2PModuleUpgrade";
    static constexpr const char* msgRemoteTransferAdded = "msgRemoteTransferAdded";

    // further keys
    static constexpr const char* kTask = "task";                       // TaskPtr or the remote record
    static constexpr const char* kReplaceTask = "replaceTask";         // uiid, "" for none
    static constexpr const char* kUseOldCreationTime = "useOldCreationTime"; // 0 or 1
    static constexpr const char* kRemoveAllResult = "removeAllResult"; // uiids joined by ":"
    static constexpr const char* kNewStatuses = "newStatuses";         // 6 bools
    static constexpr const char* kSearchFinished = "searchFinished";   // bool
    static constexpr const char* kSearchEndReason = "reason";          // text: why a search ended without asking
    static constexpr const char* kMlnetLivingDying = "mlnetLivingDying"; // bool
    static constexpr const char* kDHName = "DHName";                   // string

    // Whether name is one of the thirteen message names.
    static bool isKnownMessage(const QString& name);
    // A message of this name with the further keys.
    static QVariantMap makeMessage(const QString& name, const QVariantMap& keys = {});

    // postMessageToMainThread:waitUntilDone:, from any thread.
    static void postMessageToMainThread(const QVariantMap& message, bool waitUntilDone);
    // doPostMessageToMainThread:, main thread only: posts the notification; the handlers are done
    // when it returns.
    static void doPostMessageToMainThread(const QVariantMap& message);

    // How many posts from other threads wait for the main thread at this moment.
    static int waitingPosts();

    // At quit, before the controller joins its threads: later posts are dropped, waiters released.
    static void shutdown();
    // Opens the channel again (tests).
    static void reopen();
};
