#include "downloader/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "downloader/id3v23.h"
#include "downloader/lyrics.h"
#include "downloader/speed_sampler.h"
#include "os/disk.h"
#include "os/files.h"
#include "os/process.h"
#include "os/random.h"
#include "os/stop.h"
#include "os/thread_name.h"
#include "util/fs.h"
#include "util/text.h"

namespace downloader {
namespace {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

std::string newTaskID() {
  unsigned char b[4] = {0, 0, 0, 0};
  // A failed read is not reported: the digits then show whatever the bytes hold.
  if (!os::randomBytes(b, sizeof b)) {
    b[0] = b[1] = b[2] = b[3] = 0;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return "task_" + std::to_string(nowMillis()) + "_" + hex;
}

std::string defaultDownloadDir(const char *home) {
  return util::cleanPath(os::defaultDownloadDir(util::homeDir(home)));
}

std::string defaultDownloadDir() {
  const std::string home = os::homeFromEnvironment();
  return defaultDownloadDir(home.c_str());
}

std::size_t fileNameLimit(const std::string &dir) {
  // The folder may not exist yet: its nearest existing parent lies on the same filesystem
  // as far as anyone can tell now.
  std::string at = dir.empty() ? "." : dir;
  long max = -1;
  for (int depth = 0; depth < 256; ++depth) {
    errno = 0;
    max = os::longestFileName(at);
    if (max > 0 || (errno != ENOENT && errno != ENOTDIR)) {
      break;
    }
    std::string up = util::dirName(at);
    if (up == at) {
      break;
    }
    at = std::move(up);
  }
  if (max <= 0) {
    max = 255; // what nearly every file system holds
  }
  constexpr auto kTempSuffix = static_cast<long>(kPartialSuffix.size());
  return static_cast<std::size_t>(std::max(max - kTempSuffix, 1L));
}

Engine::Engine(std::int64_t workers, EngineOptions options)
    : queue_(options.queueCapacity, options.maxWaiting,
             static_cast<int>(std::clamp<std::int64_t>(workers, 0, kMaxWorkers))),
      httpClient_(net::ClientConfig{.name = "engine",
                                    .totalTimeout = std::chrono::milliseconds(0),
                                    .connectTimeout = std::chrono::milliseconds(30000),
                                    .maxRedirects = 10,
                                    .proxy = net::ProxyMode::None,
                                    .guard = {},
                                    .maxIdleConnections = 100,
                                    .maxIdleAge = std::chrono::seconds(90)}),
      tagger_(options.tagger
                  ? options.tagger
                  : std::make_shared<TagPipeline>(
                        options.lookup ? options.lookup : std::make_shared<NoMetadataLookup>())),
      speedInterval_(options.speedInterval), limits_{.stallTimeout = options.stallTimeout,
                                                     .retryBackoff = options.retryBackoff,
                                                     .resumeAttempts =
                                                         std::max(0, options.resumeAttempts),
                                                     .minFreeBytes = options.minFreeBytes,
                                                     .maxFileBytes = options.maxFileBytes,
                                                     .freeSpace = options.freeSpace
                                                                      ? std::move(options.freeSpace)
                                                                      : os::freeSpace},
      refreshLink_(std::move(options.refreshLink)) {
  AudioAnalyser analyse = options.analyseAudio
                              ? std::move(options.analyseAudio)
                              : [](const std::string &path, os::StopToken stop) {
                                  return audio_check::analyseFile(path, std::move(stop));
                                };
  audioChecks_ = std::make_unique<AudioCheckPool>(
      std::move(analyse),
      [this](const std::string &id, const std::string &path, audio_check::Report r) {
        finishAudioCheck(id, path, std::move(r));
      });
}

Engine::~Engine() {
  Shutdown();
}

void Engine::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    stopAll_.request_stop(); // every task's handle is linked to it; no worker starts now
    audioChecks_->stop();
    std::vector<os::Thread> threads;
    {
      auto lock = queue_.lock();
      threads.swap(threads_);
    }
    for (auto &t : threads) {
      t.request_stop();
    }
    threads.clear(); // joins
  });
}

