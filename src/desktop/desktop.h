#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

// The user's desktop: the folder picker, the file manager and starting programs. One
// interface, one implementation per platform: on Debian the chooser and the file manager's
// D-Bus call live in the GUI plugin (gui_gtk/dialogs.cpp, loaded on first use, see
// gui_plugin.h), and without it there is no chooser and folders are opened through the
// default handler; on Windows (desktop_win.cpp) the shell's dialogs and explorer.exe are
// linked in directly.
namespace desktop {

// Starts a program with these arguments, without a shell and without waiting for it. A bare
// program name is looked up on the executable search path.
bool spawnDetached(std::vector<std::string> argv);
// "file://" and the path with every byte outside [A-Za-z0-9-._~/] percent-encoded, so any
// path (blanks, newlines, a leading dash, non-UTF-8 bytes) is one harmless argument.
std::string fileURI(const std::string &absolutePath);
// Opens an address (or, on Debian, a folder's file URI) with the desktop's default handler.
void openWithDefault(const std::string &uri);

// Called while the process has one thread (its environment cannot change safely later), when
// a window may open: settings the window's web process reads from the environment as it
// starts. Debian: WebKit's JavaScript heap sized for one small page. Windows: none. A value
// the user set is kept; programs started by spawnDetached do not inherit ours (they
// see the user's own, unless it is the same as ours).
void prepareWebProcessEnvironment();

// True when a display exists for windows and dialogs (Debian: DISPLAY or WAYLAND_DISPLAY
// names one; Windows: always).
bool haveDisplay();

// Shows a folder chooser and waits for it to close. "" when cancelled; an error when no
// chooser can be shown at all.
util::Result<std::string> pickFolder(const std::string &title);

// Opens a folder in the file manager.
void openFolder(const std::string &absolutePath);
// Shows a file selected in the file manager; falls back to opening its folder.
void showItem(const std::string &absolutePath);

} // namespace desktop
