#pragma once
// One remote transfer: on the requester, a transfer it asked a download host to run; on the
// download host, a local transfer it runs for requesters. Guarded by the controller's remote lock.
#include "core/LKMainWindowEvents.h"

#include <QString>
#include <QVariantMap>

namespace RemoteTransferStatus {
// published in list files
inline constexpr const char* Active = "active";
inline constexpr const char* Pause = "pause";
inline constexpr const char* Finished = "finished";
inline constexpr const char* Queue = "queue";
inline constexpr const char* Error = "error";
// the requester's own words
inline constexpr const char* XInit = "x-init";
inline constexpr const char* XRejected = "x-rejected";
inline constexpr const char* XMissing = "x-missing";
inline constexpr const char* Unknown = "unknown";
} // namespace RemoteTransferStatus

class LKRemoteTask {
public:
    qint64 filesize = 0;
    double creationTS = 0;
    double finishTS = 0;
    QString status;
    QString URL;
    QString name;
    QString dhsn;
    QString iconPath;
    QString origin;

    // The download host's word for a local transfer's status.
    static QString statusForTaskStatus(qint64 taskStatus, bool manualStartDownload);
    // One of the five words a list file may carry.
    static bool isPublishedStatus(const QString& word);
    // "rt:" + host serial + "-" + the link's MD5 digest: the window's id of a requester record.
    static QString remoteUiid(const QString& hostSerial, const QString& url);
    QString remoteUiid() const { return remoteUiid(dhsn, URL); }
    // The icon for this record's link, name and status.
    void updateIcon(bool multiFiles);
    // The fields as the window reads them.
    LKRemoteRecord record() const { return {filesize, creationTS, finishTS, status, URL, name, dhsn, iconPath, origin}; }
    // The window's update: url, uiid, size, status, name, icon (and replace when given).
    QVariantMap updateDictionary(const QString* replace = nullptr) const;
};
