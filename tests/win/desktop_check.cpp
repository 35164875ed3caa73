// Drives the Windows desktop layer and window host against stand-ins (args_echo.exe copied
// as explorer.exe, rundll32.exe and msedge.exe) and checks what each one was started with.
// Built and run under Wine by desktop_wine_check.sh.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/window_host.h"
#include "desktop/desktop.h"
#include "os/win.h"

// The program's log goes to a list the checks can read.
namespace util {
// Grows with each logged line; checkWindowHost() empties it just before the call whose message it
// looks at.
std::vector<std::string> loggedLines;
void logLine(std::string_view message) {
  loggedLines.emplace_back(message);
}
} // namespace util

namespace {

// Decides the last line printed and the exit code of main().
int failures = 0;

// Prints one line per check, with the detail only on failure, and carries on, so one failure
// doesn't hide the results after it.
void check(bool ok, const std::string &what, const std::string &detail = "") {
  std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), ok || detail.empty() ? "" : ": ",
              ok ? "" : detail.c_str());
  if (!ok) {
    ++failures;
  }
}

// Both folders are filled in by main() before the first check runs.
std::string dir;  // this program's folder (UTF-8, backslashes)
std::string work; // a scratch folder beside it

void setEnv(const char *name, const std::string &value) {
  SetEnvironmentVariableW(os::win::widen(name).c_str(), os::win::widen(value).c_str());
}

void copyStandIn(const std::string &to) {
  // FALSE lets the copy replace one left from an earlier run.
  CopyFileW(os::win::widen(dir + "\\args_echo.exe").c_str(), os::win::widen(to).c_str(), FALSE);
}

struct Echo {
  std::string line;
  std::vector<std::string> args;
};

// Points the stand-ins at a fresh output file.
std::string expectEcho(const std::string &name) {
  const std::string out = work + "\\" + name + ".txt";
  // Without this, readEcho() could find the answer of an earlier start under the same name and
  // report it as the new one.
  DeleteFileW(os::win::widen(out).c_str());
  setEnv("YORVI_ECHO_OUT", out);
  return out;
}

