#include "util/fs.h"

#include "os/files.h"
#include "os/process.h"
#include "os/stop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace util {

namespace {

// cleanPath with the given separators: `rootLength` characters at the start are kept (their
// separators written as `sep`), every other run of separators splits elements.
template <class IsSeparator>
std::string cleanWith(std::string_view path, std::size_t rootLength, IsSeparator isSeparator,
                      char sep) {
  if (path.empty()) {
    return ".";
  }
  std::string out(path.substr(0, rootLength));
  for (char &c : out) {
    if (isSeparator(c)) {
      c = sep;
    }
  }
  const bool rooted = rootLength > 0;
  path.remove_prefix(rootLength);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) {
      ++j;
    }
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back(sep);
    }
    out.append(parts[k]);
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

} // namespace

std::string cleanPath(std::string_view path) {
  return cleanWith(path, os::pathRootLength(path), os::isPathSeparator, os::kPathSeparator);
}

std::string cleanSlashPath(std::string_view path) {
  return cleanWith(
      path, path.starts_with('/') ? 1 : 0, [](char c) { return c == '/'; }, '/');
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) {
    return "";
  }
  if (dir.empty()) {
    return cleanPath(name);
  }
  if (name.empty()) {
    return cleanPath(dir);
  }
  std::string joined(dir);
  // Never a doubled separator: "/" and "\\" joined would read as a network share on Windows.
  if (!os::isPathSeparator(joined.back())) {
    joined.push_back(os::kPathSeparator);
  }
  joined.append(name);
  return cleanPath(joined);
}

namespace {

// Where the last separator after the root is, or npos.
std::size_t lastSeparator(std::string_view path) {
  const std::size_t root = os::pathRootLength(path);
  for (std::size_t i = path.size(); i > root; --i) {
    if (os::isPathSeparator(path[i - 1])) {
      return i - 1;
    }
  }
  return std::string_view::npos;
}

} // namespace

std::string dirName(std::string_view path) {
  const std::size_t root = os::pathRootLength(path);
  auto pos = lastSeparator(path);
  if (pos == std::string_view::npos) {
    return root > 0 ? cleanPath(path.substr(0, root)) : ".";
  }
  return cleanPath(path.substr(0, pos + 1));
}

std::string baseName(std::string_view path) {
  const std::size_t root = os::pathRootLength(path);
  while (path.size() > std::max<std::size_t>(root, 1) && os::isPathSeparator(path.back())) {
    path.remove_suffix(1);
  }
  auto pos = lastSeparator(path);
  if (pos != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(pos + 1);
  }
  return path.empty() ? "." : std::string(path);
}

Status makeDirs(const std::string &path, unsigned mode) {
  if (path.empty()) {
    return {};
  }
  if (os::FileInfo st; os::statPath(path, st) == 0) {
    if (st.type == os::FileInfo::Directory) {
      return {};
    }
    return fail("mkdir " + path + ": not a directory");
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && os::pathRootLength(parent) != parent.size()) {
    if (auto r = makeDirs(parent, mode); !r) {
      return r;
    }
  }
  if (os::makeFolder(path, mode) != 0 && errno != EEXIST) {
    return sysFail("mkdir " + path, errno);
  }
  return {};
}

bool pathExists(const std::string &path) {
  os::FileInfo st;
  return !path.empty() && os::statPath(path, st) == 0;
}

std::string realPath(const std::string &path) {
  return os::resolvePath(path);
}

