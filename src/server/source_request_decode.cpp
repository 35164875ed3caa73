/*
 * Turns the relay's JSON text into a SourceRequest, or into the one error text that fits. The
 * overall shape is checked first, then address, method, headers, body and time-out in that order,
 * so the first bad part decides which error comes back. Both header shapes, an object or a list of
 * pairs, go through the same per-header check and share one running byte total. An error hands
 * back no partly filled request.
 */
#include <algorithm>
#include <cmath>

#include "net/url.h"
#include "platforms/lyric_text.h"
#include "server/source_request.h"
#include "util/json.h"
#include "util/text.h"

namespace server {
namespace {

constexpr const char *kBadRequest = "音源请求无效";
constexpr const char *kBadAddress = "音源请求地址无效";
constexpr const char *kBadHeader = "音源请求头无效";
constexpr const char *kHeadersTooLarge = "音源请求头过大：最多 64 KiB";
// The script's header block as it would go out (name, ": ", value, CRLF for each, dropped
// ones included), like the service's own head limit; beyond it nothing is sent.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
constexpr std::size_t kMaxAddress = 8192;
// A valid request nests three deep at most: the object, the header list, one pair.
constexpr std::size_t kMaxNesting = 16;
// A longer time-out is cut to this, not refused.
constexpr double kMaxTimeoutMs = 30000;

// The characters HTTP allows in a token. Blanks, colons and line ends are outside the set, so a
// name or method that passes cannot split a header or the request line.
bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // all_of is true for an empty range, hence the separate test for an empty string.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// Headers the relay sets itself (Host, length, framing, compression) or that belong to one
// connection only; a script's values for them are dropped.
bool relayOwnsHeader(std::string_view name) {
  static constexpr std::string_view kOwn[] = {
      "host",    "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te",
      "trailer", "expect",         "accept-encoding",
  };
  // The table is in lower case and is compared with the lowered name, so a new entry must be lower
  // case too or it would not match.
  const std::string lower = util::toLowerASCII(name);
  return lower.starts_with("proxy-") ||
         std::find(std::begin(kOwn), std::end(kOwn), lower) != std::end(kOwn);
}

// A header value as the page's fetch would send it: text, numbers and booleans as their
// text, HTTP blanks trimmed; CR, LF and NUL are refused.
std::optional<std::string> headerValue(const util::json::Value &v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number() || v.is_boolean()) {
    text = v.dump();
  } else {
    return std::nullopt;
  }
  // The explicit length 3 takes in the NUL; without it the set would end after "\n" and a NUL
  // would pass.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t");
  // A value of blanks only is a valid empty header; going on would call substr with npos, which
  // throws.
  if (first == std::string::npos) {
    return std::string();
  }
  // For " a b " first is 1 and the last non-blank is at 3, so 3 characters remain: "a b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

util::Status addHeader(net::HeaderList &out, std::size_t &blockBytes, const util::json::Value &name,
                       const util::json::Value &value) {
  if (!name.is_string() || !isToken(name.get_ref<const std::string &>())) {
    return util::fail(kBadHeader);
  }
  auto text = headerValue(value);
  if (!text) {
    return util::fail(kBadHeader);
  }
  blockBytes += name.get_ref<const std::string &>().size() + text->size() + 4;
  if (blockBytes > kMaxHeaderBlock) {
    return util::fail(kHeadersTooLarge);
  }
  if (!relayOwnsHeader(name.get_ref<const std::string &>())) {
    out.emplace_back(name.get<std::string>(), std::move(*text));
  }
  return {};
}

util::Result<net::HeaderList> decodeHeaders(const util::json::Value *v) {
  net::HeaderList out;
  std::size_t blockBytes = 0;
  if (v == nullptr) {
    return out;
  }
  if (v->is_object()) {
    for (const auto &[name, value] : v->items()) {
      if (auto r = addHeader(out, blockBytes, util::json::Value(name), value); !r) {
        return std::unexpected(r.error());
      }
    }
    return out;
  }
  if (!v->is_array()) {
    return util::fail(kBadRequest);
  }
  // A name may occur in several pairs; each one is kept, in the order given.
  for (const auto &pair : *v) {
    if (!pair.is_array() || pair.size() != 2) {
      return util::fail(kBadHeader);
    }
    if (auto r = addHeader(out, blockBytes, pair[0], pair[1]); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

} // namespace

util::Result<SourceRequest> decodeSourceRequest(std::string_view text) {
  auto doc = util::json::parseLimited(text, kMaxNesting);
  if (!doc || !doc->is_object()) {
    return util::fail(kBadRequest);
  }
  util::json::Reader rd;
  std::string url;
  std::string method;
  std::string body;
  rd.get(&*doc, "url", url);
  rd.get(&*doc, "method", method);
  rd.get(&*doc, "body", body);
  const util::json::Value *timeout = rd.member(&*doc, "timeout");
  // One test covers the three reads above, since the reader holds on to its error. The time-out is
  // fetched as a raw value so that a non-number can be refused here.
  if (rd.error() || (timeout != nullptr && !timeout->is_number())) {
    return util::fail(kBadRequest);
  }

  SourceRequest out;
  const std::string_view address = util::trimSpace(url);
  auto parsed = net::parseUrl(address);
  if (address.size() > kMaxAddress || !parsed ||
      (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      parsed->hasUserInfo) {
    return util::fail(kBadAddress);
  }
  // Keeps the parser's text, not the script's, so the address requested is the one that was
  // checked.
  out.url = parsed->text;

  if (!method.empty()) {
    if (!isToken(method)) {
      return util::fail(kBadRequest);
    }
    out.method = method;
    // "post" becomes "POST". This must come before the body test below, which compares with
    // upper-case names; a "get" would otherwise carry a body.
    std::transform(out.method.begin(), out.method.end(), out.method.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
  }

  auto headers = decodeHeaders(rd.member(&*doc, "headers"));
  if (!headers) {
    return std::unexpected(headers.error());
  }
  out.headers = std::move(*headers);

  // For GET and HEAD the body is ignored without being decoded, so even bad Base64 there is no
  // error.
  if (out.method != "GET" && out.method != "HEAD" && !body.empty()) {
    auto bytes = platforms::decodeBase64(body);
    if (!bytes) {
      return util::fail(kBadRequest);
    }
    out.body = std::move(*bytes);
  }

  // Zero and negative values mean the default. The cut comes before the cast, so a huge number
  // cannot overflow the integer, and rounding up keeps 0.2 from becoming 0: 0.2 gives 1 ms, 1500.5
  // gives 1501, 60000 gives 30000.
  if (timeout != nullptr && timeout->get<double>() > 0) {
    const double ms = std::min(timeout->get<double>(), kMaxTimeoutMs);
    out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
  } else {
    out.timeout = kSourceRequestTimeout;
  }
  return out;
}

} // namespace server
