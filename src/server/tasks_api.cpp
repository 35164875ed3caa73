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

void writeLimit(Reply &res, int limit) {
  util::json::Value v = util::json::Value::object();
  v["maxConcurrent"] = limit;
  writeJSON(res, v);
}

// The trimmed task id of a {"id": ...} body, or nothing after an error answer.
std::optional<std::string> taskId(const Request &req, Reply &res) {
  auto id = textField(req, res, "id");
  if (!id) {
    return std::nullopt;
  }
  const std::string trimmed(util::trimSpace(*id));
  if (trimmed.empty()) {
    writeError(res, 400, "缺少任务 id");
    return std::nullopt;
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

void TasksApi::download(Request &req, Reply &res) {
  auto body = req.readBody();
  if (!body) {
    writeError(res, 400, body.error().text());
    return;
  }
  // A longer body is cut at the limit; the parser then normally refuses it.
  auto decoded = downloader::decodeDownloadRequest(body->data);
  if (!decoded) {
    writeError(res, 400, decoded.error().text());
    return;
  }
  downloader::DownloadRequest order = std::move(*decoded);
  if (auto refused = downloader::normaliseOrder(order, s_.defaultDir)) {
    writeError(res, 400, *refused);
    return;
  }
  // An order may wait for room in a full queue; a client that goes away meanwhile takes it
  // back, and one more than the engine lets wait is refused at once.
  auto task = s_.engine.Enqueue(std::move(order), req.clientGone());
  if (!task) {
    writeError(res, 503, task.error().text());
    return;
  }
  std::string json;
  appendTaskJSON(json, *task);
  json += '\n';
  res.setContent(std::move(json), "application/json; charset=utf-8");
}

void TasksApi::tasks(Request &, Reply &res) {
  // From the texts the engine keeps: the table can hold thousands of tasks and is polled
  // every second.
  res.setContent(tasksJSON(s_.engine), "application/json; charset=utf-8");
}

void TasksApi::cancelTask(Request &req, Reply &res) {
  if (auto id = taskId(req, res)) {
    util::json::Value v = util::json::Value::object();
    v["success"] = s_.engine.CancelTask(*id);
    writeJSON(res, v);
  }
}

void TasksApi::retryTask(Request &req, Reply &res) {
  if (auto id = taskId(req, res)) {
    // A retry that finds the queue full waits like a new order, under the same bound, and a
    // client that goes away meanwhile takes it back.
    auto retried = s_.engine.RetryTask(*id, req.clientGone());
    if (!retried) {
      writeError(res, 503, retried.error().text());
      return;
    }
    util::json::Value v = util::json::Value::object();
    v["success"] = *retried;
    writeJSON(res, v);
  }
}

void TasksApi::clearTasks(Request &, Reply &res) {
  util::json::Value v = util::json::Value::object();
  v["removed"] = s_.engine.ClearCompleted();
  writeJSON(res, v);
}

void TasksApi::concurrency(Request &, Reply &res) {
  writeLimit(res, s_.engine.MaxConcurrent());
}

void TasksApi::setConcurrency(Request &req, Reply &res) {
  auto body = req.readBody();
  std::int64_t limit = 0;
  util::json::ObjectDecoder d;
  d.field("maxConcurrent", &limit);
  if (!body || body->overLimit || !d.decodeText(body->data) || limit < 1 ||
      limit > downloader::Engine::kMaxWorkers) {
    writeError(res, 400, kBadLimit);
    return;
  }
  s_.engine.SetMaxConcurrent(static_cast<int>(limit));
  writeLimit(res, s_.engine.MaxConcurrent());
}

// Which of the names a download into the folder would find already there. Looks only: the
// folder is opened as a path (O_PATH) and every candidate is one fstatat; nothing is created,
// opened for reading or changed. A folder that cannot be opened holds nothing.
void TasksApi::existingFiles(Request &req, Reply &res) {
  auto body = req.readBody();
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
}

} // namespace server
