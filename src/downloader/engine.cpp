#include "downloader/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "downloader/id3v23.h"
#include "downloader/lyrics.h"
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
    : queueCapacity_(options.queueCapacity),
      limit_(static_cast<int>(std::clamp<std::int64_t>(workers, 0, kMaxWorkers))),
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
  maxWaiting_ = options.maxWaiting;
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
      std::lock_guard lock(queueMu_);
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
  const std::size_t wanted = std::min(static_cast<std::size_t>(std::max(limit_, 0)),
                                      static_cast<std::size_t>(running_) + queue_.size());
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
  // Held from the room check to the queueing, so the count of waiting orders is exact; no
  // one takes queueMu_ while holding mu_.
  std::unique_lock queueLock(queueMu_);
  const bool mustWait = queue_.size() >= queueCapacity_ || waiting_ > 0;
  if (mustWait && limited && waiting_ >= maxWaiting_) {
    return std::unexpected(errQueueFull());
  }
  TaskInfo copy;
  {
    std::unique_lock lock(mu_);
    req.Format = orderFormat(req.Format);

    if (util::trimSpace(req.TaskID).empty() || tasks_.contains(req.TaskID)) {
      req.TaskID = newTaskID();
    }
    req.FileName = finalFileName(req.FileName, req.Singer, req.Title, req.Format, nameLimit);

    auto task = std::make_unique<Task>();
    TaskInfo &info = task->info;
    info.ID = req.TaskID;
    info.Title = req.Title;
    info.Singer = req.Singer;
    info.Album = req.Album;
    info.Quality = req.Quality;
    info.RequestedQuality = req.RequestedQuality;
    info.Format = req.Format;
    info.CoverURL = req.CoverURL;
    info.SavePath = util::joinPath(req.SaveDir, req.FileName);
    info.Status = TaskStatus::Pending;
    info.Progress = 0;
    info.Speed = "0 KB/s";
    info.CreatedAt = nowMillis() / 1000;
    task->lastTime = std::chrono::steady_clock::now();
    task->lastBytes = 0;
    task->order = req;
    if (writer_) {
      writer_->head(task->textHead, info);
    }
    copy = snapshot(*task);
    taskList_.push_back(task.get());
    tasks_.emplace(req.TaskID, std::move(task));
  }
  if (mustWait) {
    waitForRoomLocked(queueLock, giveUp);
    if (giveUp.stop_requested() && !stopAll_.stop_requested()) {
      queueLock.unlock();
      queueNotFull_.notify_all(); // room this order was woken for goes to the next one
      std::unique_lock lock(mu_);
      // Never queued: nothing of it is left, in the list nor in the index.
      if (auto it = tasks_.find(copy.ID); it != tasks_.end()) {
        std::erase(taskList_, it->second.get());
        tasks_.erase(it);
      }
      return std::unexpected(util::Error("下单已放弃", util::ErrorKind::Stopped));
    }
  }
  if (!stopAll_.stop_requested()) {
    queue_.push_back(std::move(req));
    startWorkersLocked();
  }
  queueLock.unlock();
  queueNotEmpty_.notify_one();
  return copy;
}

std::optional<TaskInfo> Engine::GetTask(const std::string &id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    return std::nullopt;
  }
  return snapshot(*it->second);
}

std::vector<TaskInfo> Engine::GetTasks() const {
  std::shared_lock lock(mu_);
  std::vector<TaskInfo> out;
  out.reserve(taskList_.size());
  for (const Task *t : taskList_) {
    out.push_back(snapshot(*t));
  }
  return out;
}

void Engine::useTaskWriter(std::shared_ptr<const TaskTextWriter> writer) {
  std::unique_lock lock(mu_);
  writer_ = std::move(writer);
  for (Task *t : taskList_) {
    t->textHead.clear();
    t->textSealed.clear();
    if (writer_) {
      writer_->head(t->textHead, t->info);
      if (t->info.Status == TaskStatus::Completed || t->info.Status == TaskStatus::Failed ||
          t->info.Status == TaskStatus::Cancelled) {
        seal(*t);
      }
    }
  }
}

