#pragma once
// What the controller's remote half asks of the agent that moves the shared-folder files between
// this machine's remote folder and the folder all hosts share, and what the agent tells it back.
// Every call may come from any thread and returns at once.
#include <QString>
#include <QStringList>

// What an agent reports to its owner, on the agent's thread, with none of its locks held; the
// owner hands each report to a thread of its own. The local copies named are fresh when told.
class LKRemoteDownloadAgentEvents {
public:
    virtual ~LKRemoteDownloadAgentEvents() = default;
    // A control file for this machine arrived; its local copy.
    virtual void controlFileArrived(const QString& localPath) = 0;
    // Another host's host file, or its list file, changed.
    virtual void hostInfoChanged() = 0;
    virtual void taskInfoChanged() = 0;
    // The host's files have been gone from the shared folder for several listings.
    virtual void hostDisconnected(const QString& serial) = 0;
    // A listing ran: this machine's list may be published again.
    virtual void republishList() = 0;
    // The cloud account no longer accepts this machine (the agent has stopped).
    virtual void accountUnlinked() = 0;
};

class LKRemoteDownloadAgent {
public:
    // Posted on the main thread for the download-host chooser when a listing found nothing new
    // or lost a host: its busy indicator stops.
    static constexpr const char* kHideChooseDHBusyIndicator = "uiHideChooseRemoteDHBusyIndicator";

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
