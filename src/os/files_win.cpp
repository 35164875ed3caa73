/*
 * Implements the os file calls on Win32: files are opened as handles, handed out as C runtime
 * descriptors by adopt(), and turned back into handles by handleOf() for later reads, writes and
 * queries. Paths go through win::longPath() before they reach Win32, and failures are mapped to
 * errno values. createOwned() and removeUnowned() work as a pair through sharing modes, with no
 * separate lock call. The path helpers work on text alone and know drive letters, UNC shares and
 * both separators.
 */
#include "os/files.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "os/win.h"

namespace os {
namespace {

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A C runtime descriptor that owns the handle from now on.
int adopt(HANDLE h, int flags) {
  // The last Win32 error is read here, so pass the result of CreateFileW straight on, with no
  // other Win32 call between.
  if (h == INVALID_HANDLE_VALUE) {
    return win::failWithLastError();
  }
  // _O_BINARY keeps the C runtime from translating line ends. From here _close() on the descriptor
  // closes the handle too.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    // Without a descriptor the handle would have no owner, so it is closed here and callers have
    // nothing to clean up.
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

void describe(const BY_HANDLE_FILE_INFORMATION &info, FileInfo &out) {
  // The reparse attribute is tested first because a junction carries the directory attribute as
  // well and must come out as a Link.
  const DWORD a = info.dwFileAttributes;
  out.type = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? FileInfo::Link
             : (a & FILE_ATTRIBUTE_DIRECTORY)   ? FileInfo::Directory
                                                : FileInfo::Regular;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967301.
  out.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                       info.nFileSizeLow);
  // Windows keeps no permission bits, so the mode is made up from the attributes.
  out.mode = (a & FILE_ATTRIBUTE_DIRECTORY) ? 0755 : (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  out.device = info.dwVolumeSerialNumber;
  // Volume serial and file index together identify the file, as st_dev and st_ino do on POSIX.
  out.file = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

const char kPathSeparator = '\\';

bool isPathSeparator(char c) {
  return c == '/' || c == '\\';
}

// Length of the part that names no folder: 3 for "C:\a", 2 for "C:a", 1 for "\a", 0 for "a". For
// "\\srv\share\x" the scan stops at 5, steps to 6, stops at 11 and returns 12, the final separator
// included.
std::size_t pathRootLength(std::string_view path) {
  // An index past the end counts as no separator, so short paths need no length checks of their
  // own.
  auto sep = [&](std::size_t i) { return i < path.size() && isPathSeparator(path[i]); };
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return sep(2) ? 3 : 2; // "C:\" or the drive's current folder "C:"
  }
  if (sep(0) && sep(1)) { // "\\server\share\"
    std::size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < path.size() && !sep(i)) {
        ++i;
      }
      // Only the separator after the server is stepped over; the one after the share is added by
      // the return, capped at the path's length.
      if (part == 0 && i < path.size()) {
        ++i;
      }
    }
    return std::min(path.size(), i + 1);
  }
  return sep(0) ? 1 : 0;
}

namespace {

// '\' as the only separator, no long-path prefix, no trailing separator past the root.
std::wstring comparable(std::string_view path) {
  std::wstring w = win::widen(path);
  // Done first, so that the prefix tests below also match a path written with forward slashes.
  std::ranges::replace(w, L'/', L'\\');
  // The UNC form must be tested before the shorter prefix, which it also starts with.
  if (w.starts_with(L"\\\\?\\UNC\\")) {
    w.erase(2, 6); // "\\?\UNC\server" is "\\server"
  } else if (w.starts_with(L"\\\\?\\")) {
    w.erase(0, 4);
  }
  const std::size_t root = pathRootLength(win::narrow(w));
  // The root keeps its separator: "C:\" stays as it is, while "C:\a\" becomes "C:\a".
  while (w.size() > std::max<std::size_t>(root, 1) && w.back() == L'\\') {
    w.pop_back();
  }
  return w;
}

// Ordinal comparison follows no language rules, so the result does not depend on the user's
// locale.
bool sameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

bool pathWithin(std::string_view folder, std::string_view path) {
  const std::wstring f = comparable(folder);
  const std::wstring p = comparable(path);
  // An empty folder holds nothing. The length test comes before the prefix is compared.
  if (f.empty() || p.size() < f.size() ||
      !sameIgnoringCase(f, std::wstring_view(p).substr(0, f.size()))) {
    return false;
  }
  // The prefix must end at a name boundary: "C:\music" does not hold "C:\music2", whose next
  // character is '2'. A root such as "C:\" already ends in a separator. The folder itself counts
  // as within.
  return p.size() == f.size() || f.back() == L'\\' || p[f.size()] == L'\\';
}

std::string allowedFileName(std::string name) {
  // Windows drops trailing dots and blanks, so the stored name would differ from the one asked
  // for. A name made only of these becomes empty.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    name.pop_back();
  }
  // Windows takes the part before the first dot, trailing blanks left out, as the device.
  const std::size_t dot = std::min(name.find('.'), name.size());
  std::size_t stemEnd = dot;
  while (stemEnd > 0 && name[stemEnd - 1] == ' ') {
    --stemEnd;
  }
  // Upper-cased for the comparison only; the returned name keeps its case.
  std::string stem = name.substr(0, stemEnd);
  for (char &c : stem) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // "lpt1" is a device name, while "com10" has five characters and passes.
  const bool numbered = stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                        stem[3] >= '1' && stem[3] <= '9';
  if (numbered || stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
    // The mark goes behind the stem so that it is no longer a device: "con .txt" becomes "con_
    // .txt".
    name = name.substr(0, stemEnd) + "_" + name.substr(stemEnd);
  }
  return name;
}

// Ownership is the sharing mode: the owner's handle shares reading and deleting (so that it
// can rename its own file) but not writing, and removeUnowned() asks for the file with no
// sharing at all, which Windows refuses while any other handle is open.
int createOwned(const std::string &path, unsigned) {
  // CREATE_NEW refuses an existing path, so a leftover has to go through removeUnowned() first.
  HANDLE h = CreateFileW(win::longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return adopt(h, _O_RDWR);
}

int removeUnowned(const std::string &path) {
  // The flags open a link itself rather than its target, and let a folder open so that it can be
  // told apart below.
  HANDLE h = CreateFileW(win::longPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Nothing there is the wanted outcome, so it counts as success.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      return 0;
    }
    errno = win::errnoFrom(e);
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  int rc = 0;
  // The checks use the opened handle, not the path, so they concern the very file that is deleted.
  // A directory link has both attributes and is removed like any link.
  if (!GetFileInformationByHandle(h, &info)) {
    rc = win::failWithLastError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
             !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = EISDIR; // a real folder is nobody's leftover
    rc = -1;
  } else {
    // This only marks the file; it goes away once the handle is closed, with no gap in which
    // another process could open it.
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
      rc = win::failWithLastError();
    }
  }
  CloseHandle(h);
  return rc;
}

int openRead(const std::string &path, bool followLink) {
  HANDLE h =
      CreateFileW(win::longPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  // The link itself was opened, so the handle shows whether the path was one. ELOOP is what
  // O_NOFOLLOW reports on POSIX.
  if (h != INVALID_HANDLE_VALUE && !followLink) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  return adopt(h, _O_RDONLY);
}

int statPath(const std::string &path, FileInfo &out, bool followLink) {
  // Asking for attributes alone works even on a file that createOwned() holds, and backup
  // semantics are needed to open a folder.
  HANDLE h = CreateFileW(
      win::longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return win::failWithLastError();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  // Saved before CloseHandle(), which may overwrite it.
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    errno = win::errnoFrom(e);
    return -1;
  }
  describe(info, out);
  return 0;
}

int statFile(int fd, FileInfo &out) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // A pipe or console has no file information: the caller gets a default FileInfo and success.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    out = FileInfo{};
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    return win::failWithLastError();
  }
  describe(info, out);
  return 0;
}

