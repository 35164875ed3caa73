#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/socket_types.h"

namespace net {

// An IPv4 or IPv6 address; IPv4 is kept in the low four bytes with `v4` set.
struct IPAddress {
  bool v4 = false;
  unsigned char bytes[16] = {};
};

std::optional<IPAddress> parseIP(std::string_view text);
std::optional<IPAddress> fromSockaddr(const sockaddr *addr, socklen_t len);

// True only for addresses that are globally reachable by the IANA special-purpose registries
// (private, shared, loopback, link-local, this-network, benchmarking, reserved, multicast,
// 6to4, Teredo and the rest refused; IPv6 only inside 2000::/3), with the documentation
// ranges 192.0.2/24, 198.51.100/24, 203.0.113/24 and 2001:db8::/32 allowed as stand-ins for
// public servers in tests. IPv4-mapped forms count as IPv4.
bool isPublicMediaIP(const IPAddress &ip);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127 addresses.
bool isLoopbackIP(const IPAddress &ip);

} // namespace net
