#include "os/locale.h"

#include "os/win.h"

namespace os {

std::optional<std::string> fromGB18030(std::string_view in) {
  if (in.empty()) {
    return std::string();
  }
  constexpr UINT kGB18030 = 54936;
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
