#include "downloader/tagging.h"

#include "downloader/flac_tags.h"
#include "downloader/id3v23.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace downloader {
namespace {

// Position of the extension's full stop, or npos.
std::size_t extensionStart(const std::string &path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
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

TagPipeline::TagPipeline(std::shared_ptr<MetadataLookup> lookup) : lookup_(std::move(lookup)) {}

std::string TagPipeline::tagFile(const DownloadRequest &orderIn, const std::string &path,
                                 std::stop_token stop) {
  DownloadRequest order = orderIn;
  if ((order.EmbedLyrics || order.SaveLrcFile) && util::trimSpace(order.Lyric).empty()) {
    order.Lyric = lookup_->FetchLyric(stop, order.Source, order.Songmid, order.Title, order.Singer);
  }
  if (order.SaveLrcFile && !util::trimSpace(order.Lyric).empty()) {
    (void)util::writeFileAtomic(sidecarPath(path), order.Lyric, 0644); // failure ignored
  }
  std::string cover;
  if (order.EmbedCover) {
    cover = lookup_->FetchCoverBytes(stop, order.CoverURL, order.Source, order.Songmid, order.Title,
                                     order.Singer);
  }
  const std::string ext = pathExtension(path);
  if (ext == ".mp3") {
    const std::string tag = buildID3v23Tag(order, cover);
    if (auto r = writeMP3WithTag(path, tag); !r) {
      util::logLine("MP3 标签写入失败: " + path + ": " + r.error().text());
      return std::string(kTagsNotWritten) + r.error().text();
    }
  } else if (ext == ".flac") {
    // An unreadable file stays as it is, without a log line; the task still says so.
    if (auto r = tagFlacFile(path, order, cover); !r) {
      return std::string(kTagsNotWritten) + r.error().text();
    }
  }
  return {};
}

} // namespace downloader
