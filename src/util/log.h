#pragma once

#include <string_view>

namespace util {

// Writes one line to standard error, prefixed with the local "YYYY/MM/DD HH:MM:SS ".
void logLine(std::string_view message);

} // namespace util
