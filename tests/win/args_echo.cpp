// A stand-in for the programs the desktop layer starts (explorer.exe, rundll32.exe,
// msedge.exe): it writes the command line it was given, and the arguments CommandLineToArgvW
// reads from it, to the file YORVI_ECHO_OUT names, then lingers for YORVI_ECHO_LINGER_MS.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t *w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t *name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

} // namespace

int wmain() {
  const std::wstring out = env(L"YORVI_ECHO_OUT");
  if (out.empty()) {
    return 2;
  }
  const wchar_t *line = GetCommandLineW();
  std::string text = "line:" + utf8(line) + "\n";
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(line, &argc);
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    text += "arg:" + utf8(argv[i]) + "\n";
  }
  LocalFree(argv);
  // Written aside and renamed, so the checker never reads half a file.
  const std::wstring temp = out + L".part";
  HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return 3;
  }
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  MoveFileExW(temp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (const std::wstring linger = env(L"YORVI_ECHO_LINGER_MS"); !linger.empty()) {
    Sleep(static_cast<DWORD>(_wtoi(linger.c_str())));
  }
  return 0;
}
