#include "support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "os/files.h"
#include "os/random.h"

namespace testsupport {

TempDir::TempDir() {
  // A random name made with create_directory, which fails rather than reuses a folder that
  // exists: the same promise as mkdtemp, on every platform.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (!os::randomBytes(bytes, sizeof bytes)) {
      break;
    }
    std::string name = "yorvi-test-";
    for (unsigned char b : bytes) {
      name += "0123456789abcdefghijklmnopqrstuvwxyz"[b % 36];
    }
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      // '/' inside the tests' paths on every platform, as the program writes them.
      path_ = (base / name).generic_string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(fsPath(path_), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(fsPath(path_), ec);
}

// Through the program's own file layer: on Windows it opens with every sharing mode, so a
// file another handle is writing can be read, as on Debian.
std::string readFile(const std::string &path) {
  std::string out;
  const int fd = os::openRead(path);
  if (fd < 0) {
    return out;
  }
  char buf[65536];
  for (;;) {
    const std::int64_t n = os::readSome(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  os::closeFile(fd);
  return out;
}

std::filesystem::path fsPath(const std::string &utf8) {
  return {std::u8string(utf8.begin(), utf8.end())};
}

void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
}

bool exists(const std::string &path) {
  return std::filesystem::exists(fsPath(path));
}

std::string runCommand(const std::string &cmd) {
  std::string out;
  FILE *p = openPipe(cmd.c_str());
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  closePipe(p);
  return out;
}

} // namespace testsupport
