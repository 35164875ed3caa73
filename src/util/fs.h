#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Lexical clean-up of a slash-separated path: repeated slashes collapse, "." elements go,
// ".." removes the element before it (never above the root), "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins two path parts with "/" and cleans the result; empty parts are skipped and
// joining nothing gives "".
std::string joinPath(std::string_view dir, std::string_view name);

// The folder part of a path ("." when there is none).
std::string dirName(std::string_view path);
// The last element of a path.
std::string baseName(std::string_view path);

// Creates a folder and its missing parents with the given permission bits.
Status makeDirs(const std::string &path, unsigned mode = 0755);

// True when something exists at the path and can be examined.
bool pathExists(const std::string &path);

// The folder of the running executable, or "." when it cannot be learnt.
std::string executableDir();

} // namespace util
