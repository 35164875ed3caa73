#include "server/task_json.h"

#include <charconv>

#include "audio_check/analysis.h"
#include "util/error.h"

namespace server {

using downloader::AudioCheckState;

void appendAudioCheckJSON(std::string &out, const TaskInfo &t) {
  if (t.AudioCheck == AudioCheckState::Pending) {
    out += "{\"state\":\"pending\"}";
  } else {
    audio_check::appendJSON(out, t.AudioReport);
  }
}

std::string_view statusName(TaskStatus s) {
  switch (s) {
  case TaskStatus::Pending:
    return "pending";
  case TaskStatus::Downloading:
    return "downloading";
  case TaskStatus::Tagging:
    return "tagging";
  case TaskStatus::Completed:
    return "completed";
  case TaskStatus::Failed:
    return "error";
  case TaskStatus::Cancelled:
    return "paused";
  }
  return "error";
}

std::string_view speedText(const TaskInfo &t) {
  switch (t.Status) {
  case TaskStatus::Cancelled:
    return "已取消";
  case TaskStatus::Failed:
    return "下载失败";
  case TaskStatus::Tagging:
    return "写入标签与封面";
  case TaskStatus::Completed:
    return "已完成";
  case TaskStatus::Pending:
  case TaskStatus::Downloading:
    break;
  }
  if (t.CancelRequested) {
    return "已取消";
  }
  return t.Notice.empty() ? t.Speed : t.Notice;
}

util::json::Value taskToJSON(const TaskInfo &t) {
  std::string text;
  appendTaskJSON(text, t);
  return util::json::parse(text).value();
}

void appendTaskHead(std::string &out, const TaskInfo &t) {
  auto str = [&out](std::string_view key, const std::string &v) {
    out += key;
    util::json::appendString(out, v);
  };
  str("{\"id\":", t.ID);
  str(",\"title\":", t.Title);
  str(",\"singer\":", t.Singer);
  str(",\"album\":", t.Album);
  str(",\"quality\":", t.Quality);
  if (!t.RequestedQuality.empty()) {
    str(",\"requestedQuality\":", t.RequestedQuality);
  }
  str(",\"format\":", t.Format);
  str(",\"coverUrl\":", t.CoverURL);
  str(",\"savePath\":", t.SavePath);
}

void appendTaskTail(std::string &out, const TaskInfo &t, std::int64_t downloadedBytes,
                    std::int64_t totalBytes) {
  auto str = [&out](std::string_view key, const std::string &v) {
    out += key;
    util::json::appendString(out, v);
  };
  // Integers straight into the buffer: no temporary text per number.
  auto integer = [&out](std::string_view key, std::int64_t v) {
    out += key;
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  out += ",\"status\":\"";
  out += statusName(t.Status);
  out += '"';
  out += ",\"progress\":";
  util::json::appendFloat(out, t.Progress);
  integer(",\"downloadedBytes\":", downloadedBytes);
  integer(",\"totalBytes\":", totalBytes);
  out += ",\"speed\":";
  util::json::appendString(out, speedText(t));
  if (!t.ErrorMsg.empty()) {
    out += ",\"errorCode\":\"";
    out += util::errorCodeName(t.ErrorCode);
    out += '"';
    str(",\"errorMsg\":", t.ErrorMsg);
  }
  if (!t.Warning.empty()) {
    str(",\"warning\":", t.Warning);
  }
  integer(",\"createdAt\":", t.CreatedAt);
  if (t.AudioCheck != AudioCheckState::None) {
    out += ",\"audioCheck\":";
    appendAudioCheckJSON(out, t);
  }
  out.push_back('}');
}

void appendTaskJSON(std::string &out, const TaskInfo &t) {
  appendTaskHead(out, t);
  appendTaskTail(out, t, t.DownloadedBytes, t.TotalBytes);
}

} // namespace server
