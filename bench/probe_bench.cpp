// Bytes one audio probe takes from the socket, from /proc/self/io around the call. The
// client has the probe client's settings without its public-address guard (the link is a
// loopback server). Prints the byte count. Usage: bench_probe URL
#include <cstdio>
#include <fstream>
#include <string>

#include "server/audio_probe.h"

namespace {

long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  return -1;
}

} // namespace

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
  const long long before = bytesRead();
  auto probe = server::probeAudio({}, client, argv[1]);
  const long long after = bytesRead();
  if (!probe) {
    std::fprintf(stderr, "probe failed: %s\n", probe.error().text().c_str());
    return 1;
  }
  std::printf("%lld\n", after - before);
  return 0;
}
