/*
 * Draws an audio stream's spectrogram and returns it as PNG bytes in a string. The path overload
 * opens an input and passes it to the Input overload, which sets the time limit, finds a decoder
 * and reads the stream's length and rate. A grid of dB values then links the two main steps:
 * fillColumns decodes and transforms one window per column, and paint turns the grid into pixels.
 * The grid must be filled before painting starts, because colours are relative to its loudest
 * cell. A stop request or the deadline ends the work with an error instead of a partial picture.
 */
#include <kiss_fftr.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

#include "audio_check/analysis.h"
#include "os/stop.h"

namespace audio_check {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kColumnFft = 2048;
constexpr double kTopHz = 22050;
constexpr double kRangeDb = 100; // the colour scale spans this far under the loudest cell

struct Rgb {
  unsigned char r, g, b;
};

// Black through purple, red and orange to pale yellow: quiet to loud.
Rgb colour(double t) {
  static constexpr std::array<std::array<double, 3>, 5> stops{{
      {0, 0, 0},
      {48, 10, 100},
      {190, 30, 80},
      {250, 150, 20},
      {255, 255, 210},
  }};
  // Scales t to 0..4, one unit per gap between stops. For t = 0.6 that is 2.4, so i is 2 and f
  // 0.4, and red becomes 190 * 0.6 + 250 * 0.4 = 214.
  t = std::clamp(t, 0.0, 1.0) * static_cast<double>(stops.size() - 1);
  // Capped at 3 so that t = 1 blends fully into the last stop and i + 1 stays inside the array.
  const auto i = std::min(static_cast<std::size_t>(t), stops.size() - 2);
  const double f = t - static_cast<double>(i);
  auto mix = [&](std::size_t c) {
    return static_cast<unsigned char>(std::lround(stops[i][c] * (1 - f) + stops[i + 1][c] * f));
  };
  return {mix(0), mix(1), mix(2)};
}

// Callback for the PNG writer; context is the std::string that spectrogramPNG passes along.
// Appending keeps the result right however many chunks arrive.
void appendBytes(void *context, void *data, int size) {
  static_cast<std::string *>(context)->append(static_cast<const char *>(data),
                                              static_cast<std::size_t>(size));
}

// The plan comes from kiss_fftr_alloc, so unique_ptr needs this deleter in place of delete.
struct FftFree {
  void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

// Why reading stopped early, when it did: a cancel or the deadline.
std::optional<util::Error> cutShort(const Input &input) {
  // Texts and kinds match the checks in fillColumns, so the caller gets the same error whichever
  // place notices first.
  switch (input.cut()) {
  case Input::Cut::Stopped:
    return util::Error("已取消", util::ErrorKind::Stopped);
  case Input::Cut::Deadline:
    return util::Error("频谱图生成超时", util::ErrorKind::Timeout);
  case Input::Cut::None:
    break;
  }
  return std::nullopt;
}

// dB per cell, `width` columns by `height` bands (band 0 the lowest); NaN where a column
// could not be decoded.
struct Cells {
  Cells(int w, int h)
      : width(w), height(h),
        db(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), std::nan("")) {}
  double &at(int x, int y) {
    // Cells lie band after band: with a width of 800, cell (5, 2) is element 2 * 800 + 5 = 1605.
    return db[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(x)];
  }
  [[nodiscard]] double at(int x, int y) const {
    return db[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(x)];
  }
  int width;
  int height;
  std::vector<double> db;
  // Equals the floor that fill can produce, 10 * log10(1e-30), so any filled cell can replace it.
  double loudest = -300;
};

// One column's spectrum: a Hann-windowed FFT of kColumnFft samples, its power averaged over
// `height` equal bands up to topHz.
class ColumnSpectrum {
public:
  ColumnSpectrum(double topHz, double binHz)
      : cfg_(kiss_fftr_alloc(kColumnFft, 0, nullptr, nullptr)), hann_(kColumnFft), in_(kColumnFft),
        out_(kColumnFft / 2 + 1), topHz_(topHz), binHz_(binHz) {
    for (int i = 0; i < kColumnFft; ++i) {
      // The window falls to zero at both ends, which keeps the cut edges of the block from
      // smearing energy over distant bins.
      hann_[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (kColumnFft - 1.0)));
    }
  }

  // Column `x` of `cells` from `samples` (kColumnFft of them).
  void fill(const std::vector<float> &samples, Cells &cells, int x) {
    for (int i = 0; i < kColumnFft; ++i) {
      const auto k = static_cast<std::size_t>(i);
      in_[k] = samples[k] * hann_[k];
    }
    kiss_fftr(cfg_.get(), in_.data(), out_.data());
    const int height = cells.height;
    for (int y = 0; y < height; ++y) {
      const double lo = topHz_ * y / height;
      const double hi = topHz_ * (y + 1) / height;
      // With 44100 Hz and 256 bands, a band is 86.13 Hz and a bin 21.53 Hz, so band 1 averages
      // bins 4 to 7. When bands are narrower than a bin, neighbours share bins instead of coming
      // out empty.
      auto k0 = static_cast<std::size_t>(lo / binHz_);
      auto k1 = std::max(k0 + 1, static_cast<std::size_t>(std::ceil(hi / binHz_)));
      k1 = std::min(k1, out_.size());
      double p = 0;
      for (std::size_t k = k0; k < k1; ++k) {
        p +=
            static_cast<double>(out_[k].r) * out_[k].r + static_cast<double>(out_[k].i) * out_[k].i;
      }
      p /= static_cast<double>(std::max<std::size_t>(k1 - k0, 1));
      // The tiny addend keeps the logarithm finite for digital silence, which comes out as -300
      // dB.
      const double db = 10 * std::log10(p + 1e-30);
      cells.loudest = std::max(cells.loudest, db);
      cells.at(x, y) = db;
    }
  }

private:
  std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftFree> cfg_;
  std::vector<float> hann_;
  std::vector<kiss_fft_scalar> in_;
  std::vector<kiss_fft_cpx> out_;
  double topHz_;
  double binHz_;
};

