#pragma once
// Keeps this machine's remote folder and the shared store in step: uploads and deletes what the
// controller asks for, one at a time through a queue, on a thread of its own; lists the store every
// pollMs and fetches the files that are new or changed and concern this machine; publishes this
// machine's host file; reports arrivals and vanished hosts to its owner (LKRemoteDownloadAgentEvents).
#include "remote/LKRemoteAgentBase.h"
#include "remote/LKRemoteStore.h"

#include <QHash>
#include <QSet>
#include <QVariant>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class LKRemoteSyncAgent : public LKRemoteAgentBase, public std::enable_shared_from_this<LKRemoteSyncAgent> {
public:
    // a host is reported gone after this many complete listings without its host file
    static constexpr int kListingsBeforeGone = 2;

    struct Options {
        QString remoteFolder;
        QString serial;
        QString hostName;
        qint64 appVersion = 1;
        int pollMs = 60000;
        QStringList knownHosts; // serials already known, so that their vanishing is noticed
        // a failed upload or delete waits before it goes again: first, doubling up to max
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryMax{600000};
        // the hosts' shared secret, which signs this machine's host file; empty: none is set
        std::function<QString()> secret;
        // told what the agent finds; empty: nobody
        LKRemoteDownloadAgentEvents* events = nullptr;
        // posts a notification for the windows; empty: the default centre
        std::function<void(const QString& name, const QVariant& object)> post;
    };

    static std::shared_ptr<LKRemoteSyncAgent> create(std::unique_ptr<LKRemoteStore> store, Options options);
    // Starts the agent's thread, which holds the agent until closeAgent ends it. Its owner keeps it
    // first, so that the first reports already find it.
    void start();
    LKRemoteSyncAgent(std::unique_ptr<LKRemoteStore> store, Options options);
    ~LKRemoteSyncAgent() override;

    void closeAgent() override;

    // Writes this machine's host file and uploads it at once (mode follows the remote-mode-off flag).
    void switchDownloadHost(bool running);
    // Waits until the queue is empty and a listing has run after the call (tests).
    bool waitUntilIdle(int boundMs);

private:
    void run();
    bool processItem(const QString& item);
    bool uploadNow(const QString& name);
    void listing();
    void post(const char* name, const QVariant& object = {});
    template <typename F>
    void tell(F&& report)
    {
        if (o_.events)
            report(o_.events);
    }

    std::unique_ptr<LKRemoteStore> store_;
    Options o_;

    bool closed_ = false;
    quint64 listings_ = 0;
    QSet<QString> knownHosts_;
    QHash<QString, int> missingListings_;
    std::thread thread_;
};
