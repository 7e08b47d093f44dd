/*
 * Reduces plain, mapped, NAT64 and 6to4 addresses to a 32-bit IPv4 number checked against fixed
 * ranges; other IPv6 addresses go by Qt's tests and an all-zero prefix.
 */
#include "platform/NetAddress.h"

#include <QtEndian>

namespace NetAddress {

namespace {
bool isLocalIPv4(quint32 ip)
{
    const auto in = [ip](quint32 net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12)
        || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) || in(0xC6120000, 15) || in(0xE0000000, 4)
        || in(0xF0000000, 4);
}
} // namespace

bool isLocalNetwork(const QHostAddress& a)
{
    if (a.isNull())
        return true; // nothing that can be checked is let through
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4); // IPv4, or IPv4 mapped into IPv6
    if (v4)
        return isLocalIPv4(ip);
    if (a.isLoopback() || a.isLinkLocal() || a.isSiteLocal() || a.isUniqueLocalUnicast() || a.isMulticast()
        || a == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    const Q_IPV6ADDR b = a.toIPv6Address();
    const auto word = [&b](int at) { return quint32(b[at]) << 24 | quint32(b[at + 1]) << 16 | quint32(b[at + 2]) << 8 | b[at + 3]; };
    bool zeroPrefix = true; // ::a.b.c.d
    for (int i = 0; i < 12; ++i)
        zeroPrefix = zeroPrefix && b[i] == 0;
    if (zeroPrefix)
        return true;
    if (word(0) == 0x0064FF9B && word(4) == 0 && word(8) == 0) // NAT64: 64:ff9b::a.b.c.d
        return isLocalIPv4(word(12));
    if (b[0] == 0x20 && b[1] == 0x02) // 6to4: 2002:aabb:ccdd::
        return isLocalIPv4(word(2));
    return false;
}

} // namespace NetAddress