// Decodes a window at each column's place in the stream and fills the cells; a column that
// cannot be read stays NaN unless reading was cut short (then the error).
util::Status fillColumns(Input &input, PcmReader &pcm, const StreamInfo &info, double topHz,
                         Cells &cells, const os::StopToken &stop, Clock::time_point deadline) {
  ColumnSpectrum spectrum(topHz, static_cast<double>(info.sampleRate) / kColumnFft);
  std::vector<float> samples;
  std::uint64_t position = 0;
  for (int x = 0; x < cells.width; ++x) {
    // Checked per column as well as inside the input, so a stop is noticed even while no read is
    // waiting.
    if (stop.stop_requested()) {
      return util::fail("已取消", util::ErrorKind::Stopped);
    }
    if (Clock::now() > deadline) {
      return util::fail("频谱图生成超时", util::ErrorKind::Timeout);
    }
    // Column 250 of 1000 in a stream of 10,000,000 frames starts at frame 2,500,000; x / width
    // stays below 1, so the start lies inside the stream.
    const auto at = static_cast<std::uint64_t>(static_cast<double>(x) / cells.width *
                                               static_cast<double>(info.frames));
    // The seek is skipped when the previous window ended just where this one begins, as for column
    // 0.
    if (at != position && !pcm.seek(at)) {
      if (auto e = cutShort(input)) {
        return std::unexpected(*e);
      }
      continue;
    }
    samples.clear();
    auto n = pcm.read(samples, kColumnFft);
    position = at + samples.size();
    // A window short of 2048 samples, as can happen near the end, is dropped rather than padded,
    // and paint shows its column black.
    if (!n || samples.size() < kColumnFft) {
      if (auto e = cutShort(input)) {
        return std::unexpected(*e);
      }
      continue;
    }
    spectrum.fill(samples, cells, x);
  }
  return {};
}

// The picture as RGB rows, top row first: low frequencies at the bottom, the colour scale
// spanning kRangeDb under the loudest cell, the cut-off as a dashed cyan line.
std::vector<unsigned char> paint(const Cells &cells, int cutoffHz, double topHz) {
  const int width = cells.width;
  const int height = cells.height;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) *
                                 static_cast<std::size_t>(height) * 3);
  auto pixel = [&rgb, width](int row, int x) {
    return &rgb[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)) *
                3];
  };
  for (int y = 0; y < height; ++y) {
    const int row = height - 1 - y;
    for (int x = 0; x < width; ++x) {
      const double db = cells.at(x, y);
      // NaN is tested first because it cannot be turned into a stop index. With the loudest cell
      // at -20 dB, a cell at -70 gives 1 - 50 / 100 = 0.5, the middle stop.
      const Rgb c = std::isnan(db) ? Rgb{0, 0, 0} : colour(1 - (cells.loudest - db) / kRangeDb);
      unsigned char *px = pixel(row, x);
      px[0] = c.r;
      px[1] = c.g;
      px[2] = c.b;
    }
  }
  // The upper bound keeps the row from going negative. For 16000 Hz of 22050 and a height of 400,
  // the band is 290 and the row 109.
  if (cutoffHz > 0 && cutoffHz < topHz) {
    const int row = height - 1 - static_cast<int>(cutoffHz / topHz * height);
    for (int x = 0; x < width; ++x) {
      if ((x / 8) % 2 == 0) {
        unsigned char *px = pixel(row, x);
        px[0] = 0;
        px[1] = 230;
        px[2] = 255;
      }
    }
  }
  return rgb;
}

} // namespace

util::Result<std::string> spectrogramPNG(const std::string &path, int cutoffHz, os::StopToken stop,
                                         int width, int height) {
  auto input = Input::openFile(path);
  if (!input) {
    return std::unexpected(input.error());
  }
  return spectrogramPNG(**input, cutoffHz, std::move(stop), width, height);
}

util::Result<std::string> spectrogramPNG(Input &input, int cutoffHz, os::StopToken stop, int width,
                                         int height) {
  // The lower bounds rule out division by zero in the column and band arithmetic; the upper ones
  // cap the grid at 8 million cells.
  width = std::clamp(width, 16, 4000);
  height = std::clamp(height, 16, 2000);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Set before detect, which already reads from the input and must obey the same limit.
  input.limit(stop, deadline);
  auto reader = PcmReader::detect(input);
  if (!reader) {
    // When reading was cut short, the reader's own error is just a consequence, so the cut is
    // reported instead.
    return std::unexpected(cutShort(input).value_or(reader.error()));
  }
  PcmReader &pcm = **reader;
  const StreamInfo info = pcm.info();
  if (info.frames == 0 || info.sampleRate < 8000) {
    return util::fail("无法确定音频长度");
  }
  // Nothing exists above half the sample rate: a 32000 Hz stream is drawn up to 16000 Hz.
  const double topHz = std::min(kTopHz, info.sampleRate / 2.0);
  Cells cells(width, height);
  if (auto filled = fillColumns(input, pcm, info, topHz, cells, stop, deadline); !filled) {
    return std::unexpected(filled.error());
  }
  const std::vector<unsigned char> rgb = paint(cells, cutoffHz, topHz);
  std::string png;
  if (stbi_write_png_to_func(appendBytes, &png, width, height, 3, rgb.data(), width * 3) == 0) {
    return util::fail("频谱图编码失败");
  }
  return png;
}

} // namespace audio_check
