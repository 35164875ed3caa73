#include "net/public_address.h"

#include <arpa/inet.h>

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

bool v4In(const IPAddress &ip, unsigned a, unsigned b, unsigned c, unsigned d, int bits) {
  const unsigned char p[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                              static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  return inPrefix(ip.bytes, p, bits);
}

bool v6In(const IPAddress &ip, unsigned first16, unsigned second16, int bits) {
  const unsigned char p[4] = {
      static_cast<unsigned char>(first16 >> 8), static_cast<unsigned char>(first16),
      static_cast<unsigned char>(second16 >> 8), static_cast<unsigned char>(second16)};
  unsigned char full[16] = {};
  std::memcpy(full, p, 4);
  return inPrefix(ip.bytes, full, bits);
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

bool isPublicMediaIP(const IPAddress &in) {
  const IPAddress ip = unmap(in);
  if (ip.v4) {
    const bool unspecified = v4In(ip, 0, 0, 0, 0, 32);
    const bool broadcast = v4In(ip, 255, 255, 255, 255, 32);
    if (unspecified || broadcast || v4In(ip, 127, 0, 0, 0, 8) || v4In(ip, 224, 0, 0, 0, 4) ||
        v4In(ip, 169, 254, 0, 0, 16)) {
      return false; // not global unicast
    }
    if (v4In(ip, 10, 0, 0, 0, 8) || v4In(ip, 172, 16, 0, 0, 12) || v4In(ip, 192, 168, 0, 0, 16)) {
      return false; // private
    }
    return !v4In(ip, 100, 64, 0, 0, 10); // shared address space
  }
  static const unsigned char zero[16] = {};
  if (std::memcmp(ip.bytes, zero, 16) == 0 || isLoopbackIP(ip) || ip.bytes[0] == 0xFF ||
      v6In(ip, 0xFE80, 0, 10) || v6In(ip, 0xFC00, 0, 7)) {
    return false;
  }
  return v6In(ip, 0x2000, 0, 3) && !v6In(ip, 0x2002, 0, 16) && !v6In(ip, 0x2001, 0, 32);
}

} // namespace net
