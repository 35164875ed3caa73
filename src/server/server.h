#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/tagging.h"
#include "resolve/search.h"
#include "server/assets.h"
#include "util/error.h"
#include "util/json.h"
#include "yorvi_config.h"

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace downloader {
class Engine;
}

namespace server {

using platforms::PlatformEnv;

// Script requests relayed at once; beyond it a request is refused so that a script firing
// many requests cannot take every thread of the service from the page's own calls.
inline constexpr int kMaxRelaysInFlight = 16;

struct BodyRead {
  std::string data;
  bool overLimit = false; // more bytes followed than were asked for
};

// What a route handler sees of a request: the parsed request plus a body reader that
// stops after a limit.
struct ApiRequest {
  const httplib::Request &raw;
  std::function<util::Result<BodyRead>(std::size_t limit)> readBody;
};
using RouteHandler = std::function<void(ApiRequest &, httplib::Response &)>;

struct Route {
  std::string path;
  RouteHandler handler;
  bool readsBody = false;    // the handler reads the request body
  bool changesState = false; // cross-origin callers are refused
  bool ownGuard = false;     // the handler checks its callers itself
  bool guardsGet = false;    // with changesState: GET and HEAD are checked as well
  // A body announced longer than this is refused with 413 and `tooLarge` before a byte of it
  // is read (0: the handler's own limit alone decides).
  std::size_t bodyLimit = 0;
  std::string tooLarge;
};

// What the dialog endpoints do on the user's desktop (the real desktop by default).
struct DesktopActions {
  // The chosen folder, "" when cancelled; an error when no chooser could be shown.
  std::function<util::Result<std::string>(const std::string &title)> pickFolder;
  std::function<void(const std::string &folder)> openFolder;
  // Shows a file selected in its folder.
  std::function<void(const std::string &file)> showItem;
};
DesktopActions realDesktop();

// The source script's files: the one served at start, the built-in one, where an upload is
// stored, and the installed copy of the built-in one, which a GET also tries when the current
// file is gone ("" outside an installed layout).
struct ScriptPaths {
  std::string current;
  std::string bundled;
  std::string custom;
  std::string installedBundled;
};
// Both scripts in the folder of `scriptPath`, which is the one served at start.
ScriptPaths scriptPathsBeside(const std::string &scriptPath);

// The local web service: one per process.
class Server {
public:
  Server(downloader::Engine &engine, const AssetTree *embedFS, std::string scriptPath,
         std::string defaultDir);
  Server(downloader::Engine &engine, const AssetTree *embedFS, ScriptPaths scripts,
         std::string defaultDir);

  // Answers one request: the cross-origin layer, the local-API guard, the route table and
  // the static interface. An exception in a handler becomes a 500 reply.
  void serve(ApiRequest &req, httplib::Response &res);
  // A request whose handler may wait for seconds (platform calls, dialogs, a waiting
  // order); the transport keeps such requests off the threads of the quick routes.
  [[nodiscard]] static bool mayWait(const httplib::Request &req);
  // The transport's look at a request before its body: false, with the reply in `res`, for
  // a body announced past its route's limit.
  [[nodiscard]] bool screen(const httplib::Request &req, httplib::Response &res) const;

  // The port the listener got; the guard accepts only Host values naming it.
  void setListenPort(int port) { port_.store(port); }

  [[nodiscard]] std::string currentScriptPath() const;
  [[nodiscard]] const std::string &defaultDir() const { return defaultDir_; }
  [[nodiscard]] const std::string &bundledScriptPath() const { return bundledScriptPath_; }
  [[nodiscard]] const std::string &customScriptPath() const { return customScriptPath_; }

  // The platform hosts and client used by searches (the process-wide ones by default).
  void usePlatforms(const net::HostTable &hosts, const net::HttpClient &client) {
    hosts_ = &hosts;
    client_ = &client;
  }
  [[nodiscard]] PlatformEnv platformEnv() const { return PlatformEnv{*hosts_, *client_}; }
  // A fresh link for an order whose link stopped working: the chain of /api/resolve for
  // the order's source, song id, title, singer and quality, probe included.
  util::Result<std::string> freshLink(std::stop_token stop,
                                      const downloader::DownloadRequest &order) const;
  // Where /api/lyric looks (the real platforms by default).
  void useLookup(std::shared_ptr<downloader::MetadataLookup> lookup) {
    lookup_ = std::move(lookup);
  }
  void useDesktop(DesktopActions actions) { desktop_ = std::move(actions); }
  // The client the probe endpoint uses (the guarded mediaProbeClient by default).
  void useProbeClient(const net::HttpClient &client) { probeClient_ = &client; }
  // The client the source-script relay uses (the guarded sourceRelayClient by default).
  void useRelayClient(const net::HttpClient &client) { relayClient_ = &client; }

