/*
 * Builds file URIs; slashes stay unescaped, so the path keeps its folder structure.
 */
#include "desktop/desktop.h"
#include "util/percent.h"

namespace desktop {

std::string fileURI(const std::string &absolutePath) {
  return "file://" + util::percentEncode(absolutePath, [](unsigned char c) {
           return util::unreservedByte(c) || c == '/';
         });
}

} // namespace desktop
