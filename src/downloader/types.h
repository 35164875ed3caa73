#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio_check/analysis.h"
#include "downloader/rules.h"
#include "util/error.h"
#include "util/json.h"

namespace downloader {

// One download order as the page sends it.
struct DownloadRequest {
  std::string TaskID;
  std::string URL;
  std::string Title;
  std::string Singer;
  std::string Album;
  std::string Quality;
  // What the user asked for when the link's quality fell back from it; may be empty.
  std::string requestedQuality;
  std::string Format;
  std::string CoverURL;
  std::string Lyric;
  std::string SaveDir;
  std::string FileName;
  bool EmbedCover = false;
  bool EmbedLyrics = false;
  bool SaveLrcFile = false;
  std::string Source;
  std::string Songmid;
  // Check the finished file's real quality (the audio check) after tagging.
  bool checkAudio = false;
};

// Decodes an order from JSON text (member names without regard to case, unknown members
// ignored, wrong types refused).
util::Result<DownloadRequest> decodeDownloadRequest(std::string_view text);

// The rules every order meets before it is queued: the link trimmed and required to be
// http or https with a host; the format trimmed and lower-cased ("mp3" when empty) and
// required to be mp3 or flac; the file name made by baseFileName and required to hold more
// than dots and blanks (usableFileName); an empty save folder replaced by `defaultDir`.
// Returns the refusal message of the first rule that fails (fields up to it are filled).
std::optional<std::string> normaliseOrder(DownloadRequest &order, std::string_view defaultDir);
// The format rule alone: trimmed, lower-cased, "mp3" when empty.
std::string orderFormat(std::string_view format);
// The default download folder for a home folder ($HOME/Music/YorViMusic; the account's home
// when `home` is empty or null; os::defaultDownloadDir tells each system's spelling and the
// folder used without any home).
std::string defaultDownloadDir(const char *home);
// The same for the home folder the environment names ($HOME; %USERPROFILE% on Windows).
std::string defaultDownloadDir();

// Where a task stands. Only the edges name it (the service's task list, the command line).
enum class TaskStatus { Pending, Downloading, Tagging, Completed, Failed, Cancelled };

// Where the audio check of a task's finished file stands.
enum class AudioCheckState { None, Pending, Done };

// A copy of one task record as it leaves the engine.
struct TaskInfo {
  std::string ID;
  std::string Title;
  std::string Singer;
  std::string Album;
  std::string Quality;
  std::string requestedQuality; // "requestedQuality" in the JSON when the order gave one
  std::string Format;
  std::string CoverURL;
  std::string SavePath;
  TaskStatus Status = TaskStatus::Pending;
  // A cancel reached the running transfer, which ends at its next step.
  bool cancelRequested = false;
  double Progress = 0;
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::string Speed;  // the measured speed, e.g. "1.2 MB/s"
  std::string notice; // what a running transfer does instead of moving bytes (a retry), or ""
  std::string ErrorMsg;
  // What a failed task's error is, for whoever acts on it (a retry, a hint); Generic when
  // there is no error or nothing more is known.
  util::ErrorKind errorCode = util::ErrorKind::Generic;
  // "warning" in the JSON when set: a completed file whose tags could not be written.
  std::string warning;
  std::int64_t CreatedAt = 0;
  // "audioCheck" in the JSON once the file is complete and a check was ordered; the report
  // is meaningful when the state is Done (its verdict may be Failed).
  AudioCheckState audioCheck = AudioCheckState::None;
  audio_check::Report audioReport;
  // The file the engine left at SavePath once completed (os::FileInfo's device and file), so
  // a route that reads it back can tell it from anything put there since; 0, 0 before.
  std::uint64_t savedDevice = 0;
  std::uint64_t savedFile = 0;
};

// A new task's record of its order: the id and the fields both carry (title, singer, album,
// quality, format, cover link); the rest of `info` is left as it is.
void copyOrderFields(const DownloadRequest &order, TaskInfo &info);

} // namespace downloader
