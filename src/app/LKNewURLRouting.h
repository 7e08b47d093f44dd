#pragma once
// Where a link from outside goes: added here, or sent to a download host (addNewURL:forceRemote:).
// The shell's intake, the main window's drops and the download-host chooser share one of these,
// over the controller's port.
#include <QString>

class LKControllerPort;

class LKNewURLRouting {
public:
    explicit LKNewURLRouting(LKControllerPort& controller) : controller_(controller) {}

    // The program's own installer links stay local; a remote request goes to the default download
    // host, or is held back for the host chooser; anything else is added here.
    void routeNewURL(const QString& text, bool forceRemote);
    // The download host chosen for a held-back link: sends it there once, then forgets it. A
    // serial that is not 1-64 letters and digits is ignored.
    void startRemoteDownload(const QString& hostSerial);
    // The link held back for the chooser ("" none).
    QString cachedNewUrl() const { return cachedNewUrl_; }

private:
    LKControllerPort& controller_;
    QString cachedNewUrl_;
};