void Engine::startWorkersLocked() {
  if (stopAll_.stop_requested()) {
    return;
  }
  const std::size_t wanted = queue_.runnable();
  while (workersStarted_ < wanted) {
    if (threads_.empty()) {
      threads_.emplace_back([this](os::StopToken st) {
        os::nameThisThread("engine-speed");
        speedTicker(st);
      });
    }
    threads_.emplace_back([this](os::StopToken st) {
      os::nameThisThread("engine-worker");
      worker(st);
    });
    ++workersStarted_;
  }
}

std::unique_ptr<Engine> NewEngine(std::int64_t workers) {
  EngineOptions options;
  // Tests and demos shorten the waits of a flaky transfer; unset or invalid keeps the defaults.
  auto envMillis = [](const char *name, std::chrono::milliseconds &out) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
      return;
    }
    char *end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0) {
      out = std::chrono::milliseconds(ms);
    }
  };
  envMillis("YORVI_STALL_TIMEOUT_MS", options.stallTimeout);
  envMillis("YORVI_RETRY_BACKOFF_MS", options.retryBackoff);
  // The disk limits: a whole number of bytes, 0 turns the limit off.
  auto envBytes = [](const char *name, std::int64_t &out) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
      return;
    }
    char *end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (*end == '\0' && n >= 0 && errno == 0) {
      out = n;
    }
  };
  envBytes("YORVI_MIN_FREE_BYTES", options.minFreeBytes);
  envBytes("YORVI_MAX_FILE_BYTES", options.maxFileBytes);
  options.lookup = std::make_shared<PlatformLookup>(defaultMetadataEnv());
  options.refreshLink = resolve::defaultLinkRefresher();
  return std::make_unique<Engine>(workers, std::move(options));
}

util::Error errQueueFull() {
  return util::Error("下载队列已满，请稍后再试", util::ErrorKind::Busy);
}

TaskInfo Engine::Enqueue(DownloadRequest req) {
  // Without a limit or a give-up signal the order is always recorded.
  return *enqueue(std::move(req), {}, false);
}

util::Result<TaskInfo> Engine::Enqueue(DownloadRequest req, os::StopToken giveUp) {
  return enqueue(std::move(req), std::move(giveUp), true);
}

util::Result<TaskInfo> Engine::enqueue(DownloadRequest req, os::StopToken giveUp, bool limited) {
  const std::size_t nameLimit = fileNameLimit(req.SaveDir); // asks the disk: before the locks
  // Held from the room check to the queueing, so the count of waiting orders is exact.
  auto queueLock = queue_.lock();
  const bool mustWait = queue_.mustWait();
  if (mustWait && limited && queue_.waitingFull()) {
    return std::unexpected(errQueueFull());
  }
  TaskInfo copy = recordTask(req, nameLimit);
  if (mustWait) {
    queue_.waitForRoom(queueLock, giveUp, stopAll_.get_token());
    if (giveUp.stop_requested() && !stopAll_.stop_requested()) {
      queueLock.unlock();
      queue_.roomLeft(); // room this order was woken for goes to the next one
      auto lock = tasks_.write();
      tasks_.remove(copy.ID); // never queued: nothing of it is left
      return std::unexpected(util::Error("下单已放弃", util::ErrorKind::Stopped));
    }
  }
  if (!stopAll_.stop_requested()) {
    queue_.push(std::move(req));
    startWorkersLocked();
  }
  queueLock.unlock();
  queue_.orderAdded();
  return copy;
}

TaskInfo Engine::recordTask(DownloadRequest &req, std::size_t nameLimit) {
  auto lock = tasks_.write();
  req.Format = orderFormat(req.Format);
  if (util::trimSpace(req.TaskID).empty() || tasks_.find(req.TaskID) != nullptr) {
    req.TaskID = newTaskID();
  }
  req.FileName = finalFileName(req.FileName, req.Singer, req.Title, req.Format, nameLimit);

  auto task = std::make_unique<Task>();
  TaskInfo &info = task->info;
  copyOrderFields(req, info);
  info.SavePath = util::joinPath(req.SaveDir, req.FileName);
  info.Status = TaskStatus::Pending;
  info.Progress = 0;
  info.Speed = "0 KB/s";
  info.CreatedAt = nowMillis() / 1000;
  task->lastTime = std::chrono::steady_clock::now();
  task->lastBytes = 0;
  task->order = req;
  return TaskTable::snapshot(tasks_.add(std::move(task)));
}

