#include "server/server.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "downloader/engine.h"
#include "downloader/lyrics.h"
#include "resolve/probe.h"
#include "server/source_request.h"
#include "util/fs.h"
#include "util/text.h"

namespace server {
namespace {

constexpr const char *kGuardMessage = "仅允许本机同源请求";
std::string contentTypeFor(const std::string &name) {
  static const std::pair<const char *, const char *> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    const std::string ext = util::toLowerASCII(name.substr(dot));
    for (const auto &[e, t] : kTypes) {
      if (ext == e) {
        return t;
      }
    }
  }
  return "application/octet-stream";
}

bool expectsBody(const httplib::Request &req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         req.method == "DELETE";
}

bool carriesBody(const httplib::Request &req) {
  if (req.has_header("Transfer-Encoding")) {
    return true;
  }
  auto cl = req.get_header_value("Content-Length");
  return !cl.empty() && cl != "0";
}

// Parses a single "bytes=a-b" range against a size. nullopt: no usable single range
// (serve whole); {-1,-1}: unsatisfiable.
std::optional<std::pair<std::int64_t, std::int64_t>> singleRange(std::string_view h,
                                                                 std::int64_t size) {
  if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  h.remove_prefix(6);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  auto num = [](std::string_view s, std::int64_t &out) {
    s = util::trimSpace(s);
    if (s.empty()) {
      return false;
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
  };
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::string_view first = util::trimSpace(h.substr(0, dash));
  std::string_view second = util::trimSpace(h.substr(dash + 1));
  if (first.empty()) {
    if (!num(second, b)) {
      return std::nullopt;
    }
    if (b == 0 || size == 0) {
      return std::make_pair(std::int64_t{-1}, std::int64_t{-1});
    }
    b = std::min(b, size);
    return std::make_pair(size - b, size - 1);
  }
  if (!num(first, a)) {
    return std::nullopt;
  }
  if (a >= size) {
    return std::make_pair(std::int64_t{-1}, std::int64_t{-1});
  }
  if (second.empty()) {
    return std::make_pair(a, size - 1);
  }
  if (!num(second, b) || b < a) {
    return std::nullopt;
  }
  return std::make_pair(a, std::min(b, size - 1));
}

// A picture, frame or link of our own page (a cover address from platform data, say) loads
// without an Origin; only fetch and XHR calls (destination "empty") or non-browser callers may
// act on the desktop.
bool calledByScript(const httplib::Request &req) {
  return !req.has_header("Sec-Fetch-Dest") || req.get_header_value("Sec-Fetch-Dest") == "empty";
}

} // namespace

namespace {

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

} // namespace

std::string queryParam(const httplib::Request &req, std::string_view key) {
  std::string_view target(req.target);
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    auto eq = pair.find('=');
    auto k = queryUnescape(pair.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (k && v && *k == key) {
      return *v;
    }
  }
  return {};
}

void writeJSON(httplib::Response &res, const util::json::Value &v) {
  res.set_content(util::json::encode(v) + "\n", "application/json; charset=utf-8");
}

void writeError(httplib::Response &res, int status, std::string_view message) {
  res.status = status;
  // Headers such as Cache-Control or Allow that the handler set stay.
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Type");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

ScriptPaths scriptPathsBeside(const std::string &scriptPath) {
  const std::string folder = util::dirName(scriptPath);
  return {scriptPath, util::joinPath(folder, kBundledScriptName),
          util::joinPath(folder, kCustomScriptName), ""};
}

Server::Server(downloader::Engine &engine, const AssetTree *embedFS, std::string scriptPath,
               std::string defaultDir)
    : Server(engine, embedFS, scriptPathsBeside(scriptPath), std::move(defaultDir)) {}

Server::Server(downloader::Engine &engine, const AssetTree *embedFS, ScriptPaths scripts,
               std::string defaultDir)
    : engine_(engine), embedFS_(embedFS), scriptPath_(std::move(scripts.current)),
      bundledScriptPath_(std::move(scripts.bundled)), customScriptPath_(std::move(scripts.custom)),
      installedBundledPath_(std::move(scripts.installedBundled)),
      defaultDir_(std::move(defaultDir)), probeClient_(&resolve::mediaProbeClient()),
      relayClient_(&sourceRelayClient()),
      lookup_(std::make_shared<downloader::PlatformLookup>(downloader::defaultMetadataEnv())) {
  routes_.push_back(
      {"/api/config", [this](ApiRequest &q, httplib::Response &r) { handleConfig(q, r); }});
  routes_.push_back(
      {"/api/search", [this](ApiRequest &q, httplib::Response &r) { handleSearch(q, r); }});
  routes_.push_back(
      {"/api/resolve", [this](ApiRequest &q, httplib::Response &r) { handleResolve(q, r); }});
  routes_.push_back({"/api/probe-audio",
                     [this](ApiRequest &q, httplib::Response &r) { handleProbeAudio(q, r); }, true,
                     true, true});
  routes_.push_back({"/api/source-script",
                     [this](ApiRequest &q, httplib::Response &r) { handleSourceScript(q, r); },
                     true, true});
  routes_.push_back({"/api/download",
                     [this](ApiRequest &q, httplib::Response &r) { handleDownload(q, r); }, true,
                     true});
  // Dialogs act on the user's desktop: even a GET from a foreign page is refused.
  routes_.push_back({"/api/select-dir",
                     [this](ApiRequest &q, httplib::Response &r) { handleSelectDir(q, r); }, false,
                     true, false, true});
  routes_.push_back({"/api/open-folder",
                     [this](ApiRequest &q, httplib::Response &r) { handleOpenFolder(q, r); }, true,
                     true, false, true});
  routes_.push_back(
      {"/api/lyric", [this](ApiRequest &q, httplib::Response &r) { handleLyric(q, r); }});
  routes_.push_back(
      {"/api/tasks", [this](ApiRequest &q, httplib::Response &r) { handleTasks(q, r); }});
  routes_.push_back({"/api/cancel-task",
                     [this](ApiRequest &q, httplib::Response &r) { handleCancelTask(q, r); }, true,
                     true});
  routes_.push_back({"/api/retry-task",
                     [this](ApiRequest &q, httplib::Response &r) { handleRetryTask(q, r); }, true,
                     true});
  routes_.push_back({"/api/clear-tasks",
                     [this](ApiRequest &q, httplib::Response &r) { handleClearTasks(q, r); }, false,
                     true});
  routes_.push_back({"/api/concurrency",
                     [this](ApiRequest &q, httplib::Response &r) { handleConcurrency(q, r); }, true,
                     true});
  routes_.push_back({"/api/platform-hosts",
                     [this](ApiRequest &q, httplib::Response &r) { handlePlatformHosts(q, r); }});
  routes_.push_back(
      {"/api/playlist", [this](ApiRequest &q, httplib::Response &r) { handlePlaylist(q, r); }});
  // Both read the user's files: a foreign page may not even look.
  routes_.push_back({"/api/spectrogram",
                     [this](ApiRequest &q, httplib::Response &r) { handleSpectrogram(q, r); },
                     false, true, false, true});
  routes_.push_back({"/api/audio-check",
                     [this](ApiRequest &q, httplib::Response &r) { handleAudioCheck(q, r); }, true,
                     true, false, true});
  rememberFolder(defaultDir_);
  // Names the download folder's files to the asking page only: same-origin, GET included.
  routes_.push_back({"/api/existing-files",
                     [this](ApiRequest &q, httplib::Response &r) { handleExistingFiles(q, r); },
                     true, true, false, true});
  routes_.push_back({"/api/source-request",
                     [this](ApiRequest &q, httplib::Response &r) { handleSourceRequest(q, r); },
                     true, true});
  routes_.back().bodyLimit = kSourceRequestBodyLimit;
  routes_.back().tooLarge = kSourceRequestTooLarge;
}

std::unique_ptr<Server> NewServer(downloader::Engine &engine, const AssetTree *embedFS,
                                  const std::string &scriptPath) {
  return NewServer(engine, embedFS, scriptPathsBeside(scriptPath));
}

std::unique_ptr<Server> NewServer(downloader::Engine &engine, const AssetTree *embedFS,
                                  ScriptPaths scripts) {
  std::string dir = defaultDownloadDir(std::getenv("HOME"));
  (void)util::makeDirs(dir, 0755); // a failure surfaces later, when a download needs it
  return std::make_unique<Server>(engine, embedFS, std::move(scripts), std::move(dir));
}

std::string Server::currentScriptPath() const {
  std::shared_lock lock(scriptMu_);
  return scriptPath_;
}

const Route *Server::findRoute(const std::string &path) const {
  for (const auto &r : routes_) {
    if (r.path == path) {
      return &r;
    }
  }
  return nullptr;
}

bool Server::hostAllowed(std::string_view host) const {
  const std::string port = std::to_string(port_.load());
  return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
}

bool Server::originAllowed(const httplib::Request &req) const {
  if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
    return false;
  }
  if (!req.has_header("Origin")) {
    return true;
  }
  const std::string origin = req.get_header_value("Origin");
  return origin.starts_with("http://") && hostAllowed(std::string_view(origin).substr(7));
}

bool Server::mayWait(const httplib::Request &req) {
  // A retry waits for room in the queue as a new order does.
  static constexpr std::string_view kQuick[] = {"/api/config", "/api/tasks", "/api/cancel-task",
                                                "/api/clear-tasks", "/api/concurrency"};
  if (req.method == "OPTIONS" || !req.path.starts_with("/api/")) {
    return false; // the page, its files and redirects
  }
  return std::ranges::find(kQuick, std::string_view(req.path)) == std::end(kQuick);
}

bool Server::screen(const httplib::Request &req, httplib::Response &res) const {
  const Route *route = findRoute(req.path);
  if (route == nullptr || route->bodyLimit == 0 || !route->readsBody || !expectsBody(req)) {
    return true;
  }
  // A length that is not a plain number is the transport's to refuse; digits beyond any
  // integer are past the limit too.
  const std::string length(util::trimSpace(req.get_header_value("Content-Length")));
  std::uint64_t announced = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
  if (length.empty() || end != length.data() + length.size() || ec == std::errc::invalid_argument ||
      (ec == std::errc() && announced <= route->bodyLimit)) {
    return true;
  }
  writeError(res, 413, route->tooLarge);
  return false;
}

void Server::serve(ApiRequest &req, httplib::Response &res) {
  try {
    route(req, res);
  } catch (...) {
    res = httplib::Response();
    writeError(res, 500, "服务内部错误");
  }
}

void Server::route(ApiRequest &in, httplib::Response &res) {
  const httplib::Request &req = in.raw;
  // Cross-origin layer: no allowed origin is named, so only our own page reads replies.
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (req.method == "OPTIONS") {
    res.status = 200;
    return;
  }
  const Route *route = findRoute(req.path);
  if (req.path.starts_with("/api/") && !(route != nullptr && route->ownGuard)) {
    // Any web page can reach a loopback port: refuse foreign Host names (DNS rebinding)
    // and, for requests that change state, foreign origins.
    if (!hostAllowed(req.get_header_value("Host")) ||
        (route != nullptr && route->changesState &&
         (route->guardsGet || (req.method != "GET" && req.method != "HEAD")) &&
         !originAllowed(req)) ||
        (route != nullptr && route->guardsGet && !calledByScript(req))) {
      if (carriesBody(req)) {
        res.set_header("Connection", "close");
      }
      writeError(res, 403, kGuardMessage);
      return;
    }
  }
  if (route != nullptr && route->readsBody && expectsBody(req)) {
    route->handler(in, res);
    return;
  }
  if (carriesBody(req)) {
    res.set_header("Connection", "close"); // the body stays unread
  }
  if (route != nullptr) {
    ApiRequest api{req, [](std::size_t) -> util::Result<BodyRead> { return BodyRead{}; }};
    route->handler(api, res);
    return;
  }
  if (embedFS_ == nullptr) {
    writeError(res, 404, "404 page not found");
    return;
  }
  serveStatic(req, res);
}

void Server::serveStatic(const httplib::Request &req, httplib::Response &res) {
  std::string name = req.path;
  if (name.starts_with("/")) {
    name.erase(0, 1);
  }
  if (name.empty()) {
    name = "index.html";
  }
  std::string path = req.path;
  if (!validTreePath(name) || (embedFS_->file(name) == nullptr && !embedFS_->isDir(name))) {
    path = "/"; // a single-page application: unknown paths land on the index page
  }
  auto query = [&req]() -> std::string {
    auto q = req.target.find('?');
    return q == std::string::npos ? "" : req.target.substr(q);
  };
  if (path.ends_with("/index.html")) {
    res.status = 301;
    res.set_header("Location", "./" + query());
    return;
  }
  std::string file = util::cleanPath(path);
  if (file == "/") {
    file = "index.html";
  } else {
    file.erase(0, 1);
    if (embedFS_->isDir(file)) {
      if (!path.ends_with("/")) {
        res.status = 301;
        res.set_header("Location", util::baseName(file) + "/" + query());
        return;
      }
      file += "/index.html";
    }
  }
  const std::string_view *content = embedFS_->file(file);
  if (content == nullptr) {
    writeError(res, 404, "404 page not found");
    return;
  }
  const auto size = static_cast<std::int64_t>(content->size());
  res.set_header("Accept-Ranges", "bytes");
  const std::string type = contentTypeFor(file);
  if (req.has_header("Range")) {
    auto range = singleRange(req.get_header_value("Range"), size);
    if (range && range->first < 0) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      writeError(res, 416, "invalid range: failed to overlap");
      return;
    }
    if (range) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->second) + "/" +
                                          std::to_string(size));
      res.set_content(
          std::string(content->substr(static_cast<std::size_t>(range->first),
                                      static_cast<std::size_t>(range->second - range->first + 1))),
          type);
      return;
    }
  }
  res.status = 200;
  res.set_content(std::string(*content), type);
}

void Server::handleConfig(ApiRequest &, httplib::Response &res) {
  const std::string path = currentScriptPath();
  util::json::Value v = util::json::Value::object();
  v["appName"] = kAppName;
  v["defaultDownloadDir"] = defaultDir_;
  v["hasScript"] = util::pathExists(path);
  v["scriptPath"] = path;
  v["version"] = kVersion;
  writeJSON(res, v);
}

} // namespace server
