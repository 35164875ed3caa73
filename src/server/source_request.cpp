#include "server/source_request.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "net/url.h"
#include "platforms/lyric_text.h"
#include "resolve/probe.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/json.h"
#include "util/text.h"

namespace server {
namespace {

constexpr const char *kBadRequest = "音源请求无效";
constexpr const char *kBadAddress = "音源请求地址无效";
constexpr const char *kBadHeader = "音源请求头无效";
constexpr const char *kTimedOut = "音源请求超时";
constexpr const char *kFailed = "音源网络或响应读取失败";
constexpr std::size_t kMaxAddress = 8192;
constexpr std::size_t kMaxNesting = 16;
constexpr std::chrono::milliseconds kDefaultTimeout{15000};
constexpr double kMaxTimeoutMs = 30000;

bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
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
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

util::Status addHeader(net::HeaderList &out, const util::json::Value &name,
                       const util::json::Value &value) {
  if (!name.is_string() || !isToken(name.get_ref<const std::string &>())) {
    return util::fail(kBadHeader);
  }
  auto text = headerValue(value);
  if (!text) {
    return util::fail(kBadHeader);
  }
  if (!relayOwnsHeader(name.get_ref<const std::string &>())) {
    out.emplace_back(name.get<std::string>(), std::move(*text));
  }
  return {};
}

util::Result<net::HeaderList> decodeHeaders(const util::json::Value *v) {
  net::HeaderList out;
  if (v == nullptr) {
    return out;
  }
  if (v->is_object()) {
    for (const auto &[name, value] : v->items()) {
      if (auto r = addHeader(out, util::json::Value(name), value); !r) {
        return std::unexpected(r.error());
      }
    }
    return out;
  }
  if (!v->is_array()) {
    return util::fail(kBadRequest);
  }
  for (const auto &pair : *v) {
    if (!pair.is_array() || pair.size() != 2) {
      return util::fail(kBadHeader);
    }
    if (auto r = addHeader(out, pair[0], pair[1]); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

// Bytes outside printable ASCII as %XX, so the address fits in a header.
std::string asciiAddress(std::string_view url) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c > 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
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
  out.url = parsed->text;

  if (!method.empty()) {
    if (!isToken(method)) {
      return util::fail(kBadRequest);
    }
    out.method = method;
    std::transform(out.method.begin(), out.method.end(), out.method.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
  }

  auto headers = decodeHeaders(rd.member(&*doc, "headers"));
  if (!headers) {
    return std::unexpected(headers.error());
  }
  out.headers = std::move(*headers);

  if (out.method != "GET" && out.method != "HEAD" && !body.empty()) {
    auto bytes = platforms::decodeBase64(body);
    if (!bytes) {
      return util::fail(kBadRequest);
    }
    out.body = std::move(*bytes);
  }

  if (timeout != nullptr && timeout->get<double>() > 0) {
    const double ms = std::min(timeout->get<double>(), kMaxTimeoutMs);
    out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
  } else {
    out.timeout = kDefaultTimeout;
  }
  return out;
}

const net::HttpClient &sourceRelayClient() {
  static const net::HttpClient client(net::ClientConfig{
      .name = "source-relay",
      .totalTimeout = kDefaultTimeout,
      .connectTimeout = std::chrono::milliseconds(30000), // the request's time-out governs
      .maxRedirects = 20,
      .proxy = net::ProxyMode::None, // the guard must see the real target
      .guard = &resolve::publicMediaAddress,
      .maxIdleConnections = 16,
      .maxIdleAge = std::chrono::seconds(30),
      .decodeContent = true});
  return client;
}

util::Result<SourceReply> relaySourceRequest(std::stop_token stop, const net::HttpClient &client,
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
  char buf[16384];
  while (true) {
    auto n = resp.read(buf, sizeof buf);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    if (reply.body.size() + *n > kSourceReplyLimit) {
      return util::fail("response body too large");
    }
    reply.body.append(buf, *n);
  }
  return reply;
}

void Server::handleSourceRequest(ApiRequest &req, httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  if (req.raw.method != "POST") {
    res.set_header("Allow", "POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  auto body = req.readBody(kSourceRequestBodyLimit);
  if (!body) {
    writeError(res, 400, kBadRequest);
    return;
  }
  if (body->overLimit) {
    writeError(res, 413, "音源请求过大：最多 4 MiB");
    return;
  }
  auto decoded = decodeSourceRequest(body->data);
  if (!decoded) {
    writeError(res, 400, decoded.error().text());
    return;
  }
  if (relaysInFlight_.fetch_add(1) >= relayLimit_) {
    relaysInFlight_.fetch_sub(1);
    writeError(res, 503, "音源请求过多，请稍后再试");
    return;
  }
  struct Slot {
    std::atomic<int> &count;
    ~Slot() { count.fetch_sub(1); }
  } slot{relaysInFlight_};
  const ClientWatch watch(req.raw); // a page that gives up stops the upstream request
  auto reply = relaySourceRequest(watch.token(), *relayClient_, *decoded);
  if (!reply) {
    const bool timedOut = reply.error().is(util::ErrorKind::Timeout);
    writeError(res, timedOut ? 504 : 502, timedOut ? kTimedOut : kFailed);
    return;
  }
  res.status = 200;
  res.set_header("X-Source-Status", std::to_string(reply->status));
  res.set_header("X-Source-Status-Text", printableASCII(reply->reason));
  res.set_header("X-Source-Url", asciiAddress(reply->url));
  res.set_header("X-Source-Headers", headersAsASCIIJSON(reply->headers));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(reply->body), "application/octet-stream");
}

} // namespace server
