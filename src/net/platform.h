#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "net/hosts.h"
#include "net/http_client.h"
#include "os/stop.h"
#include "util/error.h"

namespace net {

// What every platform client talks through: the host table and a shared client.
struct PlatformEnv {
  const HostTable &hosts;
  const HttpClient &client;
  os::StopToken stop{}; // ends the requests made through this environment
};

// A client for the platforms' web interfaces: `timeout` for the whole exchange (and for
// connecting), 10 redirects, proxy from the environment, no cookies.
ClientConfig platformClientConfig(std::string name, std::chrono::milliseconds timeout);

// Beyond any real platform answer (a playlist of 10,000 tracks is about 5 MB); a longer
// body is refused, unread when its length is announced, so that a request's memory stays a
// small multiple of this.
constexpr std::size_t kMaxPlatformBody = 8 * 1024 * 1024;
// The error of such an answer.
inline constexpr const char *kPlatformBodyTooLarge = "平台响应过大（超过 8 MiB）";

} // namespace net
