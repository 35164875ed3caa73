// /api/tasks cost with 10,000 tasks in the table: copying the records under the read lock
// and writing the JSON reply.
#include <benchmark/benchmark.h>

#include "downloader/engine.h"
#include "util/json.h"

static void BM_TasksReply(benchmark::State &state) {
  downloader::Engine engine(0); // no workers: every order stays pending
  for (int i = 0; i < state.range(0); ++i) {
    downloader::DownloadRequest r;
    r.URL = "http://127.0.0.1/a.mp3";
    r.Title = "歌曲 " + std::to_string(i);
    r.Singer = "歌手";
    r.SaveDir = "/music";
    engine.Enqueue(r);
  }
  for (auto _ : state) {
    util::json::Value list = util::json::Value::array();
    for (const auto &t : engine.GetTasks()) {
      list.push_back(downloader::toJSON(t));
    }
    std::string body = util::json::encode(list);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_TasksReply)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
