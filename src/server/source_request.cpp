#include "server/source_request.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "net/url.h"
#include "os/stop.h"
#include "resolve/probe.h"
#include "server/scopes.h"
#include "util/json.h"
#include "util/percent.h"
#include "util/text.h"

namespace server {
namespace {

constexpr const char *kBadRequest = "音源请求无效";
constexpr const char *kTimedOut = "音源请求超时";
constexpr const char *kFailed = "音源网络或响应读取失败";

// Bytes outside printable ASCII as %XX, so the address fits in a header.
std::string asciiAddress(std::string_view url) {
  return util::percentEncode(url, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// Header names lower-cased, repeated names joined with ", ", as a JSON object in ASCII:
// every other byte becomes \u00XX, the way browsers and Node read header bytes.
std::string headersAsASCIIJSON(const net::HeaderList &headers) {
  // Bounded so that one reply header stays far below what browsers accept (about 256 KB).
  constexpr std::size_t kMaxNames = 200;
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::vector<std::pair<std::string, std::string>> merged;
  std::unordered_map<std::string, std::size_t> index;
  std::size_t bytes = 0;
  for (const auto &[name, value] : headers) {
    std::string lower = util::toLowerASCII(name);
    bytes += lower.size() + value.size() + 2;
    if (bytes > kMaxBytes) {
      break;
    }
    if (auto it = index.find(lower); it != index.end()) {
      merged[it->second].second += ", " + value;
    } else if (merged.size() < kMaxNames) {
      index.emplace(lower, merged.size());
      merged.emplace_back(std::move(lower), value);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto appendString = [](std::string &out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
    out.push_back('"');
  };
  std::string out = "{";
  for (const auto &[name, value] : merged) {
    if (out.size() > 1) {
      out.push_back(',');
    }
    appendString(out, name);
    out.push_back(':');
    appendString(out, value);
  }
  out.push_back('}');
  return out;
}

std::string printableASCII(std::string_view s) {
  std::string out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out),
               [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
  return out;
}

} // namespace

const net::HttpClient &sourceRelayClient() {
  static const net::HttpClient client(net::ClientConfig{
      .name = "source-relay",
      .totalTimeout = kSourceRequestTimeout,
      .connectTimeout = std::chrono::milliseconds(30000), // the request's time-out governs
      .maxRedirects = 20,
      .proxy = net::ProxyMode::None, // the guard must see the real target
      .guard = &resolve::publicMediaAddress,
      .maxIdleConnections = 16,
      .maxIdleAge = std::chrono::seconds(30),
      .decodeContent = true});
  return client;
}

util::Result<SourceReply> relaySourceRequest(os::StopToken stop, const net::HttpClient &client,
                                             const SourceRequest &req) {
  net::HttpRequest out;
  out.method = req.method;
  out.url = req.url;
  out.headers = req.headers;
  out.body = req.method == "GET" || req.method == "HEAD" ? std::string() : req.body;
  out.timeout = req.timeout;
  auto opened = client.open(out, std::move(stop));
  if (!opened) {
    return std::unexpected(opened.error());
  }
  net::HttpResponse &resp = **opened;
  if (resp.contentLength() > static_cast<std::int64_t>(kSourceReplyLimit)) {
    return util::fail("response body too large");
  }
  SourceReply reply;
  reply.status = resp.status();
  reply.reason = resp.reason();
  reply.url = resp.effectiveUrl();
  const std::string encoding = util::toLowerASCII(util::trimSpace(resp.header("Content-Encoding")));
  const bool decoded = client.config().decodeContent && !encoding.empty() && encoding != "identity";
  for (const auto &[name, value] : resp.headers()) {
    if (decoded && (util::equalFoldASCII(name, "Content-Encoding") ||
                    util::equalFoldASCII(name, "Content-Length"))) {
      continue;
    }
    reply.headers.emplace_back(name, value);
  }
  auto whole = net::readBodyUpTo(resp, reply.body, kSourceReplyLimit);
  if (!whole) {
    return std::unexpected(whole.error());
  }
  if (!*whole) {
    return util::fail("response body too large");
  }
  return reply;
}

util::Status ScriptApi::relay(Request &req, Reply &res) {
  auto body = req.readBody();
  if (!body) {
    return util::fail(kBadRequest, util::ErrorKind::BadRequest);
  }
  if (body->overLimit) {
    return util::fail(kSourceRequestTooLarge, util::ErrorKind::TooLarge);
  }
  auto decoded = decodeSourceRequest(body->data);
  if (!decoded) {
    return std::unexpected(decoded.error().as(util::ErrorKind::BadRequest));
  }
  const CountedSlot slot(relaysInFlight_, s_.relayLimit);
  if (!slot.held()) {
    return util::fail("音源请求过多，请稍后再试", util::ErrorKind::Busy);
  }
  auto reply = relaySourceRequest(req.clientGone(), *s_.relayClient, *decoded);
  if (!reply) {
    const bool timedOut = reply.error().is(util::ErrorKind::Timeout);
    return util::fail(timedOut ? kTimedOut : kFailed,
                      timedOut ? util::ErrorKind::Timeout : util::ErrorKind::Network);
  }
  res.status = 200;
  res.setHeader("X-Source-Status", std::to_string(reply->status));
  res.setHeader("X-Source-Status-Text", printableASCII(reply->reason));
  res.setHeader("X-Source-Url", asciiAddress(reply->url));
  res.setHeader("X-Source-Headers", headersAsASCIIJSON(reply->headers));
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(std::move(reply->body), "application/octet-stream");
  return {};
}

} // namespace server
