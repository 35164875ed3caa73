#pragma once

#include <memory>
#include <string>

namespace app {

struct WindowOptions {
  std::string title;
  int width = 1240;
  int height = 820;
  std::string iconPng; // the window icon, PNG bytes ("" for none)
  // The page to show first. A host that cannot be steered once started (the system
  // browser's app window) opens it at creation; others wait for navigate().
  std::string url;
};

// A native window that shows the interface. Debian: a GTK window with a WebKitGTK view
// from the GUI plugin (window_host_posix.cpp loads it, gui_gtk/window.cpp is in it).
// Windows: Microsoft Edge as an app window (window_host_win.cpp); a WebView2 host would be
// one more implementation of this interface.
class WindowHost {
public:
  virtual ~WindowHost() = default;
  // Creates the window on the calling (main) thread; false means no window exists.
  virtual bool create(const WindowOptions &options) = 0;
  // Sets the client area without a size constraint (the window stays resizable).
  virtual void setSize(int width, int height) = 0;
  virtual void navigate(const std::string &url) = 0;
  // Runs the message loop; returns when the user closed the window.
  virtual void run() = 0;
  // Asks the window to close; harmless when it is already gone.
  virtual void destroy() = 0;
};

// This platform's window host. Where no window can exist (Debian: no display, or the GUI
// plugin does not load) one whose create always reports "no window".
std::unique_ptr<WindowHost> makeWindowHost();

} // namespace app
