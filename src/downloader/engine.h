#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/audio_check_pool.h"
#include "downloader/content_range.h"
#include "downloader/order_queue.h"
#include "downloader/path_locks.h"
#include "downloader/tagging.h"
#include "downloader/task_table.h"
#include "downloader/transfer.h"
#include "downloader/types.h"
#include "net/http_client.h"
#include "os/stop.h"
#include "resolve/resolve.h"

namespace downloader {

struct EngineOptions {
  std::size_t queueCapacity = 200;
  std::chrono::milliseconds speedInterval{1000};
  std::shared_ptr<Tagger> tagger;         // TagPipeline over `lookup` when empty
  std::shared_ptr<MetadataLookup> lookup; // look-ups of the pipeline; none when empty
  // A transfer that receives nothing for this long is resumed like a dropped connection.
  std::chrono::milliseconds stallTimeout{30000};
  // Wait before the first resume; doubled before each further one.
  std::chrono::milliseconds retryBackoff{1000};
  // Resumes after the first request before the task fails.
  int resumeAttempts = 3;
  // Asked for a fresh link of orders that carry a source and a song id, when the server
  // refuses theirs (403, 404, 410); none when empty. NewEngine gives the resolve chain's.
  LinkRefresher refreshLink;
  // Orders that may wait at once for room in a full queue; one more is refused.
  std::size_t maxWaiting = 8;
  // A transfer stops when it would leave less than this free on the target's filesystem.
  std::int64_t minFreeBytes = std::int64_t{512} << 20;
  // A transfer stops when its file grows past this size; 0 = no cap.
  std::int64_t maxFileBytes = std::int64_t{4} << 30;
  // Bytes free for the program on the filesystem of an open file, -1 when unknown (no check);
  // os::freeSpace when empty.
  std::function<std::int64_t(int fd)> freeSpace;
  // Judges a finished file whose order asked for the audio check; audio_check::analyseFile when
  // empty.
  AudioAnalyser analyseAudio;
};

// Accepts download orders, keeps one record per task and runs the orders on a pool of
// workers, at most maxConcurrent() at a time. Records leave the engine only as copies. The
// workers and the speed sampler start with the first orders that need them, so an idle
// engine holds no thread; a started worker stays until Shutdown.
class Engine {
public:
  // Orders processed at once can be raised to this many.
  static constexpr int kMaxWorkers = kMaxJobs;

