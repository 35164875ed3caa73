#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text work of the lyric look-ups: nothing here touches the network.
namespace platforms {

// Brackets of the set 《》【】()[]（） become one blank each; the ends are trimmed.
std::string sanitizeSearchWord(std::string_view s);
// Sanitised title, one blank, sanitised singer, trimmed.
std::string searchWordFor(std::string_view title, std::string_view singer);

// Standard Base64 with padding required; line breaks are skipped. nullopt on bad input.
std::optional<std::string> decodeBase64(std::string_view in);
// One KuWo timed line: "[mm:ss.hh]text\n" with hundredths truncated.
std::string kuwoLyricLine(std::string_view time, std::string_view text);
// KuGou lyric bytes as text: GB18030 when the charset names "gb" or the bytes are not UTF-8
// (kept as they are when they are not GB18030 either), without a leading byte-order mark.
std::string kugouLyricText(std::string bytes, std::string_view charset);
// The text without a leading UTF-8 byte-order mark.
std::string dropBOM(std::string s);

} // namespace platforms
