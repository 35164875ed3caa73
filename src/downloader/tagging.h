#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "downloader/tag_data.h"
#include "downloader/types.h"
#include "os/stop.h"

namespace downloader {

// The start of the warning a task carries when its tags could not be written; the cause
// follows.
inline constexpr std::string_view kTagsNotWritten = "标签写入失败: ";

// The step that runs after a successful transfer. Whatever it achieves, the task ends
// "completed" (the audio is whole); it returns a warning for the task when the tags could not
// be written, else "".
class Tagger {
public:
  virtual ~Tagger() = default;
  virtual std::string tagFile(const DownloadRequest &order, const std::string &savePath,
                              os::StopToken stop) = 0;
};

// The song a lyric or cover look-up is for; a member left empty is unknown.
struct SongRef {
  std::string source;  // the platform's code ("kg", "kw", "wy", "tx")
  std::string songmid; // the song's key on that platform
  std::string title;
  std::string singer;
  std::string album;
  std::string coverURL; // a picture address already known
};
SongRef songRefOf(const DownloadRequest &order);

// Where tagging finds a missing lyric and the cover picture.
class MetadataLookup {
public:
  virtual ~MetadataLookup() = default;
  // LRC text, or "" when none was found (or `stop` ended the search).
  virtual std::string FetchLyric(os::StopToken stop, const SongRef &song) = 0;
  // Picture bytes (1 KiB to 8 MiB of a recognised image), or "" when none was found.
  virtual std::string FetchCoverBytes(os::StopToken stop, const SongRef &song) = 0;
};

// Finds nothing: for engines that must never reach the platforms.
class NoMetadataLookup final : public MetadataLookup {
public:
  std::string FetchLyric(os::StopToken, const SongRef &) override { return ""; }
  std::string FetchCoverBytes(os::StopToken, const SongRef &) override { return ""; }
};

// What the order puts into its file's tags: title, singer and album as they are; `lyric`
// (the order's own or the one found), with its timed lines, when the order embeds lyrics and
// it holds more than blanks; `cover` as found (the pipeline looks for one only when the order
// embeds covers).
TagData orderTagData(const DownloadRequest &order, std::string_view lyric, std::string cover);

// Lyric and cover look-ups, side-car ".lrc" file, then an ID3v2.3 tag for ".mp3" files or
// Vorbis comments and a picture block for ".flac" files.
class TagPipeline final : public Tagger {
public:
  explicit TagPipeline(std::shared_ptr<MetadataLookup> lookup);
  std::string tagFile(const DownloadRequest &order, const std::string &savePath,
                      os::StopToken stop) override;
  // Everything before the writing: the look-ups the order's switches call for, the side-car
  // file beside `savePath`, and what the tags are to hold.
  TagData prepare(const DownloadRequest &order, const std::string &savePath, os::StopToken stop);

private:
  std::shared_ptr<MetadataLookup> lookup_;
};

// The audio path with its extension (from the last full stop of the last element, "/" and
// "\" both separating elements) replaced by ".lrc"; ".lrc" appended when there is none.
std::string sidecarPath(const std::string &audioPath);
// The lower-cased extension by the same rule ("" when there is none).
std::string pathExtension(const std::string &path);

} // namespace downloader
