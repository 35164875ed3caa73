#include "os/thread_name.h"

#include "os/win.h"

namespace os {

void nameThisThread(const char *name) {
  // Windows 10 1607 and later; looked up rather than imported, so the program still starts
  // where kernel32 lacks it.
  using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) {
    set(GetCurrentThread(), win::widen(name).c_str());
  }
}

bool renameThreads(std::string_view, const char *) {
  // The libraries of the Windows build name none of their threads (libmicrohttpd does so
  // only when built with MSVC): there is nothing to wait for.
  return true;
}

} // namespace os
