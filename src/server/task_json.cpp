/*
 * Writes a task's record as JSON text, appended straight to the caller's string. The head opens
 * the object and the tail closes it, so neither is valid JSON alone and they must be joined in
 * that order. The status and speed words are worked out from the task while the tail is written.
 */
#include "server/task_json.h"

#include "audio_check/analysis.h"
#include "util/error.h"

namespace server {

using downloader::AudioCheckState;

// Only Pending is told apart, as it has no report to write yet. The caller must rule out None
// first, as appendTaskTail does.
void appendAudioCheckJSON(std::string &out, const TaskInfo &t) {
  if (t.audioCheck == AudioCheckState::Pending) {
    out += "{\"state\":\"pending\"}";
  } else {
    audio_check::appendJSON(out, t.audioReport);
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
    // The wire words differ from the enum here: Failed reads "error" and Cancelled reads "paused".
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
  // The cancel shows at once, even while the status still says pending or downloading.
  if (t.cancelRequested) {
    return "已取消";
  }
  // This view points into the task's own strings, so it must not outlive t.
  return t.notice.empty() ? t.Speed : t.notice;
}

util::json::Value taskToJSON(const TaskInfo &t) {
  std::string text;
  appendTaskJSON(text, t);
  // Parsing the finished text keeps one mapping of the fields. value() throws if that text is not
  // valid JSON, so the two halves must stay well formed.
  return util::json::parse(text).value();
}

void appendTaskHead(std::string &out, const TaskInfo &t) {
  using util::json::appendMember;
  appendMember(out, "{\"id\":", t.ID);
  appendMember(out, ",\"title\":", t.Title);
  appendMember(out, ",\"singer\":", t.Singer);
  appendMember(out, ",\"album\":", t.Album);
  appendMember(out, ",\"quality\":", t.Quality);
  if (!t.requestedQuality.empty()) {
    appendMember(out, ",\"requestedQuality\":", t.requestedQuality);
  }
  appendMember(out, ",\"format\":", t.Format);
  appendMember(out, ",\"coverUrl\":", t.CoverURL);
  appendMember(out, ",\"savePath\":", t.SavePath);
}

// The byte counts come from the arguments and not from t, so a caller can pass newer ones;
// progress and speed are still read from t.
void appendTaskTail(std::string &out, const TaskInfo &t, std::int64_t downloadedBytes,
                    std::int64_t totalBytes) {
  using util::json::appendMember;
  out += ",\"status\":\"";
  out += statusName(t.Status);
  out += '"';
  out += ",\"progress\":";
  util::json::appendFloat(out, t.Progress);
  appendMember(out, ",\"downloadedBytes\":", downloadedBytes);
  appendMember(out, ",\"totalBytes\":", totalBytes);
  appendMember(out, ",\"speed\":", speedText(t));
  // The message, not the status, decides whether both error members appear. The code is a fixed
  // plain word, so it needs no escaping.
  if (!t.ErrorMsg.empty()) {
    out += ",\"errorCode\":\"";
    out += util::errorCodeName(t.errorCode);
    out += '"';
    appendMember(out, ",\"errorMsg\":", t.ErrorMsg);
  }
  if (!t.warning.empty()) {
    appendMember(out, ",\"warning\":", t.warning);
  }
  appendMember(out, ",\"createdAt\":", t.CreatedAt);
  if (t.audioCheck != AudioCheckState::None) {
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
