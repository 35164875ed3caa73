// Streams a large MP3 from a loopback server through the engine and through `curl -o`,
// in the same run, and prints both times, their ratio and our peak resident memory.
// Usage: bench_transfer [megabytes=200]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "downloader/engine.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

int main(int argc, char **argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::string body = testsupport::fakeMp3(mb << 20);
  testsupport::TestHttpServer server;
  server.http().Get("/big.mp3", [&body](const httplib::Request &, httplib::Response &res) {
    res.set_content_provider(body.size(), "audio/mpeg",
                             [&body](size_t off, size_t len, httplib::DataSink &sink) {
                               return sink.write(body.data() + off, std::min<size_t>(len, 1 << 20));
                             });
  });
  server.start();
  testsupport::TempDir dir;

  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);

  downloader::Engine engine(1);
  downloader::DownloadRequest r;
  r.URL = server.url("/big.mp3");
  r.SaveDir = dir.path();
  r.FileName = "big";
  const auto t0 = std::chrono::steady_clock::now();
  const auto id = engine.Enqueue(r).ID;
  while (true) {
    bool done = false;
    for (const auto &t : engine.GetTasks()) {
      if (t.ID == id && (t.Status == "completed" || t.Status == "error")) {
        done = true;
        if (t.Status == "error") {
          std::fprintf(stderr, "transfer failed: %s\n", t.ErrorMsg.c_str());
          return 1;
        }
      }
    }
    if (done) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const std::string cmd = "curl -s -o '" + dir.file("curl.mp3") + "' '" + r.URL + "'";
  const auto t1 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  const double curl = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  std::printf("transfer of %zu MB: engine %.3f s, curl -o %.3f s, ratio %.2f (aim <= 1.10)\n", mb,
              ours, curl, ours / curl);
  std::printf("peak RSS %ld MB (the served body itself is %zu MB of it)\n", after.ru_maxrss / 1024,
              mb);
  return 0;
}
