/*
 * Turns FLAC or MP3 bytes into queued mono float samples, by driving libFLAC and mpg123 through
 * callbacks over one byte source. The first bytes pick a decoder, whose start() must succeed
 * before any seek or read. From then on a read drains the queue, and decodes one more frame when
 * the queue is empty; the library pulls bytes through the reader's callbacks, which share the
 * input's cursor. Each byte request passes the stop and deadline check, so a cut input reaches the
 * decoder as a read error. A reader that has already produced audio reports that as the end of the
 * stream, and the input's cut state tells the two apart.
 */
#include "audio_check/pcm.h"
#include "os/files.h"

#include <FLAC/stream_decoder.h>
#include <mpg123.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "audio_header/audio_header.h"
#include "os/stop.h"
#include "util/fs.h"

namespace audio_check {
namespace {

// Owns the descriptor and serves reads by explicit offset. The size is the one passed in at
// construction, so it does not follow a file that grows or shrinks later.
class FileInput final : public Input {
public:
  FileInput(util::UniqueFd fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}
  [[nodiscard]] std::int64_t size() const override { return size_; }
  std::int64_t readRaw(std::int64_t offset, void *buf, std::size_t n) override {
    if (offset < 0) {
      return -1;
    }
    return os::readAt(fd_.get(), buf, n, offset);
  }

private:
  util::UniqueFd fd_;
  std::int64_t size_;
};

// A borrowed view: nothing is copied at construction, so the bytes must stay valid and in place as
// long as this object reads them.
class MemoryInput final : public Input {
public:
  explicit MemoryInput(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::int64_t size() const override {
    return static_cast<std::int64_t>(bytes_.size());
  }
  std::int64_t readRaw(std::int64_t offset, void *buf, std::size_t n) override {
    if (offset < 0) {
      return -1;
    }
    if (offset >= size()) {
      return 0;
    }
    // Clamps to what is left: with 10 bytes, offset 8 and n 4, two bytes are copied. The checks
    // above keep the subtraction from wrapping.
    const std::size_t take = std::min(n, bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, bytes_.data() + offset, take);
    return static_cast<std::int64_t>(take);
  }

private:
  std::span<const unsigned char> bytes_;
};

// Samples decoded past what a read asked for wait here for the next read.
class Pending {
public:
  void clear() {
    buf_.clear();
    pos_ = 0;
  }
  // Storage is reused once every queued sample has been taken; otherwise new samples go after the
  // unread ones. Consumed samples stay in front of pos_ until then, so the buffer does not shift
  // on each read.
  std::vector<float> &append() {
    if (pos_ == buf_.size()) {
      clear();
    }
    return buf_;
  }
  // Moves up to n samples and remembers where it stopped. With 1152 queued and 1000 wanted, pos_
  // becomes 1000 and the next call can give 152.
  std::size_t take(std::vector<float> &out, std::size_t n) {
    const std::size_t k = std::min(n, buf_.size() - pos_);
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
               buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + k));
    pos_ += k;
    return k;
  }

private:
  std::vector<float> buf_;
  std::size_t pos_ = 0;
};

// libFLAC keeps `this` as its callback context, so the object must stay at one address while the
// decoder exists; hence no copying.
class FlacReader final : public PcmReader {
public:
  explicit FlacReader(Input &in) : in_(in) {}
  ~FlacReader() override {
    if (dec_ != nullptr) {
      FLAC__stream_decoder_delete(dec_);
    }
  }
  FlacReader(const FlacReader &) = delete;
  FlacReader &operator=(const FlacReader &) = delete;

