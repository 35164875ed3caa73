#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader/types.h"
#include "os/stop.h"
#include "os/sync.h"

namespace downloader {

// Writes a task's record for a reader of the whole list (the service's task list). The engine
// keeps what it wrote: the part fixed when the task is made, and the whole record once the
// task has ended, so a long list is mostly copied rather than written.
class TaskTextWriter {
public:
  virtual ~TaskTextWriter() = default;
  // The fields that never change after the task is made.
  virtual void head(std::string &out, const TaskInfo &t) const = 0;
  // The rest of the record after the head.
  virtual void tail(std::string &out, const TaskInfo &t, std::int64_t downloadedBytes,
                    std::int64_t totalBytes) const = 0;
};

// One task as the engine keeps it. The atomics are read and written without a lock; every
// other field is under the lock of the table that holds the task.
struct Task {
  TaskInfo info;        // DownloadedBytes/TotalBytes live in the atomics below
  std::string textHead; // the writer's head of info; those fields never change
  // The whole text while the task has ended (completed, failed, cancelled), when nothing
  // in it changes; empty while it may still run. Written under the unique lock.
  std::string textSealed;
  std::atomic<std::int64_t> downloaded{0};
  std::atomic<std::int64_t> total{0};
  // Bytes received over all attempts; only grows, so the speed is never negative.
  std::atomic<std::int64_t> received{0};
  // Bytes flow again: the notice gives way to the speed at the next sample.
  bool noticeEnds = false;
  // The file is being renamed into place: too late for a cancel.
  bool finishing = false;
  // Put back by retryTask: the next run renews the link first where it can.
  bool renewLink = false;
  // A retry waits for room in the queue; the task keeps its state until it is queued.
  bool retryWaiting = false;
  DownloadRequest order; // as normalised by Enqueue
  std::optional<os::StopSource> cancelFunc;
  // The speed sampler's last look: bytes received then, and when.
  std::int64_t lastBytes = 0;
  std::chrono::steady_clock::time_point lastTime;
};

// The engine's tasks: an index by id, the same tasks in the order they were made, the text
// each task keeps for the list reply and the folders the tasks have written into. One
// reader-writer lock guards all of it; the table's lock is taken last (see Engine's members).
class TaskTable {
public:
  using ReadLock = std::shared_lock<os::SharedMutex>;
  using WriteLock = std::unique_lock<os::SharedMutex>;
  [[nodiscard]] ReadLock read() const { return ReadLock(mu_); }
  [[nodiscard]] WriteLock write() { return WriteLock(mu_); }

  // Under either lock: the task of `id`, or null.
  [[nodiscard]] Task *find(const std::string &id) const;
  // Under either lock: every task in the order they were made.
  [[nodiscard]] const std::vector<Task *> &list() const { return list_; }
  // A copy of the record with the byte counters read now.
  static TaskInfo snapshot(const Task &t);

  // Under the write lock: takes `task` in (its text head written) and returns it.
  Task &add(std::unique_ptr<Task> task);
  // Under the write lock: drops the task of `id` from the index and the list.
  void remove(const std::string &id);
  // Under the write lock, once `t` has reached an end state: keeps its whole text.
  void seal(Task &t) const;
  // Under the write lock: the folder of a complete file (the last 64 are kept).
  void noteFolderWritten(const std::string &folder);

  // These take the lock themselves.
  [[nodiscard]] std::vector<TaskInfo> all() const;
  [[nodiscard]] std::optional<TaskInfo> get(const std::string &id) const;
  [[nodiscard]] bool contains(const std::string &id) const;
  void useWriter(std::shared_ptr<const TaskTextWriter> writer);
  void appendTexts(std::string &out, char separator) const;
  // Drops every completed task; returns how many were dropped.
  std::size_t clearCompleted();
  [[nodiscard]] std::vector<std::string> foldersWritten() const;

private:
  mutable os::SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Task>> tasks_;
  // The same tasks in the order they were made: the list reply walks this array rather
  // than the map's scattered nodes.
  std::vector<Task *> list_;
  std::shared_ptr<const TaskTextWriter> writer_;
  std::vector<std::string> foldersWritten_; // oldest first
};

} // namespace downloader
