/*
 * Turns UTF-8 text and paths into the UTF-16 that wide Windows calls take, UTF-16 back into UTF-8,
 * and Win32 error codes into errno values.
 */
#include "os/win.h"

#include <cerrno>

namespace os::win {

std::wstring widen(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
  if (utf8.empty()) {
    return {};
  }
  // The first call only measures and the second fills; with an explicit length, n counts no
  // terminator.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) {
    return {};
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring longPath(std::string_view utf8) {
  std::wstring w = widen(utf8);
  for (wchar_t &c : w) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  // Separators are converted first because Windows does not normalise a path behind the prefix.
  // "C:/a" becomes "\\?\C:\a" and "//srv/x" becomes "\\?\UNC\srv\x"; relative, drive-relative
  // ("C:a") and already prefixed paths get no prefix.
  const bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  const bool unc = w.starts_with(L"\\\\") && !w.starts_with(L"\\\\?\\");
  if (drive) {
    return L"\\\\?\\" + w;
  }
  if (unc) {
    return L"\\\\?\\UNC\\" + w.substr(2);
  }
  return w;
}

int errnoFrom(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
    return ENOENT;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_ACCESS_DENIED:
  case ERROR_WRITE_PROTECT:
    return EACCES;
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_USER_MAPPED_FILE:
    return EBUSY;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_DIRECTORY:
    return EINVAL;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_CANT_RESOLVE_FILENAME:
    return ELOOP;
  default:
    return EIO;
  }
}

// Call this straight after the failing call, since another Win32 call may replace the last error.
int failWithLastError() {
  errno = errnoFrom(GetLastError());
  return -1;
}

} // namespace os::win