namespace {

// Win32 takes 32-bit lengths, so one call moves at most 1 GiB; callers must expect short counts
// and loop for the rest.
constexpr std::size_t kMaxIo = 1u << 30;

std::int64_t readWith(int fd, void *buf, std::size_t n, OVERLAPPED *at) {
  DWORD got = 0;
  if (!ReadFile(handleOf(fd), buf, static_cast<DWORD>(std::min(n, kMaxIo)), &got, at)) {
    const DWORD e = GetLastError();
    // A positioned read past the end and a pipe whose writer has closed are failures to ReadFile,
    // but the end of the data to callers, hence 0.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) {
      return 0;
    }
    errno = win::errnoFrom(e);
    return -1;
  }
  return got;
}

} // namespace

std::int64_t readSome(int fd, void *buf, std::size_t n) {
  return readWith(fd, buf, n, nullptr);
}

std::int64_t readAt(int fd, void *buf, std::size_t n, std::int64_t offset) {
  OVERLAPPED at{};
  // The offset is split into 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return readWith(fd, buf, n, &at);
}

std::int64_t writeSome(int fd, const void *buf, std::size_t n) {
  DWORD put = 0;
  if (!WriteFile(handleOf(fd), buf, static_cast<DWORD>(std::min(n, kMaxIo)), &put, nullptr)) {
    return win::failWithLastError();
  }
  return put;
}

