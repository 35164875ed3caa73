#include "audio_check/analysis.h"
#include "downloader/engine.h"
#include "os/files.h"
#include "server/scopes.h"
#include "util/fs.h"

namespace server {
namespace {

// Analyses at once over every client; each takes a core for up to a few seconds.
constexpr int kMaxAnalyses = 2;

constexpr const char *kBusy = "音质校验繁忙，请稍后再试";

} // namespace

util::Status MediaApi::spectrogram(Request &req, Reply &res) {
  const std::string id = req.param("id");
  auto task = id.empty() ? std::nullopt : s_.engine.getTask(id);
  // Only the file the engine wrote: a link or another file put at its path since is not it.
  util::UniqueFd fd;
  os::FileInfo st;
  if (task && task->Status == downloader::TaskStatus::Completed) {
    fd.reset(os::openRead(task->SavePath, false));
  }
  if (!fd || os::statFile(fd.get(), st) != 0 || st.type != os::FileInfo::Regular ||
      st.device != task->savedDevice || st.file != task->savedFile) {
    return util::fail("任务不存在或文件已不存在", util::ErrorKind::NotFound);
  }
  auto input = audio_check::Input::fromFile(std::move(fd));
  if (!input) {
    return util::fail("任务不存在或文件已不存在", util::ErrorKind::NotFound);
  }
  const CountedSlot slot(analysesInFlight_, kMaxAnalyses);
  if (!slot.held()) {
    return util::fail(kBusy, util::ErrorKind::Busy);
  }
  const int cutoff =
      task->audioCheck == downloader::AudioCheckState::Done ? task->audioReport.cutoffHz : 0;
  auto png = audio_check::spectrogramPNG(**input, cutoff, req.clientGone());
  if (!png) {
    return util::fail("频谱图生成失败: " + png.error().text());
  }
  res.body = std::move(*png);
  res.setHeader("Content-Type", "image/png");
  res.setHeader("Cache-Control", "no-store");
  return {};
}

util::Status MediaApi::audioCheck(Request &req, Reply &res) {
  auto asked = textField(req, "path");
  if (!asked) {
    return std::unexpected(asked.error());
  }
  const std::string path = std::move(*asked);
  if (path.empty() || path.find('\0') != std::string::npos) {
    return util::fail("缺少文件路径", util::ErrorKind::BadRequest);
  }
  // Outside the user's folders a missing file and an existing one get the same refusal, so
  // the route tells nothing about what exists there. A missing path is placed by the
  // nearest folder above it that exists.
  const std::string real = util::realPath(path);
  std::string placed = real;
  for (std::string up = path; placed.empty();) {
    std::string parent = util::dirName(up);
    if (parent == up) {
      break;
    }
    up = std::move(parent);
    placed = util::realPath(up);
  }
  if (placed.empty() || !allowed(placed)) {
    return util::fail("只能校验下载目录中的文件", util::ErrorKind::Forbidden);
  }
  if (real.empty()) {
    return util::fail("文件不存在", util::ErrorKind::NotFound);
  }
  const CountedSlot slot(analysesInFlight_, kMaxAnalyses);
  if (!slot.held()) {
    return util::fail(kBusy, util::ErrorKind::Busy);
  }
  const audio_check::Report report = audio_check::analyseFile(real, req.clientGone());
  res.body.clear();
  audio_check::appendJSON(res.body, report);
  res.body.push_back('\n');
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  return {};
}

bool MediaApi::allowed(const std::string &realPath) const {
  return s_.folders.holds(realPath) || UserFolders::anyHolds(s_.engine.foldersWritten(), realPath);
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
