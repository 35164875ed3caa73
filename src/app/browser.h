#pragma once

#include <string>

namespace app {

// Opens the address in the desktop's default browser (xdg-open, else GIO's handler).
// Started without a shell and not waited for; every failure is ignored.
void openSystemBrowser(const std::string &url);

} // namespace app
