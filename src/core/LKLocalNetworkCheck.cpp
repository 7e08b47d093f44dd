/*
 * Sorts hosts into local and outside ones, first by written form and then, where the form cannot
 * tell, by a system look-up. The form check passes numeric addresses on to the address check, and
 * the look-up does the same with each address it finds. The two tracker readers produce host lists
 * in the shape the combined check takes. An empty host counts as local, so a tracker address that
 * yields no host turns the whole answer to "not outside".
 */
#include "core/LKLocalNetworkCheck.h"

#include "core/LKURLUtil.h"
#include "platform/Bencode.h"

#include <QFile>
#include <QHostInfo>
#include <QUrl>
#include <arpa/inet.h>

namespace {
// Names that no public resolver answers for: they name this machine or its network.
const char* const kLocalSuffixes[] = {".localhost", ".local", ".lan", ".home", ".internal", ".intranet",
                                      ".corp", ".private", ".home.arpa", ".localdomain"};
} // namespace

bool LKLocalNetworkCheck::isLocalNetworkAddress(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 a = address.toIPv4Address(&v4); // IPv4-mapped IPv6 too
    if (v4) {
        auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8) || in(0xa9fe0000, 16)
            || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xe0000000, 4) || in(0xf0000000, 4);
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return true; // nothing we can place: not outside
    const Q_IPV6ADDR b = address.toIPv6Address();
    bool zeroHead = true;
    for (int i = 0; i < 15; ++i)
        zeroHead = zeroHead && b[i] == 0;
    if (zeroHead && (b[15] == 0 || b[15] == 1))
        return true; // :: and ::1
    // The mask 0xfe lets both fc and fd through; 0xc0 keeps the top two bits of the second byte,
    // which separates fe80-febf from fec0-feff.
    return (b[0] & 0xfe) == 0xfc          // unique local
        || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local
        || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)  // site-local
        || b[0] == 0xff;                  // multicast
}

std::optional<bool> LKLocalNetworkCheck::isLocalNetworkHost(const QString& hostText)
{
    QString host = hostText.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // A fully qualified "localhost." would otherwise miss the comparisons below.
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return true;
    // the resolver's own reading of numbers: 127.1, 0x7f.0.0.1, 2130706433
    in_addr v4{};
    const QByteArray ascii = host.toLatin1();
    if (::inet_aton(ascii.constData(), &v4) == 1)
        return isLocalNetworkAddress(QHostAddress(ntohl(v4.s_addr)));
    QHostAddress literal;
    // IPv6 literals usually hold no dot, so they too have to be settled before the one-label test.
    if (literal.setAddress(host))
        return isLocalNetworkAddress(literal);
    if (host == QLatin1String("localhost") || !host.contains(QLatin1Char('.')))
        return true;
    for (const char* suffix : kLocalSuffixes)
        if (host.endsWith(QLatin1String(suffix)))
            return true;
    return std::nullopt;
}

bool LKLocalNetworkCheck::allOutsideNow(const QStringList& hosts)
{
    for (const QString& host : hosts) {
        const std::optional<bool> local = isLocalNetworkHost(host);
        if (local) {
            if (*local)
                return false;
            continue;
        }
        // Blocks until the resolver answers. A failed look-up counts as not outside, and one local
        // address among several is enough to refuse the host.
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            return false;
        for (const QHostAddress& a : info.addresses())
            if (isLocalNetworkAddress(a))
                return false;
    }
    return true;
}

QStringList LKLocalNetworkCheck::magnetTrackerHosts(const QString& magnet)
{
    QStringList hosts;
    const qsizetype q = magnet.indexOf(QLatin1Char('?'));
    for (const QString& part : magnet.mid(q + 1).split(QLatin1Char('&'))) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const QString key = part.left(eq).toLower();
        // "tr" and its numbered forms ("tr.1")
        if (eq < 0 || (key != QLatin1String("tr") && !key.startsWith(QLatin1String("tr."))))
            continue;
        const QString tracker = LKURLUtil::percentDecode(part.mid(eq + 1));
        // An undecodable tracker stays in the list as an empty host instead of being dropped.
        hosts << (tracker.isNull() ? QString() : QUrl(tracker.trimmed()).host());
    }
    return hosts;
}

QStringList LKLocalNetworkCheck::torrentTrackerHosts(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const LKResult<BValue> torrent = Bencode::decode(file.readAll());
    if (!torrent || !torrent->isDict())
        return {};
    QStringList hosts;
    const auto add = [&hosts](const BValue& v) {
        if (v.isBytes())
            hosts << QUrl(QString::fromUtf8(v.toBytes()).trimmed()).host();
    };
    if (const BValue* announce = torrent->find("announce"))
        add(*announce);
    if (const BValue* tiers = torrent->find("announce-list"); tiers && tiers->isList())
        for (const BValue& tier : tiers->toList()) {
            // Tiers are normally lists of addresses; a bare address in place of a tier is taken
            // too.
            if (tier.isList())
                for (const BValue& a : tier.toList())
                    add(a);
            else
                add(tier);
        }
    return hosts;
}
