#include "os/locale.h"

#include "os/win.h"

namespace os {

std::optional<std::string> fromGB18030(std::string_view in) {
  if (in.empty()) {
    return std::string();
  }
  // Windows has GB18030 as code page 54936; where it is missing (Wine has none) GBK, its
  // two-byte part and what the platforms send, still decodes, and four-byte forms fail.
  static const UINT kGB18030 = IsValidCodePage(54936) ? 54936 : 936;
  const int size = static_cast<int>(in.size());
  const int n = MultiByteToWideChar(kGB18030, MB_ERR_INVALID_CHARS, in.data(), size, nullptr, 0);
  if (n <= 0) {
    return std::nullopt;
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(kGB18030, MB_ERR_INVALID_CHARS, in.data(), size, wide.data(), n);
  return win::narrow(wide);
}

} // namespace os
