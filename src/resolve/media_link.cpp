/*
 * Checks what a media probe is given and what it gets back: the link in the request, the address
 * being connected to, and the size announced in a partial response. The link check looks at the
 * URL's form only; whether its host leads to a public address is decided separately, on the socket
 * address.
 */
#include "resolve/media_link.h"

#include <charconv>
#include <optional>

#include "net/public_address.h"
#include "util/json.h"

namespace resolve {
namespace {

constexpr std::size_t kMaxLink = 8192;

std::optional<std::int64_t> parseInt64(std::string_view s) {
  // from_chars takes no leading plus, so one is removed; "+-5" keeps its plus and is therefore
  // refused.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') {
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

} // namespace

util::Result<std::string> decodeProbeRequest(std::string_view body) {
  std::string link;
  util::json::ObjectDecoder d;
  d.field("url", &link);
  if (auto s = d.decodeFirst(body); !s) {
    return std::unexpected(s.error());
  }
  return link;
}

util::Result<net::Url> mediaURL(std::string_view text) {
  if (text.size() > kMaxLink) {
    return util::fail("无效的音频地址");
  }
  auto u = net::parseUrl(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserInfo) {
    return util::fail("无效的音频地址");
  }
  if (!u->port.empty() && !(u->scheme == "https" && u->port == "443") &&
      !(u->scheme == "http" && u->port == "80")) {
    return util::fail("不支持的音频端口");
  }
  return u;
}

bool publicMediaAddress(const sockaddr *addr, socklen_t len) {
  // An address that cannot be converted counts as not public.
  auto ip = net::fromSockaddr(addr, len);
  return ip && net::isPublicMediaIP(*ip);
}

util::Result<std::int64_t> sizeFromContentRange(std::string_view value) {
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) {
    return util::fail("音频分段响应无效");
  }
  std::string_view range = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  if (!range.starts_with("bytes 0-")) {
    return util::fail("音频分段响应无效");
  }
  const auto last = parseInt64(range.substr(8));
  if (!last || *last < 0) {
    return util::fail("音频分段响应无效");
  }
  if (total == "*") {
    return std::int64_t{-1};
  }
  const auto size = parseInt64(total);
  // Positions count from zero, so the total must exceed the last one: "bytes 0-1023/4096" gives
  // 4096, while "bytes 0-1023/1023" is an error.
  if (!size || *size <= *last) {
    return util::fail("音频分段响应无效");
  }
  return *size;
}

} // namespace resolve
