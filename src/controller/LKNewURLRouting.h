#pragma once
// Where the main window sends a link from outside: here, or to a download host.
#include <QString>

class LKControllerPort;

class LKNewURLRouting {
public:
    static constexpr const char* kURLs = "URLs";
    static constexpr const char* kTarget = "target";
    // addNewURL:forceRemote:: the program's own installer links stay local; a remote request goes
    // to the default download host, or waits in cachedNewUrl for the host chooser; anything else
    // is added here.
    static void routeNewURL(const QString& text, bool forceRemote, LKControllerPort& controller, QString& cachedNewUrl);
    // The download host chosen for a held-back link: sends it there once, then forgets it. A
    // serial that is not 1-64 letters and digits is ignored.
    static void startRemoteDownload(const QString& hostSerial, LKControllerPort& controller, QString& cachedNewUrl);
};
