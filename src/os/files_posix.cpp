#include "os/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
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

const char kPathSeparator = '/';

bool isPathSeparator(char c) {
  return c == '/';
}

std::size_t pathRootLength(std::string_view path) {
  return path.starts_with('/') ? 1 : 0;
}

bool pathWithin(std::string_view folder, std::string_view path) {
  while (folder.size() > 1 && folder.back() == '/') {
    folder.remove_suffix(1);
  }
  if (folder.empty() || !path.starts_with(folder)) {
    return false;
  }
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::string allowedFileName(std::string name) {
  return name;
}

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

int openRead(const std::string &path, bool followLink) {
  // Non-blocking: a FIFO planted at the path must not hang the caller.
  return ::open(path.c_str(),
                O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
}

namespace {

void describe(const struct stat &st, FileInfo &out) {
  out.type = S_ISREG(st.st_mode)   ? FileInfo::Regular
             : S_ISDIR(st.st_mode) ? FileInfo::Directory
             : S_ISLNK(st.st_mode) ? FileInfo::Link
                                   : FileInfo::Other;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mode = st.st_mode & 07777;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.file = static_cast<std::uint64_t>(st.st_ino);
}

} // namespace

int statPath(const std::string &path, FileInfo &out, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return -1;
  }
  describe(st, out);
  return 0;
}

int statFile(int fd, FileInfo &out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return -1;
  }
  describe(st, out);
  return 0;
}

std::int64_t readSome(int fd, void *buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

std::int64_t readAt(int fd, void *buf, std::size_t n, std::int64_t offset) {
  while (true) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

std::int64_t writeSome(int fd, const void *buf, std::size_t n) {
  while (true) {
    const ssize_t put = ::write(fd, buf, n);
    if (put >= 0 || errno != EINTR) {
      return put;
    }
  }
}

std::int64_t seek(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}

int truncateFile(int fd, std::int64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

int syncFile(int fd) {
  return ::fsync(fd);
}

int closeFile(int fd) {
  return ::close(fd);
}

int setMode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

std::int64_t copyRange(int src, std::int64_t *offset, int dst, std::size_t n) {
  while (true) {
    off_t from = static_cast<off_t>(*offset);
    const ssize_t got = ::copy_file_range(src, &from, dst, nullptr, n, 0);
    if (got >= 0) {
      *offset = from;
      return got;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

int replaceFile(const char *from, const char *to) {
  return ::rename(from, to);
}

void syncFolder(const std::string &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

int removeFile(const std::string &path) {
  return ::unlink(path.c_str());
}

int makeFolder(const std::string &path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

std::string resolvePath(const std::string &path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return {};
  }
  return buf;
}

} // namespace os
