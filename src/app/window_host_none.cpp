#include "app/window_host.h"

namespace app {
namespace {

// Used until a native backend exists: start-up then opens the system browser.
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
  return std::make_unique<NoWindowHost>();
}

} // namespace app
