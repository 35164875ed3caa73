/*
 * Fills in a ClientConfig and returns it by value; no connection is opened here.
 */
#include "net/platform.h"

namespace net {

ClientConfig platformClientConfig(std::string name, std::chrono::milliseconds timeout) {
  // Fields not named here keep their defaults: decodeContent stays false, so bodies arrive
  // undecoded.
  return ClientConfig{.name = std::move(name),
                      .totalTimeout = timeout,
                      .connectTimeout = timeout,
                      .maxRedirects = 10,
                      .proxy = ProxyMode::Environment,
                      .guard = {},
                      .maxIdleConnections = 100,
                      .maxIdleAge = std::chrono::seconds(90)};
}

} // namespace net