  // `workers` is the first limit of orders processed at once (at most kMaxWorkers; 0 keeps
  // every order queued until the limit is raised).
  explicit Engine(std::int64_t workers, EngineOptions options = {});
  ~Engine();
  // Stops every transfer (their temporary files go) and look-up, and joins the workers.
  // The records stay readable; new orders are recorded but never run. Idempotent.
  void Shutdown();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Normalises the order, records a "pending" task and queues the order; waits (without
  // holding the task lock) while the queue is full.
  TaskInfo Enqueue(DownloadRequest req);
  // The same, but an order that finds the queue full while maxWaiting orders already wait
  // is refused at once (errQueueFull), and a waiting order gives up when `giveUp` fires or
  // the engine stops (ErrorKind::Stopped). A refused order leaves no task behind.
  util::Result<TaskInfo> Enqueue(DownloadRequest req, os::StopToken giveUp);
  [[nodiscard]] std::vector<TaskInfo> GetTasks() const;
  [[nodiscard]] std::optional<TaskInfo> getTask(const std::string &id) const;
  // Has every task's text written by `writer` from now on (the texts kept so far are written
  // anew).
  void useTaskWriter(std::shared_ptr<const TaskTextWriter> writer);
  // Every task's text in the order the tasks were made, `separator` between two, written
  // under the read lock from the kept texts and the current state, without copying the
  // records. Nothing without a writer.
  void appendTaskTexts(std::string &out, char separator) const;
  // True when a pending or downloading task was cancelled.
  bool CancelTask(const std::string &id);
  // Puts a failed or cancelled task back to "pending" under its id and queues its order
  // again; an order with a source and a song id first asks for a fresh link. True when the
  // task was put back. A full queue is waited for as Enqueue waits; meanwhile the task keeps
  // its state, and a second retry of it answers false.
  bool retryTask(const std::string &id);
  // The same, but a retry that must wait counts as a waiting order: past maxWaiting it is
  // refused at once (errQueueFull), and it gives up when `giveUp` fires or the engine stops
  // (ErrorKind::Stopped). A refused or abandoned retry leaves the task as it was.
  util::Result<bool> retryTask(const std::string &id, os::StopToken giveUp);
  // Drops every completed task from the table; returns how many were dropped.
  std::size_t clearCompleted();
  // The folders where a task has put a complete file, oldest first (the last 64); clearing
  // the tasks leaves them.
  [[nodiscard]] std::vector<std::string> foldersWritten() const;

  // Orders processed at once, clamped by clampJobs. A raise starts queued orders at
  // once; after a cut running orders finish and no new one starts until fewer run.
  void setMaxConcurrent(int limit);
  [[nodiscard]] int maxConcurrent() const;

private:
  // Both forms of Enqueue; `limited` refuses an order that would exceed maxWaiting.
  util::Result<TaskInfo> enqueue(DownloadRequest req, os::StopToken giveUp, bool limited);
  // Under the queue's lock: names the order's file, records its pending task and returns a
  // copy of the record.
  TaskInfo recordTask(DownloadRequest &req, std::size_t nameLimit);

  // Both forms of retryTask, in three steps (see retry in engine.cpp).
  util::Result<bool> retry(const std::string &id, os::StopToken giveUp, bool limited);
  // Under the table's lock: the task of `id` while it may still be put back, else null.
  [[nodiscard]] Task *retryableLocked(const std::string &id) const;
  // Under the queue's lock: waits for room for a retried order while the task keeps its
  // state. True when there is room, false when the task can no longer be put back.
  util::Result<bool> waitRoomForRetry(const std::string &id, OrderQueue::Lock &queueLock,
                                      const os::StopToken &giveUp, bool limited);
  // Puts the task back to pending; its order, or nothing when it can no longer be put back.
  std::optional<DownloadRequest> putBack(const std::string &id);

  // Under the queue's lock: starts workers until every order that may run now has one.
  void startWorkersLocked();
  void worker(os::StopToken stop);
  void processDownload(DownloadRequest &order);
  // The task of `order` leaves "pending" for "downloading" with `handle` as its cancel; null
  // when it is no longer pending.
  Task *startTask(const DownloadRequest &order, const os::StopSource &handle);
  // Records how the task's run ended: completed (after tagging), failed or cancelled.
  void finishTask(const DownloadRequest &order, Task &task, const util::Status &result);
  // Brings the order's file to the task's save path (a retried task renews its link first).
  util::Status transfer(os::StopToken cancel, const DownloadRequest &order, Task &task);
  // What the transfer does instead of moving bytes; "" once they flow again, when the notice
  // stays until the next speed sample replaces it.
  void setNotice(Task &task, const std::string &notice);
  void speedTicker(os::StopToken stop);
  // The audio check of a completed task is in.
  void finishAudioCheck(const std::string &taskId, const std::string &path, audio_check::Report r);

  // Lock order: queue_'s lock, then paths_'s, then tasks_'s; whoever holds one may take a
  // later one, never an earlier one. Enqueue and retry change the table under the queue's
  // lock, a path wait reads the table under the path lock, and whoever holds the table's
  // lock takes none of the others (nor the audio check pool's, which is taken before it).
  OrderQueue queue_;
  PathLocks paths_;
  TaskTable tasks_;
  std::size_t workersStarted_ = 0; // under queue_'s lock

  net::HttpClient httpClient_;
  std::shared_ptr<Tagger> tagger_;
  std::chrono::milliseconds speedInterval_;
  TransferLimits limits_;
  const LinkRefresher refreshLink_;
  os::StopSource stopAll_;
  std::once_flag shutdownOnce_;
  // Checks of finished files; reports back through finishAudioCheck, so it goes before the
  // task table does.
  std::unique_ptr<AudioCheckPool> audioChecks_;
  // Workers and the speed sampler (under queue_'s lock). Last member: joined before the rest
  // is destroyed.
  std::vector<os::Thread> threads_;
};

// The program's engine: tagging looks lyrics and covers up on the platforms.
std::unique_ptr<Engine> NewEngine(std::int64_t workers);

// Engine internals shared with tests.
std::string newTaskID();
// Longest file name the engine gives a file in `dir`: the folder's (or its nearest existing
// parent's) name limit less room for the temporary names made beside the file.
std::size_t fileNameLimit(const std::string &dir);
// The refusal of an order that finds the queue full while too many orders already wait.
util::Error errQueueFull();

} // namespace downloader