void Engine::appendTaskTexts(std::string &out, char separator) const {
  // With thousands of tasks the time goes to cache misses, not to writing: the records lie
  // scattered over the heap. So the walk asks for each task's lines a few steps ahead.
  constexpr std::size_t kAhead = 8;
  auto prefetchRecord = [](const Task *t) {
    __builtin_prefetch(&t->textHead);
    __builtin_prefetch(&t->textSealed);
    __builtin_prefetch(&t->info.Status);
    __builtin_prefetch(&t->info.Speed);
    __builtin_prefetch(&t->info.Notice);
    __builtin_prefetch(&t->info.CreatedAt);
  };
  std::shared_lock lock(mu_);
  if (!writer_) {
    return;
  }
  const std::size_t n = taskList_.size();
  out.reserve(out.size() + n * 512 + 2); // above the usual size; untouched room costs no memory
  for (std::size_t i = 0; i < n && i < kAhead; ++i) {
    prefetchRecord(taskList_[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      prefetchRecord(taskList_[i + kAhead]);
    }
    if (i + kAhead / 2 < n) {
      const Task *next = taskList_[i + kAhead / 2];
      __builtin_prefetch(next->textSealed.empty() ? next->textHead.data()
                                                  : next->textSealed.data());
    }
    const Task &t = *taskList_[i];
    if (i > 0) {
      out.push_back(separator);
    }
    if (!t.textSealed.empty()) {
      out += t.textSealed;
      continue;
    }
    out += t.textHead;
    writer_->tail(out, t.info, t.downloaded.load(), t.total.load());
  }
}

bool Engine::CancelTask(const std::string &id) {
  bool cancelled = false;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      return false;
    }
    Task &t = *it->second;
    if (t.info.Status == TaskStatus::Pending) {
      t.info.ErrorMsg.clear();
      t.info.Status = TaskStatus::Cancelled;
      seal(t);
      cancelled = true;
    } else if (t.info.Status == TaskStatus::Downloading && !t.finishing) {
      t.info.ErrorMsg.clear();
      t.info.CancelRequested = true;
      if (t.cancelFunc) {
        t.cancelFunc->request_stop();
      }
      cancelled = true;
    }
  }
  if (cancelled) {
    // A worker waiting for this task's save path re-checks the status.
    std::lock_guard lock(pathMu_);
  }
  pathFree_.notify_all();
  return cancelled;
}

bool Engine::waitForRoomLocked(std::unique_lock<os::Mutex> &queueLock,
                               const os::StopToken &giveUp) {
  ++waiting_;
  os::StopSource either; // the caller gave up or the engine stops
  os::StopCallback onGiveUp(giveUp, [&either] { either.request_stop(); });
  os::StopCallback onShutdown(stopAll_.get_token(), [&either] { either.request_stop(); });
  const bool room = queueNotFull_.wait(queueLock, either.get_token(),
                                       [this] { return queue_.size() < queueCapacity_; });
  --waiting_;
  return room && !either.stop_requested();
}

bool Engine::RetryTask(const std::string &id) {
  auto r = retry(id, {}, false);
  return r && *r;
}

util::Result<bool> Engine::RetryTask(const std::string &id, os::StopToken giveUp) {
  return retry(id, std::move(giveUp), true);
}

