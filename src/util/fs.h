#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// Lexical clean-up of a slash-separated path: repeated slashes collapse, "." elements go,
// ".." removes the element before it (never above the root), "" becomes ".".
std::string cleanPath(std::string_view path);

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

// Writes every byte to the descriptor, retrying interrupted writes. The error reads
// "write <path>: <reason>".
Status writeAll(int fd, std::string_view data, const std::string &path);

// The whole content of a file.
Result<std::string> readWholeFile(const std::string &path);

// A whole file mapped read-only; empty view for an empty file.
class MappedFile {
public:
  static Result<MappedFile> open(const std::string &path);
  MappedFile(MappedFile &&o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  MappedFile &operator=(MappedFile &&) = delete;
  ~MappedFile();
  [[nodiscard]] std::string_view view() const { return {static_cast<const char *>(data_), size_}; }

private:
  MappedFile(void *data, std::size_t size) : data_(data), size_(size) {}
  void *data_;
  std::size_t size_;
};

// Writes the content to a temporary file in the target's folder, syncs it, gives it `mode`
// and renames it over the target: the target is either the old or the new file, never a mix.
Status writeFileAtomic(const std::string &path, std::string_view content, unsigned mode = 0644);
// The same for content given in pieces, written one after the other.
Status writeFileAtomic(const std::string &path, const std::vector<std::string_view> &pieces,
                       unsigned mode = 0644);

// The permission bits of a file.
std::optional<unsigned> fileMode(const std::string &path);

// The running program's file ("" when unknown) and its folder ("." when unknown).
std::string executablePath();
std::string executableDir();

} // namespace util
