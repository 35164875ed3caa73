#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

// The user's desktop: the GUI thread, the folder picker, the file manager and starting
// programs. Backends: GTK/GIO when the build has them (desktop_gtk.cpp), else none
// (desktop_none.cpp).
namespace desktop {

// Starts a program with these arguments, without a shell and without waiting for it.
bool spawnDetached(std::vector<std::string> argv);
// "file://" and the path with every byte outside [A-Za-z0-9-._~/] percent-encoded, so any
// path (blanks, newlines, a leading dash, non-UTF-8 bytes) is one harmless argument.
std::string fileURI(const std::string &absolutePath);
// Opens a folder (or any address) with the desktop's default handler.
void openWithDefault(const std::string &uri);

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool haveDisplay();

// The window host calls this on the main thread once GTK is initialised there; the GTK
// work of dialogs then runs in its loop.
void guiRunsOnMainThread();

// Shows a folder chooser and waits for it to close. "" when cancelled; an error when no
// chooser can be shown at all.
util::Result<std::string> pickFolder(const std::string &title);

// Shows a file selected in the file manager; falls back to opening its folder.
void showItem(const std::string &absolutePath);

} // namespace desktop