  // Creates the decoder and reads the metadata. On failure the decoder may already exist, and the
  // destructor releases it.
  util::Status start() {
    dec_ = FLAC__stream_decoder_new();
    if (dec_ == nullptr) {
      return util::fail("FLAC 解码器无法创建");
    }
    FLAC__stream_decoder_set_md5_checking(dec_, false);
    in_.pos = 0;
    if (FLAC__stream_decoder_init_stream(dec_, readCb, seekCb, tellCb, lengthCb, eofCb, writeCb,
                                         metadataCb, errorCb,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      return util::fail("FLAC 解码器无法初始化");
    }
    // metadataCb runs inside this call and fills info_. haveInfo_ is tested as well because the
    // call can succeed without a STREAMINFO block having been delivered.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(dec_) || !haveInfo_) {
      return util::fail("不是有效的 FLAC 文件（缺少 STREAMINFO）");
    }
    // The width bounds also matter to writeCb, which falls back on this value for a shift by bits
    // minus one.
    if (info_.sampleRate <= 0 || info_.channels <= 0 || info_.bitsPerSample < 4 ||
        info_.bitsPerSample > 32) {
      return util::fail("FLAC 文件的音频参数无效");
    }
    return {};
  }

  // The queue must be emptied before the library call, not after it: a successful seek delivers
  // the target frame through writeCb at once, and clearing afterwards would drop those samples.
  bool seek(std::uint64_t frame) override {
    pending_.clear();
    eos_ = false;
    if (FLAC__stream_decoder_seek_absolute(dec_, frame)) {
      return true;
    }
    // A failed seek leaves the decoder needing a flush before it decodes again.
    FLAC__stream_decoder_flush(dec_);
    // Drops anything the failed attempt queued, so that samples from an unknown position are not
    // read as if they followed the seek.
    pending_.clear();
    return false;
  }

  util::Result<std::size_t> read(std::vector<float> &out, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      got += pending_.take(out, n - got);
      if (got == n || eos_) {
        break;
      }
      // Handles one frame or metadata block; decoded samples arrive in pending_ through writeCb
      // before this returns.
      const bool ok = FLAC__stream_decoder_process_single(dec_);
      const auto state = FLAC__stream_decoder_get_state(dec_);
      if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM ||
          state == FLAC__STREAM_DECODER_ABORTED) {
        eos_ = true;
        // The loop ends here, so samples queued by this last call are taken now. Any beyond n stay
        // queued, and a later read still gets them because it takes before it looks at eos_.
        got += pending_.take(out, n - got);
        // An error counts as a failure just when no frame has been decoded since the reader was
        // created; after that it is an ordinary end.
        if (!ok && !decodedAny_) {
          return util::fail("FLAC 音频数据无法解码");
        }
        break;
      }
    }
    return got;
  }

