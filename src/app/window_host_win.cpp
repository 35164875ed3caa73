// The window on Windows: Microsoft Edge as an app window (no tabs, no address bar) on a
// profile of the program's own, so the process started is the browser that owns the window
// and ends when the user closes it.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "app/window_host.h"
#include "desktop/launch_win.h"
#include "desktop/win_args.h"
#include "os/win.h"
#include "util/log.h"

namespace app {
namespace {

std::wstring environment(const wchar_t *name) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n >= value.size()) {
    value.assign(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
  }
  value.resize(n < value.size() ? n : 0);
  return value;
}

bool isFile(const std::wstring &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The default value of Edge's App Paths entry under `root`, in the given registry view.
std::wstring appPathsEntry(HKEY root, DWORD view) {
  const wchar_t *key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  const DWORD flags = RRF_RT_REG_SZ | view; // a REG_EXPAND_SZ value comes back expanded
  DWORD size = 0;
  if (RegGetValueW(root, key, nullptr, flags, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, nullptr, flags, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcslen(value.c_str()));
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    value = value.substr(1, value.size() - 2); // some installers write it quoted
  }
  return value;
}

// msedge.exe from the registry, else from its usual install folders; "" when none exists.
// `looked` lists the places tried.
std::wstring findEdge(std::string &looked) {
  std::vector<std::wstring> candidates;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (DWORD view : {DWORD{RRF_SUBKEY_WOW6464KEY}, DWORD{RRF_SUBKEY_WOW6432KEY}}) {
      if (std::wstring entry = appPathsEntry(root, view); !entry.empty()) {
        candidates.push_back(std::move(entry));
      }
    }
  }
  looked = "App Paths\\msedge.exe";
  const wchar_t *under = L"\\Microsoft\\Edge\\Application\\msedge.exe";
  for (const wchar_t *folder : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    if (std::wstring base = environment(folder); !base.empty()) {
      candidates.push_back(base + under);
    }
  }
  for (const auto &path : candidates) {
    if (isFile(path)) {
      return path;
    }
    looked += ", " + os::win::narrow(path);
  }
  return {};
}

// "%APPDATA%\<program file name>": where the window keeps its web data, as on Debian.
std::wstring profileFolder() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  const std::size_t slash = exe.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? exe : exe.substr(slash + 1);
  if (name.empty()) {
    name = L"yorvi-downloader.exe";
  }
  std::wstring base = environment(L"APPDATA");
  if (base.empty()) {
    base = environment(L"USERPROFILE") + L"\\AppData\\Roaming";
  }
  return base + L"\\" + name;
}

BOOL CALLBACK closeIfOwned(HWND window, LPARAM pid) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(pid) && IsWindowVisible(window)) {
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

class EdgeAppWindowHost final : public WindowHost {
public:
  ~EdgeAppWindowHost() override { release(); }

  bool create(const WindowOptions &options) override {
    std::string looked;
    const std::wstring edge = findEdge(looked);
    if (edge.empty()) {
      util::logLine("无法加载窗口组件: no Microsoft Edge (looked at " + looked + ")");
      return false;
    }
    const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - options.width) / 2);
    const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - options.height) / 2);
    const std::vector<std::string> argv = {
        os::win::narrow(edge),
        "--app=" + options.url,
        "--user-data-dir=" + os::win::narrow(profileFolder()),
        "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
        "--window-position=" + std::to_string(x) + "," + std::to_string(y),
        "--no-first-run",
    };
    process_ =
        desktop::win::startProcess(edge, os::win::widen(desktop::winargs::commandLine(argv)));
    if (process_ == nullptr) {
      util::logLine("无法加载窗口组件: " + argv[0] + " not started (error " +
                    std::to_string(GetLastError()) + ")");
      return false;
    }
    return true;
  }

  // The size and the page were given when the browser started; its window takes no orders
  // from another process afterwards.
  void setSize(int, int) override {}
  void navigate(const std::string &) override {}

  void run() override {
    if (process_ != nullptr) {
      WaitForSingleObject(process_, INFINITE);
    }
  }

  void destroy() override {
    if (process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      EnumWindows(closeIfOwned, static_cast<LPARAM>(GetProcessId(process_)));
    }
    release();
  }

private:
  void release() {
    if (process_ != nullptr) {
      CloseHandle(process_);
      process_ = nullptr;
    }
  }

  HANDLE process_ = nullptr;
};

} // namespace

std::unique_ptr<WindowHost> makeWindowHost() {
  return std::make_unique<EdgeAppWindowHost>();
}

} // namespace app
