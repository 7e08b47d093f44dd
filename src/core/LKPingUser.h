#pragma once
// Notices to the user over org.freedesktop.Notifications, and the answer to a click on one:
// open the folder, or reveal the file in the file manager. Notices may be sent from any thread;
// the D-Bus traffic and the click handling run on the main thread and never block it.
#include <QString>
#include <QVariantMap>
#include <functional>

class LKPingUser {
public:
    static constexpr const char* kTitle = "Larkspan";
    // user-info keys of a notice; a forced notice carries only kForceShow
    static constexpr const char* kFullPath = "fullpath";
    static constexpr const char* kForceShow = "forceShow";
    // how often and how far apart a click looks for a file that is not there yet
    static constexpr int kWaitTries = 11;
    static constexpr int kWaitIntervalMs = 1000;

    // notify: / notify:withFullPath: / notify:forceShow: / notify:withFullPath:forceShow:
    static void notify(const QString& text, const QString& fullPath = {}, bool forceShow = false);
    // The user info a notice of these arguments carries (empty, {"fullpath"} or {"forceShow"}).
    static QVariantMap userInfoFor(const QString& fullPath, bool forceShow);

    // A click on a notice: no path activates the program; a path (relative ones are taken inside
    // the P2P download folder) is waited for, then a folder is opened and a file revealed.
    static void responseUserAction(const QString& path);

    // Set by the application: whether a notice with this user info is shown now (the program
    // shows unforced notices only while it is in the background); unset, every notice is shown.
    static void setShouldPresentHandler(std::function<bool(const QVariantMap& userInfo)> handler);
    // Set by the application: bring the program to the front.
    static void setActivateHandler(std::function<void()> handler);

    // The notices sent and not yet closed (for tests and diagnosis).
    static int pendingNoticeCount();
    // Clicks still waiting for their file to appear.
    static int waitingClickCount();
    // The pause between two looks for a missing file (tests shorten it).
    static void setWaitIntervalMs(int ms);
};
