#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "downloader/lyrics.h"
#include "fake_platforms.h"
#include "net/hosts.h"
#include "net/http_client.h"
#include "platforms/kugou.h"
#include "platforms/kuwo.h"
#include "platforms/netease.h"
#include "platforms/qq.h"
#include "resolve/search.h"
#include "support/test_http_server.h"

namespace testsupport {

// The fake platforms on a loopback port, a host table pointing every role at them and a
// platform client like the real one (its time-out can be shortened for hang tests), and a
// lyric and cover client beside it.
class FakeEnv {
public:
  explicit FakeEnv(std::chrono::milliseconds timeout = std::chrono::milliseconds(8000));
  fake::FakePlatforms &fake() { return fake_; }
  [[nodiscard]] const net::HostTable &hosts() const { return hosts_; }
  [[nodiscard]] const net::HttpClient &client() const { return client_; }
  [[nodiscard]] platforms::PlatformEnv env() const { return {hosts_, client_}; }
  // Lyric and cover look-ups against the fakes, with the same time-out.
  [[nodiscard]] downloader::MetadataEnv metadataEnv() const { return {hosts_, metadataClient_}; }
  [[nodiscard]] std::shared_ptr<downloader::MetadataLookup> lookup() const {
    return std::make_shared<downloader::PlatformLookup>(metadataEnv());
  }
  [[nodiscard]] std::string base() const { return server_.url(""); }
  // The path and query of every request a platform received, in order.
  std::vector<std::string> targets(const std::string &platform) const;

private:
  fake::FakePlatforms fake_;
  TestHttpServer server_;
  net::HostTable hosts_;
  net::HttpClient client_;
  net::HttpClient metadataClient_;
};

} // namespace testsupport
