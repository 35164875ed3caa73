#include "audio_check/analysis.h"
#include "os/stop.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

namespace audio_check {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFftSize = 8192;
constexpr int kHop = kFftSize / 2;
constexpr double kBandHz = 50;
// FFT frames quieter than this (RMS, dBFS) say nothing about the encoder and are skipped.
constexpr double kSilentDb = -65;
// A window needs this many sounding frames before its own cliff counts.
constexpr int kMinFramesPerWindow = 8;

struct FftFree {
  void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

// Power spectra of Hann-windowed frames, summed.
class SpectrumSum {
public:
  explicit SpectrumSum(int n)
      : n_(n), cfg_(kiss_fftr_alloc(n, 0, nullptr, nullptr)), hann_(static_cast<std::size_t>(n)),
        in_(static_cast<std::size_t>(n)), out_(static_cast<std::size_t>(n / 2 + 1)) {
    for (int i = 0; i < n; ++i) {
      hann_[static_cast<std::size_t>(i)] = static_cast<float>(
          0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / static_cast<double>(n - 1)));
    }
  }
  [[nodiscard]] int bins() const { return n_ / 2 + 1; }

  // Adds the frame starting at `frame` (n samples) to `sum` unless it is near silence.
  bool add(const float *frame, std::vector<double> &sum) {
    double energy = 0;
    for (int i = 0; i < n_; ++i) {
      energy += static_cast<double>(frame[i]) * frame[i];
    }
    const double rms = std::sqrt(energy / n_);
    if (!(rms > std::pow(10.0, kSilentDb / 20))) {
      return false;
    }
    power(frame);
    if (sum.empty()) {
      sum.assign(out_.size(), 0.0);
    }
    for (std::size_t k = 0; k < out_.size(); ++k) {
      sum[k] += pow_[k];
    }
    return true;
  }

  // |X(k)|² of one Hann-windowed frame, into pow_.
  const std::vector<double> &power(const float *frame) {
    for (int i = 0; i < n_; ++i) {
      in_[static_cast<std::size_t>(i)] = frame[i] * hann_[static_cast<std::size_t>(i)];
    }
    kiss_fftr(cfg_.get(), in_.data(), out_.data());
    pow_.resize(out_.size());
    for (std::size_t k = 0; k < out_.size(); ++k) {
      pow_[k] =
          static_cast<double>(out_[k].r) * out_[k].r + static_cast<double>(out_[k].i) * out_[k].i;
    }
    return pow_;
  }

private:
  int n_;
  std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftFree> cfg_;
  std::vector<float> hann_;
  std::vector<kiss_fft_scalar> in_;
  std::vector<kiss_fft_cpx> out_;
  std::vector<double> pow_;
};

// Mean power per 50 Hz band in dB, smoothed over three bands.
std::vector<double> bandLevels(const std::vector<double> &sum, double count, int sampleRate) {
  const double binHz = static_cast<double>(sampleRate) / kFftSize;
  const double nyquist = sampleRate / 2.0;
  const auto bands = static_cast<std::size_t>(nyquist / kBandHz);
  std::vector<double> raw(bands, 0.0);
  for (std::size_t b = 0; b < bands; ++b) {
    const auto lo = static_cast<std::size_t>(std::ceil(static_cast<double>(b) * kBandHz / binHz));
    auto hi = static_cast<std::size_t>(std::ceil(static_cast<double>(b + 1) * kBandHz / binHz));
    hi = std::min(hi, sum.size());
    double p = 0;
    std::size_t n = 0;
    for (std::size_t k = lo; k < hi; ++k, ++n) {
      p += sum[k];
    }
    raw[b] = n == 0 ? 0 : p / static_cast<double>(n) / count;
  }
  std::vector<double> db(bands);
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t lo = b == 0 ? 0 : b - 1;
    const std::size_t hi = std::min(bands - 1, b + 1);
    double p = 0;
    for (std::size_t k = lo; k <= hi; ++k) {
      p += raw[k];
    }
    p /= static_cast<double>(hi - lo + 1);
    db[b] = 10 * std::log10(p + 1e-30);
  }
  return db;
}

double meanOf(std::span<const double> v, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  lo = std::max<std::ptrdiff_t>(lo, 0);
  hi = std::min<std::ptrdiff_t>(hi, static_cast<std::ptrdiff_t>(v.size()) - 1);
  if (hi < lo) {
    return 0;
  }
  double s = 0;
  for (std::ptrdiff_t k = lo; k <= hi; ++k) {
    s += v[static_cast<std::size_t>(k)];
  }
  return s / static_cast<double>(hi - lo + 1);
}

