/*
 * Answers each file system query with one POSIX call.
 */
#include "os/disk.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace os {

std::int64_t freeSpace(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) {
    return -1;
  }
  // f_bavail excludes blocks reserved for root; widening before multiplying avoids overflow in
  // 32-bit types.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

long longestFileName(const std::string &dir) {
  return ::pathconf(dir.c_str(), _PC_NAME_MAX);
}

} // namespace os
