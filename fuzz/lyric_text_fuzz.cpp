// The lyric look-ups' text work on arbitrary bytes: Base64 decoding, the KuGou charset rule,
// KuWo timed lines and search words. Never crashes, and each result keeps its shape.
#include <cstdint>
#include <string>
#include <string_view>

#include "platforms/lyric_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  if (auto bytes = platforms::decodeBase64(in)) {
    std::size_t clean = 0;
    for (char c : in) {
      clean += (c != '\r' && c != '\n') ? 1 : 0;
    }
    if (bytes->size() > clean / 4 * 3 || bytes->size() + 2 < clean / 4 * 3) {
      __builtin_trap();
    }
    (void)platforms::kugouLyricText(*bytes, size % 2 ? "gbk" : "utf8");
  }
  const std::size_t cut = size / 3;
  const std::string line = platforms::kuwoLyricLine(in.substr(0, cut), in.substr(cut));
  if (!line.starts_with("[") || !line.ends_with("\n") || line.find(']') == std::string::npos) {
    __builtin_trap();
  }
  const std::string word = platforms::sanitizeSearchWord(in);
  if (word.size() > size || word.find("（") != std::string::npos ||
      word.find('[') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
