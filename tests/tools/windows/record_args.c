/* A stand-in for a program that yorvi-downloader starts on Windows (explorer.exe, msedge.exe,
 * rundll32.exe): appends its own name and command line, UTF-8, one line per start, to
 * %YORVI_RECORD_DIR%\started.txt. Then it waits while %YORVI_RECORD_DIR%\<name>.hold exists,
 * so a test decides when a stand-in browser window "closes". */
#define WIN32_LEAN_AND_MEAN
#include <wchar.h>
#include <windows.h>

int wmain(void) {
  wchar_t dir[MAX_PATH], self[MAX_PATH], path[MAX_PATH * 2];
  if (!GetEnvironmentVariableW(L"YORVI_RECORD_DIR", dir, MAX_PATH)) {
    return 2;
  }
  GetModuleFileNameW(NULL, self, MAX_PATH);
  const wchar_t *name = wcsrchr(self, L'\\') ? wcsrchr(self, L'\\') + 1 : self;
  wchar_t line[32768];
  _snwprintf(line, 32767, L"%ls\t%ls\n", name, GetCommandLineW());
  line[32767] = 0;
  char utf8[65536 * 2];
  const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, NULL, NULL);
  _snwprintf(path, MAX_PATH * 2, L"%ls\\started.txt", dir);
  HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD put;
    WriteFile(h, utf8, (DWORD)(n > 0 ? n - 1 : 0), &put, NULL);
    CloseHandle(h);
  }
  _snwprintf(path, MAX_PATH * 2, L"%ls\\%ls.hold", dir, name);
  while (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
    Sleep(100);
  }
  return 0;
}
