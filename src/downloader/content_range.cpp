/*
 * Parses a Content-Range value strictly, consuming the view from the left and giving nothing on
 * any mismatch.
 */
#include "downloader/content_range.h"

#include "util/text.h"

namespace downloader {

std::optional<ContentRange> parseContentRange(std::string_view v) {
  v = util::trimSpace(v);
  if (!v.starts_with("bytes ")) {
    return std::nullopt;
  }
  v.remove_prefix(6);
  v = util::trimSpace(v);
  // Digits only, no sign, at most 18 of them (no overflow).
  auto number = [&v](std::int64_t &out) {
    std::size_t n = 0;
    out = 0;
    while (n < v.size() && n < 18 && v[n] >= '0' && v[n] <= '9') {
      out = out * 10 + (v[n] - '0');
      ++n;
    }
    v.remove_prefix(n);
    // A digit still in front means the number was longer than 18 digits, so it is refused rather
    // than cut.
    return n > 0 && (v.empty() || v[0] < '0' || v[0] > '9');
  };
  ContentRange r;
  if (!number(r.first) || !v.starts_with('-')) {
    return std::nullopt;
  }
  v.remove_prefix(1);
  if (!number(r.last) || !v.starts_with('/') || r.last < r.first) {
    return std::nullopt;
  }
  v.remove_prefix(1);
  if (v == "*") {
    r.total = -1;
    return r;
  }
  // Positions count from 0, so 0-99/100 passes and 0-100/100 is refused.
  if (!number(r.total) || !v.empty() || r.last >= r.total) {
    return std::nullopt;
  }
  return r;
}

} // namespace downloader
