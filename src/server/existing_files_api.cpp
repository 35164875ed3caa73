#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>

#include <charconv>
#include <unordered_set>

#include "downloader/engine.h"
#include "server/server.h"
#include "util/fs.h"
#include "util/text.h"

namespace server {
namespace {

// A playlist of a few thousand songs fits in one request with room to spare.
constexpr std::size_t kExistingBodyLimit = std::size_t{1} << 20;
constexpr std::size_t kMaxExistingNames = 5000;
constexpr const char *kBadShape = R"(请求格式不正确：需要 {"saveDir": 文本, "names": [文本, ...]})";

// Best first: a song kept as FLAC is shown as such even when an MP3 of it lies beside it.
constexpr const char *kAudioFormats[] = {"flac", "mp3"};

struct ExistingQuery {
  std::string saveDir;
  std::vector<std::string> names;
};

// Member names match without regard to case, as in download orders; null is as absent.
std::optional<ExistingQuery> readQuery(const util::json::Value &v) {
  ExistingQuery q;
  if (v.is_null()) {
    return q;
  }
  if (!v.is_object()) {
    return std::nullopt;
  }
  util::json::Reader r;
  r.get(&v, "saveDir", q.saveDir);
  const util::json::Value *names = r.array(&v, "names");
  if (r.error()) {
    return std::nullopt;
  }
  if (names != nullptr) {
    q.names.reserve(std::min(names->size(), kMaxExistingNames));
    for (const auto &n : *names) {
      if (!n.is_string()) {
        return std::nullopt;
      }
      q.names.push_back(n.get<std::string>());
    }
  }
  return q;
}

struct FoundFile {
  std::string file;
  const char *format;
  std::int64_t size;
};

// The file a download of `name` would write in the folder, when a regular file of that name is
// there in either format. Links are not followed: what a link points at is not the folder's.
std::optional<FoundFile> findExisting(int dirFd, std::string_view name, std::size_t nameLimit) {
  const std::string_view trimmed = util::trimSpace(name);
  if (!downloader::usableFileName(trimmed)) {
    return std::nullopt; // an order with this name is refused, so no download wrote it
  }
  for (const char *format : kAudioFormats) {
    std::string file = downloader::finalFileName(trimmed, format, nameLimit);
    // Sanitising leaves one path component; checked again since the folder is the bound.
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      return FoundFile{std::move(file), format, static_cast<std::int64_t>(st.st_size)};
    }
  }
  return std::nullopt;
}

void appendFound(std::string &out, const std::string &name, const FoundFile &f) {
  util::json::appendString(out, name);
  out += ":{\"file\":";
  util::json::appendString(out, f.file);
  out += ",\"format\":\"";
  out += f.format;
  out += "\",\"size\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, f.size).ptr);
  out += '}';
}

} // namespace

// Which of the names a download into the folder would find already there. Looks only: the
// folder is opened as a path (O_PATH) and every candidate is one fstatat; nothing is created,
// opened for reading or changed. A folder that cannot be opened holds nothing.
void Server::handleExistingFiles(ApiRequest &req, httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  if (req.raw.method != "POST") {
    res.set_header("Allow", "POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  auto body = req.readBody(kExistingBodyLimit);
  if (!body) {
    writeError(res, 400, body.error().text());
    return;
  }
  if (body->overLimit) {
    writeError(res, 400, "请求过大：最多 1 MiB");
    return;
  }
  auto parsed = util::json::parse(body->data);
  if (!parsed) {
    writeError(res, 400, parsed.error().text());
    return;
  }
  auto query = readQuery(*parsed);
  if (!query) {
    writeError(res, 400, kBadShape);
    return;
  }
  if (query->names.size() > kMaxExistingNames) {
    writeError(res, 400, "文件名过多：一次最多 5000 个");
    return;
  }
  if (query->saveDir.find('\0') != std::string::npos) {
    writeError(res, 400, "保存目录无效");
    return;
  }
  // As in download orders: only an exactly empty folder means the default one.
  const std::string dir = query->saveDir.empty() ? defaultDir_ : query->saveDir;

  std::string out = "{\"existing\":{";
  const util::UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) {
    const std::size_t nameLimit = downloader::fileNameLimit(dir);
    std::unordered_set<std::string_view> seen;
    bool first = true;
    for (const auto &name : query->names) {
      if (!seen.insert(name).second) {
        continue;
      }
      if (auto found = findExisting(dirFd.get(), name, nameLimit)) {
        if (!first) {
          out += ',';
        }
        first = false;
        appendFound(out, name, *found);
      }
    }
  }
  out += "}}\n";
  res.body = std::move(out);
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

} // namespace server
