/*
 * Converts GB18030 to UTF-8 through iconv, growing the output until the input fits.
 */
#include "os/locale.h"

#include <cerrno>
#include <iconv.h>

namespace os {

std::optional<std::string> fromGB18030(std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  // Only a first guess, never zero, so that doubling works even for tiny input.
  std::string out(in.size() * 2 + 16, '\0');
  char *src = const_cast<char *>(in.data());
  std::size_t srcLeft = in.size();
  std::size_t used = 0;
  bool ok = true;
  while (srcLeft > 0) {
    char *dst = out.data() + used;
    std::size_t dstLeft = out.size() - used;
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno != E2BIG) {
      ok = false; // EILSEQ or EINVAL: not GB18030
      break;
    }
    // iconv has moved `src` past the converted bytes, so the next round appends at `used`.
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  if (!ok) {
    return std::nullopt;
  }
  out.resize(used);
  return out;
}

} // namespace os
