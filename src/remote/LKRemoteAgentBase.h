#pragma once
// What both remote agents (the shared folder's and the cloud folder's) share: this machine's file
// names, the queue of uploads and deletes that the controller fills and the agent's thread empties,
// the failures and pauses per item, and what the last listing saw.
#include "core/LKRemoteDownloadAgent.h"
#include "remote/LKRemoteListing.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <mutex>

class LKRemoteAgentBase : public LKRemoteDownloadAgent {
public:
    void uploadFile(const QString& localPath, bool jumpQ) override;
    void removeFile(const QString& cloudPath) override;
    void loadRootMetaOnMainThread() override;
    QStringList rootFiles() const override;
    double rootMetaTimestamp() const override;
    bool listFileUpToDate() const override;
    double uploadedFileTimestamp(const QString& name) const override;

protected:
    using Steady = std::chrono::steady_clock;
    LKRemoteAgentBase(const QString& remoteFolder, const QString& serial);
    QString localPath(const QString& name) const;
    QString revFilePath() const;
    // Takes in what a listing saw (names, newest time, this machine's own revisions); answers the
    // entries to fetch, and whether this machine's host file is to be published.
    QList<LKRemoteListing::Entry> takeListing(const LKRemoteListing::Result& seen, bool* publishHost);
    // A file fetched into the remote folder: its revision is known from now on, and the owner
    // hears of it.
    void reportFetched(const QString& name, const QString& rev, LKRemoteDownloadAgentEvents* events);

    QString hostFilename_, taskFilename_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    QStringList actionQ_;
    QString inFlight_; // the queue item being sent, first in actionQ_
    QHash<QString, QString> dbFilesRev_;
    QHash<QString, int> errorQ_; // failures in a row, by queue item
    QHash<QString, Steady::time_point> retryAt_;
    QHash<QString, double> uploadedTS_;
    QStringList rootFiles_;
    double rootMetaTS_ = 0;
    bool closing_ = false, listingWanted_ = true;

private:
    QString remoteFolder_;
};
