#pragma once
// Whether a link's hosts lie on this machine or its local network, and which hosts a magnet link
// or a .torrent file makes the P2P core connect to. A link the desktop handed over may reach only
// the outside world: the link intake checks it before it starts, the controller again when such a
// transfer is resumed.
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

class LKLocalNetworkCheck {
public:
    // A link to this machine or its local network by its form alone: loopback, private, link-local
    // and unspecified addresses in any notation the resolver takes, "localhost", names of one
    // label and the local-only name suffixes. nullopt: a name that only a look-up can tell.
    static std::optional<bool> isLocalNetworkHost(const QString& host);
    static bool isLocalNetworkAddress(const QHostAddress& address);
    // The hosts of the trackers a magnet link's "tr" parameters or a .torrent's announce
    // addresses name (the P2P core connects to them).
    static QStringList magnetTrackerHosts(const QString& magnet);
    static QStringList torrentTrackerHosts(const QString& path);
    // Whether every one of hosts is outside this machine and its network, by its form or else by
    // the system's look-up, which this waits for.
    static bool allOutsideNow(const QStringList& hosts);
};
