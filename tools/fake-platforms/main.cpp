// The fake platforms as a program of its own, for end-to-end runs, demos and benchmarks:
//   fake-platforms [-port N] [-bind ADDR] [-public-base URL] [-audio DIR] [-fixtures DIR]
// then start the downloader with YORVI_HOST_ALL=http://127.0.0.1:N.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_platforms.h"

int main(int argc, char **argv) {
  int port = 0;
  std::string bind = "127.0.0.1";
  std::string publicBase;
  std::string audioDir;
  std::string fixtures = YORVI_FIXTURES_DIR "/platforms";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-port" || flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "-fixtures" || flag == "--fixtures") {
      fixtures = argv[i + 1];
    } else if (flag == "-bind" || flag == "--bind") {
      bind = argv[i + 1];
    } else if (flag == "-public-base" || flag == "--public-base") {
      publicBase = argv[i + 1];
    } else if (flag == "-audio" || flag == "--audio") {
      audioDir = argv[i + 1];
    }
  }
  fake::FakePlatforms platforms(fixtures);
  platforms.setAudioDir(audioDir);
  httplib::Server http;
  // One thread per open connection: clients keep idle connections per thread of theirs.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_keep_alive_timeout(2);
  http.set_tcp_nodelay(true);
  platforms.mount(http);
  if (port == 0) {
    port = http.bind_to_any_port(bind);
  } else if (!http.bind_to_port(bind, port)) {
    port = -1;
  }
  if (publicBase.empty()) {
    publicBase = "http://" + bind + ":" + std::to_string(port);
  }
  platforms.setPublicBase(publicBase);
  if (port <= 0) {
    std::fprintf(stderr, "fake-platforms: cannot bind\n");
    return 1;
  }
  std::printf("fake platforms on http://%s:%d\n", bind.c_str(), port);
  std::fflush(stdout);
  return http.listen_after_bind() ? 0 : 1;
}
