#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/socket_types.h"
#include "os/stop.h"
#include "util/error.h"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Connections, DNS answers and TLS sessions shared by every thread that sends a request
// through it, so keep-alive connections are reused across threads. Safe for concurrent use;
// must outlive every request made with it. Guarded clients never use one.
class HttpSession {
public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession &) = delete;
  HttpSession &operator=(const HttpSession &) = delete;
  [[nodiscard]] void *handle() const; // the CURLSH

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Replaces the configuration's total time-out for this request when above zero.
  std::chrono::milliseconds timeout{0};
  // Fails the exchange with ErrorKind::Timeout when no byte (header or body) arrives for
  // this long while the caller waits for one; 0 = no limit.
  std::chrono::milliseconds stallTimeout{0};
  // Shares connections with every other request of the session (ignored by guarded
  // clients, whose connections must be their own).
  const HttpSession *session = nullptr;
};

enum class ProxyMode {
  None,        // always connect directly
  Environment, // HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper or lower case)
};

// Decides, for every connection about to be opened (redirects included), whether the
// resolved address may be used. False refuses that address; the next one is tried.
using AddressGuard = std::function<bool(const sockaddr *addr, socklen_t len)>;

// One client configuration. Handles, and so pooled connections, are never shared between
// configurations with different names.
struct ClientConfig {
  std::string name;
  std::chrono::milliseconds totalTimeout{0}; // whole exchange incl. body; 0 = none
  std::chrono::milliseconds connectTimeout{30000};
  long maxRedirects = 10; // 0 = redirects are not followed
  ProxyMode proxy = ProxyMode::None;
  AddressGuard guard;
  long maxIdleConnections = 100;
  std::chrono::seconds maxIdleAge{90};
  long receiveBuffer = 64 * 1024; // bytes taken from the socket at a time (curl's minimum 1024)
  std::size_t pauseAbove = 256 * 1024; // body bytes held unread before the transfer pauses
  // Asks for gzip or deflate bodies, as browsers do, and hands out the decoded bytes. Off,
  // bodies arrive exactly as the server stores them.
  bool decodeContent = false;
};

// A response whose body is pulled by the caller. Headers are those of the final reply
// (after redirects). It must be used and destroyed on the thread that opened it.
class HttpResponse {
public:
  virtual ~HttpResponse() = default;
  [[nodiscard]] virtual long status() const = 0;
  // The reason phrase of the status line as sent ("" for HTTP/2).
  [[nodiscard]] virtual std::string reason() const = 0;
  // Every header of the final reply, in the order received.
  [[nodiscard]] virtual const HeaderList &headers() const = 0;
  // Last value of a header, name compared without regard to case; empty when absent.
  [[nodiscard]] virtual std::string header(std::string_view name) const = 0;
  // Announced body length, -1 when none was announced.
  [[nodiscard]] virtual std::int64_t contentLength() const = 0;
  [[nodiscard]] virtual std::string effectiveUrl() const = 0;
  // Reads up to `size` bytes; 0 means the body ended cleanly. Errors carry
  // ErrorKind::Stopped when the stop token fired and ErrorKind::Timeout on time-outs.
  virtual util::Result<std::size_t> read(char *buf, std::size_t size) = 0;
};

struct FullResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  bool truncated = false; // the body was longer than the limit and was cut
};

// Reads the rest of `resp`'s body onto `body` while the whole of it stays within `maxBody`
// bytes: true when the body ended there, false when more came (`body` then holds its first
// `maxBody` bytes and the rest is left unread).
util::Result<bool> readBodyUpTo(HttpResponse &resp, std::string &body, std::size_t maxBody);

class HttpClient {
public:
  explicit HttpClient(ClientConfig config) : config_(std::move(config)) {}

  // Sends the request and returns once the final reply's headers have arrived.
  [[nodiscard]] util::Result<std::unique_ptr<HttpResponse>> open(const HttpRequest &req,
                                                                 os::StopToken stop) const;

  // Sends the request and reads at most `maxBody` bytes of the body. With `refuseLonger`, a
  // body announced longer than that is not read at all (empty and truncated).
  [[nodiscard]] util::Result<FullResponse> fetch(const HttpRequest &req, os::StopToken stop,
                                                 std::size_t maxBody,
                                                 bool refuseLonger = false) const;

  [[nodiscard]] const ClientConfig &config() const { return config_; }

private:
  ClientConfig config_;
};

// The proxy that the environment names for a URL, or "" for a direct connection.
std::string proxyFromEnvironment(std::string_view url);

// Closes every idle handle pair and the connections it keeps; for when the service has gone
// quiet, so that nothing is held open until the next request happens to prune it.
void closeIdleConnections();

} // namespace net
