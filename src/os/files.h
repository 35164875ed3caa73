#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Operating-system file primitives whose behaviour differs between platforms. Paths are
// UTF-8 ('/' separates folders on every platform; Windows also takes '\'). Descriptors are
// C runtime descriptors on both. Failures return -1 with errno set (Windows codes are mapped
// to errno values: a file held open by another program is EBUSY).
namespace os {

// The separator this platform writes between folders ('/'; '\\' on Windows), and whether a
// character separates folders ('/' everywhere, '\\' too on Windows).
extern const char kPathSeparator;
bool isPathSeparator(char c);
// Length of the root that starts `path` ("/"; "C:\\" or "\\\\server\\share\\" on Windows),
// 0 for a relative path.
std::size_t pathRootLength(std::string_view path);

// Whether `path` is `folder` or lies below it; both absolute, as resolvePath gives them.
// Every rule of the form "only inside these folders" asks this. On Windows either separator
// counts, case is ignored (as the file system does) and a "\\?\" or "\\?\UNC\" prefix
// on either side is the same path without it.
bool pathWithin(std::string_view folder, std::string_view path);

// A file name (one component, with its extension) changed just enough that this platform
// makes a file of that name: on Windows a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// with or without an extension) gets a "_" after its stem, and trailing dots and blanks go.
// Elsewhere the name is returned as it is.
std::string allowedFileName(std::string name);

// Creates `path` exclusively for reading and writing, never through a link planted at it,
// with the permission bits `mode` (the process mask applies). The file is owned by this
// process until the descriptor closes: while it is open, removeUnowned() in any process
// refuses to take it away, and it can still be renamed by its owner. EEXIST when something
// is already at `path`.
int createOwned(const std::string &path, unsigned mode);

// Removes whatever a process that ended abruptly left at `path` (a file or a link, never
// followed). Returns 0 when it is gone or was never there; -1 with EBUSY while a live
// process owns it (a descriptor of createOwned is open).
int removeUnowned(const std::string &path);

// Opens an existing file for reading; a link at `path` itself is refused (ELOOP) unless
// `followLink`. Other programs may keep reading, writing, renaming or removing it.
int openRead(const std::string &path, bool followLink = true);

struct FileInfo {
  enum Type { Regular, Directory, Link, Other } type = Other;
  std::int64_t size = 0;
  unsigned mode = 0; // permission bits (0644 or 0444 on Windows)
  // Which file this is: the device (volume) and the file's number on it. Two names with the
  // same pair name the same file.
  std::uint64_t device = 0;
  std::uint64_t file = 0;
};
// What is at `path`; a link is described itself unless `followLink`.
int statPath(const std::string &path, FileInfo &out, bool followLink = true);
int statFile(int fd, FileInfo &out);

// read(), write() and pread() with EINTR retried; pread may move the file position on
// Windows, so a descriptor read with it is read with it only.
std::int64_t readSome(int fd, void *buf, std::size_t n);
std::int64_t readAt(int fd, void *buf, std::size_t n, std::int64_t offset);
std::int64_t writeSome(int fd, const void *buf, std::size_t n);
// The position after the move; whence is SEEK_SET, SEEK_CUR or SEEK_END.
std::int64_t seek(int fd, std::int64_t offset, int whence);
int truncateFile(int fd, std::int64_t size);
// Makes the file's content durable.
int syncFile(int fd);
int closeFile(int fd);
// Exact permission bits; Windows keeps none, so there it does nothing.
int setMode(int fd, unsigned mode);

// Copies from `src` at `*offset` to the end of `dst`'s position in the kernel, sharing blocks
// where the file system can; advances *offset. Returns the bytes copied, 0 at the end of
// `src`, -1 with ENOSYS/EXDEV/EINVAL/EOPNOTSUPP where the two files cannot be copied so.
std::int64_t copyRange(int src, std::int64_t *offset, int dst, std::size_t n);

// Renames `from` over `to` in one step (`to` is either the old or the new file), durably
// where the platform offers it. EBUSY when another program holds `to` open without allowing
// that.
int replaceFile(const char *from, const char *to);
// Makes a rename in the folder durable where the platform needs that (some file systems
// refuse; that is no error).
void syncFolder(const std::string &dir);
int removeFile(const std::string &path);
int makeFolder(const std::string &path, unsigned mode);
// The absolute path with every link resolved, or "" when it does not exist.
std::string resolvePath(const std::string &path);

} // namespace os
