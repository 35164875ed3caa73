#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "downloader/audio_check_pool.h"
#include "downloader/content_range.h"
#include "downloader/tagging.h"
#include "downloader/transfer.h"
#include "downloader/types.h"
#include "net/http_client.h"
#include "os/stop.h"
#include "resolve/resolve.h"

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
// workers, at most MaxConcurrent() at a time. Records leave the engine only as copies. The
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
  [[nodiscard]] std::optional<TaskInfo> GetTask(const std::string &id) const;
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
  bool RetryTask(const std::string &id);
  // The same, but a retry that must wait counts as a waiting order: past maxWaiting it is
  // refused at once (errQueueFull), and it gives up when `giveUp` fires or the engine stops
  // (ErrorKind::Stopped). A refused or abandoned retry leaves the task as it was.
  util::Result<bool> RetryTask(const std::string &id, os::StopToken giveUp);
  // Drops every completed task from the table; returns how many were dropped.
  std::size_t ClearCompleted();
  // The folders where a task has put a complete file, oldest first (the last 64); clearing
  // the tasks leaves them.
  [[nodiscard]] std::vector<std::string> FoldersWritten() const;

  // Orders processed at once, clamped by clampJobs. A raise starts queued orders at
  // once; after a cut running orders finish and no new one starts until fewer run.
  void SetMaxConcurrent(int limit);
  [[nodiscard]] int MaxConcurrent() const;

private:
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
    // Put back by RetryTask: the next run renews the link first where it can.
    bool renewLink = false;
    // A retry waits for room in the queue; the task keeps its state until it is queued.
    bool retryWaiting = false;
    DownloadRequest order; // as normalised by Enqueue
    std::optional<os::StopSource> cancelFunc;
    std::int64_t lastBytes = 0;
    std::chrono::steady_clock::time_point lastTime;
  };

  // Both forms of Enqueue; `limited` refuses an order that would exceed maxWaiting.
  util::Result<TaskInfo> enqueue(DownloadRequest req, os::StopToken giveUp, bool limited);
  // Both forms of RetryTask.
  util::Result<bool> retry(const std::string &id, os::StopToken giveUp, bool limited);
  // Under queueMu_: waits until the queue has room, counted as a waiting order. False when
  // `giveUp` fired or the engine stopped first.
  bool waitForRoomLocked(std::unique_lock<os::Mutex> &queueLock, const os::StopToken &giveUp);
  void worker(os::StopToken stop);
  // Under queueMu_: starts workers until every order that may run now has one.
  void startWorkersLocked();
  void processDownload(DownloadRequest &order);
  // Brings the order's file to the task's save path (a retried task renews its link first).
  util::Status transfer(os::StopToken cancel, const DownloadRequest &order, Task &task);
  // What the transfer does instead of moving bytes; "" once they flow again, when the notice
  // stays until the next speed sample replaces it.
  void setNotice(Task &task, const std::string &notice);
  void speedTicker(os::StopToken stop);
  static TaskInfo snapshot(const Task &t);
  // Under the unique lock, once `t` has reached an end state.
  void seal(Task &t) const;
  // Under the unique lock of mu_.
  void noteFolderWritten(const std::string &folder);
  // The audio check of a completed task is in.
  void finishAudioCheck(const std::string &taskId, const std::string &path, audio_check::Report r);

  // Orders that share a save path run one after the other.
  bool acquirePath(const std::string &path, const std::string &taskId, os::StopToken stop);
  void releasePath(const std::string &path);

  mutable os::SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Task>> tasks_;
  std::shared_ptr<const TaskTextWriter> writer_; // under mu_
  // The same tasks in the order they were made: the list reply walks this array rather
  // than the map's scattered nodes.
  std::vector<Task *> taskList_;

  mutable os::Mutex queueMu_;
  // Wakes workers when an order is queued, a running one ends or the limit changes.
  os::StopCondVar queueNotEmpty_;
  os::StopCondVar queueNotFull_;
  std::deque<DownloadRequest> queue_;
  std::size_t queueCapacity_;
  std::size_t maxWaiting_;
  std::size_t waiting_ = 0;        // callers waiting for room (under queueMu_)
  int limit_;                      // orders processed at once (under queueMu_)
  int running_ = 0;                // orders taken by workers and not yet done (under queueMu_)
  std::size_t workersStarted_ = 0; // under queueMu_

  os::Mutex pathMu_;
  os::StopCondVar pathFree_;
  std::unordered_set<std::string> activePaths_;

  net::HttpClient httpClient_;
  std::shared_ptr<Tagger> tagger_;
  std::chrono::milliseconds speedInterval_;
  TransferLimits limits_;
  const LinkRefresher refreshLink_;
  std::vector<std::string> foldersWritten_; // under mu_
  os::StopSource stopAll_;
  std::once_flag shutdownOnce_;
  // Checks of finished files; reports back through finishAudioCheck, so it goes before the
  // task table does.
  std::unique_ptr<AudioCheckPool> audioChecks_;
  // Workers and the speed sampler (under queueMu_). Last member: joined before the rest is
  // destroyed.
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