private:
  static FlacReader &self(void *c) { return *static_cast<FlacReader *>(c); }

  static FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                              size_t *bytes, void *c) {
    const std::int64_t got = self(c).in_.read(buffer, *bytes);
    // A negative count is a read error or a cut input. Aborting stops the decoder, whereas
    // reporting zero bytes would look like a normal end of file.
    if (got < 0) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(got);
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                    : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus seekCb(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                              void *c) {
    // An offset equal to the size is accepted, since standing at the end is a valid position.
    if (offset > static_cast<FLAC__uint64>(self(c).in_.size())) {
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    self(c).in_.pos = static_cast<std::int64_t>(offset);
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus tellCb(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                              void *c) {
    *offset = static_cast<FLAC__uint64>(self(c).in_.pos);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus lengthCb(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                                  void *c) {
    *length = static_cast<FLAC__uint64>(self(c).in_.size());
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool eofCb(const FLAC__StreamDecoder *, void *c) {
    return self(c).in_.pos >= self(c).in_.size();
  }
  // Mixes one decoded frame down to mono and queues it. It runs inside process_single and
  // seek_absolute, not on its own.
  static FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder *,
                                                const FLAC__Frame *frame,
                                                const FLAC__int32 *const buffer[], void *c) {
    FlacReader &r = self(c);
    const unsigned channels = frame->header.channels;
    unsigned bps = frame->header.bits_per_sample;
    if (bps < 4 || bps > 32) {
      bps = static_cast<unsigned>(r.info_.bitsPerSample);
    }
    // A zero channel count would divide by zero in the scale below.
    if (channels == 0) {
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    // Full scale and the channel average in one factor. For 16-bit stereo it is 1 / (32768 * 2),
    // so a pair of 16384 samples sums to 32768 and gives 0.5.
    const double scale = 1.0 / (static_cast<double>(std::int64_t{1} << (bps - 1)) * channels);
    std::vector<float> &out = r.pending_.append();
    out.reserve(out.size() + frame->header.blocksize);
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
      // 64 bits wide because two 32-bit samples can already overflow a 32-bit sum.
      std::int64_t sum = 0;
      for (unsigned ch = 0; ch < channels; ++ch) {
        sum += buffer[ch][i];
      }
      out.push_back(static_cast<float>(static_cast<double>(sum) * scale));
    }
    r.decodedAny_ = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  // Copies the stream facts from STREAMINFO and ignores other blocks. A total of 0 samples there
  // means the length is unknown, which matches the meaning of info_.frames.
  static void metadataCb(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *m, void *c) {
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) {
      return;
    }
    FlacReader &r = self(c);
    r.haveInfo_ = true;
    r.info_.format = "flac";
    r.info_.sampleRate = static_cast<int>(m->data.stream_info.sample_rate);
    r.info_.channels = static_cast<int>(m->data.stream_info.channels);
    r.info_.bitsPerSample = static_cast<int>(m->data.stream_info.bits_per_sample);
    r.info_.frames = m->data.stream_info.total_samples;
  }
  // Must exist although it does nothing: libFLAC refuses to initialise without an error callback.
  static void errorCb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {
    // Lost sync and bad frames are skipped by the decoder; what decodes is still judged.
  }

  Input &in_;
  FLAC__StreamDecoder *dec_ = nullptr;
  Pending pending_;
  bool haveInfo_ = false;
  // Set when decoding has ended and cleared by seek(), so an earlier stretch can be read after the
  // end was reached.
  bool eos_ = false;
  // Survives seeks: once audio has come out, later errors end the stream instead of failing it.
  bool decodedAny_ = false;
};

// The MP3 counterpart, which also gathers bitrates while decoding. mpg123 holds `this` as its I/O
// handle, so this object must not be copied either.
class Mp3Reader final : public PcmReader {
public:
  explicit Mp3Reader(Input &in) : in_(in) {}
  ~Mp3Reader() override {
    if (mh_ != nullptr) {
      mpg123_close(mh_);
      mpg123_delete(mh_);
    }
  }
  Mp3Reader(const Mp3Reader &) = delete;
  Mp3Reader &operator=(const Mp3Reader &) = delete;

  util::Status start() {
    // mpg123_init is set up once per process, and call_once makes readers started on several
    // threads wait for it.
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    if (mh_ == nullptr) {
      return util::fail("MP3 解码器无法创建");
    }
    mpg123_param(mh_, MPG123_ADD_FLAGS,
                 MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_SKIP_ID3V2 | MPG123_NO_FRANKENSTEIN,
                 0.0);
    // Limits how many bytes the library searches for a valid frame header, so junk data ends in an
    // error rather than a scan of the whole file.
    mpg123_param(mh_, MPG123_RESYNC_LIMIT, 4096, 0.0);
    in_.pos = 0;
    // The callbacks have to be installed before the handle is opened. No cleanup callback is given
    // because the handle is this reader, which mpg123 must not free.
    if (mpg123_replace_reader_handle(mh_, readCb, seekCb, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh_, this) != MPG123_OK) {
      return util::fail("MP3 解码器无法打开文件");
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
        channels <= 0) {
      return util::fail("不是有效的 MP3 文件（找不到音频帧）");
    }
    // Which float width comes out depends on how the library was built, so both are accepted and
    // append() picks the matching sample type.
    if (encoding != MPG123_ENC_FLOAT_32 && encoding != MPG123_ENC_FLOAT_64) {
      return util::fail("MP3 解码器不支持浮点输出");
    }
    encoding_ = encoding;
    info_.format = "mp3";
    info_.sampleRate = static_cast<int>(rate);
    info_.channels = channels;
    // The exact length and a seek index come from a pass over the frame headers (no decoding).
    if (mpg123_scan(mh_) == MPG123_OK) {
      // Counted in samples per channel. A negative result means unknown and leaves frames at 0; a
      // failed scan is tolerated in the same way.
      const off_t len = mpg123_length(mh_);
      if (len > 0) {
        info_.frames = static_cast<std::uint64_t>(len);
      }
    }
    return {};
  }

  // Unlike the FLAC seek, this queues no samples; the next read decodes them.
  bool seek(std::uint64_t frame) override {
    pending_.clear();
    eos_ = false;
    return mpg123_seek(mh_, static_cast<off_t>(frame), SEEK_SET) >= 0;
  }

  util::Result<std::size_t> read(std::vector<float> &out, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      got += pending_.take(out, n - got);
      if (got == n || eos_) {
        break;
      }
      off_t num = 0;
      unsigned char *audio = nullptr;
      size_t bytes = 0;
      const int rc = mpg123_decode_frame(mh_, &num, &audio, &bytes);
      // This return code announces a format and carries no samples, so the loop goes round to
      // decode again.
      if (rc == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        mpg123_getformat(mh_, &rate, &channels, &encoding);
        // A changed rate or sample type ends the stream, because its samples would not fit those
        // already returned. A changed channel count alone is fine, as the output is mono and
        // appendMono divides by the current count.
        if (rate != info_.sampleRate || channels <= 0 || encoding != encoding_) {
          eos_ = true; // a stream that changes its format midway is judged on its first part
        } else {
          info_.channels = channels;
        }
        continue;
      }
      if (rc != MPG123_OK) {
        eos_ = true;
        // MPG123_DONE is the regular end. With any other code the stream fails if nothing was
        // decoded, and otherwise ends.
        if (rc != MPG123_DONE && !decodedAny_) {
          return util::fail("MP3 音频数据无法解码");
        }
        continue;
      }
      noteFrame();
      append(audio, bytes);
    }
    return got;
  }

  [[nodiscard]] FrameRates rates() const override { return rates_; }

private:
  // Adds the current frame to the bitrate tally. Frames of 128, 128 and 160 kbps give firstKbps
  // 128, varies true and a sum of 416 over 3 frames. Frames decoded again after a seek count
  // again, and "first" means first decoded.
  void noteFrame() {
    mpg123_frameinfo fi{};
    if (mpg123_info(mh_, &fi) != MPG123_OK) {
      return;
    }
    const int kbps = fi.bitrate;
    if (rates_.frames == 0) {
      rates_.firstKbps = kbps;
    } else if (kbps != rates_.firstKbps) {
      rates_.varies = true;
    }
    ++rates_.frames;
    rates_.sumKbps += kbps;
  }

  void append(const unsigned char *audio, std::size_t bytes) {
    if (encoding_ == MPG123_ENC_FLOAT_32) {
      appendMono<float>(audio, bytes);
    } else {
      appendMono<double>(audio, bytes);
    }
    // A frame can yield zero bytes, and such a frame does not count as decoded audio.
    decodedAny_ = decodedAny_ || bytes > 0;
  }

  // Interleaved samples of type T, averaged over the channels.
  template <class T> void appendMono(const unsigned char *audio, std::size_t bytes) {
    const int ch = info_.channels;
    std::vector<float> &out = pending_.append();
    // Samples per channel: 9216 bytes of 32-bit stereo give 9216 / 4 / 2 = 1152. Relies on a
    // positive channel count, which start() and read() check before storing it.
    const std::size_t count = bytes / sizeof(T) / static_cast<std::size_t>(ch);
    for (std::size_t i = 0; i < count; ++i) {
      T sum = 0;
      for (int c = 0; c < ch; ++c) {
        T v;
        // Copied bytewise because the buffer is typed as plain bytes. For stereo, i = 1 and c = 1
        // select sample 3, at byte 12 for a 32-bit type.
        std::memcpy(
            &v,
            audio + ((i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(c)) * sizeof(T)),
            sizeof v);
        sum += v;
      }
      out.push_back(static_cast<float>(sum / static_cast<T>(ch)));
    }
  }

  static ssize_t readCb(void *h, void *buf, size_t n) {
    const std::int64_t got = static_cast<Mp3Reader *>(h)->in_.read(buf, n);
    return got < 0 ? -1 : static_cast<ssize_t>(got);
  }
  // Follows lseek rules: SEEK_END with offset -128 on 1000 bytes lands at 872. A target before the
  // start is refused and leaves the cursor alone; one past the end is accepted, and reads there
  // return 0.
  static off_t seekCb(void *h, off_t offset, int whence) {
    Input &in = static_cast<Mp3Reader *>(h)->in_;
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = in.pos;
    } else if (whence == SEEK_END) {
      base = in.size();
    } else if (whence != SEEK_SET) {
      return -1;
    }
    const std::int64_t target = base + offset;
    if (target < 0) {
      return -1;
    }
    in.pos = target;
    return static_cast<off_t>(target);
  }

  Input &in_;
  mpg123_handle *mh_ = nullptr;
  int encoding_ = 0;
  Pending pending_;
  FrameRates rates_;
  bool eos_ = false;
  bool decodedAny_ = false;
};

} // namespace

