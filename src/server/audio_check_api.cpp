/*
 * Serves two audio analyses over HTTP: a spectrogram image of a finished download and a quality
 * report on a file named by path. The first reaches its file through a task id, the second accepts
 * a path that resolves into one of the remembered user folders. Both then take one of the shared
 * analysis slots, answering 503 when none is free, and run under a token that fires when the
 * client hangs up. The slot and the watch are locals, so each return gives them back.
 */
#include <httplib.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "downloader/engine.h"
#include "quality/analysis.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/fs.h"

namespace server {
namespace {

constexpr std::size_t kAudioCheckBodyLimit = 64 * 1024;
// Analyses at once over every client; each takes a core for up to a few seconds.
constexpr int kMaxAnalyses = 2;
constexpr std::size_t kMaxFolders = 64;

// The path with every symlink resolved, or "" when it does not exist.
std::string realPath(const std::string &path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return {};
  }
  return buf;
}

// Holds one of the analysis slots, or none when all are taken.
class AnalysisSlot {
public:
  explicit AnalysisSlot(std::atomic<int> &inFlight) : inFlight_(inFlight) {
    // The count is raised before it is judged, so two threads cannot both take the last slot. With
    // two held, fetch_add returns 2, the test fails and the increment is taken back.
    held_ = inFlight_.fetch_add(1) < kMaxAnalyses;
    if (!held_) {
      inFlight_.fetch_sub(1);
    }
  }
  ~AnalysisSlot() {
    if (held_) {
      inFlight_.fetch_sub(1);
    }
  }
  AnalysisSlot(const AnalysisSlot &) = delete;
  AnalysisSlot &operator=(const AnalysisSlot &) = delete;
  [[nodiscard]] bool held() const { return held_; }

private:
  std::atomic<int> &inFlight_;
  bool held_ = false;
};

constexpr const char *kBusy = "音质校验繁忙，请稍后再试";

} // namespace

void Server::rememberFolder(const std::string &folder) {
  if (folder.empty()) {
    return;
  }
  const std::string clean = util::cleanPath(folder);
  std::lock_guard lock(foldersMu_);
  // Dropping an earlier entry before appending keeps the list free of duplicates and ordered by
  // last use, so a 65th folder pushes out the one unused for longest.
  std::erase(userFolders_, clean);
  userFolders_.push_back(clean);
  if (userFolders_.size() > kMaxFolders) {
    userFolders_.erase(userFolders_.begin());
  }
}

bool Server::insideUserFolder(const std::string &realFile) const {
  std::vector<std::string> folders;
  {
    // Copied under the lock, so that the file system lookups below run without holding it.
    std::lock_guard lock(foldersMu_);
    folders = userFolders_;
  }
  return std::ranges::any_of(folders, [&realFile](const std::string &f) {
    std::string root = realPath(f);
    if (root.empty()) {
      return false;
    }
    // Without the closing slash, "/music" would also admit "/music2/a.mp3".
    if (root.back() != '/') {
      root += '/';
    }
    return realFile.starts_with(root);
  });
}

void Server::handleSpectrogram(ApiRequest &req, httplib::Response &res) {
  const std::string id = queryParam(req.raw, "id");
  auto task = id.empty() ? std::nullopt : engine_.GetTask(id);
  struct stat st {};
  if (!task || task->Status != downloader::status::Completed ||
      ::stat(task->SavePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    writeError(res, 404, "任务不存在或文件已不存在");
    return;
  }
  const AnalysisSlot slot(analysesInFlight_);
  if (!slot.held()) {
    writeError(res, 503, kBusy);
    return;
  }
  // A cutoff is passed on only from a finished audio check; in other states it is 0.
  const int cutoff =
      task->AudioCheck == downloader::AudioCheckState::Done ? task->AudioReport.cutoffHz : 0;
  const ClientWatch watch(req.raw);
  auto png = quality::spectrogramPNG(task->SavePath, cutoff, watch.token());
  if (!png) {
    writeError(res, 500, "频谱图生成失败: " + png.error().text());
    return;
  }
  res.body = std::move(*png);
  res.set_header("Content-Type", "image/png");
  res.set_header("Cache-Control", "no-store");
}

void Server::handleAudioCheck(ApiRequest &req, httplib::Response &res) {
  if (req.raw.method != "POST") {
    res.set_header("Allow", "POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  auto body = req.readBody(kAudioCheckBodyLimit);
  if (!body) {
    writeError(res, 400, body.error().text());
    return;
  }
  std::string path;
  if (auto r = util::json::ObjectDecoder().field("path", &path).decodeFirst(body->data); !r) {
    writeError(res, 400, r.error().text());
    return;
  }
  // A NUL byte would end the path early in the C call, so the file looked up would differ from the
  // text received.
  if (path.empty() || path.find('\0') != std::string::npos) {
    writeError(res, 400, "缺少文件路径");
    return;
  }
  // Links are resolved before the folder test, so a link inside a download folder that leads
  // elsewhere is judged by its target. The analysis then opens this resolved path, not the one
  // sent.
  const std::string real = realPath(path);
  if (real.empty()) {
    writeError(res, 404, "文件不存在");
    return;
  }
  if (!insideUserFolder(real)) {
    writeError(res, 403, "只能校验下载目录中的文件");
    return;
  }
  const AnalysisSlot slot(analysesInFlight_);
  if (!slot.held()) {
    writeError(res, 503, kBusy);
    return;
  }
  const ClientWatch watch(req.raw);
  const quality::Report report = quality::analyseFile(real, watch.token());
  res.body.clear();
  quality::appendJSON(res.body, report);
  res.body.push_back('\n');
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

} // namespace server