util::Result<bool> Engine::retry(const std::string &id, os::StopToken giveUp, bool limited) {
  auto retryable = [](const Task &t) {
    return !t.retryWaiting &&
           (t.info.Status == TaskStatus::Failed || t.info.Status == TaskStatus::Cancelled);
  };
  // Under mu_: the task while it may still be put back, else null.
  auto find = [&]() -> Task * {
    auto it = tasks_.find(id);
    return it != tasks_.end() && retryable(*it->second) ? it->second.get() : nullptr;
  };
  {
    std::shared_lock lock(mu_);
    if (find() == nullptr) {
      return false;
    }
  }
  // Same order as enqueue: queueMu_ first, mu_ inside it, so the room check, the count of
  // waiting orders and the queueing agree.
  std::unique_lock queueLock(queueMu_);
  // A task cancelled while it waited still has its order in the queue: that one runs.
  const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                  [&id](const DownloadRequest &o) { return o.TaskID == id; });
  if (!queued && (queue_.size() >= queueCapacity_ || waiting_ > 0)) {
    if (limited && waiting_ >= maxWaiting_) {
      return std::unexpected(errQueueFull());
    }
    {
      std::unique_lock lock(mu_);
      Task *t = find();
      if (t == nullptr) {
        return false;
      }
      t->retryWaiting = true; // the task shows its earlier state until it is queued
    }
    const bool room = waitForRoomLocked(queueLock, giveUp);
    {
      std::unique_lock lock(mu_);
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        it->second->retryWaiting = false;
      }
    }
    if (!room) {
      queueLock.unlock();
      queueNotFull_.notify_all(); // room this retry was woken for goes to the next one
      return std::unexpected(util::Error("重试已放弃", util::ErrorKind::Stopped));
    }
  }
  DownloadRequest order;
  {
    std::unique_lock lock(mu_);
    Task *t = find();
    if (t == nullptr) {
      return false;
    }
    t->textSealed.clear();
    t->info.Status = TaskStatus::Pending;
    t->info.CancelRequested = false;
    t->info.Progress = 0;
    t->info.Speed = "0 KB/s";
    t->info.Notice.clear();
    t->noticeEnds = false;
    t->info.ErrorMsg.clear();
    t->info.ErrorCode = util::ErrorKind::Generic;
    t->downloaded.store(0);
    t->total.store(0);
    t->lastBytes = t->received.load();
    t->lastTime = std::chrono::steady_clock::now();
    t->finishing = false;
    t->renewLink = true;
    order = t->order;
  }
  if (queued || stopAll_.stop_requested()) {
    return true;
  }
  queue_.push_back(std::move(order));
  startWorkersLocked();
  queueLock.unlock();
  queueNotEmpty_.notify_one();
  return true;
}

TaskInfo Engine::snapshot(const Task &t) {
  TaskInfo copy = t.info;
  copy.DownloadedBytes = t.downloaded.load();
  copy.TotalBytes = t.total.load();
  return copy;
}

void Engine::noteFolderWritten(const std::string &folder) {
  constexpr std::size_t kKept = 64;
  std::erase(foldersWritten_, folder);
  foldersWritten_.push_back(folder);
  if (foldersWritten_.size() > kKept) {
    foldersWritten_.erase(foldersWritten_.begin());
  }
}

std::vector<std::string> Engine::FoldersWritten() const {
  std::shared_lock lock(mu_);
  return foldersWritten_;
}

std::size_t Engine::ClearCompleted() {
  std::size_t dropped = 0;
  {
    std::unique_lock lock(mu_);
    std::erase_if(taskList_, [](const Task *t) { return t->info.Status == TaskStatus::Completed; });
    dropped = std::erase_if(tasks_, [](const auto &entry) {
      return entry.second->info.Status == TaskStatus::Completed;
    });
  }
  // A cleared task's check is no longer wanted; one whose task is gone finds nothing to update.
  audioChecks_->drop([this](const std::string &id) {
    std::shared_lock lock(mu_);
    return !tasks_.contains(id);
  });
  return dropped;
}

void Engine::SetMaxConcurrent(int limit) {
  {
    std::lock_guard lock(queueMu_);
    limit_ = clampJobs(limit);
    startWorkersLocked();
  }
  queueNotEmpty_.notify_all();
}

