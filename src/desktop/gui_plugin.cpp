/*
 * Locates the GUI shared object, loads it on the first guiSymbol call and looks up symbols in it.
 * The outcome, a handle or an error text, is kept for the process, so a failed load is not tried
 * again and later calls return the same error.
 */
#include "desktop/gui_plugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "util/fs.h"

#ifndef YORVI_GUI_PLUGIN_FILE
#define YORVI_GUI_PLUGIN_FILE "yorvi-downloader-gtk.so"
#endif
#ifndef YORVI_GUI_PLUGIN_RELDIR
#define YORVI_GUI_PLUGIN_RELDIR "../lib/yorvi-downloader"
#endif
#ifndef YORVI_GUI_PLUGIN_INSTALLED_DIR
#define YORVI_GUI_PLUGIN_INSTALLED_DIR "/usr/local/lib/yorvi-downloader"
#endif

namespace desktop {
namespace {

struct Plugin {
  void *handle = nullptr;
  std::string error; // why there is no handle
};

Plugin load() {
  std::vector<std::string> candidates;
  if (const char *named = std::getenv("YORVI_GUI_PLUGIN"); named != nullptr) {
    if (*named == '\0') {
      return {nullptr, "GUI plugin disabled by YORVI_GUI_PLUGIN"};
    }
    candidates.emplace_back(named);
  } else {
    candidates = guiPluginCandidates(util::executablePath());
  }
  std::string looked;
  for (auto path : candidates) {
    // A name without a folder would send dlopen through LD_LIBRARY_PATH, where an empty
    // entry means the working folder.
    if (path.find('/') == std::string::npos) {
      path = "./" + path;
    }
    // Only a missing file leads on to the next candidate. One that exists but does not load ends
    // the search, so its own error is reported.
    if (!util::pathExists(path)) {
      looked += (looked.empty() ? "" : ", ") + path;
      continue;
    }
    // Never closed: GTK and WebKitGTK cannot be unloaded.
    if (void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return {handle, ""};
    }
    // Read at once, because a later dl call may replace the message.
    const char *why = ::dlerror();
    return {nullptr, "GUI plugin " + path + " not loaded: " + (why != nullptr ? why : "?")};
  }
  return {nullptr, "no GUI plugin (looked for " + looked + ")"};
}

} // namespace

std::vector<std::string> guiPluginCandidates(const std::string &executablePath) {
  if (executablePath.empty() || executablePath.front() != '/') {
    return {util::joinPath(YORVI_GUI_PLUGIN_INSTALLED_DIR, YORVI_GUI_PLUGIN_FILE)};
  }
  const std::string dir = util::dirName(executablePath);
  // With the default macros, a program in /opt/x/bin looks there first, then in
  // /opt/x/lib/yorvi-downloader.
  return {util::joinPath(dir, YORVI_GUI_PLUGIN_FILE),
          util::joinPath(util::joinPath(dir, YORVI_GUI_PLUGIN_RELDIR), YORVI_GUI_PLUGIN_FILE)};
}

util::Result<void *> guiSymbol(const char *name) {
  // Initialised once even when several threads call first; changing YORVI_GUI_PLUGIN afterwards
  // has no effect.
  static const Plugin plugin = load();
  if (plugin.handle == nullptr) {
    return util::fail(plugin.error);
  }
  if (void *sym = ::dlsym(plugin.handle, name)) {
    return sym;
  }
  return util::fail(std::string("GUI plugin lacks ") + name);
}

} // namespace desktop
