#pragma once

#include <string>
#include <vector>

#include "util/error.h"

// Debian only. The GTK/WebKitGTK backend (window and dialogs) is a shared object loaded on
// first need, so a headless service maps no GUI library and runs where WebKitGTK is not
// installed. The program and the plugin come from one build: the contract below passes C++
// types.
namespace desktop {

// What the plugin exports under kDialogsSymbol.
struct DialogFunctions {
  util::Result<std::string> (*pickFolder)(const std::string &title);
  void (*showItem)(const std::string &absolutePath);
};
inline constexpr const char *kDialogsSymbol = "yorvi_gui_dialogs_v1";
// What the plugin exports as a function returning a new app::WindowHost.
inline constexpr const char *kWindowHostSymbol = "yorvi_gui_window_host_v1";

// A symbol of the plugin, which is loaded on the first call and stays for the process. The
// plugin is the file YORVI_GUI_PLUGIN names when that is set ("" means none), else the one
// beside the executable, else the one in the installed library folder. The error says why
// there is none.
util::Result<void *> guiSymbol(const char *name);

// Where the plugin is looked for when YORVI_GUI_PLUGIN is unset: beside the executable at
// `executablePath`, then in the installed library folder relative to it; only the installed
// folder's absolute path when the program's own path is unknown (no /proc), never a place
// relative to the working folder.
std::vector<std::string> guiPluginCandidates(const std::string &executablePath);

// Inside the plugin: the window host calls this on the main thread once GTK is initialised
// there; the GTK work of dialogs then runs in its loop.
void guiRunsOnMainThread();

} // namespace desktop

// Marks what the plugin exports; everything else in it stays hidden.
#define YORVI_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
