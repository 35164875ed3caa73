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
  t = std::clamp(t, 0.0, 1.0) * static_cast<double>(stops.size() - 1);
  const auto i = std::min(static_cast<std::size_t>(t), stops.size() - 2);
  const double f = t - static_cast<double>(i);
  auto mix = [&](std::size_t c) {
    return static_cast<unsigned char>(std::lround(stops[i][c] * (1 - f) + stops[i + 1][c] * f));
  };
  return {mix(0), mix(1), mix(2)};
}

void appendBytes(void *context, void *data, int size) {
  static_cast<std::string *>(context)->append(static_cast<const char *>(data),
                                              static_cast<std::size_t>(size));
}

struct FftFree {
  void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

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
  width = std::clamp(width, 16, 4000);
  height = std::clamp(height, 16, 2000);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  input.limit(stop, deadline);
  const auto cutShort = [&input]() -> std::optional<util::Error> {
    switch (input.cut()) {
    case Input::Cut::Stopped:
      return util::Error("已取消", util::ErrorKind::Stopped);
    case Input::Cut::Deadline:
      return util::Error("频谱图生成超时", util::ErrorKind::Timeout);
    case Input::Cut::None:
      break;
    }
    return std::nullopt;
  };
  auto reader = PcmReader::detect(input);
  if (!reader) {
    return std::unexpected(cutShort().value_or(reader.error()));
  }
  PcmReader &pcm = **reader;
  const StreamInfo info = pcm.info();
  if (info.frames == 0 || info.sampleRate < 8000) {
    return util::fail("无法确定音频长度");
  }
  const double topHz = std::min(kTopHz, info.sampleRate / 2.0);
  const double binHz = static_cast<double>(info.sampleRate) / kColumnFft;

  std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftFree> cfg(
      kiss_fftr_alloc(kColumnFft, 0, nullptr, nullptr));
  std::vector<float> hann(kColumnFft);
  for (int i = 0; i < kColumnFft; ++i) {
    hann[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (kColumnFft - 1.0)));
  }
  std::vector<kiss_fft_scalar> in(kColumnFft);
  std::vector<kiss_fft_cpx> out(kColumnFft / 2 + 1);
  // dB per cell, column by column; NaN where a column could not be decoded.
  std::vector<double> cells(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                            std::nan(""));
  std::vector<float> samples;
  double loudest = -300;
  std::uint64_t position = 0;
  for (int x = 0; x < width; ++x) {
    if (stop.stop_requested()) {
      return util::fail("已取消", util::ErrorKind::Stopped);
    }
    if (Clock::now() > deadline) {
      return util::fail("频谱图生成超时", util::ErrorKind::Timeout);
    }
    const auto at = static_cast<std::uint64_t>(static_cast<double>(x) / width *
                                               static_cast<double>(info.frames));
    if (at != position && !pcm.seek(at)) {
      if (auto e = cutShort()) {
        return std::unexpected(*e);
      }
      continue;
    }
    samples.clear();
    auto n = pcm.read(samples, kColumnFft);
    position = at + samples.size();
    if (!n || samples.size() < kColumnFft) {
      if (auto e = cutShort()) {
        return std::unexpected(*e);
      }
      continue;
    }
    for (int i = 0; i < kColumnFft; ++i) {
      const auto k = static_cast<std::size_t>(i);
      in[k] = samples[k] * hann[k];
    }
    kiss_fftr(cfg.get(), in.data(), out.data());
    for (int y = 0; y < height; ++y) {
      const double lo = topHz * y / height;
      const double hi = topHz * (y + 1) / height;
      auto k0 = static_cast<std::size_t>(lo / binHz);
      auto k1 = std::max(k0 + 1, static_cast<std::size_t>(std::ceil(hi / binHz)));
      k1 = std::min(k1, out.size());
      double p = 0;
      for (std::size_t k = k0; k < k1; ++k) {
        p += static_cast<double>(out[k].r) * out[k].r + static_cast<double>(out[k].i) * out[k].i;
      }
      p /= static_cast<double>(std::max<std::size_t>(k1 - k0, 1));
      const double db = 10 * std::log10(p + 1e-30);
      loudest = std::max(loudest, db);
      cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(x)] = db;
    }
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) *
                                 static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    const int row = height - 1 - y; // low frequencies at the bottom
    for (int x = 0; x < width; ++x) {
      const double db = cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(x)];
      const Rgb c = std::isnan(db) ? Rgb{0, 0, 0} : colour(1 - (loudest - db) / kRangeDb);
      unsigned char *px = &rgb[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) *
                               3];
      px[0] = c.r;
      px[1] = c.g;
      px[2] = c.b;
    }
  }
  // The cut-off as a dashed cyan line.
  if (cutoffHz > 0 && cutoffHz < topHz) {
    const int row = height - 1 - static_cast<int>(cutoffHz / topHz * height);
    for (int x = 0; x < width; ++x) {
      if ((x / 8) % 2 == 0) {
        unsigned char *px = &rgb[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                  static_cast<std::size_t>(x)) *
                                 3];
        px[0] = 0;
        px[1] = 230;
        px[2] = 255;
      }
    }
  }
  std::string png;
  if (stbi_write_png_to_func(appendBytes, &png, width, height, 3, rgb.data(), width * 3) == 0) {
    return util::fail("频谱图编码失败");
  }
  return png;
}

} // namespace audio_check