int Engine::MaxConcurrent() const {
  std::lock_guard lock(queueMu_);
  return limit_;
}

void Engine::worker(os::StopToken stop) {
  while (!stop.stop_requested()) {
    DownloadRequest order;
    {
      std::unique_lock lock(queueMu_);
      if (!queueNotEmpty_.wait(lock, stop,
                               [this] { return !queue_.empty() && running_ < limit_; })) {
        return;
      }
      order = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    queueNotFull_.notify_all(); // waiting orders re-check; those that gave up are gone
    processDownload(order);
    {
      std::lock_guard lock(queueMu_);
      --running_;
    }
    queueNotEmpty_.notify_one(); // a slot is free for a waiting order
  }
}

bool Engine::acquirePath(const std::string &path, const std::string &taskId, os::StopToken stop) {
  std::unique_lock lock(pathMu_);
  bool stillPending = true;
  pathFree_.wait(lock, stop, [&] {
    {
      std::shared_lock tl(mu_);
      auto it = tasks_.find(taskId);
      stillPending = it != tasks_.end() && it->second->info.Status == TaskStatus::Pending;
    }
    return !stillPending || !activePaths_.contains(path);
  });
  if (stop.stop_requested() || !stillPending) {
    return false;
  }
  activePaths_.insert(path);
  return true;
}

void Engine::releasePath(const std::string &path) {
  {
    std::lock_guard lock(pathMu_);
    activePaths_.erase(path);
  }
  pathFree_.notify_all();
}

void Engine::processDownload(DownloadRequest &order) {
  std::string savePath;
  {
    std::shared_lock lock(mu_);
    auto it = tasks_.find(order.TaskID);
    if (it == tasks_.end() || it->second->info.Status != TaskStatus::Pending) {
      return;
    }
    savePath = it->second->info.SavePath;
  }
  if (!acquirePath(savePath, order.TaskID, stopAll_.get_token())) {
    return;
  }
  struct PathRelease {
    Engine *e;
    const std::string &p;
    ~PathRelease() { e->releasePath(p); }
  } release{this, savePath};
  // What an earlier run that ended abruptly left of its work on this path.
  for (const std::string &stale :
       {savePath + std::string(kPartialSuffix), util::replacementTempPath(savePath),
        mp3TagTempPath(savePath), util::replacementTempPath(sidecarPath(savePath))}) {
    util::removeStaleTemp(stale);
  }

  os::StopSource handle;
  // Stopping the engine stops this task too.
  os::StopCallback linked(stopAll_.get_token(), [&handle] { handle.request_stop(); });
  Task *task = nullptr;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(order.TaskID);
    if (it == tasks_.end() || it->second->info.Status != TaskStatus::Pending) {
      return;
    }
    task = it->second.get();
    task->cancelFunc = handle;
    task->info.Status = TaskStatus::Downloading;
  }

  auto result = transfer(handle.get_token(), order, *task);

  std::unique_lock lock(mu_);
  if (!result) {
    if (result.error().is(util::ErrorKind::Stopped)) {
      task->info.Status = TaskStatus::Cancelled;
      task->info.ErrorMsg.clear();
    } else {
      task->info.Status = TaskStatus::Failed;
      task->info.ErrorMsg = result.error().text();
      task->info.ErrorCode = result.error().code();
    }
  } else {
    // The complete file is in place: it is tagged whatever came after the rename.
    task->info.Status = TaskStatus::Tagging;
    task->info.Notice.clear();
    lock.unlock();
    std::string warning = tagger_->tagFile(order, task->info.SavePath, stopAll_.get_token());
    os::FileInfo written;
    const bool known = os::statPath(task->info.SavePath, written, false) == 0 &&
                       written.type == os::FileInfo::Regular;
    lock.lock();
    task->info.Warning = std::move(warning);
    if (known) {
      task->info.SavedDevice = written.device;
      task->info.SavedFile = written.file;
    }
    noteFolderWritten(util::dirName(task->info.SavePath));
    task->info.Status = TaskStatus::Completed;
    task->info.Progress = 100;
    if (order.CheckAudio) {
      task->info.AudioCheck = AudioCheckState::Pending;
    }
  }
  task->cancelFunc.reset();
  seal(*task);
  if (task->info.AudioCheck == AudioCheckState::Pending) {
    const std::string path = task->info.SavePath;
    lock.unlock();
    audioChecks_->add(order.TaskID, path);
  }
}

