/*
 * Turns a JSON order into a DownloadRequest, checks and rewrites it in place, and copies its
 * descriptive fields into a task's record. Decoding applies none of the order rules, so a decoded
 * order still has to pass normaliseOrder before its link, format or file name can be relied on.
 * The functions share no state and work through their arguments and results.
 */
#include "downloader/types.h"

#include "net/url.h"
#include "util/text.h"

namespace downloader {

void copyOrderFields(const DownloadRequest &order, TaskInfo &info) {
  info.ID = order.TaskID;
  info.Title = order.Title;
  info.Singer = order.Singer;
  info.Album = order.Album;
  info.Quality = order.Quality;
  info.Format = order.Format;
  info.CoverURL = order.CoverURL;
  info.requestedQuality = order.requestedQuality;
}

// Trimming comes before the empty test, so a format of blanks also gives "mp3", and " FLAC " gives
// "flac".
std::string orderFormat(std::string_view format) {
  std::string f = util::toLower(util::trimSpace(format));
  return f.empty() ? "mp3" : f;
}

std::optional<std::string> normaliseOrder(DownloadRequest &order, std::string_view defaultDir) {
  order.URL = std::string(util::trimSpace(order.URL));
  if (order.URL.empty()) {
    return "缺少音频直链 url";
  }
  auto link = net::parseUrl(order.URL);
  // The parse failure is tested first because the tests after it dereference the result.
  if (!link || (link->scheme != "http" && link->scheme != "https") || link->host.empty() ||
      !net::authorityHasHost(order.URL)) {
    return "音频直链格式不正确，仅支持 http/https";
  }
  order.Format = orderFormat(order.Format);
  if (order.Format != "mp3" && order.Format != "flac") {
    return "不支持的音频格式，仅支持 mp3 / flac";
  }
  // The result overwrites the given name, so the check below judges the name that is kept in the
  // order.
  order.FileName = baseFileName(order.FileName, order.Singer, order.Title);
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
      .field("requestedQuality", &r.requestedQuality)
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
      .field("checkAudio", &r.checkAudio);
  if (auto s = d.decodeText(text); !s) {
    return std::unexpected(s.error());
  }
  return r;
}

} // namespace downloader
