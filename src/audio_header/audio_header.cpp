/*
 * Names a stream's audio format from its first bytes while keeping them readable. ReadPrefix puts
 * a BufferedReader before the source, fills it and hands the unread bytes to format; later reads
 * empty the buffer before asking the source again.
 */
#include "audio_header/audio_header.h"

#include <algorithm>
#include <cstring>

namespace audio_header {

util::Status BufferedReader::fill(std::size_t n) {
  // With n capped at the buffer size, the loop below has room left whenever it asks the source, so
  // an answer of 0 really means the end.
  n = std::min(n, buf_.size());
  if (pos_ > 0 && end_ - pos_ < n) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n && !eof_) {
    auto got = source_(reinterpret_cast<char *>(buf_.data() + end_), buf_.size() - end_);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      eof_ = true;
      break;
    }
    end_ += *got;
  }
  return {};
}

util::Result<std::size_t> BufferedReader::read(char *out, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  if (pos_ < end_) {
    const std::size_t n = std::min(size, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (eof_) {
    return 0;
  }
  // Empty buffer: large reads go straight to the source.
  if (size >= buf_.size()) {
    auto got = source_(out, size);
    if (got && *got == 0) {
      eof_ = true;
    }
    return got;
  }
  pos_ = end_ = 0;
  if (auto r = fill(1); !r) {
    return std::unexpected(r.error());
  }
  if (pos_ == end_) {
    return 0;
  }
  // Recurses just once: the buffer now holds at least one byte.
  return read(out, size);
}

std::string format(std::span<const unsigned char> b) {
  const std::size_t n = std::min(b.size(), kExamined);
  if (n >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3' &&
      (b[3] == 2 || b[3] == 3 || b[3] == 4)) {
    return "mp3";
  }
  if (n >= 8 && b[0] == 'f' && b[1] == 'L' && b[2] == 'a' && b[3] == 'C') {
    return "flac";
  }
  if (n >= 12 && b[4] == 'f' && b[5] == 't' && b[6] == 'y' && b[7] == 'p') {
    return "m4a";
  }
  // Eleven sync bits alone are weak evidence, so reserved header values are refused too. FF FB 90
  // passes; FF F1 fails because its layer bits are 0.
  if (n >= 4 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 3) & 0x3) != 0x1 &&
      ((b[1] >> 1) & 0x3) != 0x0 && (b[2] >> 4) != 0xF && ((b[2] >> 2) & 0x3) != 0x3) {
    return "mp3";
  }
  return "";
}

Prefix ReadPrefix(ByteSource source) {
  Prefix p;
  p.reader = std::make_unique<BufferedReader>(std::move(source));
  if (auto r = p.reader->fill(kExamined); !r) {
    p.read = std::unexpected(r.error());
    return p;
  }
  p.format = format(p.reader->buffered());
  return p;
}

} // namespace audio_header
