#pragma once

// The local web service.
//
// A request flows one way:
//   transport (http_service: libmicrohttpd reads and bounds the head, then asks `screen`,
//   which refuses a body announced past its route's limit before a byte of it is read)
//   -> pool (the route's: quick routes never wait behind long ones)
//   -> `Server::serve`: cross-origin layer (OPTIONS answers at once), the route table
//   -> guard (the route's: Host always, Origin and fetch metadata as the guard says)
//   -> method (405 with Allow from the table)
//   -> handler (one scope file per API area: parse, call one function below, reply)
//   -> `Reply` back to the transport. Paths outside the table serve the embedded page.
// Handlers depend on the table and on `ServiceState` (the engine, clients, folders), never
// on each other. Adding a route is its handler plus one line in its scope's table.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/tagging.h"
#include "resolve/search.h"
#include "server/assets.h"
#include "server/http.h"
#include "util/error.h"
#include "yorvi_config.h"

namespace downloader {
class Engine;
}

namespace server {

using platforms::PlatformEnv;

// Script requests relayed at once; beyond it a request is refused so that a script firing
// many requests cannot take every thread of the service from the page's own calls.
inline constexpr int kMaxRelaysInFlight = 16;

// Who may call a route. Every guard refuses a Host other than this service's own (DNS
// rebinding) with 403.
enum class Guard {
  Open,       // any method from any page (reads only)
  SameOrigin, // methods other than GET and HEAD: no foreign Origin, no cross-site fetch
  Desktop,    // every method so, and only fetch or XHR calls: acts on the user's desktop or
              // files, so a foreign page may not even look
  LocalProbe, // the probe's own: a loopback Host, an Origin exactly our own, its own text
};

// Which workers answer a route. Long ones may wait for seconds (platform calls, dialogs,
// a waiting order); quick ones answer at once and never queue behind them.
enum class Pool { Quick, Long };

using Handler = std::function<void(Request &, Reply &)>;

struct Route {
  std::string path;
  std::vector<std::string> methods; // empty: any method
  Guard guard = Guard::Open;
  Pool pool = Pool::Long;
  // Bytes of the body the handler may read; 0: the route reads none.
  std::size_t bodyLimit = 0;
  // With it, a body announced past the limit is refused with 413 and this text before a
  // byte of it is read; without it, the handler sees the first bodyLimit bytes.
  std::string tooLarge;
  bool noStore = false; // every reply carries Cache-Control: no-store
  Handler handler;
};

// Every API route in one place. A path may have several lines, one per method set.
class RouteTable {
public:
  void add(Route route);
  // The line for the path and method; nullptr when the path has none for that method.
  [[nodiscard]] const Route *find(std::string_view path, std::string_view method) const;
  // Any line of the path (its guard and pool hold for all of its methods).
  [[nodiscard]] const Route *anyFor(std::string_view path) const;
  // The Allow value of a path: every method of its lines, in table order.
  [[nodiscard]] std::string allowed(std::string_view path) const;
  [[nodiscard]] std::span<const Route> routes() const { return routes_; }

private:
  std::vector<Route> routes_;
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

struct ServiceState;
class ApiScope;

// The local web service: one per process. Wires the scopes' routes into one table and
// answers through it.
class Server {
public:
  Server(downloader::Engine &engine, const AssetTree *embedFS, std::string scriptPath,
         std::string defaultDir);
  Server(downloader::Engine &engine, const AssetTree *embedFS, ScriptPaths scripts,
         std::string defaultDir);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Answers one request: the cross-origin layer, the route's guard, its methods, its handler,
  // or the static interface. An exception in a handler becomes a 500 reply.
  void serve(Request &req, Reply &res) const;
  // A request whose handler may wait for seconds; the transport keeps such requests off the
  // threads of the quick routes.
  [[nodiscard]] bool mayWait(const Request &req) const;
  // The transport's look at a request before its body: false, with the reply in `res`, for
  // a body announced past its route's limit.
  [[nodiscard]] bool screen(const Request &req, Reply &res) const;
  [[nodiscard]] const RouteTable &routes() const { return table_; }

  // The port the listener got; the guard accepts only Host values naming it.
  void setListenPort(int port);

  [[nodiscard]] std::string currentScriptPath() const;
  [[nodiscard]] const std::string &defaultDir() const;
  [[nodiscard]] const std::string &bundledScriptPath() const;
  [[nodiscard]] const std::string &customScriptPath() const;

  // The platform hosts and client used by searches (the process-wide ones by default).
  void usePlatforms(const net::HostTable &hosts, const net::HttpClient &client);
  [[nodiscard]] PlatformEnv platformEnv() const;
  // Where /api/lyric looks (the real platforms by default).
  void useLookup(std::shared_ptr<downloader::MetadataLookup> lookup);
  void useDesktop(DesktopActions actions);
  // The client the probe endpoint uses (the guarded mediaProbeClient by default).
  void useProbeClient(const net::HttpClient &client);
  // The client the source-script relay uses (the guarded sourceRelayClient by default).
  void useRelayClient(const net::HttpClient &client);
  // How many script requests may be relayed at once (kMaxRelaysInFlight by default).
  void useRelayLimit(int n);

private:
  void route(Request &req, Reply &res) const;
  void serveStatic(const Request &req, Reply &res) const;
  [[nodiscard]] bool guardLets(const Route &route, const Request &req) const;

  std::unique_ptr<ServiceState> state_;
  std::vector<std::unique_ptr<ApiScope>> scopes_;
  RouteTable table_;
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

inline constexpr const char *kBundledScriptName = "OrvathSVIP音源v1.3.0.protected.js";
inline constexpr const char *kCustomScriptName = "custom-source.js";
inline constexpr const char *kAppName = "Brisel音乐下载器";
inline constexpr const char *kVersion = YORVI_VERSION;

} // namespace server
