#include "app/window_host.h"

#include "desktop/desktop.h"
#include "desktop/gui_plugin.h"
#include "util/log.h"

namespace app {
namespace {

// No window: start-up then opens the system browser.
class NoWindowHost final : public WindowHost {
public:
  bool create(const WindowOptions &) override { return false; }
  void setSize(int, int) override {}
  void navigate(const std::string &) override {}
  void run() override {}
  void destroy() override {}
};

} // namespace

std::unique_ptr<WindowHost> makeWindowHost() {
  // Without a display no window can open: the plugin's libraries are not worth loading.
  if (desktop::haveDisplay()) {
    auto make = desktop::guiSymbol(desktop::kWindowHostSymbol);
    if (make) {
      return std::unique_ptr<WindowHost>(reinterpret_cast<WindowHost *(*)()>(*make)());
    }
    util::logLine("无法加载窗口组件: " + make.error().text());
  }
  return std::make_unique<NoWindowHost>();
}

} // namespace app