  // How many script requests may be relayed at once (kMaxRelaysInFlight by default).
  void useRelayLimit(int n) { relayLimit_ = n; }

  // Routes that later parts of the service add before Handler is called.
  void addRoute(Route route) { routes_.push_back(std::move(route)); }

private:
  void handleConfig(ApiRequest &req, httplib::Response &res);
  void handleDownload(ApiRequest &req, httplib::Response &res);
  void handleTasks(ApiRequest &req, httplib::Response &res);
  void handleCancelTask(ApiRequest &req, httplib::Response &res);
  void handleRetryTask(ApiRequest &req, httplib::Response &res);
  std::optional<std::string> taskIdFromBody(ApiRequest &req, httplib::Response &res);
  void handleSearch(ApiRequest &req, httplib::Response &res);
  void handleProbeAudio(ApiRequest &req, httplib::Response &res);
  void handleResolve(ApiRequest &req, httplib::Response &res);
  void handleSourceScript(ApiRequest &req, httplib::Response &res);
  void handleLyric(ApiRequest &req, httplib::Response &res);
  void handleSelectDir(ApiRequest &req, httplib::Response &res);
  void handleOpenFolder(ApiRequest &req, httplib::Response &res);
  void handlePlatformHosts(ApiRequest &req, httplib::Response &res);
  void handleSourceRequest(ApiRequest &req, httplib::Response &res);
  void handlePlaylist(ApiRequest &req, httplib::Response &res);
  void handleConcurrency(ApiRequest &req, httplib::Response &res);
  void handleClearTasks(ApiRequest &req, httplib::Response &res);
  void handleSpectrogram(ApiRequest &req, httplib::Response &res);
  void handleAudioCheck(ApiRequest &req, httplib::Response &res);
  // Folders the user chose (the default one, chosen ones and those of download orders):
  // the only places whose files may be checked by hand.
  void rememberFolder(const std::string &folder);
  [[nodiscard]] bool insideUserFolder(const std::string &realFile) const;
  void handleExistingFiles(ApiRequest &req, httplib::Response &res);
  void serveStatic(const httplib::Request &req, httplib::Response &res);
  void route(ApiRequest &req, httplib::Response &res);

  [[nodiscard]] bool hostAllowed(std::string_view host) const;
  [[nodiscard]] bool originAllowed(const httplib::Request &req) const;
  [[nodiscard]] const Route *findRoute(const std::string &path) const;

  downloader::Engine &engine_;
  const AssetTree *embedFS_;
  mutable std::shared_mutex scriptMu_;
  std::mutex storeMu_; // stores and removes of the script, one at a time
  std::string scriptPath_;
  std::string bundledScriptPath_;
  std::string customScriptPath_;
  std::string installedBundledPath_;
  std::string defaultDir_;
  std::vector<Route> routes_;
  std::atomic<int> port_{0};
  std::atomic<int> relaysInFlight_{0};   // script requests being relayed now
  std::atomic<int> analysesInFlight_{0}; // checks and spectrograms being made now
  mutable std::mutex foldersMu_;
  std::vector<std::string> userFolders_; // under foldersMu_, newest last
  int relayLimit_ = kMaxRelaysInFlight;
  const net::HostTable *hosts_ = &net::hosts();
  const net::HttpClient *client_ = &resolve::platformClient();
  const net::HttpClient *probeClient_;
  const net::HttpClient *relayClient_;
  std::shared_ptr<downloader::MetadataLookup> lookup_;
  DesktopActions desktop_ = realDesktop();
};

// Builds the service: the default download folder ($HOME/Music/YorViMusic) is created
// here, and the script paths derive from `scriptPath`.
std::unique_ptr<Server> NewServer(downloader::Engine &engine, const AssetTree *embedFS,
                                  const std::string &scriptPath);
// The same with the script files given one by one (an installed program keeps the built-in
// script and the user's upload in different folders).
std::unique_ptr<Server> NewServer(downloader::Engine &engine, const AssetTree *embedFS,
                                  ScriptPaths scripts);

using downloader::defaultDownloadDir;

// The first value of a query parameter: "+" is a blank, %XX a byte; pairs with a bad
// escape or a ";" are ignored; "" when absent.
std::string queryParam(const httplib::Request &req, std::string_view key);

// Every JSON success reply: compact, <>& escaped, one line feed.
void writeJSON(httplib::Response &res, const util::json::Value &v);
// Every error reply: plain text, nosniff, the message and one line feed.
void writeError(httplib::Response &res, int status, std::string_view message);

inline constexpr const char *kBundledScriptName = "OrvathSVIP音源v1.3.0.protected.js";
inline constexpr const char *kCustomScriptName = "custom-source.js";
inline constexpr const char *kAppName = "Brisel音乐下载器";
inline constexpr const char *kVersion = YORVI_VERSION;

} // namespace server
