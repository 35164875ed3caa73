// /api/tasks cost: the JSON reply of the whole task table, at 1,000 and
// 10,000 tasks (the cost per task should not grow with the table).
#include <benchmark/benchmark.h>

#include "downloader/engine.h"
#include "server/task_json.h"
#include "server/task_list.h"

static void BM_TasksReply(benchmark::State &state) {
  // No workers and room for every order: all tasks stay pending in the table.
  downloader::EngineOptions options;
  options.queueCapacity = static_cast<std::size_t>(state.range(0));
  downloader::Engine engine(0, options);
  engine.useTaskWriter(server::taskJSONWriter());
  for (int i = 0; i < state.range(0); ++i) {
    downloader::DownloadRequest r;
    r.URL = "http://127.0.0.1/a.mp3";
    r.Title = "歌曲 " + std::to_string(i);
    r.Singer = "歌手";
    r.SaveDir = "/music";
    engine.Enqueue(r);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(server::tasksJSON(engine));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TasksReply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