std::optional<TaskInfo> Engine::getTask(const std::string &id) const {
  return tasks_.get(id);
}

std::vector<TaskInfo> Engine::GetTasks() const {
  return tasks_.all();
}

void Engine::useTaskWriter(std::shared_ptr<const TaskTextWriter> writer) {
  tasks_.useWriter(std::move(writer));
}

void Engine::appendTaskTexts(std::string &out, char separator) const {
  tasks_.appendTexts(out, separator);
}

bool Engine::CancelTask(const std::string &id) {
  bool cancelled = false;
  {
    auto lock = tasks_.write();
    Task *t = tasks_.find(id);
    if (t == nullptr) {
      return false;
    }
    if (t->info.Status == TaskStatus::Pending) {
      t->info.ErrorMsg.clear();
      t->info.Status = TaskStatus::Cancelled;
      tasks_.seal(*t);
      cancelled = true;
    } else if (t->info.Status == TaskStatus::Downloading && !t->finishing) {
      t->info.ErrorMsg.clear();
      t->info.cancelRequested = true;
      if (t->cancelFunc) {
        t->cancelFunc->request_stop();
      }
      cancelled = true;
    }
  }
  if (cancelled) {
    paths_.recheck(); // a worker waiting for this task's save path re-checks the status
  }
  return cancelled;
}

bool Engine::retryTask(const std::string &id) {
  auto r = retry(id, {}, false);
  return r && *r;
}

util::Result<bool> Engine::retryTask(const std::string &id, os::StopToken giveUp) {
  return retry(id, std::move(giveUp), true);
}

// A retry takes three steps, each under the locks it needs, in the members' lock order:
//  1. a look under the table's read lock: a task that cannot be put back is refused at once;
//  2. under the queue's lock from here on: room in the queue is waited for, the task keeping
//     its state meanwhile, unless its order is still queued;
//  3. under the table's lock inside it: the task put back to "pending"; then its order queued.
// The task may change between the steps (a second retry, a clear), so each looks again.
util::Result<bool> Engine::retry(const std::string &id, os::StopToken giveUp, bool limited) {
  {
    auto lock = tasks_.read();
    if (retryableLocked(id) == nullptr) {
      return false;
    }
  }
  auto queueLock = queue_.lock();
  // A task cancelled while it waited still has its order in the queue: that one runs.
  const bool queued = queue_.holds(id);
  if (!queued) {
    auto room = waitRoomForRetry(id, queueLock, giveUp, limited);
    if (!room || !*room) {
      return room;
    }
  }
  std::optional<DownloadRequest> order = putBack(id);
  if (!order) {
    return false;
  }
  if (queued || stopAll_.stop_requested()) {
    return true;
  }
  queue_.push(std::move(*order));
  startWorkersLocked();
  queueLock.unlock();
  queue_.orderAdded();
  return true;
}

Task *Engine::retryableLocked(const std::string &id) const {
  Task *t = tasks_.find(id);
  const bool retryable =
      t != nullptr && !t->retryWaiting &&
      (t->info.Status == TaskStatus::Failed || t->info.Status == TaskStatus::Cancelled);
  return retryable ? t : nullptr;
}