// The cut is latched: once cut_ is set it is not evaluated again, so a decoder that retries keeps
// failing. A stop request is tested first and wins when the deadline has passed too.
std::int64_t Input::readAt(std::int64_t offset, void *buf, std::size_t n) {
  if (cut_ == Cut::None) {
    if (stop_.stop_requested()) {
      cut_ = Cut::Stopped;
    } else if (std::chrono::steady_clock::now() > deadline_) {
      cut_ = Cut::Deadline;
    }
  }
  return cut_ == Cut::None ? readRaw(offset, buf, n) : -1;
}

// Replaces the limits but does not clear cut_, so an input already cut off stays that way.
void Input::limit(os::StopToken stop, std::chrono::steady_clock::time_point deadline) {
  stop_ = std::move(stop);
  deadline_ = deadline;
}

util::Result<std::unique_ptr<Input>> Input::openFile(const std::string &path) {
  util::UniqueFd fd(os::openRead(path));
  if (!fd) {
    return util::fail("无法打开文件: " + util::errnoText(errno));
  }
  return fromFile(std::move(fd));
}

// Takes the descriptor by value, so it is closed on failure too. Anything but a regular file is
// refused, because the decoders depend on a known size and on reads at any offset.
util::Result<std::unique_ptr<Input>> Input::fromFile(util::UniqueFd fd) {
  os::FileInfo st;
  if (os::statFile(fd.get(), st) != 0 || st.type != os::FileInfo::Regular) {
    return util::fail("不是普通文件");
  }
  return std::make_unique<FileInput>(std::move(fd), st.size);
}