int suggestedKbpsFor(int cutoffHz) {
  if (cutoffHz <= 0) {
    return 0;
  }
  if (cutoffHz <= 17800) {
    return 128;
  }
  if (cutoffHz <= 19250) {
    return 192;
  }
  if (cutoffHz <= 19800) {
    return 256;
  }
  return cutoffHz <= 20800 ? 320 : 0;
}

// Lowest cut-off an honest MP3 of this bitrate has (encoders keep more band at higher rates).
int lowestHonestCutoff(double kbps, bool vbr) {
  if (kbps >= 256) {
    return vbr ? 18500 : 19250;
  }
  if (kbps >= 192) {
    return 17000;
  }
  if (kbps >= 160) {
    return 15500;
  }
  return 0;
}

std::string khz(int hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f kHz", hz / 1000.0);
  return buf;
}

void judge(Report &r) {
  const int cut = r.cutoffHz;
  r.suggestedKbps = suggestedKbpsFor(cut);
  if (r.format == "mp3") {
    const double rate = r.vbr ? r.averageKbps : r.declaredKbps;
    const std::string rateText =
        r.vbr
            ? "平均 " + std::to_string(static_cast<int>(std::lround(r.averageKbps))) + " kbps (VBR)"
            : std::to_string(r.declaredKbps) + " kbps";
    if (cut == 0) {
      r.verdict = Verdict::Genuine;
      r.detail = "未发现低于标称码率的高频截止（" + rateText +
                 "）；这只说明没有转码迹象，并不能证明音源的来历。";
    } else if (cut <= lowestHonestCutoff(rate, r.vbr)) {
      r.verdict = Verdict::Transcoded;
      r.detail = "标称 " + rateText + "，但频谱在 " + khz(cut) + " 处陡然截止，与约 " +
                 std::to_string(r.suggestedKbps) + "k 的来源相符：很可能由低码率文件转码而来。";
    } else {
      r.verdict = Verdict::Genuine;
      r.detail = "频谱在 " + khz(cut) + " 处截止，与 " + rateText + " 的编码相符。";
      r.suggestedKbps = 0;
    }
    return;
  }
  if (cut == 0) {
    r.verdict = Verdict::Genuine;
    r.detail = "未发现有损压缩留下的高频截止；这只说明没有转码迹象，并不能证明是无损音源。";
  } else if (cut <= 19250) {
    r.verdict = Verdict::Transcoded;
    r.detail = "频谱在 " + khz(cut) + " 处陡然截止，这是约 " + std::to_string(r.suggestedKbps) +
               "k 有损编码的特征：这个无损文件很可能由有损文件转码而来。";
  } else if (cut <= 20800) {
    r.verdict = Verdict::Uncertain;
    r.detail =
        "频谱在 " + khz(cut) + " 处截止：可能来自约 320k 的有损文件，也可能是母带本身限制了频宽。";
  } else {
    r.verdict = Verdict::Genuine;
    r.suggestedKbps = 0;
    r.detail =
        "频谱在 " + khz(cut) +
        " 处截止，接近采样率上限，属正常的抗混叠滤波；未发现转码迹象（不能证明是无损音源）。";
  }
}

Report failed(std::string format, const std::string &why) {
  Report r;
  r.format = std::move(format);
  r.verdict = Verdict::Failed;
  r.detail = "无法校验音质: " + why;
  return r;
}

} // namespace

int findCliff(std::span<const double> levels, double stepHz) {
  const auto n = static_cast<std::ptrdiff_t>(levels.size());
  const auto bands = [stepHz](double hz) {
    return static_cast<std::ptrdiff_t>(std::lround(hz / stepHz));
  };
  const std::ptrdiff_t half = bands(500);
  const std::ptrdiff_t inner = bands(150);
  const std::ptrdiff_t start = bands(4000);
  double bestDrop = 0;
  std::ptrdiff_t best = -1;
  for (std::ptrdiff_t k = start; k + half < n; ++k) {
    const double below = meanOf(levels, k - half, k - inner);
    const double above = meanOf(levels, k + inner, k + half);
    const double drop = below - above;
    // A cliff drops at least 25 dB within about a kilohertz...
    if (drop < 25) {
      continue;
    }
    // ...from a spectrum that was not already falling as steeply (a smooth roll-off)...
    const double before = meanOf(levels, k - bands(2200), k - bands(1200));
    if (before - below > drop * 0.5) {
      continue;
    }
    // ...onto a floor that stays down and does not keep diving.
    const std::ptrdiff_t floorEnd = std::min(n - 1, k + bands(3000));
    double floorMax = above;
    for (std::ptrdiff_t j = k + inner; j <= floorEnd; ++j) {
      floorMax = std::max(floorMax, levels[static_cast<std::size_t>(j)]);
    }
    if (floorMax - above > 10) {
      continue;
    }
    if (floorEnd - (k + inner) >= bands(1500)) {
      const double head = meanOf(levels, k + inner, k + inner + bands(500));
      const double tail = meanOf(levels, floorEnd - bands(500), floorEnd);
      if (head - tail > 12) {
        continue;
      }
    }
    if (drop > bestDrop) {
      bestDrop = drop;
      best = k;
    }
  }
  if (best < 0) {
    return 0;
  }
  // The cut-off is where the level first falls 10 dB under the band before the cliff.
  const double below = meanOf(levels, best - half, best - inner);
  for (std::ptrdiff_t j = best - half; j <= best + half && j < n; ++j) {
    if (levels[static_cast<std::size_t>(j)] < below - 10) {
      return static_cast<int>(std::lround((static_cast<double>(j) + 0.5) * stepHz));
    }
  }
  return static_cast<int>(std::lround((static_cast<double>(best) + 0.5) * stepHz));
}