util::Status Engine::transfer(os::StopToken cancel, const DownloadRequest &order, Task &task) {
  // The task's side of the transfer: counters in atomics, the rest under the task lock.
  class Progress final : public TransferProgress {
  public:
    Progress(Engine &e, Task &t, os::StopToken cancel) : e_(e), t_(t), cancel_(std::move(cancel)) {}
    void notice(const std::string &text) override { e_.setNotice(t_, text); }
    void sized(std::int64_t total) override { t_.total.store(total); }
    void wrote(std::int64_t written, std::int64_t total) override {
      t_.downloaded.store(written);
      if (total > 0) {
        std::unique_lock lock(e_.mu_);
        t_.info.Progress = static_cast<double>(written) / static_cast<double>(total) * 100;
      }
    }
    void received(std::int64_t n) override { t_.received.fetch_add(n); }
    [[nodiscard]] std::int64_t receivedSoFar() const override { return t_.received.load(); }
    bool finishing() override {
      std::unique_lock lock(e_.mu_);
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
    std::unique_lock lock(mu_);
    renew = std::exchange(task.renewLink, false);
  }
  Transfer t(httpClient_, limits_, refreshLink_, order, task.info.SavePath, progress,
             std::move(cancel));
  return t.run(renew);
}

void Engine::setNotice(Task &task, const std::string &notice) {
  std::unique_lock lock(mu_);
  task.noticeEnds = notice.empty();
  if (!notice.empty()) {
    task.info.Notice = notice;
  }
}

void Engine::finishAudioCheck(const std::string &taskId, const std::string &path,
                              audio_check::Report r) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) {
    return;
  }
  Task &t = *it->second;
  if (t.info.AudioCheck != AudioCheckState::Pending || t.info.SavePath != path) {
    return;
  }
  t.info.AudioCheck = AudioCheckState::Done;
  t.info.AudioReport = std::move(r);
  seal(t);
}

void Engine::seal(Task &t) const {
  if (!writer_) {
    return;
  }
  t.textSealed = t.textHead;
  writer_->tail(t.textSealed, t.info, t.downloaded.load(), t.total.load());
  t.textSealed.shrink_to_fit();
}

void Engine::speedTicker(os::StopToken stop) {
  while (os::sleepFor(stop, speedInterval_)) {
    // The running tasks are found under the shared lock, so that a large table is walked
    // without holding up readers; only those few are updated under the exclusive one.
    std::vector<std::string> running;
    {
      std::shared_lock lock(mu_);
      for (const Task *t : taskList_) {
        if (t->info.Status == TaskStatus::Downloading) {
          running.push_back(t->info.ID);
        }
      }
    }
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto &id : running) {
      auto it = tasks_.find(id);
      if (it == tasks_.end() || it->second->info.Status != TaskStatus::Downloading) {
        continue;
      }
      Task *t = it->second.get();
      const std::int64_t bytes = t->received.load();
      double elapsed = std::chrono::duration<double>(now - t->lastTime).count();
      if (elapsed <= 0) {
        elapsed = 1;
      }
      t->info.Speed = formatSpeed(static_cast<double>(bytes - t->lastBytes) / elapsed);
      if (t->noticeEnds) {
        t->info.Notice.clear();
        t->noticeEnds = false;
      }
      t->lastBytes = bytes;
      t->lastTime = now;
    }
  }
}

} // namespace downloader
