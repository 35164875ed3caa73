#include <unordered_set>

#include "downloader/engine.h"
#include "os/files.h"
#include "server/scopes.h"
#include "server/task_json.h"
#include "server/task_list.h"
#include "util/fs.h"
#include "util/text.h"

namespace server {
namespace {

constexpr std::size_t kSmallBody = 64 * 1024;
constexpr const char *kBadLimit = "并发数须为 1 到 5 的整数";
static_assert(downloader::kMinJobs == 1 && downloader::kMaxJobs == 5, "kBadLimit names the range");

void writeLimit(Reply &res, int limit) {
  util::json::Value v = util::json::Value::object();
  v["maxConcurrent"] = limit;
  writeJSON(res, v);
}

// The trimmed task id of a {"id": ...} body.
util::Result<std::string> taskId(const Request &req) {
  auto id = textField(req, "id");
  if (!id) {
    return id;
  }
  std::string trimmed(util::trimSpace(*id));
  if (trimmed.empty()) {
    return util::fail("缺少任务 id", util::ErrorKind::BadRequest);
  }
  return trimmed;
}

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
std::optional<FoundFile> findExisting(const std::string &dir, std::string_view name,
                                      std::size_t nameLimit) {
  const std::string_view trimmed = util::trimSpace(name);
  if (!downloader::usableFileName(trimmed)) {
    return std::nullopt; // an order with this name is refused, so no download wrote it
  }
  for (const char *format : kAudioFormats) {
    std::string file = downloader::finalFileName(trimmed, format, nameLimit);
    // Sanitising leaves one path component; checked again since the folder is the bound.
    if (file.empty() || file == "." || file == ".." ||
        std::ranges::any_of(file, [](char c) { return os::isPathSeparator(c); })) {
      continue;
    }
    os::FileInfo st;
    if (os::statPath(util::joinPath(dir, file), st, false) == 0 &&
        st.type == os::FileInfo::Regular) {
      return FoundFile{std::move(file), format, st.size};
    }
  }
  return std::nullopt;
}

void appendFound(std::string &out, const std::string &name, const FoundFile &f) {
  using util::json::appendMember;
  util::json::appendString(out, name);
  appendMember(out, ":{\"file\":", f.file);
  appendMember(out, ",\"format\":", f.format);
  appendMember(out, ",\"size\":", f.size);
  out += '}';
}

} // namespace

void TasksApi::addRoutes(RouteTable &t) {
  using enum Guard;
  using enum Pool;
  t.add({.path = "/api/download",
         .guard = SameOrigin,
         .pool = Long,
         .bodyLimit = 8 * 1024 * 1024,
         .handler = bind(this, &TasksApi::download)});
  t.add({.path = "/api/tasks",
         .guard = Open,
         .pool = Quick,
         .handler = bind(this, &TasksApi::tasks)});
  t.add({.path = "/api/cancel-task",
         .guard = SameOrigin,
         .pool = Quick,
         .bodyLimit = kSmallBody,
         .handler = bind(this, &TasksApi::cancelTask)});
  // A retry waits for room in the queue as a new order does.
  t.add({.path = "/api/retry-task",
         .methods = {"POST"},
         .guard = SameOrigin,
         .pool = Long,
         .bodyLimit = kSmallBody,
         .handler = bind(this, &TasksApi::retryTask)});
  // Dropping records changes state: a plain GET (which the origin guard lets through) must
  // not do it.
  t.add({.path = "/api/clear-tasks",
         .methods = {"POST"},
         .guard = SameOrigin,
         .pool = Quick,
         .handler = bind(this, &TasksApi::clearTasks)});
  t.add({.path = "/api/concurrency",
         .methods = {"GET", "HEAD"},
         .guard = SameOrigin,
         .pool = Quick,
         .handler = bind(this, &TasksApi::concurrency)});
  t.add({.path = "/api/concurrency",
         .methods = {"POST"},
         .guard = SameOrigin,
         .pool = Quick,
         .bodyLimit = kSmallBody,
         .handler = bind(this, &TasksApi::setConcurrency)});
  // Names the download folder's files to the asking page only. A playlist of a few thousand
  // songs fits in one request with room to spare.
  t.add({.path = "/api/existing-files",
         .methods = {"POST"},
         .guard = Desktop,
         .pool = Long,
         .bodyLimit = std::size_t{1} << 20,
         .noStore = true,
         .handler = bind(this, &TasksApi::existingFiles)});
}

util::Status TasksApi::download(Request &req, Reply &res) {
  auto body = req.readBody();
  if (!body) {
    return std::unexpected(body.error().as(util::ErrorKind::BadRequest));
  }
  // A longer body is cut at the limit; the parser then normally refuses it.
  auto decoded = downloader::decodeDownloadRequest(body->data);
  if (!decoded) {
    return std::unexpected(decoded.error().as(util::ErrorKind::BadRequest));
  }
  downloader::DownloadRequest order = std::move(*decoded);
  if (auto refused = downloader::normaliseOrder(order, s_.defaultDir)) {
    return util::fail(*refused, util::ErrorKind::BadRequest);
  }
  // An order may wait for room in a full queue; a client that goes away meanwhile takes it
  // back, and one more than the engine lets wait is refused at once.
  auto task = s_.engine.Enqueue(std::move(order), req.clientGone());
  if (!task) {
    return std::unexpected(task.error());
  }
  std::string json;
  appendTaskJSON(json, *task);
  json += '\n';
  res.setContent(std::move(json), "application/json; charset=utf-8");
  return {};
}

util::Status TasksApi::tasks(Request &, Reply &res) {
  // From the texts the engine keeps: the table can hold thousands of tasks and is polled
  // every second.
  res.setContent(tasksJSON(s_.engine), "application/json; charset=utf-8");
  return {};
}

util::Status TasksApi::cancelTask(Request &req, Reply &res) {
  auto id = taskId(req);
  if (!id) {
    return std::unexpected(id.error());
  }
  util::json::Value v = util::json::Value::object();
  v["success"] = s_.engine.CancelTask(*id);
  writeJSON(res, v);
  return {};
}

util::Status TasksApi::retryTask(Request &req, Reply &res) {
  auto id = taskId(req);
  if (!id) {
    return std::unexpected(id.error());
  }
  // A retry that finds the queue full waits like a new order, under the same bound, and a
  // client that goes away meanwhile takes it back.
  auto retried = s_.engine.retryTask(*id, req.clientGone());
  if (!retried) {
    return std::unexpected(retried.error());
  }
  util::json::Value v = util::json::Value::object();
  v["success"] = *retried;
  writeJSON(res, v);
  return {};
}

util::Status TasksApi::clearTasks(Request &, Reply &res) {
  util::json::Value v = util::json::Value::object();
  v["removed"] = s_.engine.clearCompleted();
  writeJSON(res, v);
  return {};
}

util::Status TasksApi::concurrency(Request &, Reply &res) {
  writeLimit(res, s_.engine.maxConcurrent());
  return {};
}

util::Status TasksApi::setConcurrency(Request &req, Reply &res) {
  auto body = req.readBody();
  std::int64_t limit = 0;
  util::json::ObjectDecoder d;
  d.field("maxConcurrent", &limit);
  if (!body || body->overLimit || !d.decodeText(body->data) ||
      !downloader::jobLimitAccepted(limit)) {
    return util::fail(kBadLimit, util::ErrorKind::BadRequest);
  }
  s_.engine.setMaxConcurrent(static_cast<int>(limit));
  writeLimit(res, s_.engine.maxConcurrent());
  return {};
}

// Which of the names a download into the folder would find already there. Looks only: the
// folder is opened as a path (O_PATH) and every candidate is one fstatat; nothing is created,
// opened for reading or changed. A folder that cannot be opened holds nothing.
util::Status TasksApi::existingFiles(Request &req, Reply &res) {
  auto body = req.readBody();
  if (!body) {
    return std::unexpected(body.error().as(util::ErrorKind::BadRequest));
  }
  if (body->overLimit) {
    return util::fail("请求过大：最多 1 MiB", util::ErrorKind::BadRequest);
  }
  auto parsed = util::json::parse(body->data);
  if (!parsed) {
    return std::unexpected(parsed.error().as(util::ErrorKind::BadRequest));
  }
  auto query = readQuery(*parsed);
  if (!query) {
    return util::fail(kBadShape, util::ErrorKind::BadRequest);
  }
  if (query->names.size() > kMaxExistingNames) {
    return util::fail("文件名过多：一次最多 5000 个", util::ErrorKind::BadRequest);
  }
  if (query->saveDir.find('\0') != std::string::npos) {
    return util::fail("保存目录无效", util::ErrorKind::BadRequest);
  }
  // As in download orders: only an exactly empty folder means the default one.
  const std::string dir = query->saveDir.empty() ? s_.defaultDir : query->saveDir;

  std::string out = "{\"existing\":{";
  if (os::FileInfo folder;
      os::statPath(dir, folder) == 0 && folder.type == os::FileInfo::Directory) {
    const std::size_t nameLimit = downloader::fileNameLimit(dir);
    std::unordered_set<std::string_view> seen;
    bool first = true;
    for (const auto &name : query->names) {
      if (!seen.insert(name).second) {
        continue;
      }
      if (auto found = findExisting(dir, name, nameLimit)) {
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
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  return {};
}

} // namespace server
