#include "app/browser.h"

#include "desktop/desktop.h"

namespace app {

void openSystemBrowser(const std::string &url) {
  // The address is one argument of its own; it never passes through a shell.
  desktop::openWithDefault(url);
}

} // namespace app
