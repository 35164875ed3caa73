/*
 * Hands folder picking and showing items to the GUI plugin's function table. Without the plugin,
 * pickFolder returns an error and showItem opens the parent folder by the default handler, which
 * openFolder uses in every case.
 */
#include "desktop/desktop.h"
#include "desktop/gui_plugin.h"
#include "util/fs.h"

namespace desktop {
namespace {

util::Result<const DialogFunctions *> dialogs() {
  auto sym = guiSymbol(kDialogsSymbol);
  if (!sym) {
    return std::unexpected(sym.error());
  }
  // The symbol is the table itself, not a function returning it.
  return static_cast<const DialogFunctions *>(*sym);
}

} // namespace

util::Result<std::string> pickFolder(const std::string &title) {
  auto gui = dialogs();
  if (!gui) {
    return util::fail("no folder chooser: " + gui.error().text());
  }
  return (*gui)->pickFolder(title);
}

void openFolder(const std::string &absolutePath) {
  openWithDefault(fileURI(absolutePath));
}

void showItem(const std::string &absolutePath) {
  if (auto gui = dialogs()) {
    (*gui)->showItem(absolutePath);
    return;
  }
  openWithDefault(fileURI(util::dirName(absolutePath)));
}

} // namespace desktop