util::Result<bool> Engine::waitRoomForRetry(const std::string &id, OrderQueue::Lock &queueLock,
                                            const os::StopToken &giveUp, bool limited) {
  if (!queue_.mustWait()) {
    return true;
  }
  if (limited && queue_.waitingFull()) {
    return std::unexpected(errQueueFull());
  }
  {
    auto lock = tasks_.write();
    Task *t = retryableLocked(id);
    if (t == nullptr) {
      return false;
    }
    t->retryWaiting = true; // the task shows its earlier state until it is queued
  }
  const bool room = queue_.waitForRoom(queueLock, giveUp, stopAll_.get_token());
  {
    auto lock = tasks_.write();
    if (Task *t = tasks_.find(id); t != nullptr) {
      t->retryWaiting = false;
    }
  }
  if (!room) {
    queueLock.unlock();
    queue_.roomLeft(); // room this retry was woken for goes to the next one
    return std::unexpected(util::Error("重试已放弃", util::ErrorKind::Stopped));
  }
  return true;
}

std::optional<DownloadRequest> Engine::putBack(const std::string &id) {
  auto lock = tasks_.write();
  Task *t = retryableLocked(id);
  if (t == nullptr) {
    return std::nullopt;
  }
  t->textSealed.clear();
  t->info.Status = TaskStatus::Pending;
  t->info.cancelRequested = false;
  t->info.Progress = 0;
  t->info.Speed = "0 KB/s";
  t->info.notice.clear();
  t->noticeEnds = false;
  t->info.ErrorMsg.clear();
  t->info.errorCode = util::ErrorKind::Generic;
  t->downloaded.store(0);
  t->total.store(0);
  t->lastBytes = t->received.load();
  t->lastTime = std::chrono::steady_clock::now();
  t->finishing = false;
  t->renewLink = true;
  return t->order;
}

std::vector<std::string> Engine::foldersWritten() const {
  return tasks_.foldersWritten();
}

std::size_t Engine::clearCompleted() {
  const std::size_t dropped = tasks_.clearCompleted();
  // A cleared task's check is no longer wanted; one whose task is gone finds nothing to update.
  audioChecks_->drop([this](const std::string &id) { return !tasks_.contains(id); });
  return dropped;
}

void Engine::setMaxConcurrent(int limit) {
  {
    auto lock = queue_.lock();
    queue_.setLimit(clampJobs(limit));
    startWorkersLocked();
  }
  queue_.limitChanged();
}

int Engine::maxConcurrent() const {
  auto lock = queue_.lock();
  return queue_.limit();
}

void Engine::worker(os::StopToken stop) {
  while (!stop.stop_requested()) {
    std::optional<DownloadRequest> order = queue_.take(stop);
    if (!order) {
      return;
    }
    processDownload(*order);
    queue_.finished();
  }
}

void Engine::processDownload(DownloadRequest &order) {
  std::string savePath;
  {
    auto lock = tasks_.read();
    const Task *t = tasks_.find(order.TaskID);
    if (t == nullptr || t->info.Status != TaskStatus::Pending) {
      return;
    }
    savePath = t->info.SavePath;
  }
  auto stillPending = [this, &order] {
    auto lock = tasks_.read();
    const Task *t = tasks_.find(order.TaskID);
    return t != nullptr && t->info.Status == TaskStatus::Pending;
  };
  if (!paths_.acquire(savePath, stillPending, stopAll_.get_token())) {
    return;
  }
  const PathLocks::Held held(paths_, savePath);
  // What an earlier run that ended abruptly left of its work on this path.
  for (const std::string &stale :
       {savePath + std::string(kPartialSuffix), util::replacementTempPath(savePath),
        mp3TagTempPath(savePath), util::replacementTempPath(sidecarPath(savePath))}) {
    util::removeStaleTemp(stale);
  }

  os::StopSource handle;
  // Stopping the engine stops this task too.
  os::StopCallback linked(stopAll_.get_token(), [&handle] { handle.request_stop(); });
  Task *task = startTask(order, handle);
  if (task == nullptr) {
    return;
  }
  finishTask(order, *task, transfer(handle.get_token(), order, *task));
}

Task *Engine::startTask(const DownloadRequest &order, const os::StopSource &handle) {
  auto lock = tasks_.write();
  Task *task = tasks_.find(order.TaskID);
  if (task == nullptr || task->info.Status != TaskStatus::Pending) {
    return nullptr;
  }
  task->cancelFunc = handle;
  task->info.Status = TaskStatus::Downloading;
  return task;
}