std::int64_t seek(int fd, std::int64_t offset, int whence) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  LARGE_INTEGER now{};
  const DWORD method = whence == SEEK_SET   ? FILE_BEGIN
                       : whence == SEEK_CUR ? FILE_CURRENT
                                            : FILE_END;
  if (!SetFilePointerEx(handleOf(fd), to, &now, method)) {
    return win::failWithLastError();
  }
  // The new position, so seek(fd, 0, SEEK_CUR) tells the current one.
  return now.QuadPart;
}

int truncateFile(int fd, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  // Sets the size directly, leaving the file position where it was.
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end)) {
    return win::failWithLastError();
  }
  return 0;
}

int syncFile(int fd) {
  return FlushFileBuffers(handleOf(fd)) ? 0 : win::failWithLastError();
}

int closeFile(int fd) {
  return _close(fd);
}

int setMode(int, unsigned) {
  return 0;
}

std::int64_t copyRange(int, std::int64_t *, int, std::size_t) {
  // No counterpart is used here; `*offset` stays untouched, so a caller can copy by other means
  // from the same place.
  errno = ENOSYS;
  return -1;
}

int replaceFile(const char *from, const char *to) {
  // Written through: the rename is on disk when this returns.
  if (MoveFileExW(win::longPath(from).c_str(), win::longPath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  // Taken before GetFileAttributesW() below can replace it. Access denied means EBUSY only if the
  // target exists.
  const DWORD e = GetLastError();
  // A target that a player holds open without sharing deletion refuses to be replaced.
  errno = (e == ERROR_ACCESS_DENIED &&
           GetFileAttributesW(win::longPath(to).c_str()) != INVALID_FILE_ATTRIBUTES)
              ? EBUSY
              : win::errnoFrom(e);
  return -1;
}

void syncFolder(const std::string &) {
  // NTFS journals the rename, and MOVEFILE_WRITE_THROUGH waited for it.
}

int removeFile(const std::string &path) {
  return DeleteFileW(win::longPath(path).c_str()) ? 0 : win::failWithLastError();
}

int makeFolder(const std::string &path, unsigned) {
  return CreateDirectoryW(win::longPath(path).c_str(), nullptr) ? 0 : win::failWithLastError();
}

std::string resolvePath(const std::string &path) {
  // Opened without the reparse flag, so links are followed and the handle's final name is the real
  // path. A missing path gives an empty string.
  HANDLE h = CreateFileW(win::longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return {};
  }
  std::vector<wchar_t> buf(1024);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success n leaves out the terminator; when the buffer is too small it is the size needed,
  // terminator included. So n >= size means a second try.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  // Zero is a failure; a name that outgrew the new buffer between the two calls is given up as
  // well.
  if (n == 0 || n >= buf.size()) {
    return {};
  }
  std::wstring_view w(buf.data(), n);
  if (w.starts_with(L"\\\\?\\UNC\\")) {
    // Dropping 8 characters turns "\\?\UNC\srv\a" into "srv\a", and the two backslashes go back in
    // front.
    return win::narrow(L"\\\\" + std::wstring(w.substr(8)));
  }
  if (w.starts_with(L"\\\\?\\")) {
    w.remove_prefix(4);
  }
  return win::narrow(w);
}

} // namespace os
