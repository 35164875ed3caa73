#include "downloader/engine.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "downloader/id3v23.h"
#include "downloader/lyrics.h"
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
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    b[0] = b[1] = b[2] = b[3] = 0;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return "task_" + std::to_string(nowMillis()) + "_" + hex;
}

std::string sanitizeFileName(std::string_view name) {
  std::string out(name);
  for (char &c : out) {
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      c = '_';
      break;
    default:
      // A NUL would cut the name short at the system call (dropping the forced extension);
      // other control characters have no business in a file name either.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        c = '_';
      }
      break;
    }
  }
  return std::string(util::trimSpace(out));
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
      speedInterval_(options.speedInterval), stallTimeout_(options.stallTimeout),
      retryBackoff_(options.retryBackoff), resumeAttempts_(std::max(0, options.resumeAttempts)),
      refreshLink_(std::move(options.refreshLink)) {
  // Every worker the limit may ever allow is started now; the limit gates them.
  for (int i = 0; i < kMaxWorkers; ++i) {
    threads_.emplace_back([this](std::stop_token st) { worker(st); });
  }
  threads_.emplace_back([this](std::stop_token st) { speedTicker(st); });
}

Engine::~Engine() {
  Shutdown();
}

void Engine::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    stopAll_.request_stop(); // every task's handle is linked to it
    for (auto &t : threads_) {
      t.request_stop();
    }
    threads_.clear(); // joins
  });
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
  options.lookup = std::make_shared<PlatformLookup>(defaultMetadataEnv());
  return std::make_unique<Engine>(workers, std::move(options));
}

TaskInfo Engine::Enqueue(DownloadRequest req) {
  TaskInfo copy;
  {
    std::unique_lock lock(mu_);
    std::string fmt = util::toLower(util::trimSpace(req.Format));
    req.Format = fmt.empty() ? "mp3" : fmt;

    if (util::trimSpace(req.TaskID).empty() || tasks_.contains(req.TaskID)) {
      req.TaskID = newTaskID();
    }
    if (util::trimSpace(req.FileName).empty()) {
      req.FileName = std::string(util::trimSpace(req.Singer + " - " + req.Title));
      if (req.FileName == "-") {
        req.FileName = "未命名";
      }
    }
    const std::string ext = "." + req.Format;
    if (!util::toLower(req.FileName).ends_with(ext)) {
      req.FileName += ext;
    }
    req.FileName = sanitizeFileName(req.FileName);

    auto task = std::make_unique<Task>();
    TaskInfo &info = task->info;
    info.ID = req.TaskID;
    info.Title = req.Title;
    info.Singer = req.Singer;
    info.Album = req.Album;
    info.Quality = req.Quality;
    info.Format = req.Format;
    info.CoverURL = req.CoverURL;
    info.SavePath = util::joinPath(req.SaveDir, req.FileName);
    info.Status = status::Pending;
    info.Progress = 0;
    info.Speed = "0 KB/s";
    info.CreatedAt = nowMillis() / 1000;
    task->lastTime = std::chrono::steady_clock::now();
    task->lastBytes = 0;
    task->order = req;
    appendJSONHead(task->jsonHead, info);
    copy = snapshot(*task);
    taskList_.push_back(task.get());
    tasks_.emplace(req.TaskID, std::move(task));
  }
  {
    std::unique_lock lock(queueMu_);
    queueNotFull_.wait(lock, stopAll_.get_token(),
                       [this] { return queue_.size() < queueCapacity_; });
    if (!stopAll_.stop_requested()) {
      queue_.push_back(std::move(req));
    }
  }
  queueNotEmpty_.notify_one();
  return copy;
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

std::string Engine::TasksJSON() const {
  // With thousands of tasks the time goes to cache misses, not to writing: the records lie
  // scattered over the heap. So the walk asks for each task's lines a few steps ahead.
  constexpr std::size_t kAhead = 8;
  auto prefetchRecord = [](const Task *t) {
    __builtin_prefetch(&t->jsonHead);
    __builtin_prefetch(&t->info.Status);
    __builtin_prefetch(&t->info.Speed);
    __builtin_prefetch(&t->info.CreatedAt);
  };
  std::shared_lock lock(mu_);
  const std::size_t n = taskList_.size();
  std::string out;
  out.reserve(n * 512 + 3); // above the usual size; untouched room costs no memory
  out.push_back('[');
  for (std::size_t i = 0; i < n && i < kAhead; ++i) {
    prefetchRecord(taskList_[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      prefetchRecord(taskList_[i + kAhead]);
    }
    if (i + kAhead / 2 < n) {
      __builtin_prefetch(taskList_[i + kAhead / 2]->jsonHead.data());
    }
    const Task &t = *taskList_[i];
    if (i > 0) {
      out.push_back(',');
    }
    out += t.jsonHead;
    appendJSONTail(out, t.info, t.downloaded.load(), t.total.load());
  }
  out += "]\n";
  return out;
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
    if (t.info.Status == status::Pending) {
      t.info.ErrorMsg.clear();
      t.info.Speed = "已取消";
      t.info.Status = status::Paused;
      cancelled = true;
    } else if (t.info.Status == status::Downloading && !t.finishing) {
      t.info.ErrorMsg.clear();
      t.info.Speed = "已取消";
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

bool Engine::RetryTask(const std::string &id) {
  DownloadRequest order;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() ||
        (it->second->info.Status != status::Error && it->second->info.Status != status::Paused)) {
      return false;
    }
    Task &t = *it->second;
    t.info.Status = status::Pending;
    t.info.Progress = 0;
    t.info.Speed = "0 KB/s";
    t.info.ErrorMsg.clear();
    t.downloaded.store(0);
    t.total.store(0);
    t.lastBytes = t.received.load();
    t.lastTime = std::chrono::steady_clock::now();
    t.holdSpeed = false;
    t.finishing = false;
    t.renewLink = true;
    order = t.order;
  }
  {
    std::unique_lock lock(queueMu_);
    // A task cancelled while it waited still has its order in the queue: that one runs.
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [&id](const DownloadRequest &o) { return o.TaskID == id; });
    if (queued) {
      return true;
    }
    queueNotFull_.wait(lock, stopAll_.get_token(),
                       [this] { return queue_.size() < queueCapacity_; });
    if (stopAll_.stop_requested()) {
      return true;
    }
    queue_.push_back(std::move(order));
  }
  queueNotEmpty_.notify_one();
  return true;
}

TaskInfo Engine::snapshot(const Task &t) {
  TaskInfo copy = t.info;
  copy.DownloadedBytes = t.downloaded.load();
  copy.TotalBytes = t.total.load();
  return copy;
}

std::size_t Engine::ClearCompleted() {
  std::unique_lock lock(mu_);
  std::erase_if(taskList_, [](const Task *t) { return t->info.Status == status::Completed; });
  return std::erase_if(
      tasks_, [](const auto &entry) { return entry.second->info.Status == status::Completed; });
}

void Engine::SetMaxConcurrent(int limit) {
  {
    std::lock_guard lock(queueMu_);
    limit_ = std::clamp(limit, 1, kMaxWorkers);
  }
  queueNotEmpty_.notify_all();
}

void Engine::setLinkRefresher(LinkRefresher refresher) {
  std::unique_lock lock(mu_);
  refreshLink_ = std::move(refresher);
}

int Engine::MaxConcurrent() const {
  std::lock_guard lock(queueMu_);
  return limit_;
}

void Engine::worker(std::stop_token stop) {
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
    queueNotFull_.notify_one();
    processDownload(order);
    {
      std::lock_guard lock(queueMu_);
      --running_;
    }
    queueNotEmpty_.notify_one(); // a slot is free for a waiting order
  }
}

