#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Text from outside (titles, singers, error texts, paths) as it may be shown on a terminal:
// C0 controls and DEL become their visible control pictures (ESC shows as "␛"), C1 controls
// and bytes that are not UTF-8 become "�". Whatever a platform answers then cannot move the
// cursor, retitle the window or clear the screen.
std::string safeText(std::string_view text);

// Columns the text takes on a terminal: CJK and other wide characters count two, combining
// marks none, invalid bytes one each.
int displayWidth(std::string_view text);
// The text cut to at most `width` columns (ending in "…" when cut) and padded with blanks to
// exactly `width` when `pad`.
std::string fitWidth(std::string_view text, int width, bool pad = true);

// Rows of cells shown as aligned columns. Columns marked shrinkable give up width, widest
// first, until the table fits `maxWidth` (0: no limit).
std::string renderTable(const std::vector<std::string> &header,
                        const std::vector<std::vector<std::string>> &rows,
                        const std::vector<bool> &shrinkable, int maxWidth);

// "m:ss" of a duration in seconds ("-" when unknown).
std::string clockText(long long seconds);
// "3.4 MB", "512 KB" and the like.
std::string sizeText(long long bytes);

// 1-based row numbers of a list like "1,3-5" within 1..count; empty on a malformed list or a
// number out of range.
std::vector<int> parseRowList(std::string_view list, int count);

} // namespace cli
