// The audio check on arbitrary bytes: the decoders and the spectrum never crash or hang, and
// every outcome is a verdict with a sentence for the user.
#include <cstdint>
#include <span>

#include "audio_check/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto input = audio_check::Input::fromMemory(std::span<const unsigned char>(data, size));
  audio_check::Options opt;
  opt.windows = 2;
  opt.windowSeconds = 1;
  opt.budget = std::chrono::milliseconds(2000);
  const audio_check::Report r = audio_check::analyse(*input, {}, opt);
  if (r.detail.empty() || (r.cutoffHz < 0)) {
    __builtin_trap();
  }
  return 0;
}
