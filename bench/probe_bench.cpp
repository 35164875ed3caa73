// One audio probe of a link, for bench/run to count the bytes it takes from the socket. The
// client has the probe client's settings without its public-address guard (the link is a
// loopback server). Prints the format found. Usage: bench_probe URL
#include <cstdio>

#include "resolve/probe.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_probe URL\n");
    return 2;
  }
  const net::HttpClient client(net::ClientConfig{.name = "bench-probe",
                                                 .totalTimeout = std::chrono::milliseconds(5000),
                                                 .connectTimeout = std::chrono::milliseconds(2000),
                                                 .maxRedirects = 0,
                                                 .proxy = net::ProxyMode::None,
                                                 .receiveBuffer = 1024,
                                                 .pauseAbove = 1});
  auto probe = resolve::probeAudio({}, client, argv[1]);
  if (!probe) {
    std::fprintf(stderr, "probe failed: %s\n", probe.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", probe->Format.c_str());
  return 0;
}
