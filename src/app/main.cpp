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

// Help, the version or a bad command line: answered before anything starts.
int answerWithoutService(const app::ParseResult &parsed, const std::string &program) {
  switch (parsed.outcome) {
  case app::ParseOutcome::Help:
    std::cerr << app::usageText(program);
    return 0;
  case app::ParseOutcome::Version:
    std::fputs(app::versionText().c_str(), stdout);
    return 0;
  case app::ParseOutcome::Error:
  case app::ParseOutcome::Run:
    break;
  }
  std::cerr << parsed.message << "\n" << app::usageText(program);
  return 2;
}

struct Service {
  std::unique_ptr<server::Server> server;
  std::unique_ptr<server::HttpService> http;
  std::string address;
};

// The service on its port, answering; ends the process when it cannot start.
Service startService(downloader::Engine &engine, const server::AssetTree &assets,
                     std::int64_t port) {
  // The user's own files go where the window keeps its web data: a folder named after the
  // executable in the user's data folder.
  const std::string exe = util::executablePath();
  const std::string userData =
      util::joinPath(util::userDataHome(), exe.empty() ? "yorvi-downloader" : util::baseName(exe));
  Service s;
  s.server =
      server::NewServer(engine, &assets, app::chooseScriptPaths(util::executableDir(), userData));

  // Every connection holds a descriptor: the service's connection bound, not a default
  // limit of 1024, decides when clients wait.
  os::raiseDescriptorLimit();
  auto listener = app::bindListener(port);
  if (!listener) {
    fatal("绑定本地网络端口失败: " + listener.error().text());
  }
  s.server->setListenPort(listener->port);
  server::Server *service = s.server.get();
  auto http = server::HttpService::start(
      listener->fd,
      [service](server::Request &req, server::Reply &res) { service->serve(req, res); },
      [service](const server::Request &req) { return service->mayWait(req); }, {},
      [service](const server::Request &req, server::Reply &res) {
        return service->screen(req, res);
      });
  if (!http) {
    fatal("HTTP 服务异常退出: " + http.error().text());
  }
  s.http = std::move(*http);
  s.address = "http://127.0.0.1:" + std::to_string(listener->port);
  return s;
}

// The page in the program's window until the user closes it; without a window, in the
// system's browser, and the service runs until it is stopped.
void showPage(const server::AssetTree &assets, const std::string &address) {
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
  window->destroy();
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
  const auto parsed = app::parseOptions(args);
  if (parsed.outcome != app::ParseOutcome::Run) {
    return answerWithoutService(parsed, program);
  }
  const app::Options opts = parsed.options;
  if (!opts.headless) {
    desktop::prepareWebProcessEnvironment(); // no thread runs yet
  }

  auto engine = downloader::NewEngine(downloader::kDefaultJobs);

  const server::AssetTree &assets = server::embeddedAssets();
  if (assets.file("index.html") == nullptr) {
    fatal("无法加载嵌入的前端资源: index.html missing from the embedded tree");
  }
  Service service = startService(*engine, assets, opts.port);
  std::printf("♪ Brisel音乐下载器服务已启动: %s\n", service.address.c_str());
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
    service.http->stopAccepting();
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

  showPage(assets, service.address);
  // The user closed the window: stop serving and the downloads, then end the process.
  shutdown();
}
