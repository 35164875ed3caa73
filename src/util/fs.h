#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/stop.h"
#include "util/error.h"

namespace util {

// Lexical clean-up of a file path (separators as os::isPathSeparator says, written as
// os::kPathSeparator): repeated slashes collapse, "." elements go,
// ".." removes the element before it (never above the root), "" becomes ".".
std::string cleanPath(std::string_view path);

// The same for a path whose only separator is '/' on every platform (an address's path).
std::string cleanSlashPath(std::string_view path);

// Joins two path parts with "/" and cleans the result; empty parts are skipped and
// joining nothing gives "".
std::string joinPath(std::string_view dir, std::string_view name);

// The folder part of a path ("." when there is none).
std::string dirName(std::string_view path);
// The last element of a path.
std::string baseName(std::string_view path);

// Creates a folder and its missing parents with the given permission bits.
Status makeDirs(const std::string &path, unsigned mode = 0755);

// True when something exists at the path and can be examined.
bool pathExists(const std::string &path);
// The absolute path with every symlink resolved, or "" when it does not exist.
std::string realPath(const std::string &path);

// Writes every byte to the descriptor, retrying interrupted writes. The error reads
// "write <path>: <reason>".
Status writeAll(int fd, std::string_view data, const std::string &path);

// The whole content of a file.
Result<std::string> readWholeFile(const std::string &path);

// A descriptor that is closed when it goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports a failure ("close <path>: <reason>").
  Status close(const std::string &path);

private:
  int fd_ = -1;
};

// The temporary name that replacing `target` writes to by default: ".<name>.yorvi-tmp" in
// the target's folder (a shorter stand-in for very long names).
std::string replacementTempPath(const std::string &target);

// The one way files are replaced: a temporary file in the target's folder, created
// exclusively and without following links (a leftover of that name that no live process
// owns is removed first), written, synced, renamed over the target, then the folder synced.
// The target is always either the old or the new complete file. The temporary file is owned
// by this object until it is installed or dropped: no other replacement in this process uses
// its name, and another process's create() of it fails with ErrorKind::InUse instead of
// removing it. Dropped before install() it removes the file.
class FileReplacement {
public:
  // `mode` is the creation mode (the process mask applies); `tempPath` defaults to
  // replacementTempPath(target). A stop request ends the wait for another replacement of this
  // process that holds the same temporary name (ErrorKind::Stopped).
  static Result<FileReplacement> create(const std::string &target, unsigned mode = 0644,
                                        std::string tempPath = "", const os::StopToken &stop = {});
  FileReplacement(FileReplacement &&o) noexcept;
  FileReplacement &operator=(FileReplacement &&) = delete;
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;
  ~FileReplacement();

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string &tempPath() const { return temp_; }
  Status write(std::string_view data) { return writeAll(fd_.get(), data, temp_); }
  // Appends the bytes of the open file `src` from `offset` to its end. Where source and
  // destination are equally placed within a page the kernel copies them (copy_file_range,
  // which shares the blocks where the file system can); otherwise, or where that is refused,
  // they pass once through one buffer. Errors read "copy <path>: <reason>" with `srcPath`.
  Status appendFrom(int src, std::uint64_t offset, const std::string &srcPath);
  // Exact permission bits, the process mask ignored.
  Status chmod(unsigned mode);
  // Syncs the temporary file; it stays open, and owned, until install().
  Status finish();
  // Renames the finished file over the target and syncs the folder; may be tried again
  // after a failure.
  Status install(const std::function<int(const char *, const char *)> &rename = {});
  Status commit();

private:
  FileReplacement(std::string target, std::string temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool owner_ = true;
  bool synced_ = false;
  bool installed_ = false;
};

// Removes a temporary file that an abruptly ended run left at `tempPath`, once no
// replacement in this process is using that name; one that another process owns stays.
void removeStaleTemp(const std::string &tempPath);

// Replaces the file with the content (exact permission bits `mode`) through FileReplacement.
Status writeFileAtomic(const std::string &path, std::string_view content, unsigned mode = 0644);
// The same for content given in pieces, written one after the other.
Status writeFileAtomic(const std::string &path, const std::vector<std::string_view> &pieces,
                       unsigned mode = 0644);

// The permission bits of a file.
std::optional<unsigned> fileMode(const std::string &path);

// The running program's file ("" when unknown) and its folder ("." when unknown).
std::string executablePath();
std::string executableDir();

// `home` when it is not empty, else the account's home folder ("" when neither is known).
std::string homeDir(const char *home);
// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share ("" when no home folder is known); %APPDATA% on Windows.
std::string userDataHome();

} // namespace util
