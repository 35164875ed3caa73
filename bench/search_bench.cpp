// All-platform search against the fake platforms answering after 50, 100, 150 and 300 ms,
// against a search of the slowest platform alone in the same run: the difference is what
// the merge costs beyond waiting for the slowest platform. Prints one bench/run line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_env.h"

namespace {

template <class Fn> double medianMs(int rounds, Fn fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!fn()) {
      return -1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

} // namespace

int main() {
  testsupport::FakeEnv f;
  f.fake().setFault("kg", {.kind = "delay", .ms = 50});
  f.fake().setFault("kw", {.kind = "delay", .ms = 100});
  f.fake().setFault("wy", {.kind = "delay", .ms = 150});
  f.fake().setFault("tx", {.kind = "delay", .ms = 300});
  resolve::searchAllSources(f.env(), "warm-up", 1, 30); // connections and caches
  const int rounds = 9;
  const double slowest = medianMs(rounds, [&] {
    auto r = platforms::searchTencent(f.env(), "周杰伦", 1, 30);
    return r && !r->list.empty();
  });
  const double all = medianMs(
      rounds, [&] { return !resolve::searchAllSources(f.env(), "周杰伦", 1, 30).list.empty(); });
  if (slowest < 0 || all < 0) {
    std::fprintf(stderr, "no hits\n");
    return 1;
  }
  std::printf("search_all_vs_slowest ratio=%.3f ours=%.2f ref=%.2f unit=ms\n", all / slowest, all,
              slowest);
  return 0;
}