bool Engine::acquirePath(const std::string &path, const std::string &taskId, std::stop_token stop) {
  std::unique_lock lock(pathMu_);
  bool stillPending = true;
  pathFree_.wait(lock, stop, [&] {
    {
      std::shared_lock tl(mu_);
      auto it = tasks_.find(taskId);
      stillPending = it != tasks_.end() && it->second->info.Status == status::Pending;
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
    if (it == tasks_.end() || it->second->info.Status != status::Pending) {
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
       {savePath + ".downloading", util::replacementTempPath(savePath), mp3TagTempPath(savePath),
        util::replacementTempPath(sidecarPath(savePath))}) {
    util::removeStaleTemp(stale);
  }

  std::stop_source handle;
  // Stopping the engine stops this task too.
  std::stop_callback linked(stopAll_.get_token(), [&handle] { handle.request_stop(); });
  Task *task = nullptr;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(order.TaskID);
    if (it == tasks_.end() || it->second->info.Status != status::Pending) {
      return;
    }
    task = it->second.get();
    task->cancelFunc = handle;
    task->info.Status = status::Downloading;
  }

  auto result = downloadFile(handle.get_token(), order, *task);

  std::unique_lock lock(mu_);
  if (!result) {
    if (result.error().is(util::ErrorKind::Stopped)) {
      task->info.Status = status::Paused;
      task->info.Speed = "已取消";
      task->info.ErrorMsg.clear();
    } else {
      task->info.Status = status::Error;
      task->info.ErrorMsg = result.error().text();
      task->info.Speed = "下载失败";
    }
  } else {
    // The complete file is in place: it is tagged whatever came after the rename.
    task->info.Status = status::Tagging;
    task->info.Speed = "写入标签与封面";
    task->holdSpeed = false;
    lock.unlock();
    tagger_->tagFile(order, task->info.SavePath, stopAll_.get_token());
    lock.lock();
    task->info.Status = status::Completed;
    task->info.Progress = 100;
    task->info.Speed = "已完成";
  }
  task->cancelFunc.reset();
}

void Engine::speedTicker(std::stop_token stop) {
  std::mutex sleepMu;
  std::condition_variable_any sleeper;
  while (true) {
    {
      std::unique_lock sl(sleepMu);
      sleeper.wait_for(sl, stop, speedInterval_, [] { return false; });
      if (stop.stop_requested()) {
        return;
      }
    }
    // The running tasks are found under the shared lock, so that a large table is walked
    // without holding up readers; only those few are updated under the exclusive one.
    std::vector<std::string> running;
    {
      std::shared_lock lock(mu_);
      for (const Task *t : taskList_) {
        if (t->info.Status == status::Downloading) {
          running.push_back(t->info.ID);
        }
      }
    }
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto &id : running) {
      auto it = tasks_.find(id);
      if (it == tasks_.end() || it->second->info.Status != status::Downloading) {
        continue;
      }
      Task *t = it->second.get();
      const std::int64_t bytes = t->received.load();
      double elapsed = std::chrono::duration<double>(now - t->lastTime).count();
      if (elapsed <= 0) {
        elapsed = 1;
      }
      // A status word ("已取消", a retry or a link refresh) stays until its cause is over.
      const bool cancelled = t->cancelFunc && t->cancelFunc->stop_requested();
      if (!t->holdSpeed && !cancelled) {
        t->info.Speed = formatSpeed(static_cast<double>(bytes - t->lastBytes) / elapsed);
      }
      t->lastBytes = bytes;
      t->lastTime = now;
    }
  }
}

} // namespace downloader
