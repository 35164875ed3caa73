// /api/tasks cost with 10,000 tasks in the table: copying the records under the read lock
// and writing the JSON reply.
#include <benchmark/benchmark.h>

#include "downloader/engine.h"
#include "util/json.h"

static void BM_TasksReply(benchmark::State &state) {
  // No workers and room for every order: all tasks stay pending in the table.
  downloader::EngineOptions options;
  options.queueCapacity = static_cast<std::size_t>(state.range(0));
  downloader::Engine engine(0, options);
  for (int i = 0; i < state.range(0); ++i) {
    downloader::DownloadRequest r;
    r.URL = "http://127.0.0.1/a.mp3";
    r.Title = "歌曲 " + std::to_string(i);
    r.Singer = "歌手";
    r.SaveDir = "/music";
    engine.Enqueue(r);
  }
  for (auto _ : state) {
    const auto tasks = engine.GetTasks();
    std::string body;
    body.reserve(tasks.size() * 320 + 4); // as the handler does
    body.push_back('[');
    for (const auto &t : tasks) {
      downloader::appendJSON(body, t);
      body.push_back(',');
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_TasksReply)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
