#include <charconv>
#include <cmath>
#include <cstdio>

#include "audio_check/analysis.h"
#include "util/json.h"

namespace audio_check {

const char *verdictName(Verdict v) {
  switch (v) {
  case Verdict::Genuine:
    return "genuine";
  case Verdict::Transcoded:
    return "transcoded";
  case Verdict::Uncertain:
    return "uncertain";
  case Verdict::Failed:
    break;
  }
  return "failed";
}

void appendJSON(std::string &out, const Report &r) {
  auto str = [&out](std::string_view key, std::string_view v) {
    out += key;
    util::json::appendString(out, v);
  };
  auto integer = [&out](std::string_view key, std::int64_t v) {
    out += key;
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  str("{\"state\":", r.verdict == Verdict::Failed ? "failed" : "done");
  str(",\"verdict\":", verdictName(r.verdict));
  integer(",\"cutoffHz\":", r.cutoffHz);
  integer(",\"suggestedKbps\":", r.suggestedKbps);
  str(",\"detail\":", r.detail);
  if (!r.format.empty()) {
    str(",\"format\":", r.format);
    integer(",\"sampleRate\":", r.sampleRate);
    integer(",\"channels\":", r.channels);
  }
  if (r.format == "flac") {
    integer(",\"bitsPerSample\":", r.bitsPerSample);
  }
  if (r.format == "mp3") {
    integer(",\"declaredKbps\":", r.declaredKbps);
    integer(",\"averageKbps\":", std::lround(r.averageKbps));
    str(",\"bitrateMode\":", r.vbr ? "VBR" : "CBR");
  }
  out.push_back('}');
}

std::string badgeText(const Report &r) {
  char khz[32];
  std::snprintf(khz, sizeof khz, "%.1f kHz", r.cutoffHz / 1000.0);
  switch (r.verdict) {
  case Verdict::Genuine:
    return "音质可信";
  case Verdict::Transcoded:
    return std::string("疑似转码 (") + khz + " 截止，约 " + std::to_string(r.suggestedKbps) + "k)";
  case Verdict::Uncertain:
    return r.cutoffHz > 0 ? std::string("无法判断 (") + khz + " 截止)" : "无法判断";
  case Verdict::Failed:
    break;
  }
  return "校验失败";
}

} // namespace audio_check
