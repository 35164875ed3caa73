#include "util/fs.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace util {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char *msg = strerror_r(err, buf, sizeof buf);
  std::string s(msg);
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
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
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out.append(parts[k]);
  }
  if (out.empty()) {
    return ".";
  }
  return out;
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
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) {
    return ".";
  }
  return cleanPath(path.substr(0, pos + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  auto pos = path.rfind('/');
  if (pos != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(pos + 1);
  }
  return path.empty() ? "." : std::string(path);
}

Status makeDirs(const std::string &path, unsigned mode) {
  if (path.empty()) {
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return fail("mkdir " + path + ": not a directory");
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) {
      return r;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail("mkdir " + path + ": " + errnoText(errno));
  }
  return {};
}

bool pathExists(const std::string &path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return ".";
  }
  return dirName(std::string_view(buf, static_cast<std::size_t>(n)));
}

} // namespace util
