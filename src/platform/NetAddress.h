#pragma once
// Which addresses belong to this machine or its local network: loopback, private, link-local,
// shared (carrier-grade NAT), unique-local, multicast, broadcast, unspecified and reserved ones,
// also when written as IPv4 inside IPv6 (mapped, compatible, NAT64, 6to4).
#include <QHostAddress>

namespace NetAddress {
bool isLocalNetwork(const QHostAddress& address);
} // namespace NetAddress
