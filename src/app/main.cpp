#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/options.h"
#include "app/startup.h"
#include "app/window_host.h"
#include "desktop/desktop.h"
#include "downloader/engine.h"
#include "server/server.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

[[noreturn]] void fatal(const std::string &message) {
  util::logLine(message);
  std::exit(1);
}

[[noreturn]] void waitForever() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

} // namespace

int main(int argc, char **argv) {
  const std::string program = util::baseName(argc > 0 ? argv[0] : "yorvi-downloader");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = app::parseOptions(args);
  if (parsed.outcome == app::ParseOutcome::Help) {
    std::cerr << app::usageText(program);
    return 0;
  }
  if (parsed.outcome == app::ParseOutcome::Error) {
    std::cerr << parsed.message << "\n" << app::usageText(program);
    return 2;
  }
  const app::Options opts = parsed.options;

  auto engine = downloader::NewEngine(3);

  const server::AssetTree &assets = server::embeddedAssets();
  if (assets.file("index.html") == nullptr) {
    fatal("无法加载嵌入的前端资源: index.html missing from the embedded tree");
  }

  const std::string scriptPath = app::chooseScriptPath(util::executableDir());
  auto service = server::NewServer(*engine, &assets, scriptPath);

  httplib::Server http;
  // Handlers block for seconds (platform calls, dialogs): give them plenty of threads.
  http.new_task_queue = [] { return new httplib::ThreadPool(48); };
  http.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes: without this, Nagle's algorithm and delayed
  // acknowledgements hold small replies back by 40 ms.
  http.set_tcp_nodelay(true);

  auto port = app::bindListener(http, opts.port);
  if (!port) {
    fatal("绑定本地网络端口失败: " + port.error().text());
  }
  service->setListenPort(*port);
  service->Handler(http);

  const std::string address = "http://127.0.0.1:" + std::to_string(*port);
  std::printf("♪ Brisel音乐下载器服务已启动: %s\n", address.c_str());
  std::fflush(stdout);

  std::atomic<bool> closing{false};
  std::thread serving([&http, &closing] {
    if (!http.listen_after_bind() && !closing.load()) {
      util::logLine("HTTP 服务异常退出: listener stopped");
    }
  });

  if (opts.headless) {
    std::printf("处于无窗口服务模式，请在浏览器中打开以上地址。\n");
    std::fflush(stdout);
    waitForever();
  }

  auto window = app::makeWindowHost();
  const std::string_view *icon = assets.file("logo.png");
  if (!window->create(app::WindowOptions{"Brisel音乐下载器 ♪", 1240, 820,
                                         icon != nullptr ? std::string(*icon) : ""})) {
    std::printf("正在打开系统浏览器...\n");
    std::fflush(stdout);
    desktop::openWithDefault(address); // one argument of its own, never through a shell
    waitForever();
  }
  window->setSize(1240, 820);
  window->navigate(address);
  window->run();

  // The user closed the window: stop serving and end the process; running downloads are
  // abandoned where they stand.
  closing.store(true);
  if (http.is_running()) {
    http.stop();
  }
  window->destroy();
  serving.join();
  std::fflush(stdout);
  std::_Exit(0);
}
