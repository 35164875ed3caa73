// The Windows desktop: the shell's folder dialogs, explorer.exe and the URL handler, linked
// in directly (no plugin on Windows).
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/launch_win.h"
#include "desktop/win_args.h"
#include "os/stop.h"
#include "os/thread_name.h"
#include "os/win.h"

namespace desktop {
namespace {

std::string hresultText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// Releases a COM interface when it goes.
template <class T> struct ComRef {
  T *p = nullptr;
  ComRef() = default;
  ComRef(const ComRef &) = delete;
  ComRef &operator=(const ComRef &) = delete;
  ~ComRef() {
    if (p != nullptr) {
      p->Release();
    }
  }
  T *operator->() const { return p; }
};

// An invisible top-most owner over the middle of the primary screen, where the window is: the
// dialog opens there (centred on its owner, or at its corner), and above the interface's
// window, which belongs to another process (the browser) that holds the foreground.
HWND makeOwner() {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  HWND owner = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"STATIC", L"", WS_POPUP,
                               width / 4, height / 4, width / 2, height / 2, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (owner != nullptr) {
    SetForegroundWindow(owner);
  }
  return owner;
}

// The folder picker of Windows Vista and later. nullopt when it cannot be created or set up,
// so that the older dialog is tried.
std::optional<util::Result<std::string>> pickWithItemDialog(const std::wstring &title, HWND owner) {
  ComRef<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog.p)))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog->GetOptions(&options)) ||
      FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) {
    return std::nullopt;
  }
  dialog->SetTitle(title.c_str());
  const HRESULT shown = dialog->Show(owner);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    return std::string();
  }
  if (FAILED(shown)) {
    return util::fail("folder dialog failed: " + hresultText(shown));
  }
  ComRef<IShellItem> item;
  if (const HRESULT hr = dialog->GetResult(&item.p); FAILED(hr)) {
    return util::fail("folder dialog gave no result: " + hresultText(hr));
  }
  PWSTR path = nullptr;
  if (const HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr)) {
    return util::fail("chosen folder has no path: " + hresultText(hr));
  }
  std::string picked = os::win::narrow(path);
  CoTaskMemFree(path);
  return picked;
}

// The older folder browser, for systems where the item dialog cannot be created.
util::Result<std::string> pickWithBrowseDialog(const std::wstring &title, HWND owner) {
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (chosen == nullptr) {
    return std::string(); // cancelled
  }
  std::wstring path(32768, L'\0');
  const bool ok =
      SHGetPathFromIDListEx(chosen, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT);
  CoTaskMemFree(chosen);
  if (!ok) {
    return util::fail("chosen folder has no path");
  }
  path.resize(wcslen(path.c_str()));
  return os::win::narrow(path);
}

util::Result<std::string> pickOnThisThread(const std::string &title) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(init)) {
    return util::fail("COM not initialised: " + hresultText(init));
  }
  const std::wstring wideTitle = os::win::widen(title);
  HWND owner = makeOwner();
  auto picked = pickWithItemDialog(wideTitle, owner);
  if (!picked) {
    picked = pickWithBrowseDialog(wideTitle, owner);
  }
  if (owner != nullptr) {
    DestroyWindow(owner);
  }
  CoUninitialize();
  return std::move(*picked);
}

// explorer.exe reads its command line by its own rules, so the line is built here rather
// than from an argument vector.
void startExplorer(const std::string &arguments) {
  const std::wstring explorer = win::findProgram("explorer.exe");
  if (explorer.empty()) {
    return;
  }
  const std::string line = winargs::quoteArgument(os::win::narrow(explorer)) + " " + arguments;
  if (HANDLE process = win::startProcess(explorer, os::win::widen(line))) {
    CloseHandle(process);
  }
}

} // namespace

// Edge, the window's browser, needs nothing set here.
void prepareWebProcessEnvironment() {}

bool haveDisplay() {
  return true;
}

util::Result<std::string> pickFolder(const std::string &title) {
  // A thread of its own: the dialog needs a single-threaded apartment and a message loop,
  // which the caller's thread (a service worker) does not have.
  util::Result<std::string> result;
  os::Thread([&] {
    os::nameThisThread("folder-dialog");
    result = pickOnThisThread(title);
  }).join();
  return result;
}

void openFolder(const std::string &absolutePath) {
  startExplorer(winargs::explorerArguments(absolutePath, false));
}

void showItem(const std::string &absolutePath) {
  startExplorer(winargs::explorerArguments(absolutePath, true));
}

void openWithDefault(const std::string &uri) {
  (void)spawnDetached({"rundll32.exe", "url.dll,FileProtocolHandler", uri});
}

} // namespace desktop
