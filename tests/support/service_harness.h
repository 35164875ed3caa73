#pragma once

#include <memory>
#include <string>

#include "downloader/engine.h"
#include "server/http_service.h"
#include "server/server.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace testsupport {

class FakeEnv;

// The real service on an ephemeral loopback port with a small asset tree, its own
// engine, a temporary default folder and a script path inside a temporary folder.
class ServiceHarness {
public:
  // With `platforms`, searches and look-ups go to those fakes instead of the real hosts.
  explicit ServiceHarness(std::int64_t workers = 3, downloader::EngineOptions options = {},
                          FakeEnv *platforms = nullptr, server::HttpLimits limits = {});
  ~ServiceHarness();

  [[nodiscard]] int port() const { return port_; }
  downloader::Engine &engine() { return *engine_; }
  server::Server &service() { return *service_; }
  [[nodiscard]] const TempDir &dir() const { return dir_; }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  Reply get(const std::string &path, httplib::Headers headers = {});
  Reply post(const std::string &path, const std::string &body, httplib::Headers headers = {},
             const std::string &contentType = "application/json");

  static const server::AssetTree &testAssets();

private:
  TempDir dir_;
  std::unique_ptr<downloader::Engine> engine_;
  std::unique_ptr<server::Server> service_;
  int port_ = 0;
  std::unique_ptr<server::HttpService> http_; // stops first: handlers finish before the rest goes
};

} // namespace testsupport
