#include "os/disk.h"

#include "os/win.h"

#include <io.h>

namespace os {

std::int64_t freeSpace(int fd) {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    return -1;
  }
  // The folder the open file is in names its volume (a mounted folder included).
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= path.size()) {
    path.resize(n);
    n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (n == 0 || n >= path.size()) {
    return -1;
  }
  path.resize(n);
  const auto slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) {
    return -1;
  }
  path.resize(slash + 1); // a folder with its trailing backslash, as UNC paths need
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr) == 0) {
    return -1;
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

long longestFileName(const std::string &) {
  return 255;
}

} // namespace os
