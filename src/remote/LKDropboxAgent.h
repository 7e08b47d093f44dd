#pragma once
// Keeps this machine's remote folder and the app folder of the cloud account in step, over the
// cloud service's HTTP API (LKDropboxClient). One worker thread makes every request, so one action
// is in flight at a time and none is sent twice: the action queue (uploads and deletes; a jump
// goes first), this machine's host file, a listing of the folder every pollMs and the downloads
// it asks for (only of a name whose revision changed). A failed action is retried after a back-off
// that grows per item (with jitter) and is forgotten on success; the client itself backs off
// while the service or the network is down. A token the service refuses ends the agent and posts
// the unlinked notification on the main thread.
#include "remote/LKRemoteAgentBase.h"

#include <QHash>
#include <QSet>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "remote/LKDropboxClient.h"

class LKDropboxAgent : public LKRemoteAgentBase {
public:
    // the "RemoteDownloadSP" value that chooses this agent
    static constexpr const char* kProvider = "DropBox";
    static constexpr const char* kModeOffChanged = "uiNotificationRemoteDownloadModeOffChanged";
    static constexpr qint64 kMaxDownloadBytes = 64 * 1024 * 1024;

    struct Options {
        QString remoteFolder;
        QString serial;
        QString hostName;
        qint64 appVersion = 1;
        int pollMs = 60000;
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryMax{600000};
        // the host file's last upload at close may take this long (the quit waits for it)
        int closeTimeoutMs = 5000;
        // the hosts' shared secret, which signs this machine's host file; empty: none is set
        std::function<QString()> secret;
        // told what the agent finds; empty: nobody
        LKRemoteDownloadAgentEvents* events = nullptr;
        // posts a notification for the windows; empty: the default centre. A notice queued for the
        // main thread reaches it only while the agent exists.
        std::function<void(const QString& name, const QVariant& object)> post;
    };

    LKDropboxAgent(std::shared_ptr<LKDropboxClient> client, Options options);
    ~LKDropboxAgent() override;

    void closeAgent() override;

    // Publishes this machine's host file again (the remote-mode-off flag changed).
    void modeOffChanged();
    // Waits until the queue is empty and a listing has run after the call (tests).
    bool waitUntilIdle(int boundMs);

private:
    // Wait: the client refused to send while it backs off; not a failure of the item
    enum class Outcome { Done, Retry, Wait, Unlinked };
    void loopRefreshRoot();
    Outcome processFile(const QString& item);
    Outcome doUploadFile(const QString& name);
    Outcome switchDownloadHost(bool running);
    void loadRootMeta();
    void failed(const QString& key);
    void unlinked();
    void post(const char* name, const QVariant& object = {});
    template <typename F>
    void tell(F&& report)
    {
        if (o_.events)
            report(o_.events);
    }
    void postOnMainThread(const char* name);
    bool writeHostFile(bool running);

    std::shared_ptr<LKDropboxClient> restClient_;
    Options o_;
    quint64 observer_ = 0;
    // errorQ_ and retryAt_ also hold the host file, under kHostKey
    bool stopped_ = false, listing_ = false, hostWanted_ = false;
    quint64 listings_ = 0;
    QSet<QString> seenHosts_;
    // false once the agent is gone; read on the main thread by the notices queued there
    std::shared_ptr<std::atomic<bool>> alive_;
    std::thread thread_;
};
