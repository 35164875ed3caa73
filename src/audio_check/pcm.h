#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/stop.h"
#include "util/error.h"
#include "util/fs.h"

namespace audio_check {

// Random-access bytes of one file: an open descriptor or a block of memory. Reads past the end
// return fewer bytes; nothing here ever writes.
class Input {
public:
  // The file at `path`, opened read-only without following a final symlink's target check
  // (the caller decides which paths may be read).
  static util::Result<std::unique_ptr<Input>> openFile(const std::string &path);
  // A file the caller opened (and checked); the input owns the descriptor from now on.
  static util::Result<std::unique_ptr<Input>> fromFile(util::UniqueFd fd);
  // Bytes the caller keeps alive while the input is used.
  static std::unique_ptr<Input> fromMemory(std::span<const unsigned char> bytes);

  virtual ~Input() = default;
  [[nodiscard]] virtual std::int64_t size() const = 0;
  // Up to `n` bytes at `offset`; 0 at or past the end, -1 on a read error or once the
  // limits below have cut the input off.
  std::int64_t readAt(std::int64_t offset, void *buf, std::size_t n);

  // Why reads stopped early: nothing, a stop request, or the deadline.
  enum class Cut { None, Stopped, Deadline };
  // From now on every read first looks at `stop` and `deadline`, and fails for good once
  // either has come. The decoders loop only through reads (searching for sync through
  // gigabytes of zeros, skipping huge padding, seeking), so this bounds them as well.
  void limit(os::StopToken stop, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] Cut cut() const { return cut_; }

  // A cursor for decoders that read sequentially and seek.
  std::int64_t pos = 0;
  std::int64_t read(void *buf, std::size_t n) {
    const std::int64_t got = readAt(pos, buf, n);
    if (got > 0) {
      pos += got;
    }
    return got;
  }

protected:
  virtual std::int64_t readRaw(std::int64_t offset, void *buf, std::size_t n) = 0;

private:
  os::StopToken stop_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  Cut cut_ = Cut::None;
};

struct StreamInfo {
  std::string format; // "mp3" or "flac"
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;    // 0 for MP3 (decoded to float)
  std::uint64_t frames = 0; // samples per channel; 0 when unknown
};

// Bitrates of the MP3 frames decoded so far.
struct FrameRates {
  int firstKbps = 0;
  std::int64_t frames = 0;
  double sumKbps = 0;
  // At least two frames with different bitrates. (The stream's own VBR flag is no help:
  // a CBR file with a LAME "Info" header reads as VBR.)
  bool varies = false;
};

// Decodes audio to mono float samples in [-1, 1] (the channels averaged).
class PcmReader {
public:
  // A decoder for `format` ("mp3" or "flac") over `input`, which must outlive the reader.
  static util::Result<std::unique_ptr<PcmReader>> open(Input &input, const std::string &format);
  // The decoder for whatever the first bytes of `input` show; refuses anything but MP3 and
  // FLAC.
  static util::Result<std::unique_ptr<PcmReader>> detect(Input &input);

  virtual ~PcmReader() = default;
  [[nodiscard]] const StreamInfo &info() const { return info_; }
  // Moves to sample `frame`; false when the stream cannot seek there.
  virtual bool seek(std::uint64_t frame) = 0;
  // Appends up to `n` samples to `out`; 0 at the end of the stream. A decoding error after
  // some audio ends the stream rather than failing it (a truncated file is judged on what
  // it holds).
  virtual util::Result<std::size_t> read(std::vector<float> &out, std::size_t n) = 0;
  [[nodiscard]] virtual FrameRates rates() const { return {}; }

protected:
  StreamInfo info_;
};

} // namespace audio_check
