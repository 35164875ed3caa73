#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

// The user's desktop: the folder picker, the file manager and starting programs. The
// chooser and the file manager's D-Bus call live in the GUI plugin (desktop_gtk.cpp, loaded
// on first use, see gui_plugin.h); without it there is no chooser and folders are opened
// through the default handler.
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

// Shows a folder chooser and waits for it to close. "" when cancelled; an error when no
// chooser can be shown at all.
util::Result<std::string> pickFolder(const std::string &title);

// Shows a file selected in the file manager; falls back to opening its folder.
void showItem(const std::string &absolutePath);

} // namespace desktop
