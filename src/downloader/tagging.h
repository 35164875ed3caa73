#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "downloader/types.h"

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
                              std::stop_token stop) = 0;
};

// Where tagging finds a missing lyric and the cover picture.
class MetadataLookup {
public:
  virtual ~MetadataLookup() = default;
  // LRC text, or "" when none was found (or `stop` ended the search).
  virtual std::string FetchLyric(std::stop_token stop, const std::string &source,
                                 const std::string &songmid, const std::string &title,
                                 const std::string &singer) = 0;
  // Picture bytes (1 KiB to 8 MiB of a recognised image), or "" when none was found.
  virtual std::string FetchCoverBytes(std::stop_token stop, const std::string &coverURL,
                                      const std::string &source, const std::string &songmid,
                                      const std::string &title, const std::string &singer) = 0;
};

// Finds nothing: for engines that must never reach the platforms.
class NoMetadataLookup final : public MetadataLookup {
public:
  std::string FetchLyric(std::stop_token, const std::string &, const std::string &,
                         const std::string &, const std::string &) override {
    return "";
  }
  std::string FetchCoverBytes(std::stop_token, const std::string &, const std::string &,
                              const std::string &, const std::string &,
                              const std::string &) override {
    return "";
  }
};

// Lyric and cover look-ups, side-car ".lrc" file, then an ID3v2.3 tag for ".mp3" files or
// Vorbis comments and a picture block for ".flac" files.
class TagPipeline final : public Tagger {
public:
  explicit TagPipeline(std::shared_ptr<MetadataLookup> lookup);
  std::string tagFile(const DownloadRequest &order, const std::string &savePath,
                      std::stop_token stop) override;

private:
  std::shared_ptr<MetadataLookup> lookup_;
};

// The audio path with its extension (from the last full stop of the last element, "/" and
// "\" both separating elements) replaced by ".lrc"; ".lrc" appended when there is none.
std::string sidecarPath(const std::string &audioPath);
// The lower-cased extension by the same rule ("" when there is none).
std::string pathExtension(const std::string &path);

} // namespace downloader
