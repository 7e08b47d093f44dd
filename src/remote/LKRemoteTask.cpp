/*
 * Translates between local task status codes, the status words of list files and the form in which
 * the window takes a remote record.
 */
#include "remote/LKRemoteTask.h"

#include "core/LKImageUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/TaskStatus.h"

namespace RS = RemoteTransferStatus;

QString LKRemoteTask::statusForTaskStatus(qint64 s, bool manualStartDownload)
{
    // Codes from 1000 up are all errors and are caught before the single codes. One without a
    // case, such as 5, becomes "unknown", which isPublishedStatus() rejects.
    if (s >= 1000)
        return QString::fromLatin1(RS::Error);
    switch (s) {
    // A waiting transfer counts as active unless transfers are started by hand.
    case 0: return QString::fromLatin1(manualStartDownload ? RS::Pause : RS::Active);
    case 1:
    case 4: return QString::fromLatin1(RS::Active);
    case 2:
    case 7: return QString::fromLatin1(RS::Pause);
    case 3: return QString::fromLatin1(RS::Finished);
    case 6: return QString::fromLatin1(RS::Queue);
    default: return QString::fromLatin1(RS::Unknown);
    }
}

bool LKRemoteTask::isPublishedStatus(const QString& w)
{
    for (const char* p : {RS::Active, RS::Pause, RS::Finished, RS::Queue, RS::Error})
        if (w == QLatin1String(p))
            return true;
    return false;
}

QString LKRemoteTask::remoteUiid(const QString& hostSerial, const QString& url)
{
    // The same host and link give the same id, so the window can find an item again without
    // storing the id.
    return QStringLiteral("rt:%1-%2").arg(hostSerial, LKSecurityUtil::md5HexDigest(url));
}

void LKRemoteTask::updateIcon(bool multiFiles)
{
    // The icon code takes a numeric status, so the error word goes back to 1000 and all others to
    // 0.
    const qint64 s = status == QLatin1String(RS::Error) ? 1000 : 0;
    iconPath = LKImageUtil::updateIconPath(QString(), URL, name, s, multiFiles, nullptr);
}

QVariantMap LKRemoteTask::updateDictionary(const QString* replace) const
{
    QVariantMap m{{QStringLiteral("url"), URL},          {QStringLiteral("uiid"), remoteUiid()},
                  {QStringLiteral("size"), filesize},    {QStringLiteral("status"), status},
                  {QStringLiteral("name"), name},        {QStringLiteral("icon"), iconPath}};
    if (replace)
        m.insert(QStringLiteral("replace"), *replace);
    return m;
}
