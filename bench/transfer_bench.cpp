// Downloads one file through the engine (the tagging step only marks the end) and prints
// the seconds it took and the peak resident memory in KiB. bench/run compares it with
// `curl -o` of the same link. Usage: bench_transfer URL
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "downloader/engine.h"
#include "os/stop.h"
#include "support/temp_dir.h"

namespace {

// The tagging step runs right after the file is in place: it marks the end of the transfer
// without any polling competing for the CPU.
struct DoneSignal final : downloader::Tagger {
  std::promise<void> done;
  std::string tagFile(const downloader::DownloadRequest &, const std::string &,
                      os::StopToken) override {
    done.set_value();
    return {};
  }
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_transfer URL\n");
    return 2;
  }
  testsupport::TempDir dir;
  auto signal = std::make_shared<DoneSignal>();
  auto finished = signal->done.get_future();
  downloader::EngineOptions options;
  options.tagger = signal;
  downloader::Engine engine(1, options);
  downloader::DownloadRequest r;
  r.URL = argv[1];
  r.SaveDir = dir.path();
  r.FileName = "big";
  const auto t0 = std::chrono::steady_clock::now();
  engine.Enqueue(r);
  if (finished.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "transfer did not finish\n");
    return 1;
  }
  const double ours = seconds(t0);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld\n", ours, usage.ru_maxrss);
  return 0;
}
