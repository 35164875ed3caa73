#pragma once

#include <memory>
#include <string>

namespace app {

struct WindowOptions {
  std::string title;
  int width = 1240;
  int height = 820;
  std::string iconPng; // the window icon, PNG bytes ("" for none)
};

// A native window that shows the interface.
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

// The GUI plugin's window when a display exists and the plugin loads; otherwise a host
// whose create always reports "no window".
std::unique_ptr<WindowHost> makeWindowHost();

// What the GUI plugin exports: a function returning a new window host.
inline constexpr const char *kWindowHostSymbol = "yorvi_gui_window_host_v1";

} // namespace app
