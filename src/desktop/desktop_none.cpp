#include "desktop/desktop.h"
#include "util/fs.h"

// A build without GTK: no chooser; the file manager is reached through the default handler.
namespace desktop {

void guiRunsOnMainThread() {}

util::Result<std::string> pickFolder(const std::string &) {
  return util::fail("this build has no folder chooser");
}

void showItem(const std::string &absolutePath) {
  openWithDefault(fileURI(util::dirName(absolutePath)));
}

} // namespace desktop
