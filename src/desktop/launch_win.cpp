#include "desktop/launch_win.h"

#include "desktop/desktop.h"
#include "desktop/win_args.h"
#include "os/win.h"

namespace desktop {
namespace win {

std::wstring findProgram(std::string_view name) {
  if (name.empty()) {
    return {};
  }
  std::wstring wide = os::win::widen(name);
  if (name.find_first_of("\\/:") != std::string_view::npos) {
    for (wchar_t &c : wide) {
      if (c == L'/') {
        c = L'\\';
      }
    }
    return wide;
  }
  // The working directory after the system folders: a file planted there must not stand in
  // for explorer.exe. Once for the process; the call only fails when already made permanent.
  static const bool safeSearch = SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE);
  (void)safeSearch;
  std::wstring found(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                found.data(), nullptr);
    if (n == 0) {
      return {};
    }
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.assign(n, L'\0'); // n counts the terminating NUL here
  }
  return {};
}

HANDLE startProcess(const std::wstring &program, const std::wstring &commandLine) {
  std::wstring line = commandLine; // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

} // namespace win

bool spawnDetached(std::vector<std::string> argv) {
  if (argv.empty()) {
    return false;
  }
  const std::wstring program = win::findProgram(argv[0]);
  if (program.empty()) {
    return false;
  }
  HANDLE process = win::startProcess(program, os::win::widen(winargs::commandLine(argv)));
  if (process == nullptr) {
    return false;
  }
  CloseHandle(process); // not waited for: the process runs on by itself
  return true;
}

} // namespace desktop
