/*
 * Brings up the real service for a test: the constructor builds the engine, then the server on top
 * of it, and last the HTTP listener whose callbacks lead into that server. get() and post() then
 * go through a real loopback connection to the port it was given. A step that fails while binding
 * or starting throws, so a constructed harness is one that serves.
 */
#include "support/service_harness.h"

#include <httplib.h>

#include <stdexcept>

#include "support/fake_env.h"
#include "support/test_http_server.h"

namespace testsupport {

// Built on the first call and shared by all harnesses, which hand out its address, so it must
// outlive them.
const server::AssetTree &ServiceHarness::testAssets() {
  static const server::AssetTree tree = [] {
    server::AssetTree t;
    t.add("index.html", "<!doctype html><title>Brisel音乐下载器 ♪</title>");
    t.add("assets/index-CWqB5bRF.js", "console.log('app');");
    t.add("assets/index-CRt9sIin.css", "body{}");
    t.add("logo.png", "\x89PNG\r\n\x1a\n");
    return t;
  }();
  return tree;
}

ServiceHarness::ServiceHarness(std::int64_t workers, downloader::EngineOptions options,
                               FakeEnv *platforms, server::HttpLimits limits)
    : engine_([&] {
        // The fakes' look-up is only a default: a test that brings its own tagger or lookup keeps
        // it.
        if (platforms != nullptr && !options.tagger && !options.lookup) {
          options.lookup = platforms->lookup();
        }
        return std::make_unique<downloader::Engine>(workers, std::move(options));
      }()) {
  service_ = std::make_unique<server::Server>(
      *engine_, &testAssets(), dir_.file("OrvathSVIP音源v1.3.0.protected.js"), dir_.file("Music"));
  if (platforms != nullptr) {
    service_->usePlatforms(platforms->hosts(), platforms->client());
    service_->useLookup(platforms->lookup());
  }
  // Port 0 lets the system pick a free port, so test programs can run side by side.
  auto listener = server::listenLoopback(0);
  if (!listener) {
    throw std::runtime_error("cannot bind test server");
  }
  port_ = listener->port;
  // Has to come before the start below, as requests may arrive as soon as the listener is served.
  service_->setListenPort(port_);
  auto http = server::HttpService::start(
      listener->fd,
      [this](server::Request &req, server::Reply &res) {
        setUpSeen();
        service_->serve(req, res);
      },
      [this](const server::Request &req) { return service_->mayWait(req); }, limits,
      [this](const server::Request &req, server::Reply &res) {
        return service_->screen(req, res);
      });
  if (!http) {
    throw std::runtime_error(http.error().text());
  }
  http_ = std::move(*http);
}

ServiceHarness::~ServiceHarness() = default;

Reply ServiceHarness::get(const std::string &path, httplib::Headers headers) {
  return request(port(), "GET", path, "", std::move(headers));
}

Reply ServiceHarness::post(const std::string &path, const std::string &body,
                           httplib::Headers headers, const std::string &contentType) {
  return request(port(), "POST", path, body, std::move(headers), contentType);
}

} // namespace testsupport
