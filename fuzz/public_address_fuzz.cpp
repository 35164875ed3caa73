// The public-address guard on arbitrary addresses: the text, socket and IPv4-mapped forms of
// one address are classified alike, no allowed address is loopback, and every address inside
// a range that is not globally reachable (written here a second way, as numeric intervals) is
// refused, while the documentation ranges the tests use stay allowed.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "net/public_address.h"
#include "resolve/media_link.h"

namespace {

struct Interval {
  std::uint32_t first, last;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Interval kRefusedV4[] = {
    {v4(0, 0, 0, 0), v4(0, 255, 255, 255)},       {v4(10, 0, 0, 0), v4(10, 255, 255, 255)},
    {v4(100, 64, 0, 0), v4(100, 127, 255, 255)},  {v4(127, 0, 0, 0), v4(127, 255, 255, 255)},
    {v4(169, 254, 0, 0), v4(169, 254, 255, 255)}, {v4(172, 16, 0, 0), v4(172, 31, 255, 255)},
    {v4(192, 0, 0, 0), v4(192, 0, 0, 8)},         {v4(192, 0, 0, 11), v4(192, 0, 0, 255)},
    {v4(192, 168, 0, 0), v4(192, 168, 255, 255)}, {v4(198, 18, 0, 0), v4(198, 19, 255, 255)},
    {v4(224, 0, 0, 0), v4(255, 255, 255, 255)},
};
constexpr Interval kDocumentationV4[] = {
    {v4(192, 0, 2, 0), v4(192, 0, 2, 255)},
    {v4(198, 51, 100, 0), v4(198, 51, 100, 255)},
    {v4(203, 0, 113, 0), v4(203, 0, 113, 255)},
};

template <std::size_t N> bool inAny(const Interval (&list)[N], std::uint32_t a) {
  for (const auto &i : list) {
    if (a >= i.first && a <= i.last) {
      return true;
    }
  }
  return false;
}

bool bySocket(const net::IPAddress &ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.v4) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, ip.bytes, 4);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, ip.bytes, 16);
    len = sizeof *a;
  }
  return resolve::publicMediaAddress(reinterpret_cast<sockaddr *>(&ss), len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  net::IPAddress ip;
  ip.v4 = (data[0] & 1) == 0;
  std::memcpy(ip.bytes, data + 1, std::min<std::size_t>(size - 1, ip.v4 ? 4 : 16));
  const bool allowed = net::isPublicMediaIP(ip);
  if (allowed && net::isLoopbackIP(ip)) {
    __builtin_trap();
  }
  if (bySocket(ip) != allowed) {
    __builtin_trap();
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes, text, sizeof text);
  auto parsed = net::parseIP(text);
  if (!parsed || net::isPublicMediaIP(*parsed) != allowed) {
    __builtin_trap();
  }
  if (ip.v4) {
    const std::uint32_t a =
        (std::uint32_t{ip.bytes[0]} << 24) | (ip.bytes[1] << 16) | (ip.bytes[2] << 8) | ip.bytes[3];
    if ((inAny(kRefusedV4, a) && allowed) || (inAny(kDocumentationV4, a) && !allowed)) {
      __builtin_trap();
    }
    // The IPv4-mapped IPv6 form is the same address.
    net::IPAddress mapped;
    mapped.bytes[10] = mapped.bytes[11] = 0xFF;
    std::memcpy(mapped.bytes + 12, ip.bytes, 4);
    if (net::isPublicMediaIP(mapped) != allowed || bySocket(mapped) != allowed) {
      __builtin_trap();
    }
  } else if (static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
             allowed && std::memcmp(ip.bytes, kMapped, 12) != 0) {
    // IPv6 that is not an IPv4-mapped form: only inside 2000::/3, never in 2001::/23 but for
    // its globally reachable parts, never 6to4.
    const unsigned first = (ip.bytes[0] << 8) | ip.bytes[1];
    const unsigned second = (ip.bytes[2] << 8) | ip.bytes[3];
    if ((first & 0xE000) != 0x2000 || first == 0x2002 ||
        (first == 0x2001 && second < 0x200 && second != 1 && second != 3 && second != 4 &&
         (second & 0xFFF0) != 0x20 && (second & 0xFFF0) != 0x30)) {
      __builtin_trap();
    }
  }
  return 0;
}
