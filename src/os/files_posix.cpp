#include "os/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

// True when the descriptor is the file that `path` names now (not one removed or replaced
// after it was opened).
bool stillAt(int fd, const std::string &path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// A lock taken without waiting; EWOULDBLOCK becomes EBUSY.
bool lockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      errno = EBUSY;
    }
    return false;
  }
  return true;
}

} // namespace

// Ownership is an advisory lock (flock) on the open file. Between creating a file and locking
// it another process may take it for a leftover and remove it; the creator then finds its
// file gone from the path and creates a new one.
int createOwned(const std::string &path, unsigned mode) {
  for (int tries = 0; tries < 64; ++tries) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
      return -1;
    }
    if (lockNow(fd) && stillAt(fd, path)) {
      return fd;
    }
    ::close(fd);
    // Removed by a process that saw a leftover before the lock was taken: a new file goes in.
  }
  errno = EBUSY;
  return -1;
}

int removeUnowned(const std::string &path) {
  for (int tries = 0; tries < 64; ++tries) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        return 0;
      }
      // A link, a socket or anything else that cannot be opened as a file is no one's.
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return 0;
      }
      return -1;
    }
    if (!lockNow(fd)) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    if (!stillAt(fd, path)) {
      ::close(fd); // replaced meanwhile: look at the new one
      continue;
    }
    // Removed while locked, so no owner can have it.
    const int rc = ::unlink(path.c_str());
    const int err = errno;
    ::close(fd);
    if (rc == 0 || err == ENOENT) {
      return 0;
    }
    errno = err;
    return -1;
  }
  errno = EBUSY;
  return -1;
}

} // namespace os
