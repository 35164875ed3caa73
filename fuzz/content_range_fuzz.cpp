// Both Content-Range readers on arbitrary text: never crash, and whatever they accept is a
// consistent range (first <= last < total, or an unknown total) that reads back the same.
#include <cstdint>
#include <string>

#include "downloader/content_range.h"
#include "resolve/media_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  if (auto r = downloader::parseContentRange(in)) {
    if (r->first < 0 || r->last < r->first || (r->total != -1 && r->last >= r->total)) {
      __builtin_trap();
    }
    const std::string again = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) +
                              "/" + (r->total < 0 ? std::string("*") : std::to_string(r->total));
    auto back = downloader::parseContentRange(again);
    if (!back || back->first != r->first || back->last != r->last || back->total != r->total) {
      __builtin_trap();
    }
  }
  if (auto total = resolve::sizeFromContentRange(in)) {
    if (*total < -1 || *total == 0) {
      __builtin_trap();
    }
  }
  return 0;
}
