/*
 * Sorts one listing of the shared folder into what to fetch, what to note and what to report, in a
 * single pass. A file name is tried against the known patterns in turn, this machine's own files
 * first, and the first match decides. Control files are set aside during the pass and appended at
 * the end, so the order of the wanted entries carries meaning.
 */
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
    QList<Entry> controls;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out.names << e.name;
        // A folder is listed by name but does not move the newest time.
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
            controls << e;
        } else if (const std::optional<F::HandoffName> h = F::parseHandoffName(e.name); h && h->hostSerial == serial) {
            out.wanted << e;
        } else if (!hasProgramPrefix(e.name)) {
            out.foreign << e.name;
        }
    }
    // Stable, so equal times keep their listing order: a at 5, b at 9, c at 5 become b, a, c.
    std::stable_sort(controls.begin(), controls.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    out.wanted << controls;
    return out;
}

} // namespace LKRemoteListing
