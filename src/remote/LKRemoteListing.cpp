#include "remote/LKRemoteListing.h"

#include "remote/LKRemoteFiles.h"

#include <algorithm>
#include <optional>

namespace F = LKRemoteFiles;

namespace LKRemoteListing {

namespace {

bool hasProgramPrefix(const QString& name)
{
    for (const char* p : {F::kHostPrefix, F::kListPrefix, F::kCtrlPrefix, F::kBtPrefix})
        if (name.startsWith(QLatin1String(p)))
            return true;
    return false;
}

} // namespace

Result classify(const QList<Entry>& entries, const QString& serial)
{
    Result out;
    const QString ownHost = F::hostFileName(serial), ownList = F::listFileName(serial);
    // the newest control file for this machine per link digest, by index
    QHash<QString, qsizetype> newestCtrl;
    QSet<qsizetype> supersededAt;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.isFolder)
            continue;
        const std::optional<F::ControlName> c = F::parseControlName(e.name);
        if (!c || c->hostSerial != serial)
            continue;
        const auto it = newestCtrl.constFind(c->digest);
        if (it == newestCtrl.cend()) {
            newestCtrl.insert(c->digest, i);
        } else if (e.modified > entries[*it].modified) {
            supersededAt.insert(*it);
            newestCtrl.insert(c->digest, i);
        } else {
            supersededAt.insert(i);
        }
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out.names << e.name;
        if (e.isFolder)
            continue;
        out.newest = std::max(out.newest, e.modified);
        QString other;
        if (e.name == ownList) {
            out.ownListSeen = true;
            out.ownListRev = e.rev;
        } else if (e.name == ownHost) {
            out.ownHostSeen = true;
            out.ownHostRev = e.rev;
        } else if (F::isHostFileOf(e.name, &other)) {
            out.hostsPresent.insert(other);
            out.wanted << e;
        } else if (F::isListFileOf(e.name, &other)) {
            out.wanted << e;
        } else if (const std::optional<F::ControlName> c = F::parseControlName(e.name); c && c->hostSerial == serial) {
            if (supersededAt.contains(i))
                out.superseded << e.name;
            else
                out.wanted << e;
        } else if (const std::optional<F::HandoffName> h = F::parseHandoffName(e.name); h && h->hostSerial == serial) {
            out.wanted << e;
        } else if (!hasProgramPrefix(e.name)) {
            out.foreign << e.name;
        }
    }
    return out;
}

} // namespace LKRemoteListing
