#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio_check/pcm.h"
#include "os/stop.h"

namespace audio_check {

enum class Verdict {
  Genuine,    // no lossy cut-off, or an MP3 whose cut-off fits its bitrate
  Transcoded, // a cut-off far below what the file claims
  Uncertain,  // a cut-off that a 320k source or a band-limited master both explain
  Failed,     // the audio could not be decoded
};
const char *verdictName(Verdict v);

// What the audio check found in one file.
struct Report {
  Verdict verdict = Verdict::Failed;
  std::string format;    // "mp3", "flac" or "" when unknown
  int cutoffHz = 0;      // the lossy cut-off; 0 when none was found
  int suggestedKbps = 0; // lossy bitrate such a cut-off points to (128/192/256/320); 0 = none
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  double seconds = 0;
  // MP3 only: the first frame's bitrate when every frame has it (CBR), else 0; the mean over
  // the decoded frames; whether the bitrate varies.
  int declaredKbps = 0;
  double averageKbps = 0;
  bool vbr = false;
  std::string detail; // one Chinese sentence for the user
};

struct Options {
  int windows = 4;                         // stretches spread through the track
  double windowSeconds = 10;               // length of each stretch
  std::chrono::milliseconds budget{10000}; // analysis time per file
};

// Decodes a few stretches of the file, averages their spectrum and looks for the cliff a
// lossy encoder leaves. Never throws; undecodable input gives Verdict::Failed.
Report analyseFile(const std::string &path, os::StopToken stop = {}, const Options &opt = {});
Report analyse(Input &input, os::StopToken stop = {}, const Options &opt = {});

// The cliff search on its own, for a smoothed spectrum in dB on a uniform grid from 0 Hz
// with `stepHz` between points. Returns the cut-off in Hz or 0.
int findCliff(std::span<const double> levelsDb, double stepHz);

// A spectrogram picture of the file: time across, 0 Hz at the bottom to min(Nyquist, 22.05
// kHz) at the top, a dB colour scale, and a line at `cutoffHz` when it is not 0. PNG bytes.
util::Result<std::string> spectrogramPNG(const std::string &path, int cutoffHz,
                                         os::StopToken stop = {}, int width = 1000,
                                         int height = 400);
util::Result<std::string> spectrogramPNG(Input &input, int cutoffHz, os::StopToken stop = {},
                                         int width = 1000, int height = 400);

} // namespace audio_check

namespace audio_check {

// The record's JSON object: {"state", "verdict", "cutoffHz", "suggestedKbps", "detail", and
// the stream's facts}. `state` is "done", or "failed" for Verdict::Failed.
void appendJSON(std::string &out, const Report &r);
// The short label the interface shows: "音质可信", "疑似转码 (16.8 kHz 截止，约 128k)",
// "无法判断 (20.1 kHz 截止)" or "校验失败".
std::string badgeText(const Report &r);

} // namespace audio_check
