#include "downloader/speed_sampler.h"

#include <chrono>
#include <string>
#include <vector>

#include "downloader/task_table.h"
#include "downloader/transfer.h"

namespace downloader {

void sampleSpeeds(TaskTable &tasks) {
  // The running tasks are found under the shared lock, so that a large table is walked
  // without holding up readers; only those few are updated under the exclusive one.
  std::vector<std::string> running;
  {
    auto lock = tasks.read();
    for (const Task *t : tasks.list()) {
      if (t->info.Status == TaskStatus::Downloading) {
        running.push_back(t->info.ID);
      }
    }
  }
  auto lock = tasks.write();
  const auto now = std::chrono::steady_clock::now();
  for (const auto &id : running) {
    Task *t = tasks.find(id);
    if (t == nullptr || t->info.Status != TaskStatus::Downloading) {
      continue;
    }
    const std::int64_t bytes = t->received.load();
    double elapsed = std::chrono::duration<double>(now - t->lastTime).count();
    if (elapsed <= 0) {
      elapsed = 1;
    }
    t->info.Speed = formatSpeed(static_cast<double>(bytes - t->lastBytes) / elapsed);
    if (t->noticeEnds) {
      t->info.notice.clear();
      t->noticeEnds = false;
    }
    t->lastBytes = bytes;
    t->lastTime = now;
  }
}

} // namespace downloader
