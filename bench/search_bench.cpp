// All-platform search against the fake platforms answering after 50, 100, 150 and 300 ms:
// prints our answer time minus the slowest platform's delay (our own overhead), and the time
// to decode a 2 MB QQ Music answer.
#include <chrono>
#include <cstdio>
#include <string>

#include "support/fake_env.h"

using namespace std::chrono_literals;

int main() {
  testsupport::FakeEnv f;
  f.fake().setFault("kg", {.kind = "delay", .ms = 50});
  f.fake().setFault("kw", {.kind = "delay", .ms = 100});
  f.fake().setFault("wy", {.kind = "delay", .ms = 150});
  f.fake().setFault("tx", {.kind = "delay", .ms = 300});
  resolve::searchAllSources(f.env(), "warm-up", 1, 30); // connections and caches
  double best = 1e9;
  double sum = 0;
  const int rounds = 10;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = resolve::searchAllSources(f.env(), "周杰伦", 1, 30);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms - 300);
    sum += ms - 300;
    if (r.list.empty()) {
      std::fprintf(stderr, "no hits\n");
      return 1;
    }
  }
  std::printf("all-platform search overhead beyond the slowest platform (300 ms): best %.2f ms, "
              "mean %.2f ms (aim < 5 ms)\n",
              best, sum / rounds);

  // A 2 MB QQ Music answer: the default fixture's record repeated.
  std::string rec =
      R"({"mid":"0039MnYb0qxYhV","name":"<em>晴天</em>","title":"晴天","interval":269,)"
      R"("singer":[{"name":"周杰伦"}],"album":{"mid":"000MkMni19ClKG","name":"叶惠美"},)"
      R"("file":{"media_mid":"0039MnYb0qxYhV","size_128mp3":1,"size_320mp3":1,"size_flac":1}})";
  std::string body = R"({"code":0,"data":{"song":{"totalnum":9999,"list":[)";
  while (body.size() + rec.size() + 8 < 2000000) {
    body += rec + ",";
  }
  body += rec + "]}}}";
  const auto t0 = std::chrono::steady_clock::now();
  auto parsed = platforms::parseTencentSearch(f.env(), body);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("decoding a %.1f MB QQ Music answer (%zu hits): %.1f ms\n", body.size() / 1e6,
              parsed ? parsed->list.size() : 0, ms);
  return 0;
}