namespace {

// What the stretches of one pass gave.
struct Gathered {
  std::vector<double> total; // summed power spectra of the sounding FFT frames
  double totalFrames = 0;
  std::vector<std::vector<double>> perWindow;
  bool timedOut = false;
  bool stopped = false;
  // A stretch placed by the header's length lay past the audio that is there.
  bool hintWrong = false;
  std::string error; // the very first read failed
};

// Reads the stretches at `starts` (spread through the length the header claims, or back to
// back from the start) and sums their spectra.
Gathered gather(PcmReader &pcm, Input &input, const std::vector<std::uint64_t> &starts, bool spread,
                std::uint64_t windowFrames, Clock::time_point deadline, const os::StopToken &stop) {
  Gathered g;
  SpectrumSum fft(kFftSize);
  std::vector<float> samples;
  std::uint64_t position = 0;
  const auto limitsHit = [&] {
    g.stopped = g.stopped || stop.stop_requested() || input.cut() == Input::Cut::Stopped;
    g.timedOut = g.timedOut || Clock::now() > deadline || input.cut() == Input::Cut::Deadline;
    return g.stopped || g.timedOut;
  };
  const int sampleRate = pcm.info().sampleRate;
  for (std::uint64_t s : starts) {
    if (limitsHit()) {
      return g;
    }
    // A stretch that starts where the previous one ended needs no seek.
    if (s != position && !pcm.seek(s)) {
      if (limitsHit()) {
        return g;
      }
      g.hintWrong = spread;
      if (spread) {
        return g;
      }
      continue;
    }
    samples.clear();
    bool ended = false;
    while (samples.size() < windowFrames && !limitsHit()) {
      auto n = pcm.read(samples, std::min<std::uint64_t>(kHop * 4, windowFrames - samples.size()));
      if (!n) {
        if (g.totalFrames == 0 && g.perWindow.empty() && samples.empty() && !limitsHit()) {
          g.error = n.error().text();
          return g;
        }
        ended = true;
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
    }
    if (g.stopped) {
      return g;
    }
    if (spread && samples.empty() && !g.timedOut) {
      g.hintWrong = true;
      return g;
    }
    position = s + samples.size();
    std::vector<double> sum;
    int frames = 0;
    for (std::size_t off = 0; off + kFftSize <= samples.size(); off += kHop) {
      if (fft.add(samples.data() + off, sum)) {
        ++frames;
      }
    }
    if (frames > 0) {
      if (g.total.empty()) {
        g.total.assign(sum.size(), 0.0);
      }
      for (std::size_t k = 0; k < sum.size(); ++k) {
        g.total[k] += sum[k];
      }
      g.totalFrames += frames;
      if (frames >= kMinFramesPerWindow) {
        g.perWindow.push_back(bandLevels(sum, frames, sampleRate));
      }
    }
    if (g.timedOut || (ended && !spread)) {
      return g;
    }
  }
  return g;
}

std::string budgetText(std::chrono::milliseconds budget) {
  char buf[32];
  if (budget.count() % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld 秒", static_cast<long long>(budget.count() / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f 秒", static_cast<double>(budget.count()) / 1000);
  }
  return buf;
}

// The stretches a check reads. Spread through the track by the length its header states;
// back to back when it is short or its length unknown. The header's length is only a hint:
// when a stretch it places holds no audio, the pass starts over back to back from the start
// (hintWrong set), so a header that claims far more than the file holds cannot change the
// verdict.
Gathered gatherWindows(PcmReader &pcm, Input &input, const StreamInfo &info, const Options &opt,
                       Clock::time_point deadline, const os::StopToken &stop) {
  const auto windowFrames =
      static_cast<std::uint64_t>(std::max(opt.windowSeconds, 0.5) * info.sampleRate);
  const int windows = std::max(opt.windows, 1);
  std::vector<std::uint64_t> backToBack;
  for (int i = 0; i < windows; ++i) {
    backToBack.push_back(windowFrames * static_cast<std::uint64_t>(i));
  }
  if (info.frames <= windowFrames * static_cast<std::uint64_t>(windows) * 3 / 2) {
    return gather(pcm, input, backToBack, false, windowFrames, deadline, stop);
  }
  std::vector<std::uint64_t> spread;
  for (int i = 0; i < windows; ++i) {
    const double centre = (i + 0.5) / windows;
    spread.push_back(static_cast<std::uint64_t>(centre * static_cast<double>(info.frames)) -
                     windowFrames / 2);
  }
  Gathered g = gather(pcm, input, spread, true, windowFrames, deadline, stop);
  if (g.hintWrong) {
    Gathered again = pcm.seek(0)
                         ? gather(pcm, input, backToBack, false, windowFrames, deadline, stop)
                         : Gathered{};
    again.hintWrong = true;
    return again;
  }
  return g;
}

// The cut-off of the summed spectrum, 0 when none. Codecs cut at one frequency throughout;
// a cliff that moves between stretches is the music's own.
int agreedCutoff(const Gathered &g, int sampleRate) {
  const std::vector<double> levels = bandLevels(g.total, g.totalFrames, sampleRate);
  const int cut = findCliff(levels, kBandHz);
  if (cut != 0 && g.perWindow.size() >= 2) {
    std::size_t agree = 0;
    for (const auto &w : g.perWindow) {
      const int c = findCliff(w, kBandHz);
      if (c != 0 && std::abs(c - cut) <= 500) {
        ++agree;
      }
    }
    if (agree * 2 < g.perWindow.size()) {
      return 0;
    }
  }
  return cut;
}

} // namespace

