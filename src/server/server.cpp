#include "server/server.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "net/public_address.h"
#include "server/scopes.h"
#include "server/source_request.h"
#include "server/task_list.h"
#include "util/fs.h"
#include "util/text.h"

namespace server {
namespace {

constexpr const char *kGuardMessage = "仅允许本机同源请求";
constexpr const char *kProbeGuardMessage = "仅允许本机同源音频探测";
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

bool expectsBody(const Request &req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         req.method == "DELETE";
}

bool carriesBody(const Request &req) {
  if (req.hasHeader("Transfer-Encoding")) {
    return true;
  }
  const std::string &cl = req.header("Content-Length");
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
bool calledByScript(const Request &req) {
  return !req.hasHeader("Sec-Fetch-Dest") || req.header("Sec-Fetch-Dest") == "empty";
}

// No foreign Origin and no cross-site fetch.
bool originAllowed(const ServiceState &s, const Request &req) {
  if (req.header("Sec-Fetch-Site") == "cross-site") {
    return false;
  }
  if (!req.hasHeader("Origin")) {
    return true;
  }
  const std::string &origin = req.header("Origin");
  return origin.starts_with("http://") && s.hostAllowed(std::string_view(origin).substr(7));
}

// The probe's stricter rule: the Host names loopback (and this service's own port), and an
// Origin, when sent, is exactly our own.
bool probeCallerLocal(const ServiceState &s, const Request &req) {
  const std::string &host = req.header("Host");
  std::string hostName = host;
  if (auto colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    hostName = host.substr(0, colon);
  }
  std::string bare = hostName;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  const auto ip = net::parseIP(bare);
  const bool local = hostName == "localhost" || (ip && net::isLoopbackIP(*ip));
  const bool sameOrigin = !req.hasHeader("Origin") || req.header("Origin") == "http://" + host;
  return local && s.hostAllowed(host) && sameOrigin && req.header("Sec-Fetch-Site") != "cross-site";
}

} // namespace

ScriptPaths scriptPathsBeside(const std::string &scriptPath) {
  const std::string folder = util::dirName(scriptPath);
  return {scriptPath, util::joinPath(folder, kBundledScriptName),
          util::joinPath(folder, kCustomScriptName), ""};
}

void RouteTable::add(Route route) {
  // The path's first line decides its guard, pool and caching for every method.
  if (const Route *first = anyFor(route.path);
      first != nullptr && (first->guard != route.guard || first->pool != route.pool ||
                           first->noStore != route.noStore || route.methods.empty())) {
    throw std::logic_error("route lines of " + route.path + " disagree");
  }
  routes_.push_back(std::move(route));
}

const Route *RouteTable::find(std::string_view path, std::string_view method) const {
  for (const auto &r : routes_) {
    if (r.path == path &&
        (r.methods.empty() || std::ranges::find(r.methods, method) != r.methods.end())) {
      return &r;
    }
  }
  return nullptr;
}

const Route *RouteTable::anyFor(std::string_view path) const {
  const auto it = std::ranges::find(routes_, path, &Route::path);
  return it == routes_.end() ? nullptr : &*it;
}

std::string RouteTable::allowed(std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const auto &r : routes_) {
    if (r.path == path) {
      methods.insert(methods.end(), r.methods.begin(), r.methods.end());
    }
  }
  // HEAD goes without saying where GET is taken.
  if (std::ranges::find(methods, "GET") != methods.end()) {
    std::erase(methods, "HEAD");
  }
  std::string out;
  for (const auto m : methods) {
    out += out.empty() ? "" : ", ";
    out += m;
  }
  return out;
}

Server::Server(downloader::Engine &engine, const AssetTree *embedFS, std::string scriptPath,
               std::string defaultDir)
    : Server(engine, embedFS, scriptPathsBeside(scriptPath), std::move(defaultDir)) {}

Server::Server(downloader::Engine &engine, const AssetTree *embedFS, ScriptPaths scripts,
               std::string defaultDir)
    : state_(std::make_unique<ServiceState>(engine, embedFS, std::move(scripts),
                                            std::move(defaultDir))) {
  // The task list is polled every second: the engine keeps each task's text in its form.
  engine.useTaskWriter(taskJSONWriter());
  scopes_.push_back(std::make_unique<ScriptApi>(*state_));
  scopes_.push_back(std::make_unique<SearchApi>(*state_));
  scopes_.push_back(std::make_unique<TasksApi>(*state_));
  scopes_.push_back(std::make_unique<DesktopApi>(*state_));
  scopes_.push_back(std::make_unique<MediaApi>(*state_));
  for (const auto &scope : scopes_) {
    scope->addRoutes(table_);
  }
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(downloader::Engine &engine, const AssetTree *embedFS,
                                  const std::string &scriptPath) {
  return NewServer(engine, embedFS, scriptPathsBeside(scriptPath));
}

std::unique_ptr<Server> NewServer(downloader::Engine &engine, const AssetTree *embedFS,
                                  ScriptPaths scripts) {
  std::string dir = defaultDownloadDir();
  (void)util::makeDirs(dir, 0755); // a failure surfaces later, when a download needs it
  return std::make_unique<Server>(engine, embedFS, std::move(scripts), std::move(dir));
}

void Server::setListenPort(int port) {
  state_->port.store(port);
}
std::string Server::currentScriptPath() const {
  return state_->scripts.current();
}
const std::string &Server::defaultDir() const {
  return state_->defaultDir;
}
const std::string &Server::bundledScriptPath() const {
  return state_->scripts.bundled;
}
const std::string &Server::customScriptPath() const {
  return state_->scripts.custom;
}
void Server::usePlatforms(const net::HostTable &hosts, const net::HttpClient &client) {
  state_->hosts = &hosts;
  state_->client = &client;
}
PlatformEnv Server::platformEnv() const {
  return state_->platformEnv();
}
void Server::useLookup(std::shared_ptr<downloader::MetadataLookup> lookup) {
  state_->lookup = std::move(lookup);
}
void Server::useDesktop(DesktopActions actions) {
  state_->desktop = std::move(actions);
}
void Server::useProbeClient(const net::HttpClient &client) {
  state_->probeClient = &client;
}
void Server::useRelayClient(const net::HttpClient &client) {
  state_->relayClient = &client;
}
void Server::useRelayLimit(int n) {
  state_->relayLimit = n;
}

bool Server::mayWait(const Request &req) const {
  if (req.method == "OPTIONS") {
    return false;
  }
  const Route *route = table_.anyFor(req.path);
  return route != nullptr && route->pool == Pool::Long; // the page, its files and redirects: quick
}

bool Server::screen(const Request &req, Reply &res) const {
  // Whatever the method: a body announced past the path's limit is not read.
  const Route *route = table_.find(req.path, req.method);
  if (route == nullptr) {
    route = table_.anyFor(req.path);
  }
  if (route == nullptr || route->tooLarge.empty() || route->bodyLimit == 0 || !expectsBody(req)) {
    return true;
  }
  // A length that is not a plain number is the transport's to refuse; digits beyond any
  // integer are past the limit too.
  const std::string length(util::trimSpace(req.header("Content-Length")));
  std::uint64_t announced = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
  if (length.empty() || end != length.data() + length.size() || ec == std::errc::invalid_argument ||
      (ec == std::errc() && announced <= route->bodyLimit)) {
    return true;
  }
  writeError(res, util::Error(route->tooLarge, util::ErrorKind::TooLarge));
  return false;
}

void Server::serve(Request &req, Reply &res) const {
  try {
    route(req, res);
  } catch (...) {
    res = Reply();
    writeError(res, util::Error("服务内部错误"));
  }
}

bool Server::guardLets(const Route &route, const Request &req) const {
  const ServiceState &s = *state_;
  switch (route.guard) {
  case Guard::Open:
    return s.hostAllowed(req.header("Host"));
  case Guard::SameOrigin:
    return s.hostAllowed(req.header("Host")) &&
           (req.method == "GET" || req.method == "HEAD" || originAllowed(s, req));
  case Guard::Desktop:
    return s.hostAllowed(req.header("Host")) && originAllowed(s, req) && calledByScript(req);
  case Guard::LocalProbe:
    return probeCallerLocal(s, req);
  }
  return false;
}

void Server::route(Request &req, Reply &res) const {
  // Cross-origin layer: no allowed origin is named, so only our own page reads replies.
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (req.method == "OPTIONS") {
    res.status = 200;
    return;
  }
  const Route *any = table_.anyFor(req.path);
  if (any == nullptr) {
    if (carriesBody(req)) {
      res.setHeader("Connection", "close"); // the body stays unread
    }
    if (req.path.starts_with("/api/") && !state_->hostAllowed(req.header("Host"))) {
      writeError(
          res,
          util::Error(
              kGuardMessage,
              util::ErrorKind::Forbidden)); // unknown API paths too: no page for a foreign Host
      return;
    }
    if (state_->assets == nullptr) {
      writeError(res, util::Error("404 page not found", util::ErrorKind::NotFound));
      return;
    }
    serveStatic(req, res);
    return;
  }
  if (any->noStore) {
    res.setHeader("Cache-Control", "no-store");
  }
  const Route *route = table_.find(req.path, req.method);
  // The probe refuses a method before it looks at its caller; other routes say nothing to a
  // caller their guard refuses.
  const bool methodFirst = any->guard == Guard::LocalProbe;
  auto refuseMethod = [&] {
    res.setHeader("Allow", table_.allowed(req.path));
    writeError(res, 405, "不支持的请求方法");
  };
  if (route == nullptr && methodFirst) {
    refuseMethod();
    return;
  }
  if (!guardLets(*any, req)) {
    if (carriesBody(req)) {
      res.setHeader("Connection", "close");
    }
    writeError(res, util::Error(methodFirst ? kProbeGuardMessage : kGuardMessage,
                                util::ErrorKind::Forbidden));
    return;
  }
  // A path that reads bodies has them read ahead as they come (the connection stays); on
  // others an unread body ends the connection after the reply.
  const bool pathReadsBody = std::ranges::any_of(
      table_.routes(), [&](const Route &r) { return r.path == req.path && r.bodyLimit > 0; });
  if (!(pathReadsBody && expectsBody(req)) && carriesBody(req)) {
    res.setHeader("Connection", "close");
  }
  if (route == nullptr) {
    refuseMethod();
    return;
  }
  const bool readsBody = route->bodyLimit > 0 && expectsBody(req);
  req.allowBody(readsBody ? route->bodyLimit : 0);
  route->handler(req, res);
}

void Server::serveStatic(const Request &req, Reply &res) const {
  std::string name = req.path;
  if (name.starts_with("/")) {
    name.erase(0, 1);
  }
  if (name.empty()) {
    name = "index.html";
  }
  std::string path = req.path;
  if (!validTreePath(name) ||
      (state_->assets->file(name) == nullptr && !state_->assets->isDir(name))) {
    path.assign(1, '/'); // a single-page application: unknown paths land on the index page
  }
  auto query = [&req]() -> std::string {
    auto q = req.target.find('?');
    return q == std::string::npos ? "" : req.target.substr(q);
  };
  if (path.ends_with("/index.html")) {
    res.status = 301;
    res.setHeader("Location", "./" + query());
    return;
  }
  std::string file = util::cleanSlashPath(path);
  if (file == "/") {
    file = "index.html";
  } else {
    file.erase(0, 1);
    if (state_->assets->isDir(file)) {
      if (!path.ends_with("/")) {
        res.status = 301;
        res.setHeader("Location", util::baseName(file) + "/" + query());
        return;
      }
      file += "/index.html";
    }
  }
  const std::string_view *content = state_->assets->file(file);
  if (content == nullptr) {
    writeError(res, util::Error("404 page not found", util::ErrorKind::NotFound));
    return;
  }
  const auto size = static_cast<std::int64_t>(content->size());
  res.setHeader("Accept-Ranges", "bytes");
  const std::string type = contentTypeFor(file);
  if (req.hasHeader("Range")) {
    auto range = singleRange(req.header("Range"), size);
    if (range && range->first < 0) {
      res.setHeader("Content-Range", "bytes */" + std::to_string(size));
      writeError(res, 416, "invalid range: failed to overlap");
      return;
    }
    if (range) {
      res.status = 206;
      res.setHeader("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                         std::to_string(range->second) + "/" +
                                         std::to_string(size));
      res.setContent(
          std::string(content->substr(static_cast<std::size_t>(range->first),
                                      static_cast<std::size_t>(range->second - range->first + 1))),
          type);
      return;
    }
  }
  res.status = 200;
  res.setContent(std::string(*content), type);
}

} // namespace server
