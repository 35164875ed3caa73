/*
 * Renders a finished Report in two ways: as a JSON object appended to a caller's string, and as a
 * short Chinese badge line; both pick their words from the verdict.
 */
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
  // Failed shares this exit with a value outside the enumeration, so the result is a string for
  // any input.
  return "failed";
}

void appendJSON(std::string &out, const Report &r) {
  using util::json::appendMember;
  // An Uncertain verdict is still "done": state says whether the check ran, verdict what it found.
  appendMember(out, "{\"state\":", r.verdict == Verdict::Failed ? "failed" : "done");
  appendMember(out, ",\"verdict\":", verdictName(r.verdict));
  appendMember(out, ",\"cutoffHz\":", r.cutoffHz);
  appendMember(out, ",\"suggestedKbps\":", r.suggestedKbps);
  appendMember(out, ",\"detail\":", r.detail);
  if (!r.format.empty()) {
    appendMember(out, ",\"format\":", r.format);
    appendMember(out, ",\"sampleRate\":", r.sampleRate);
    appendMember(out, ",\"channels\":", r.channels);
  }
  if (r.format == "flac") {
    appendMember(out, ",\"bitsPerSample\":", r.bitsPerSample);
  }
  if (r.format == "mp3") {
    appendMember(out, ",\"declaredKbps\":", r.declaredKbps);
    // Rounded to a whole number, so 191.6 is written as 192.
    appendMember(out, ",\"averageKbps\":", std::lround(r.averageKbps));
    appendMember(out, ",\"bitrateMode\":", r.vbr ? "VBR" : "CBR");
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
    // A cut-off of 0 means there is no frequency to show, so the bracket is dropped.
    return r.cutoffHz > 0 ? std::string("无法判断 (") + khz + " 截止)" : "无法判断";
  case Verdict::Failed:
    break;
  }
  return "校验失败";
}

} // namespace audio_check
