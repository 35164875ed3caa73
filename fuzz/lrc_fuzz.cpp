// The LRC parser and the SYLT body on arbitrary text: never crashes; every entry has text
// without line breaks, and the body is present exactly when entries are.
#include <cstdint>
#include <string_view>

#include "downloader/sylt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto lines = downloader::parseLRCTexts(text);
  for (const auto &l : lines) {
    if (l.Text.empty() || l.Text.find('\n') != std::string::npos || l.Time > 60039999) {
      __builtin_trap();
    }
  }
  if (downloader::buildSyltBody(text).has_value() != !lines.empty()) {
    __builtin_trap();
  }
  return 0;
}
