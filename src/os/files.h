#pragma once

#include <string>

// Operating-system file primitives whose behaviour differs between platforms. Paths are
// UTF-8; failures return -1 with errno set (Windows codes are mapped to errno values).
namespace os {

// Creates `path` exclusively for reading and writing, never through a link planted at it,
// with the permission bits `mode` (the process mask applies). The file is owned by this
// process until the descriptor closes: while it is open, removeUnowned() in any process
// refuses to take it away. EEXIST when something is already at `path`.
int createOwned(const std::string &path, unsigned mode);

// Removes whatever a process that ended abruptly left at `path` (a file or a link, never
// followed). Returns 0 when it is gone or was never there; -1 with EBUSY while a live
// process owns it (a descriptor of createOwned is open).
int removeUnowned(const std::string &path);

} // namespace os
