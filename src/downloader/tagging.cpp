/*
 * Completes a downloaded audio file with its lyrics, cover and tags. tagFile has prepare gather
 * the data first, which looks up what the order lacks and writes the side-car file, and then picks
 * the MP3 or FLAC writer by the path's extension. Failures to write tags come back as warning
 * text, not as errors.
 */
#include "downloader/tagging.h"

#include "downloader/flac_tags.h"
#include "downloader/id3v23.h"
#include "os/stop.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace downloader {
namespace {

// Position of the extension's full stop, or npos.
std::size_t extensionStart(const std::string &path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "/music/v1.0/song" has no extension.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) {
    return std::string::npos;
  }
  return dot;
}

} // namespace

std::string sidecarPath(const std::string &audioPath) {
  const std::size_t dot = extensionStart(audioPath);
  return (dot == std::string::npos ? audioPath : audioPath.substr(0, dot)) + ".lrc";
}

std::string pathExtension(const std::string &path) {
  const std::size_t dot = extensionStart(path);
  return dot == std::string::npos ? "" : util::toLower(path.substr(dot));
}

SongRef songRefOf(const DownloadRequest &order) {
  return {order.Source, order.Songmid, order.Title, order.Singer, order.Album, order.CoverURL};
}

TagData orderTagData(const DownloadRequest &order, std::string_view lyric, std::string cover) {
  TagData tags{.title = order.Title, .artist = order.Singer, .album = order.Album};
  if (order.EmbedLyrics && !util::trimSpace(lyric).empty()) {
    tags.lyrics = lyric;
    tags.syncedLyrics = parseLRCTexts(lyric);
  }
  // The type is detected before the next line moves the bytes out of `cover`.
  tags.coverMime = detectImageMime(cover);
  tags.cover = std::move(cover);
  return tags;
}

TagPipeline::TagPipeline(std::shared_ptr<MetadataLookup> lookup) : lookup_(std::move(lookup)) {}

TagData TagPipeline::prepare(const DownloadRequest &order, const std::string &path,
                             os::StopToken stop) {
  const SongRef song = songRefOf(order);
  std::string lyric = order.Lyric;
  // Either switch is enough to start a look-up, but a lyric that came with the order is used
  // without one. `lookup_` is not checked for null, so the pipeline must be built with a real
  // object.
  if ((order.EmbedLyrics || order.SaveLrcFile) && util::trimSpace(lyric).empty()) {
    lyric = lookup_->FetchLyric(stop, song);
  }
  // The look-up may have found nothing; testing again keeps a blank lyric from creating or
  // replacing a side-car file.
  if (order.SaveLrcFile && !util::trimSpace(lyric).empty()) {
    (void)util::writeFileAtomic(sidecarPath(path), lyric, 0644); // failure ignored
  }
  std::string cover;
  if (order.EmbedCover) {
    cover = lookup_->FetchCoverBytes(stop, song);
  }
  return orderTagData(order, lyric, std::move(cover));
}

std::string TagPipeline::tagFile(const DownloadRequest &order, const std::string &path,
                                 os::StopToken stop) {
  // The stop token goes only to the look-ups. Once they return, the tags are written with whatever
  // was found, even if a stop was requested meanwhile.
  const TagData tags = prepare(order, path, std::move(stop));
  const std::string ext = pathExtension(path);
  if (ext == ".mp3") {
    const std::string tag = buildID3v23Tag(tags);
    if (auto r = writeMP3WithTag(path, tag); !r) {
      util::logLine("MP3 标签写入失败: " + path + ": " + r.error().text());
      return std::string(kTagsNotWritten) + r.error().text();
    }
  } else if (ext == ".flac") {
    // An unreadable file stays as it is, without a log line; the task still says so.
    if (auto r = tagFlacFile(path, tags); !r) {
      return std::string(kTagsNotWritten) + r.error().text();
    }
  }
  // Files with another extension also end here: their audio is left alone, though prepare may
  // already have written a side-car file.
  return {};
}

} // namespace downloader
