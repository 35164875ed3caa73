#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "os/stop.h"
#include "util/error.h"

namespace server {

// The relay's time-out when the script names none.
inline constexpr std::chrono::milliseconds kSourceRequestTimeout{15000};

// One HTTP request that a source script running in the page asks the service to make.
struct SourceRequest {
  std::string url; // normalised absolute http(s) address
  std::string method = "GET";
  net::HeaderList headers; // the script's own, less those the relay sets or must not pass
  std::string body;        // sent only when the method is neither GET nor HEAD
  std::chrono::milliseconds timeout = kSourceRequestTimeout;
};

// The final reply (after redirects) with its whole, decoded body.
struct SourceReply {
  long status = 0;
  std::string reason;
  std::string url;
  net::HeaderList headers; // Content-Encoding and Content-Length dropped when decoded
  std::string body;
};

inline constexpr std::size_t kSourceRequestBodyLimit = 4 * 1024 * 1024;
inline constexpr const char *kSourceRequestTooLarge = "音源请求过大：最多 4 MiB";

inline constexpr std::size_t kSourceReplyLimit = 2 * 1024 * 1024;

// Reads the relay's JSON request: {"url", "method", "headers" (pairs or an object),
// "body" (Base64), "timeout" (ms)}. Errors: "音源请求地址无效" for the address,
// "音源请求头无效" for a header, "音源请求头过大：最多 64 KiB" for a header block past 64 KiB,
// "音源请求无效" for anything else.
util::Result<SourceRequest> decodeSourceRequest(std::string_view text);

// The relay's own client: connections only to public addresses (every redirect included),
// no proxy, no cookies, at most 20 redirects, gzip and deflate bodies decoded.
const net::HttpClient &sourceRelayClient();

// Makes the request and reads the whole body, at most kSourceReplyLimit bytes (an
// announced longer body fails at once). Errors have ErrorKind::Timeout when the time-out
// ran out and ErrorKind::Stopped when `stop` fired.
util::Result<SourceReply> relaySourceRequest(os::StopToken stop, const net::HttpClient &client,
                                             const SourceRequest &req);

} // namespace server
