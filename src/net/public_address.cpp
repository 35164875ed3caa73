#include "net/public_address.h"

#include <cstring>
#include <string>

namespace net {
namespace {

// IPv4-mapped IPv6 (::ffff:a.b.c.d) becomes plain IPv4.
IPAddress unmap(IPAddress ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!ip.v4 && std::memcmp(ip.bytes, prefix, 12) == 0) {
    IPAddress out;
    out.v4 = true;
    std::memcpy(out.bytes, ip.bytes + 12, 4);
    return out;
  }
  return ip;
}

bool inPrefix(const unsigned char *addr, const unsigned char *prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((addr[byte] & mask) != (prefix[byte] & mask)) {
      return false;
    }
  }
  return true;
}

} // namespace

std::optional<IPAddress> parseIP(std::string_view text) {
  const std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    return ip;
  }
  return std::nullopt;
}

std::optional<IPAddress> fromSockaddr(const sockaddr *addr, socklen_t len) {
  IPAddress ip;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    ip.v4 = true;
    std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, 4);
    return ip;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool isLoopbackIP(const IPAddress &in) {
  const IPAddress ip = unmap(in);
  if (ip.v4) {
    return ip.bytes[0] == 127;
  }
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, one, 16) == 0;
}

namespace {

// One prefix of the IANA special-purpose registries (and the multicast blocks): whether an
// address inside it may be dialled. The longest matching prefix decides.
struct Range {
  unsigned char bytes[16];
  int bits;
  bool allowed;
};

// IPv4: every range that is not globally reachable is refused, except the three
// documentation networks: they stand for public servers inside the network namespaces the
// tests make, and no real host has such an address. Unlisted addresses are allowed.
constexpr Range kV4[] = {
    {{0, 0, 0, 0}, 8, false},      // this network
    {{10, 0, 0, 0}, 8, false},     // private
    {{100, 64, 0, 0}, 10, false},  // shared address space
    {{127, 0, 0, 0}, 8, false},    // loopback
    {{169, 254, 0, 0}, 16, false}, // link-local
    {{172, 16, 0, 0}, 12, false},  // private
    {{192, 0, 0, 0}, 24, false},   // protocol assignments
    {{192, 0, 0, 9}, 32, true},    //   PCP anycast, globally reachable
    {{192, 0, 0, 10}, 32, true},   //   TURN anycast, globally reachable
    {{192, 0, 2, 0}, 24, true},    // documentation
    {{192, 168, 0, 0}, 16, false}, // private
    {{198, 18, 0, 0}, 15, false},  // benchmarking
    {{198, 51, 100, 0}, 24, true}, // documentation
    {{203, 0, 113, 0}, 24, true},  // documentation
    {{224, 0, 0, 0}, 4, false},    // multicast
    {{240, 0, 0, 0}, 4, false},    // reserved, limited broadcast included
};

// IPv6: only global unicast (2000::/3) may be dialled, less the ranges inside it that are
// not globally reachable; 2001:db8::/32 (documentation) stays allowed like the IPv4 ones.
// Everything outside 2000::/3 (::, ::1, the translation prefixes, discard, unique local,
// link-local, multicast) is refused.
constexpr Range kV6[] = {
    {{0x20}, 3, true},         // global unicast
    {{0x20, 0x01}, 23, false}, // protocol assignments, Teredo included
    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, true}, // PCP anycast
    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128, true}, // TURN anycast
    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128, true}, // DNS-SD anycast
    {{0x20, 0x01, 0, 3}, 32, true},                                      // AMT
    {{0x20, 0x01, 0, 4, 0x01, 0x12}, 48, true},                          // AS112
    {{0x20, 0x01, 0, 0x20}, 28, true},                                   // ORCHIDv2
    {{0x20, 0x01, 0, 0x30}, 28, true},                                   // drone remote ID
    {{0x20, 0x02}, 16, false},                                           // 6to4
    {{0x3F, 0xFF}, 20, false}, // documentation (not used by tests)
    {{0x5F, 0x00}, 16, false}, // segment routing
};

// Whether the longest prefix of `table` that holds `addr` allows it; `fallback` when none does.
template <std::size_t N>
bool allowedBy(const Range (&table)[N], const unsigned char *addr, bool fallback) {
  int best = -1;
  bool allowed = fallback;
  for (const Range &r : table) {
    if (r.bits > best && inPrefix(addr, r.bytes, r.bits)) {
      best = r.bits;
      allowed = r.allowed;
    }
  }
  return allowed;
}

} // namespace

bool isPublicMediaIP(const IPAddress &in) {
  const IPAddress ip = unmap(in);
  return ip.v4 ? allowedBy(kV4, ip.bytes, true) : allowedBy(kV6, ip.bytes, false);
}

} // namespace net