bool readEcho(const std::string &out, Echo &echo) {
  // Up to 200 tries 50 ms apart, so about ten seconds before a start counts as failed.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(out, std::ios::binary);
    if (in) {
      std::string l;
      // One argument per line, so an argument holding a line break would be cut; the test
      // arguments contain none.
      while (std::getline(in, l)) {
        if (l.starts_with("line:")) {
          echo.line = l.substr(5);
        } else if (l.starts_with("arg:")) {
          echo.args.push_back(l.substr(4));
        }
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The brackets make empty arguments and blanks at the ends visible in a failure message.
std::string show(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &a : v) {
    s += "[" + a + "]";
  }
  return s;
}

void checkSpawn() {
  // Besides blanks, quotes and backslashes, the list has %PATH% and ^&|<>, which would not arrive
  // unchanged if a command shell took part.
  const std::vector<std::string> tricky = {
      "a b",    "",   "晴天 周杰伦", R"(C:\Program Files\)", R"(say "hi")", R"(a\"b)", R"(a\\"b c)",
      "tab\tx", "\\", R"(D:\音乐\)", "--flag=x y",           "%PATH%",      "^&|<>",
  };
  // The name must work with and without its .exe ending.
  for (const char *program : {"args_echo.exe", "args_echo"}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    const std::string out = expectEcho("spawn");
    const bool started = desktop::spawnDetached(argv);
    check(started, std::string("spawnDetached starts ") + program + " from the search path");
    Echo echo;
    if (started && readEcho(out, echo)) {
      // Leaves out the program's name, which tricky doesn't contain; the test for an empty list
      // keeps begin() from being moved past the end.
      const std::vector<std::string> got(echo.args.begin() + (echo.args.empty() ? 0 : 1),
                                         echo.args.end());
      check(got == tricky, "arguments read back unchanged by CommandLineToArgvW",
            "line " + echo.line + " args " + show(got));
    } else {
      check(false, std::string("stand-in wrote its arguments for ") + program);
    }
  }
  check(!desktop::spawnDetached({"no-such-program-here.exe", "x"}), "a missing program: false");
  check(!desktop::spawnDetached({}), "no program: false");
}

void checkOpeners() {
  copyStandIn(dir + "\\rundll32.exe");
  copyStandIn(dir + "\\explorer.exe");

  const std::string url = "http://127.0.0.1:45678/";
  std::string out = expectEcho("rundll32");
  desktop::openWithDefault(url);
  Echo echo;
  const bool wrote = readEcho(out, echo);
  // The size is tested before the elements, so a short answer fails the check without reading past
  // the end.
  check(wrote && echo.args.size() == 3 && echo.args[0] == "rundll32.exe" &&
            echo.args[1] == "url.dll,FileProtocolHandler" && echo.args[2] == url,
        "browser fall-back: rundll32 url.dll,FileProtocolHandler <url>",
        echo.line + " " + show(echo.args));

  struct Case {
    std::string path;
    bool file;
    // Starts with the blank that separates the program from its arguments.
    std::string tail;
  } cases[] = {
      {"C:/音乐 下载/周杰伦 - 晴天.mp3", true, R"( /select,"C:\音乐 下载\周杰伦 - 晴天.mp3")"},
      {"C:/音乐 下载/", false, R"( "C:\音乐 下载")"},
      {"D:/", false, R"( D:\)"},
  };
  // The raw line is compared, not the parsed arguments: the place of the quotes after /select,
  // matters here and parsing would lose it.
  for (const auto &c : cases) {
    out = expectEcho("explorer");
    if (c.file) {
      desktop::showItem(c.path);
    } else {
      desktop::openFolder(c.path);
    }
    Echo e;
    const std::string exe = dir + "\\explorer.exe";
    const bool wroteLine = readEcho(out, e);
    // The program's path may be written with or without quotes; only the rest of the line is
    // fixed.
    check(wroteLine && (e.line == "\"" + exe + "\"" + c.tail || e.line == exe + c.tail),
          "explorer.exe from the program's folder, command line ..." + c.tail, e.line);
  }
  DeleteFileW(os::win::widen(dir + "\\rundll32.exe").c_str());
  DeleteFileW(os::win::widen(dir + "\\explorer.exe").c_str());
}

const wchar_t *kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

void checkWindowHost() {
  const std::string url = "http://127.0.0.1:45678";
  // The install folders all point at an empty place and the registry entry goes, so a browser
  // installed on the machine can't turn the "no Edge" case into a success.
  const std::string empty = work + "\\nothing";
  CreateDirectoryW(os::win::widen(empty).c_str(), nullptr);
  setEnv("ProgramFiles(x86)", empty);
  setEnv("ProgramFiles", empty);
  setEnv("LOCALAPPDATA", empty);
  // The blank in this name makes the profile option below need quoting.
  setEnv("APPDATA", work + "\\roaming dir");
  RegDeleteTreeW(HKEY_CURRENT_USER, kAppPaths);

  {
    auto host = app::makeWindowHost();
    util::loggedLines.clear();
    check(!host->create(app::WindowOptions{"t", 1240, 820, "", url}), "no Edge: no window");
    check(!util::loggedLines.empty() &&
              util::loggedLines[0].starts_with("无法加载窗口组件: no Microsoft Edge"),
          "no Edge: logged", util::loggedLines.empty() ? "" : util::loggedLines[0]);
  }

  // Centres the window: a screen 1920 wide gives (1920 - 1240) / 2 = 340. On a screen smaller than
  // the window the result would be negative, so it stops at 0.
  const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - 1240) / 2);
  const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - 820) / 2);
  // The whole vector in order, program first. The profile folder is named after the running
  // program, here desktop_check.exe.
  auto expectArgs = [&](const std::string &edge) {
    return std::vector<std::string>{
        edge,
        "--app=" + url,
        "--user-data-dir=" + work + "\\roaming dir\\desktop_check.exe",
        "--window-size=1240,820",
        "--window-position=" + std::to_string(x) + "," + std::to_string(y),
        "--no-first-run",
    };
  };

  // The install folder under %LOCALAPPDATA%, then the App Paths entry, which wins.
  const std::string local = work + "\\local app data";
  // CreateDirectoryW makes a single level per call, so the parents have to come first.
  CreateDirectoryW(os::win::widen(local).c_str(), nullptr);
  CreateDirectoryW(os::win::widen(local + "\\Microsoft").c_str(), nullptr);
  CreateDirectoryW(os::win::widen(local + "\\Microsoft\\Edge").c_str(), nullptr);
  CreateDirectoryW(os::win::widen(local + "\\Microsoft\\Edge\\Application").c_str(), nullptr);
  const std::string localEdge = local + "\\Microsoft\\Edge\\Application\\msedge.exe";
  copyStandIn(localEdge);
  setEnv("LOCALAPPDATA", local);
  const std::string registered = work + "\\app paths 浏览器\\msedge.exe";
  CreateDirectoryW(os::win::widen(work + "\\app paths 浏览器").c_str(), nullptr);
  copyStandIn(registered);

  // The order matters: the local copy is tried while no registry entry exists, then stays in place
  // to show that the entry is preferred.
  for (const bool viaRegistry : {false, true}) {
    const std::string edge = viaRegistry ? registered : localEdge;
    if (viaRegistry) {
      // The value is stored in quotes, so the started path is right only if they are taken off
      // again.
      const std::wstring value = L"\"" + os::win::widen(registered) + L"\"";
      RegSetKeyValueW(HKEY_CURRENT_USER, kAppPaths, nullptr, REG_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    const std::string name = viaRegistry ? "Edge from App Paths" : "Edge from %LOCALAPPDATA%";
    const std::string out = expectEcho("edge");
    setEnv("YORVI_ECHO_LINGER_MS", "1500");
    auto host = app::makeWindowHost();
    const auto start = std::chrono::steady_clock::now();
    const bool created = host->create(app::WindowOptions{"t", 1240, 820, "", url});
    check(created, name + ": window created");
    host->setSize(1240, 820);
    host->navigate(url);
    host->run();
    const auto waited = std::chrono::steady_clock::now() - start;
    host->destroy();
    // The second call checks that destroying twice does no harm.
    host->destroy();
    setEnv("YORVI_ECHO_LINGER_MS", "");
    Echo echo;
    const bool wrote = readEcho(out, echo);
    check(wrote && echo.args == expectArgs(edge), name + ": started with the options",
          echo.line + " " + show(echo.args));
    // 100 ms less than the linger time, to allow for timer slack.
    check(waited >= std::chrono::milliseconds(1400), name + ": run() waits for the browser to end");
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, kAppPaths);
}

} // namespace

int main(int argc, char **argv) {
  // "pick": one folder dialog, its answer on standard output, for a driver on the display.
  if (argc > 1 && std::string(argv[1]) == "pick") {
    auto picked = desktop::pickFolder("请选择音乐保存目录");
    std::printf(picked ? "PICKED:[%s]\n" : "PICK-ERROR:[%s]\n",
                picked ? picked->c_str() : picked.error().text().c_str());
    return 0;
  }
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  dir = os::win::narrow(path.substr(0, path.find_last_of(L'\\')));
  work = dir + "\\work";
  CreateDirectoryW(os::win::widen(work).c_str(), nullptr);

  checkSpawn();
  checkOpeners();
  checkWindowHost();
  std::printf("%s\n", failures == 0 ? "ALL PASSED" : "SOME FAILED");
  return failures == 0 ? 0 : 1;
}
