#include "downloader/engine.h"
#include "os/files.h"
#include "quality/analysis.h"
#include "server/scopes.h"
#include "util/fs.h"

namespace server {
namespace {

// Analyses at once over every client; each takes a core for up to a few seconds.
constexpr int kMaxAnalyses = 2;

constexpr const char *kBusy = "音质校验繁忙，请稍后再试";

} // namespace

void MediaApi::spectrogram(Request &req, Reply &res) {
  const std::string id = req.param("id");
  auto task = id.empty() ? std::nullopt : s_.engine.GetTask(id);
  os::FileInfo st;
  if (!task || task->Status != downloader::TaskStatus::Completed ||
      os::statPath(task->SavePath, st) != 0 || st.type != os::FileInfo::Regular) {
    writeError(res, 404, "任务不存在或文件已不存在");
    return;
  }
  const CountedSlot slot(analysesInFlight_, kMaxAnalyses);
  if (!slot.held()) {
    writeError(res, 503, kBusy);
    return;
  }
  const int cutoff =
      task->AudioCheck == downloader::AudioCheckState::Done ? task->AudioReport.cutoffHz : 0;
  auto png = quality::spectrogramPNG(task->SavePath, cutoff, req.clientGone());
  if (!png) {
    writeError(res, 500, "频谱图生成失败: " + png.error().text());
    return;
  }
  res.body = std::move(*png);
  res.setHeader("Content-Type", "image/png");
  res.setHeader("Cache-Control", "no-store");
}

void MediaApi::audioCheck(Request &req, Reply &res) {
  auto asked = textField(req, res, "path");
  if (!asked) {
    return;
  }
  const std::string path = std::move(*asked);
  if (path.empty() || path.find('\0') != std::string::npos) {
    writeError(res, 400, "缺少文件路径");
    return;
  }
  const std::string real = util::realPath(path);
  if (real.empty()) {
    writeError(res, 404, "文件不存在");
    return;
  }
  if (!s_.folders.holds(real)) {
    writeError(res, 403, "只能校验下载目录中的文件");
    return;
  }
  const CountedSlot slot(analysesInFlight_, kMaxAnalyses);
  if (!slot.held()) {
    writeError(res, 503, kBusy);
    return;
  }
  const quality::Report report = quality::analyseFile(real, req.clientGone());
  res.body.clear();
  quality::appendJSON(res.body, report);
  res.body.push_back('\n');
  res.setHeader("Content-Type", "application/json; charset=utf-8");
}

// Both read the user's files: a foreign page may not even look.
void MediaApi::addRoutes(RouteTable &t) {
  t.add({.path = "/api/spectrogram",
         .guard = Guard::Desktop,
         .handler = bind(this, &MediaApi::spectrogram)});
  t.add({.path = "/api/audio-check",
         .methods = {"POST"},
         .guard = Guard::Desktop,
         .bodyLimit = 64 * 1024,
         .handler = bind(this, &MediaApi::audioCheck)});
}

} // namespace server
