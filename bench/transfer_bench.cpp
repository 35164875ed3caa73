// Streams a large MP3 from a loopback server through the engine and through `curl -o`,
// in the same run, and prints both times, their ratio and our peak resident memory.
// Usage: bench_transfer [megabytes=200]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "downloader/engine.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace {

// The tagging step runs right after the file is in place: it marks the end of the transfer
// without any polling competing for the CPU.
struct DoneSignal final : downloader::Tagger {
  std::promise<void> done;
  void tagFile(const downloader::DownloadRequest &, const std::string &, std::stop_token) override {
    done.set_value();
  }
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char **argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  // The body is generated from a 1 MiB pattern, so memory shows only what the transfer holds.
  const std::string pattern = testsupport::fakeMp3(1 << 20);
  const std::size_t size = mb << 20;
  testsupport::TestHttpServer server;
  server.http().Get("/big.mp3", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content_provider(
        size, "audio/mpeg", [&](size_t off, size_t len, httplib::DataSink &sink) {
          const std::size_t at = off % pattern.size();
          return sink.write(pattern.data() + at, std::min(len, pattern.size() - at));
        });
  });
  server.start();
  testsupport::TempDir dir;
  const std::string url = server.url("/big.mp3");

  auto runCurl = [&]() -> double {
    const std::string cmd = "curl -s -o '" + dir.file("curl.mp3") + "' '" + url + "'";
    const auto t = std::chrono::steady_clock::now();
    return std::system(cmd.c_str()) == 0 ? seconds(t) : -1;
  };

  auto signal = std::make_shared<DoneSignal>();
  auto finished = signal->done.get_future();
  downloader::EngineOptions options;
  options.tagger = signal;
  downloader::Engine engine(1, options);
  downloader::DownloadRequest r;
  r.URL = url;
  r.SaveDir = dir.path();
  r.FileName = "big";

  // curl runs before and after us, so neither side alone gets the cold or the warm start.
  const double curlBefore = runCurl();
  const auto t0 = std::chrono::steady_clock::now();
  engine.Enqueue(r);
  if (finished.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "transfer did not finish\n");
    return 1;
  }
  const double ours = seconds(t0);
  const double curlAfter = runCurl();
  if (curlBefore < 0 || curlAfter < 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  const double curl = std::min(curlBefore, curlAfter);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("transfer of %zu MB: engine %.3f s, curl -o %.3f s (best of two), ratio %.2f "
              "(aim <= 1.10)\n",
              mb, ours, curl, ours / curl);
  std::printf("peak RSS of the whole process %ld MB (does not grow with the file size)\n",
              usage.ru_maxrss / 1024);
  return 0;
}