Status writeAll(int fd, std::string_view data, const std::string &path) {
  while (!data.empty()) {
    const std::int64_t n = os::writeSome(fd, data.data(), data.size());
    if (n < 0) {
      return sysFail("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readWholeFile(const std::string &path) {
  const UniqueFd fd(os::openRead(path));
  if (!fd) {
    return sysFail("open " + path, errno);
  }
  std::string out;
  if (os::FileInfo st; os::statFile(fd.get(), st) == 0 && st.size > 0) {
    out.reserve(static_cast<std::size_t>(st.size)); // one allocation for the usual case
  }
  char buf[1 << 16];
  while (true) {
    // Read straight into the reserved room while there is some.
    const std::size_t room = out.capacity() - out.size();
    std::int64_t n = 0;
    if (room > 0) {
      const std::size_t at = out.size();
      out.resize(out.capacity());
      n = os::readSome(fd.get(), out.data() + at, room);
      out.resize(at + static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    } else {
      n = os::readSome(fd.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (n < 0) {
      return sysFail("read " + path, errno);
    }
    if (n == 0) {
      break;
    }
  }
  return out;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    os::closeFile(fd_);
  }
  fd_ = fd;
}

Status UniqueFd::close(const std::string &path) {
  const int fd = release();
  if (fd >= 0 && os::closeFile(fd) != 0) {
    return sysFail("close " + path, errno);
  }
  return {};
}

namespace {

// Temporary names in use by a replacement of this process.
os::Mutex tempNamesMu;
os::StopCondVar tempNameFree;
std::unordered_set<std::string> tempNamesHeld;

void releaseTempName(const std::string &name) {
  {
    std::lock_guard lock(tempNamesMu);
    tempNamesHeld.erase(name);
  }
  tempNameFree.notify_all();
}

} // namespace

std::string replacementTempPath(const std::string &target) {
  const std::string base = baseName(target);
  if (base.size() > 200) { // keep the name within NAME_MAX
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(base));
    return joinPath(dirName(target), std::string(".yorvi-") + hex + ".yorvi-tmp");
  }
  return joinPath(dirName(target), "." + base + ".yorvi-tmp");
}

Result<FileReplacement> FileReplacement::create(const std::string &target, unsigned mode,
                                                std::string tempPath, const os::StopToken &stop) {
  if (tempPath.empty()) {
    tempPath = replacementTempPath(target);
  }
  {
    std::unique_lock lock(tempNamesMu);
    if (!tempNameFree.wait(lock, stop, [&] { return !tempNamesHeld.contains(tempPath); })) {
      return fail("stopped while waiting for " + tempPath, ErrorKind::Stopped);
    }
    tempNamesHeld.insert(tempPath);
  }
  // Whatever an earlier run that ended abruptly left there goes; a file that another live
  // process is writing stays, and this replacement cannot be made now. Something that stays
  // in the way although its removal succeeds (a name the system will not give back yet, or
  // one another program keeps recreating) fails the replacement after a few rounds.
  constexpr int kRounds = 3;
  int err = 0;
  for (int round = 0; round < kRounds && !stop.stop_requested(); ++round) {
    UniqueFd fd(os::createOwned(tempPath, mode));
    if (fd) {
      return FileReplacement(target, std::move(tempPath), std::move(fd));
    }
    err = errno;
    if (err != EEXIST) {
      break;
    }
    if (os::removeUnowned(tempPath) != 0) {
      err = errno;
      break;
    }
  }
  releaseTempName(tempPath);
  if (stop.stop_requested()) {
    return fail("stopped while creating " + tempPath, ErrorKind::Stopped);
  }
  if (err == EBUSY) {
    return fail("another process is writing " + tempPath, ErrorKind::InUse);
  }
  return sysFail("create " + tempPath, err);
}

FileReplacement::FileReplacement(FileReplacement &&o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::move(o.fd_)),
      owner_(o.owner_), synced_(o.synced_), installed_(o.installed_) {
  o.owner_ = false;
}

FileReplacement::~FileReplacement() {
  if (!owner_) {
    return;
  }
  if (!installed_) {
    os::removeFile(temp_); // while the descriptor still owns it
  }
  fd_.reset();
  releaseTempName(temp_);
}

void removeStaleTemp(const std::string &tempPath) {
  std::unique_lock lock(tempNamesMu);
  tempNameFree.wait(lock, [&] { return !tempNamesHeld.contains(tempPath); });
  (void)os::removeUnowned(tempPath); // one that another process is writing stays
}

Status FileReplacement::chmod(unsigned mode) {
  if (os::setMode(fd_.get(), mode) != 0) {
    return sysFail("chmod " + temp_, errno);
  }
  return {};
}

Status FileReplacement::appendFrom(int src, std::uint64_t offset, const std::string &srcPath) {
  constexpr std::int64_t kPage = 4096;
  constexpr std::int64_t kChunk = 256 << 10;
  auto from = static_cast<std::int64_t>(offset);
  const std::int64_t to = os::seek(fd_.get(), 0, SEEK_CUR);
  // The kernel's copy moves whole pages (or shares blocks) only when both sides sit at the
  // same place within a page. Shifted, every page it writes is split in two, which costs
  // more than a pass through one buffer, mostly when the file is synced.
  if (to >= 0 && (from - to) % kPage == 0) {
    while (true) {
      const std::int64_t n = os::copyRange(src, &from, fd_.get(), 1 << 30);
      if (n > 0) {
        continue;
      }
      if (n == 0) {
        return {};
      }
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return sysFail("copy " + srcPath, errno);
      }
      break; // not offered between these files: copy through a buffer
    }
  }
  std::vector<char> buf(kChunk);
  // The first piece ends the destination at a chunk boundary, so every later write covers
  // whole pages.
  std::size_t want = to >= 0 ? static_cast<std::size_t>(kChunk - to % kChunk) : buf.size();
  while (true) {
    const std::int64_t n = os::readAt(src, buf.data(), want, from);
    if (n < 0) {
      return sysFail("copy " + srcPath, errno);
    }
    if (n == 0) {
      return {};
    }
    from += n;
    if (auto r = write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) {
      return r;
    }
    want = buf.size();
  }
}

Status FileReplacement::finish() {
  if (synced_) {
    return {};
  }
  if (os::syncFile(fd_.get()) != 0) {
    const int err = errno;
    fd_.reset();
    return sysFail("sync " + temp_, err);
  }
  synced_ = true;
  return {};
}

Status FileReplacement::install(const std::function<int(const char *, const char *)> &rename) {
  if (!synced_ || !fd_) {
    return fail("install " + temp_ + ": not finished");
  }
  // The descriptor stays open until the rename is done: it is what tells other processes
  // that the temporary file is still being written, not a leftover to remove.
  const int rc = rename ? rename(temp_.c_str(), target_.c_str())
                        : os::replaceFile(temp_.c_str(), target_.c_str());
  if (rc != 0) {
    const int err = errno;
    return sysFail("rename " + temp_ + " " + target_, err);
  }
  installed_ = true;
  if (auto closed = fd_.close(temp_); !closed) {
    return closed;
  }
  // The rename itself is made durable by syncing the folder; some file systems refuse.
  os::syncFolder(dirName(target_));
  return {};
}

Status FileReplacement::commit() {
  if (auto r = finish(); !r) {
    return r;
  }
  return install();
}

Status writeFileAtomic(const std::string &path, std::string_view content, unsigned mode) {
  return writeFileAtomic(path, std::vector<std::string_view>{content}, mode);
}

Status writeFileAtomic(const std::string &path, const std::vector<std::string_view> &pieces,
                       unsigned mode) {
  auto rep = FileReplacement::create(path, mode);
  if (!rep) {
    return std::unexpected(rep.error());
  }
  for (const std::string_view content : pieces) {
    if (auto r = rep->write(content); !r) {
      return r;
    }
  }
  if (auto r = rep->chmod(mode); !r) {
    return r;
  }
  return rep->commit();
}

std::optional<unsigned> fileMode(const std::string &path) {
  os::FileInfo st;
  if (os::statPath(path, st) != 0) {
    return std::nullopt;
  }
  return st.mode;
}

std::string executablePath() {
  return os::executablePath();
}

std::string executableDir() {
  const std::string path = executablePath();
  return path.empty() ? "." : dirName(path);
}

std::string homeDir(const char *home) {
  if (home != nullptr && *home != '\0') {
    return home;
  }
  return os::accountHome();
}

std::string userDataHome() {
  if (std::string named = os::dataHomeFromEnvironment(); !named.empty()) {
    return named;
  }
  const std::string home = homeDir(os::homeFromEnvironment().c_str());
  return home.empty() ? "" : joinPath(home, os::dataHomeBelowHome());
}

} // namespace util
