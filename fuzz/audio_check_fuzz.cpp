// The audio check on arbitrary bytes: the decoders and the spectrum never crash or hang, and
// every outcome is a verdict with a sentence for the user.
#include <cstdint>
#include <span>

#include "quality/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto input = quality::Input::fromMemory(std::span<const unsigned char>(data, size));
  quality::Options opt;
  opt.windows = 2;
  opt.windowSeconds = 1;
  opt.budget = std::chrono::milliseconds(2000);
  const quality::Report r = quality::analyse(*input, {}, opt);
  if (r.detail.empty() || (r.cutoffHz < 0)) {
    __builtin_trap();
  }
  return 0;
}
