#pragma once
// Links that reach the program from outside its windows: the larkspan:// commands, plain ed2k and
// magnet links, .torrent files and dropped or copied texts. Everything passes through one funnel
// that keeps the links until the main window exists and then hands them to it. No widgets here:
// what the intake drives is behind Target.
#include "core/LKAddRequest.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class LKLinkIntake {
public:
    static constexpr const char* kSchemePrefix = "larkspan://";
    static constexpr const char* kOpenPrefix = "larkspan://open/?"; // any letter case
    static constexpr const char* kClearAllPrefix = "larkspan://clearAll/"; // exact case
    static constexpr const char* kRunMlnetPrefix = "larkspan://run-mlnet/"; // exact case
    static constexpr const char* kCloudRedirectPrefix = "db-"; // + the cloud application key
    static constexpr const char* kCloudSuccessSuffix = "://success";

    // Posted after a cloud sign-in redirect; object: true when the sign-in succeeded; user info
    // "url": the redirect as it came (the sign-in reads its answer from it).
    static constexpr const char* kDropboxAuthorized = "rdNotificationDropboxAuthorized";

    // Keys of the open command's query.
    static constexpr const char* kUrl = "url";
    static constexpr const char* kTitle = "title";
    static constexpr const char* kRefer = "refer";
    static constexpr const char* kCookie = "cookie";
    static constexpr const char* kName = "name";   // the file's name as the browser chose it
    static constexpr const char* kAgent = "agent"; // the browser's User-Agent
    static constexpr const char* kLater = "later";
    static constexpr const char* kRemote = "remote";
    static constexpr const char* kStateKey = "state";

    // Where a link comes from. Own: the program's own command line (a terminal) or the plug-in's and
    // the browser extension's hand-off over the user's own socket. Desktop: the desktop entry, that
    // is whatever a web page or another program opened with xdg-open; such a link is one link, no
    // local file and no cookie or referrer of the page's choosing, and one for this machine's own
    // network or for a download host waits in the new-transfer window for the user to start it.
    enum class Origin { Own, Desktop };

    struct OpenRequest {
        QString url, title, refer, cookie, name, agent; // null when absent or unusable
        bool later = false;
        bool remote = false;
        // The request for bgAddNewTasks (the title is not used).
        LKAddRequest request() const;
    };

    // The query of "larkspan://open/?...": each pair splits at its first "=", values are
    // percent-decoded as UTF-8 (a bad escape gives no value), the last of a repeated key wins.
    // Page-supplied values never carry control characters: the title loses them, a cookie or
    // referrer holding one is refused (it could add a header line to a request).
    static OpenRequest parseOpenQuery(const QString& u);
    static bool hasControlCharacters(const QString& text);
    static QString withoutControlCharacters(const QString& text);

    // The ed2k file link or magnet link a URL stands for, or a null string. A link already in that
    // form is taken as it stands; only a wholly percent-encoded one is decoded first.
    static QString p2pLinkFromURL(const QString& u);

    // The cloud sign-in: the sign-in names the state it sent; a redirect is taken only when it
    // carries that state, once. nullopt: not ours (ignored); else whether the sign-in succeeded.
    static void setExpectedSignInState(const QString& state);
    static std::optional<bool> cloudSignInResult(const QString& u);

    // What the intake drives: the controller, the main window and the alerts.
    class Target {
    public:
        virtual ~Target() = default;
        virtual bool controllerExists() const = 0;
        // The controller's bgAddNewTasks, on a background thread.
        virtual void addNewTasks(const LKAddRequest& request) = 0;
        // The remove-all command: asks the user first and keeps every file.
        virtual void clearAllTransfers() = 0;
        virtual void startP2PCore() = 0;
        virtual bool mainWindowExists() const = 0;
        // The main window decides between a local and a remote download.
        virtual void mainWindowAddNewURL(const QString& text, bool forceRemote) = 0;
        // A remote request without a linked cloud provider: the alert that offers to connect.
        virtual void askToConnectRemote() = 0;
        // After a sign-in redirect: the preferences window that started it comes forward.
        virtual void cloudSignInHandled(bool success) = 0;
        // The first-run window is up and not confirmed yet: nothing from the desktop starts.
        virtual bool firstRunPending() const { return false; }
        // The new-transfer window, filled with the link, for the user to start (remote: for a
        // download host).
        virtual void offerInNewTransferWindow(const QString& link, bool remote) = 0;
        // The addresses a host name stands for (empty: not found); answers on the main thread.
        virtual void lookUpHost(const QString& host, std::function<void(const QList<QHostAddress>&)> done);
    };

    explicit LKLinkIntake(Target& target) : target_(target), alive_(std::make_shared<bool>(true)) {}
    ~LKLinkIntake() { *alive_ = false; }

    // A URL opened by the desktop, a second launch or the command line.
    void handleOpenLocation(const QString& u, Origin origin = Origin::Own);
    void processURLAndParameters(const QString& u, Origin origin = Origin::Own);
    // A .torrent file opened by the desktop, a second launch or the command line.
    void openTorrentFile(const QString& path, Origin origin = Origin::Own);
    // The funnel.
    void addURLToMainWindow(const QString& text, bool forceRemote);
    // Once the main window exists (and, for those from the desktop, the first run is confirmed): the
    // links that waited, each as a local request (those from the desktop by the desktop's rules).
    void replayQueued();
    QString queued() const;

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
    // Links handed over together (one command line) are one batch: between these two calls the
    // local links gather and go as one request at the end, which adds them in the order given.
    void beginBatch() { ++batching_; }
    void endBatch();

    // Posted when a remote request waits for the user to choose a download host.
    static constexpr const char* kChooseDHForNewURL = "uiNotificationChooseDHForNewURL";

    static bool cloudProviderLinked();
    static bool remoteAsDefault();

private:
    struct Waiting {
        QString text;
        Origin origin = Origin::Own;
        LKAddRequest request; // an open command's from the desktop; else empty
        bool remote = false;
    };
    // The user's own links wait for the main window; those from the desktop for the confirmed first run too.
    bool mayStart(Origin origin) const
    {
        return target_.mainWindowExists() && (origin == Origin::Own || !target_.firstRunPending());
    }
    // A link from the desktop once it may be acted on: started, or offered to the user.
    void dispatchFromDesktop(const Waiting& w);
    // Answers through done whether every one of hosts is outside this machine and its network,
    // by its form or else by a look-up (a name that finds nothing is not).
    void whetherAllOutside(const QStringList& hosts, std::function<void(bool)> done);

    Target& target_;
    QList<Waiting> urlBeforeFirstRun_;
    int batching_ = 0;
    QString batch_; // joined by "\n"
    std::shared_ptr<bool> alive_;
};
