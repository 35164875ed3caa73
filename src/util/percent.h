#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The one percent-encoder: every byte for which `plain` is false becomes %XX (upper-case
// hex); with `plusForSpace`, a blank becomes "+" instead.
std::string percentEncode(std::string_view s, bool (*plain)(unsigned char),
                          bool plusForSpace = false);
// ASCII letters, digits and "-_.~": what may stand unescaped in any part of a URL.
bool unreservedByte(unsigned char c);

// The one percent-decoder. With `plusIsSpace`, "+" is a blank (query strings). A "%" not
// followed by two hex digits makes a strict decode fail; a lenient one keeps it as written.
struct PercentDecoding {
  bool plusIsSpace = false;
  bool strict = false;
};
std::optional<std::string> percentDecode(std::string_view s, PercentDecoding how);

} // namespace util
