#include "net/platform.h"

namespace net {

ClientConfig platformClientConfig(std::string name, std::chrono::milliseconds timeout) {
  return ClientConfig{.name = std::move(name),
                      .totalTimeout = timeout,
                      .connectTimeout = timeout,
                      .maxRedirects = 10,
                      .proxy = ProxyMode::Environment,
                      .guard = {},
                      .maxIdleConnections = 100,
                      .maxIdleAge = std::chrono::seconds(90)};
}

util::Result<FullResponse> getWhole(const PlatformEnv &env, const std::string &url,
                                    HeaderList headers) {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  auto resp = env.client.fetch(req, env.stop, kMaxPlatformBody);
  if (resp && resp->truncated) {
    return util::fail("response body too large");
  }
  return resp;
}

} // namespace net
