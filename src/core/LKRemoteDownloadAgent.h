#pragma once
// What the controller's remote half asks of the agent that moves the shared-folder files between
// this machine's remote folder and the folder all hosts share. Every call may come from any
// thread and returns at once; the agent reports arrivals by the rd... notifications.
#include <QString>
#include <QStringList>

class LKRemoteDownloadAgent {
public:
    virtual ~LKRemoteDownloadAgent() = default;
    // Publishes the host file with running "off" and ends the agent's loop (waits for it).
    virtual void closeAgent() = 0;
    // Queues an upload of a file of the remote folder under its own name; jumpQ puts it first.
    virtual void uploadFile(const QString& localPath, bool jumpQ) = 0;
    // Queues a delete of "/" + name in the shared folder.
    virtual void removeFile(const QString& cloudPath) = 0;
    // Asks for a listing of the shared folder now.
    virtual void loadRootMetaOnMainThread() = 0;
    // The names of the last full listing.
    virtual QStringList rootFiles() const = 0;
    // The newest modification time of the last full listing (seconds since 2001, the shared
    // folder's clock).
    virtual double rootMetaTimestamp() const = 0;
    // Whether the shared copy of this machine's list file is known to be its last upload.
    virtual bool listFileUpToDate() const = 0;
    // The shared folder's time of this agent's last upload of name; 0 when none is known.
    virtual double uploadedFileTimestamp(const QString& name) const = 0;
};