std::unique_ptr<Input> Input::fromMemory(std::span<const unsigned char> bytes) {
  return std::make_unique<MemoryInput>(bytes);
}

// If start() fails, the half-built reader is destroyed here along with its library handle, and
// just the error is passed on.
util::Result<std::unique_ptr<PcmReader>> PcmReader::open(Input &input, const std::string &format) {
  if (format == "flac") {
    auto r = std::make_unique<FlacReader>(input);
    if (auto s = r->start(); !s) {
      return std::unexpected(s.error());
    }
    return r;
  }
  if (format == "mp3") {
    auto r = std::make_unique<Mp3Reader>(input);
    if (auto s = r->start(); !s) {
      return std::unexpected(s.error());
    }
    return r;
  }
  return std::unexpected(util::Error("不是可识别的 MP3 或 FLAC 文件"));
}

// Reads at offset 0 without moving the cursor. A file shorter than the examined length is fine:
// the span covers the bytes actually read, not the zero fill behind them.
util::Result<std::unique_ptr<PcmReader>> PcmReader::detect(Input &input) {
  std::array<unsigned char, audio_header::kExamined> head{};
  const std::int64_t got = input.readAt(0, head.data(), head.size());
  if (got <= 0) {
    return util::fail("文件为空或无法读取");
  }
  return open(input, audio_header::format({head.data(), static_cast<std::size_t>(got)}));
}

} // namespace audio_check
