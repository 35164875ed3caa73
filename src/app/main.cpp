#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/options.h"
#include "app/startup.h"
#include "app/window_host.h"
#include "cli/cli.h"
#include "desktop/desktop.h"
#include "downloader/engine.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/terminal.h"
#include "os/thread_name.h"
#include "server/http_service.h"
#include "server/server.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/memory.h"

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
  util::useOneHeap(); // so the quiet-time trim can give a burst's memory back
  os::prepareConsole();
  std::vector<std::string> args = os::commandLine(argc, argv);
  const std::string program = util::baseName(args.empty() ? "yorvi-downloader" : args[0]);
  if (!args.empty()) {
    args.erase(args.begin());
  }
  if (!args.empty() && cli::isCommand(args[0])) {
    return cli::run(program, args);
  }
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

  auto engine = downloader::NewEngine(downloader::kDefaultJobs);

  const server::AssetTree &assets = server::embeddedAssets();
  if (assets.file("index.html") == nullptr) {
    fatal("无法加载嵌入的前端资源: index.html missing from the embedded tree");
  }

  // The user's own files go where the window keeps its web data: a folder named after the
  // executable in the user's data folder.
  const std::string exe = util::executablePath();
  const std::string userData =
      util::joinPath(util::userDataHome(), exe.empty() ? "yorvi-downloader" : util::baseName(exe));
  auto service =
      server::NewServer(*engine, &assets, app::chooseScriptPaths(util::executableDir(), userData));

  // Every connection holds a descriptor: the service's connection bound, not a default
  // limit of 1024, decides when clients wait.
  os::raiseDescriptorLimit();
  auto listener = app::bindListener(opts.port);
  if (!listener) {
    fatal("绑定本地网络端口失败: " + listener.error().text());
  }
  const int port = listener->port;
  service->setListenPort(port);
  auto http = server::HttpService::start(
      listener->fd,
      [&service](server::Request &req, server::Reply &res) { service->serve(req, res); },
      [&service](const server::Request &req) { return service->mayWait(req); }, {},
      [&service](const server::Request &req, server::Reply &res) {
        return service->screen(req, res);
      });
  if (!http) {
    fatal("HTTP 服务异常退出: " + http.error().text());
  }

  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::printf("♪ Brisel音乐下载器服务已启动: %s\n", address.c_str());
  std::fflush(stdout);

  // Ends the process: no new requests, every transfer stopped and its temporary file gone.
  // Whoever comes second (signal or closed window) waits for the first to end the process.
  std::atomic_flag ending;
  auto shutdown = [&] {
    if (ending.test_and_set()) {
      waitForever();
    }
    // A transfer or look-up that does not stop in time must not keep the process alive.
    std::thread([] {
      os::nameThisThread("exit-deadline");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    (*http)->stopAccepting();
    engine->Shutdown();
    std::fflush(stdout);
    std::_Exit(0);
  };
  // Interrupt, terminate and hang-up (on Windows the console's Ctrl-C, close, log-off and
  // shutdown) end the service in order; without a console a window's close does.
  const bool stopsCaught = os::catchStopRequests();

  if (opts.headless) {
    std::printf("处于无窗口服务模式，请在浏览器中打开以上地址。\n");
    std::fflush(stdout);
    os::waitForStopRequest(); // for ever when nothing could be caught
    shutdown();
  }
  if (stopsCaught) {
    os::onStopRequest("stop-signals", [&shutdown] { shutdown(); });
  }

  auto window = app::makeWindowHost();
  const std::string_view *icon = assets.file("logo.png");
  if (!window->create(app::WindowOptions{"Brisel音乐下载器 ♪", 1240, 820,
                                         icon != nullptr ? std::string(*icon) : "", address})) {
    std::printf("正在打开系统浏览器...\n");
    std::fflush(stdout);
    desktop::openWithDefault(address); // one argument of its own, never through a shell
    waitForever();
  }
  window->setSize(1240, 820);
  window->navigate(address);
  window->run();

  // The user closed the window: stop serving and the downloads, then end the process.
  window->destroy();
  shutdown();
}
