/*
 * Starts a fake platform server and points a host table at its URL, then lets tests read back the
 * requested targets.
 */
#include "support/fake_env.h"

namespace testsupport {
namespace {

net::HttpClient makeClient(std::chrono::milliseconds timeout) {
  // Shared across calls, so names stay distinct: test-platform-0, then test-platform-1.
  static std::atomic<int> n{0};
  net::ClientConfig c;
  c.name = "test-platform-" + std::to_string(n++);
  c.totalTimeout = timeout;
  c.maxRedirects = 10;
  return net::HttpClient(c);
}

} // namespace

FakeEnv::FakeEnv(std::chrono::milliseconds timeout)
    : fake_(YORVI_FIXTURES_DIR "/platforms"), client_(makeClient(timeout)),
      metadataClient_(makeClient(timeout)) {
  fake_.mount(server_.http());
  server_.start();
  const std::string all = server_.url("");
  fake_.setPublicBase(all);
  publishSetUp();
  // Every name but YORVI_HOST_ALL yields null; the returned pointer dies with the local string
  // when the constructor ends.
  hosts_ = net::HostTable::load([&all](const char *name) -> const char * {
    return std::string(name) == "YORVI_HOST_ALL" ? all.c_str() : nullptr;
  });
}

std::vector<std::string> FakeEnv::targets(const std::string &platform) const {
  std::vector<std::string> out;
  // Keeps duplicates and the order of the recorded requests.
  for (const auto &r : fake_.requests(platform)) {
    out.push_back(r.target);
  }
  return out;
}

} // namespace testsupport
