// The JSON request decoders of the download, probe and script-relay endpoints on arbitrary
// bytes: never crash; a decoded download order survives encoding and decoding again, and
// the task list's hand-written JSON equals the general encoder's; a decoded relay request
// keeps the relay's rules (http(s) address, token method, header values without line
// breaks, time-out within bounds).
#include <cstdint>
#include <string>

#include "downloader/types.h"
#include "resolve/media_link.h"
#include "server/source_request.h"
#include "server/task_json.h"
#include "util/json.h"

namespace {

void checkDownload(const std::string &in) {
  auto r = downloader::decodeDownloadRequest(in);
  if (!r) {
    return;
  }
  util::json::Value v = util::json::Value::object();
  v["taskId"] = r->TaskID;
  v["url"] = r->URL;
  v["title"] = r->Title;
  v["singer"] = r->Singer;
  v["lyric"] = r->Lyric;
  v["saveDir"] = r->SaveDir;
  v["embedCover"] = r->EmbedCover;
  auto again = downloader::decodeDownloadRequest(util::json::encode(v));
  if (!again || again->TaskID != r->TaskID || again->URL != r->URL || again->Title != r->Title ||
      again->Singer != r->Singer || again->Lyric != r->Lyric || again->SaveDir != r->SaveDir ||
      again->EmbedCover != r->EmbedCover) {
    __builtin_trap();
  }
  downloader::TaskInfo t;
  downloader::copyOrderFields(*r, t);
  t.SavePath = r->SaveDir;
  t.ErrorMsg = r->Lyric;
  t.Progress = static_cast<double>(r->Title.size()) / 7.0;
  t.DownloadedBytes = static_cast<std::int64_t>(r->URL.size()) * 1000003;
  std::string direct;
  server::appendTaskJSON(direct, t);
  if (direct != util::json::encode(server::taskToJSON(t))) {
    __builtin_trap();
  }
}

void checkSource(const std::string &in) {
  auto r = server::decodeSourceRequest(in);
  if (!r) {
    return;
  }
  if (!r->url.starts_with("http://") && !r->url.starts_with("https://")) {
    __builtin_trap();
  }
  if (r->method.empty() ||
      r->method.find_first_of(" \r\n()<>@,;:\\\"/[]?={}") != std::string::npos) {
    __builtin_trap();
  }
  for (const auto &[name, value] : r->headers) {
    if (name.empty() || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      __builtin_trap();
    }
  }
  if (r->timeout.count() <= 0 || r->timeout.count() > 30000) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  checkDownload(in);
  checkSource(in);
  (void)resolve::decodeProbeRequest(in);
  return 0;
}
