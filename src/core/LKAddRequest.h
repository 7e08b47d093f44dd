#pragma once
// One request to add links, whoever hands them over: the command line, a drop, a paste, the
// new-transfer window, the desktop, the plug-in or the browser extension.
#include <QMetaType>
#include <QString>

struct LKAddRequest {
    // One link, or several one a line (added in the order given, as one batch).
    QString links = {};
    // A download host's serial: the links are sent there. Empty or this machine's own: added here.
    QString targetHost = {};
    // What the browser or the plug-in knew of a single link: the page it came from, its cookies,
    // the file's name as the browser chose it and the browser's User-Agent (empty: none).
    QString referer = {};
    QString cookie = {};
    QString browserName = {};
    QString userAgent = {};
    // Added, not started.
    bool later = false;
    // The desktop handed it over: its transfer reaches only servers outside this machine and its
    // network until the user starts it himself.
    bool fromDesktop = false;

    bool operator==(const LKAddRequest&) const = default;
};
Q_DECLARE_METATYPE(LKAddRequest)
