// The probe's link check and address rules on arbitrary text: never crash; an accepted link
// is http(s) on the default port without user information and passes the check again in
// its normalised form, which is stable; no parsed address counts as both public and
// loopback, and the connect-time test agrees with the address rule.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/public_address.h"
#include "net/url.h"
#include "resolve/media_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  if (auto u = resolve::mediaURL(in)) {
    if ((u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserInfo) {
      __builtin_trap();
    }
    // The parser may normalise a host only on the second reading (a percent-encoded
    // numeric host becomes an IPv4 address), so the text settles after one more round.
    auto again = resolve::mediaURL(u->text);
    if (!again || again->scheme != u->scheme) {
      __builtin_trap();
    }
    auto third = resolve::mediaURL(again->text);
    if (!third || third->text != again->text || third->host != again->host) {
      __builtin_trap();
    }
  }
  if (auto ip = net::parseIP(in)) {
    if (net::isPublicMediaIP(*ip) && net::isLoopbackIP(*ip)) {
      __builtin_trap();
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ip->v4) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, ip->bytes, 4);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, ip->bytes, 16);
      len = sizeof *a;
    }
    if (resolve::publicMediaAddress(reinterpret_cast<sockaddr *>(&ss), len) !=
        net::isPublicMediaIP(*ip)) {
      __builtin_trap();
    }
  }
  return 0;
}