Report analyse(Input &input, os::StopToken stop, const Options &opt) {
  const auto deadline = Clock::now() + opt.budget;
  // Every read of the decoders from here on ends at the deadline or a stop request.
  input.limit(stop, deadline);
  const auto cutShort = [&](const std::string &format) {
    if (stop.stop_requested() || input.cut() == Input::Cut::Stopped) {
      return failed(format, "已取消");
    }
    return failed(format, "分析超过 " + budgetText(opt.budget) + "的时限，已中止");
  };
  auto reader = PcmReader::detect(input);
  if (!reader) {
    if (input.cut() != Input::Cut::None) {
      return cutShort("");
    }
    return failed("", reader.error().text());
  }
  PcmReader &pcm = **reader;
  const StreamInfo info = pcm.info();
  const std::string &format = info.format;
  if (info.sampleRate < 8000 || info.sampleRate > 768000) {
    return failed(format, "采样率无效");
  }
  Report r;
  r.format = format;
  r.sampleRate = info.sampleRate;
  r.channels = info.channels;
  r.bitsPerSample = info.bitsPerSample;
  r.seconds = static_cast<double>(info.frames) / info.sampleRate;

  Gathered g = gatherWindows(pcm, input, info, opt, deadline, stop);
  if (g.hintWrong) {
    r.seconds = 0; // unknown
  }
  if (g.stopped) {
    return cutShort(format);
  }
  if (!g.error.empty()) {
    return failed(format, g.error);
  }
  if (format == "mp3") {
    const FrameRates fr = pcm.rates();
    r.vbr = fr.varies;
    r.declaredKbps = r.vbr ? 0 : fr.firstKbps;
    r.averageKbps = fr.frames > 0 ? fr.sumKbps / static_cast<double>(fr.frames) : 0;
  }
  // A check cut off by its deadline never vouches for the file: what it read may miss the
  // cliff that the rest would show.
  if (g.timedOut) {
    if (g.totalFrames == 0) {
      return cutShort(format);
    }
    r.verdict = Verdict::Uncertain;
    r.detail = "分析超过 " + budgetText(opt.budget) + "的时限，只读到部分音频，无法判断是否转码。";
    return r;
  }
  if (g.totalFrames == 0) {
    r.verdict = Verdict::Uncertain;
    r.detail = "音频太短或几乎全是静音，无法判断是否转码。";
    return r;
  }
  r.cutoffHz = agreedCutoff(g, info.sampleRate);
  judge(r);
  return r;
}

Report analyseFile(const std::string &path, os::StopToken stop, const Options &opt) {
  auto input = Input::openFile(path);
  if (!input) {
    return failed("", input.error().text());
  }
  return analyse(**input, std::move(stop), opt);
}

} // namespace audio_check
