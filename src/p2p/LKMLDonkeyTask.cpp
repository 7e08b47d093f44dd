/*
 * Cuts the bare hash out of a task's identifier and builds the user's link around it.
 */
#include "p2p/LKMLDonkeyTask.h"

#include "core/LKURLUtil.h"
#include "p2p/LKGuiProtocol.h"

QString LKMLDonkeyTask::p2pTaskHash() const
{
    // One locked copy serves both prefix tests, so a concurrent setLink() cannot change the
    // identifier between them.
    const QString id = link();
    for (const char* urn : {LKGuiProtocol::kEd2kUrn, LKGuiProtocol::kBtihUrn}) {
        if (id.startsWith(QLatin1String(urn)))
            return id.mid(int(qstrlen(urn))).toLower();
    }
    return QString();
}

QString LKMLDonkeyTask::generateP2PLink(const LKMLDonkeyTask& entry)
{
    const QString id = entry.link();
    if (id.startsWith(QLatin1String(LKGuiProtocol::kEd2kUrn))) {
        // All four strings go into one arg() call; chained calls would take an escape such as %2B
        // in the encoded name for placeholder %2.
        return QStringLiteral("%1%2|%3|%4|/")
            .arg(QLatin1String(LKURLUtil::kEd2kPrefix), LKURLUtil::urlEncode(entry.fileName()),
                 QString::number(entry.fileSize()), entry.p2pTaskHash());
    }
    if (id.startsWith(QLatin1String(LKGuiProtocol::kBtihUrn)))
        return QLatin1String(LKURLUtil::kMagnetPrefix) + id.mid(int(qstrlen(LKGuiProtocol::kBtihUrn))).toLower();
    return QString();
}
