#include "downloader/types.h"

#include <charconv>

#include "net/url.h"
#include "util/text.h"

namespace downloader {
bool usableFileName(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    auto d = util::decodeRune(name, i);
    if (d.rune != '.' && !util::isSpaceRune(d.rune)) {
      return true;
    }
    i += d.length;
  }
  return false;
}

std::string orderFormat(std::string_view format) {
  std::string f = util::toLower(util::trimSpace(format));
  return f.empty() ? "mp3" : f;
}

std::string orderFileName(std::string_view singer, std::string_view title) {
  const std::string_view s = util::trimSpace(singer);
  const std::string_view t = util::trimSpace(title);
  if (!s.empty() && !t.empty()) {
    return std::string(s) + " - " + std::string(t);
  }
  return std::string(s.empty() ? t : s);
}

std::optional<std::string> normaliseOrder(DownloadRequest &order, std::string_view defaultDir) {
  order.URL = std::string(util::trimSpace(order.URL));
  if (order.URL.empty()) {
    return "缺少音频直链 url";
  }
  auto link = net::parseUrl(order.URL);
  if (!link || (link->scheme != "http" && link->scheme != "https") || link->host.empty() ||
      !net::authorityHasHost(order.URL)) {
    return "音频直链格式不正确，仅支持 http/https";
  }
  order.Format = orderFormat(order.Format);
  if (order.Format != "mp3" && order.Format != "flac") {
    return "不支持的音频格式，仅支持 mp3 / flac";
  }
  order.FileName = std::string(util::trimSpace(order.FileName));
  if (order.FileName.empty()) {
    order.FileName = orderFileName(order.Singer, order.Title);
  }
  if (!usableFileName(order.FileName)) {
    return "缺少有效文件名（fileName 或 title / singer）";
  }
  if (order.SaveDir.empty()) {
    order.SaveDir = std::string(defaultDir);
  }
  return std::nullopt;
}

util::Result<DownloadRequest> decodeDownloadRequest(std::string_view text) {
  DownloadRequest r;
  util::json::ObjectDecoder d;
  d.field("taskId", &r.TaskID)
      .field("url", &r.URL)
      .field("title", &r.Title)
      .field("singer", &r.Singer)
      .field("album", &r.Album)
      .field("quality", &r.Quality)
      .field("format", &r.Format)
      .field("coverUrl", &r.CoverURL)
      .field("lyric", &r.Lyric)
      .field("saveDir", &r.SaveDir)
      .field("fileName", &r.FileName)
      .field("embedCover", &r.EmbedCover)
      .field("embedLyrics", &r.EmbedLyrics)
      .field("saveLrcFile", &r.SaveLrcFile)
      .field("source", &r.Source)
      .field("songmid", &r.Songmid)
      .field("checkAudio", &r.CheckAudio);
  if (auto s = d.decodeText(text); !s) {
    return std::unexpected(s.error());
  }
  return r;
}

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

util::json::Value toJSON(const TaskInfo &t) {
  std::string text;
  appendJSON(text, t);
  return util::json::parse(text).value();
}

void appendJSONHead(std::string &out, const TaskInfo &t) {
  auto str = [&out](std::string_view key, const std::string &v) {
    out += key;
    util::json::appendString(out, v);
  };
  str("{\"id\":", t.ID);
  str(",\"title\":", t.Title);
  str(",\"singer\":", t.Singer);
  str(",\"album\":", t.Album);
  str(",\"quality\":", t.Quality);
  str(",\"format\":", t.Format);
  str(",\"coverUrl\":", t.CoverURL);
  str(",\"savePath\":", t.SavePath);
}

void appendJSONTail(std::string &out, const TaskInfo &t, std::int64_t downloadedBytes,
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

void appendJSON(std::string &out, const TaskInfo &t) {
  appendJSONHead(out, t);
  appendJSONTail(out, t, t.DownloadedBytes, t.TotalBytes);
}

} // namespace downloader
