#pragma once

#include <string_view>

namespace os {

// Names the calling thread as debuggers and process viewers show it (`top -H`, `ps -L`; the
// Linux kernel keeps 15 bytes and a longer name is cut there rather than refused).
void nameThisThread(const char *name);

// Renames this process's threads whose name starts with `prefix` (a library's own threads,
// which name themselves once they run) to `name`. False while such a thread may still show
// up: none was found where names can be read.
bool renameThreads(std::string_view prefix, const char *name);

} // namespace os
