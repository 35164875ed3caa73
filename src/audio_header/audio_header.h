#pragma once

// The audio header recogniser: tells MP3, FLAC and M4A apart by a stream's first bytes,
// for the probe and the transfer. The audio check proper (decoding, verdict) is audio_check/.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "util/error.h"

namespace audio_header {

// Pulls up to `size` bytes; 0 means the stream ended.
using ByteSource = std::function<util::Result<std::size_t>(char *buf, std::size_t size)>;

inline constexpr std::size_t kPrefixBuffer = 512;
inline constexpr std::size_t kExamined = 12;

// A reader with a 512-byte buffer in front of a source. Bytes looked at with `fill` are
// still returned by later reads.
class BufferedReader {
public:
  explicit BufferedReader(ByteSource source) : source_(std::move(source)) {}

  // Buffers at least `n` bytes (n <= 512) unless the stream ends first.
  util::Status fill(std::size_t n);
  [[nodiscard]] std::span<const unsigned char> buffered() const {
    return {buf_.data() + pos_, end_ - pos_};
  }
  util::Result<std::size_t> read(char *out, std::size_t size);

private:
  ByteSource source_;
  std::array<unsigned char, kPrefixBuffer> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// "mp3", "flac", "m4a" or "" for up to 12 leading bytes.
std::string format(std::span<const unsigned char> head);

struct Prefix {
  std::unique_ptr<BufferedReader> reader; // yields every byte from the first one
  std::string format;                     // empty when nothing was recognised
  util::Status
      read; // holds unless the look-ahead read failed (the end of the stream is no failure)
};

// Looks at the first 12 bytes without consuming them; a shorter stream is judged on the
// bytes there are.
Prefix ReadPrefix(ByteSource source);

} // namespace audio_header
