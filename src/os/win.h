#pragma once

// Helpers shared by the Windows implementations of the seams (only built for Windows).
#include <windows.h>

#include <string>
#include <string_view>

namespace os::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path for the wide file functions: UTF-16, '/' turned into '\', and an absolute path
// given the "\\?\" prefix so that it may pass MAX_PATH.
std::wstring longPath(std::string_view utf8);

// The errno value that best matches a Win32 error code (EIO when none does).
int errnoFrom(DWORD error);
// Sets errno from GetLastError() and returns -1, for the POSIX-shaped seams.
int failWithLastError();

} // namespace os::win