void Engine::finishTask(const DownloadRequest &order, Task &task, const util::Status &result) {
  auto lock = tasks_.write();
  if (!result) {
    if (result.error().is(util::ErrorKind::Stopped)) {
      task.info.Status = TaskStatus::Cancelled;
      task.info.ErrorMsg.clear();
    } else {
      task.info.Status = TaskStatus::Failed;
      task.info.ErrorMsg = result.error().text();
      task.info.errorCode = result.error().code();
    }
  } else {
    // The complete file is in place: it is tagged whatever came after the rename.
    task.info.Status = TaskStatus::Tagging;
    task.info.notice.clear();
    lock.unlock();
    std::string warning = tagger_->tagFile(order, task.info.SavePath, stopAll_.get_token());
    os::FileInfo written;
    const bool known = os::statPath(task.info.SavePath, written, false) == 0 &&
                       written.type == os::FileInfo::Regular;
    lock.lock();
    task.info.warning = std::move(warning);
    if (known) {
      task.info.savedDevice = written.device;
      task.info.savedFile = written.file;
    }
    tasks_.noteFolderWritten(util::dirName(task.info.SavePath));
    task.info.Status = TaskStatus::Completed;
    task.info.Progress = 100;
    if (order.checkAudio) {
      task.info.audioCheck = AudioCheckState::Pending;
    }
  }
  task.cancelFunc.reset();
  tasks_.seal(task);
  if (task.info.audioCheck == AudioCheckState::Pending) {
    const std::string path = task.info.SavePath;
    lock.unlock();
    audioChecks_->add(order.TaskID, path);
  }
}

util::Status Engine::transfer(os::StopToken cancel, const DownloadRequest &order, Task &task) {
  // The task's side of the transfer: counters in atomics, the rest under the table's lock.
  class Progress final : public TransferProgress {
  public:
    Progress(Engine &e, Task &t, os::StopToken cancel) : e_(e), t_(t), cancel_(std::move(cancel)) {}
    void notice(const std::string &text) override { e_.setNotice(t_, text); }
    void sized(std::int64_t total) override { t_.total.store(total); }
    void wrote(std::int64_t written, std::int64_t total) override {
      t_.downloaded.store(written);
      if (total > 0) {
        auto lock = e_.tasks_.write();
        t_.info.Progress = static_cast<double>(written) / static_cast<double>(total) * 100;
      }
    }
    void received(std::int64_t n) override { t_.received.fetch_add(n); }
    [[nodiscard]] std::int64_t receivedSoFar() const override { return t_.received.load(); }
    bool finishing() override {
      auto lock = e_.tasks_.write();
      if (cancel_.stop_requested()) {
        return false;
      }
      t_.finishing = true; // from here on a cancel is refused
      return true;
    }

  private:
    Engine &e_;
    Task &t_;
    os::StopToken cancel_;
  } progress(*this, task, cancel);

  bool renew = false;
  {
    auto lock = tasks_.write();
    renew = std::exchange(task.renewLink, false);
  }
  Transfer t(httpClient_, limits_, refreshLink_, order, task.info.SavePath, progress,
             std::move(cancel));
  return t.run(renew);
}

void Engine::setNotice(Task &task, const std::string &notice) {
  auto lock = tasks_.write();
  task.noticeEnds = notice.empty();
  if (!notice.empty()) {
    task.info.notice = notice;
  }
}

void Engine::finishAudioCheck(const std::string &taskId, const std::string &path,
                              audio_check::Report r) {
  auto lock = tasks_.write();
  Task *t = tasks_.find(taskId);
  if (t == nullptr) {
    return;
  }
  if (t->info.audioCheck != AudioCheckState::Pending || t->info.SavePath != path) {
    return;
  }
  t->info.audioCheck = AudioCheckState::Done;
  t->info.audioReport = std::move(r);
  tasks_.seal(*t);
}

void Engine::speedTicker(os::StopToken stop) {
  while (os::sleepFor(stop, speedInterval_)) {
    sampleSpeeds(tasks_);
  }
}

} // namespace downloader
