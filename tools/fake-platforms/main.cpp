// The fake platforms as a program of its own, for end-to-end runs, demos and benchmarks:
//   fake-platforms [-port N] [-fixtures DIR]
// then start the downloader with YORVI_HOST_ALL=http://127.0.0.1:N.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_platforms.h"

int main(int argc, char **argv) {
  int port = 0;
  std::string fixtures = YORVI_FIXTURES_DIR "/platforms";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-port" || flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "-fixtures" || flag == "--fixtures") {
      fixtures = argv[i + 1];
    }
  }
  fake::FakePlatforms platforms(fixtures);
  httplib::Server http;
  platforms.mount(http);
  if (port == 0) {
    port = http.bind_to_any_port("127.0.0.1");
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "fake-platforms: cannot bind\n");
    return 1;
  }
  std::printf("fake platforms on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return http.listen_after_bind() ? 0 : 1;
}
