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

// A native window that shows the interface. Each backend lives in its own file.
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

// The backend this build carries. Without one, create always reports "no window".
std::unique_ptr<WindowHost> makeWindowHost();

} // namespace app
