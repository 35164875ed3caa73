#pragma once

// The service's API scopes, each in its own file, each adding its own routes to the table.
// Only the server layer includes this.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/engine.h"
#include "os/sync.h"
#include "server/server.h"

namespace server {

// Folders the user chose (the default one and chosen ones): with the folders the engine has
// written a file into, the only places whose files may be checked by hand.
class UserFolders {
public:
  void remember(const std::string &folder);
  [[nodiscard]] bool holds(const std::string &realFile) const;
  // Whether `realFile` (links resolved) lies below one of `folders`.
  static bool anyHolds(const std::vector<std::string> &folders, const std::string &realFile);

private:
  mutable os::Mutex mu_;
  std::vector<std::string> folders_; // newest last
};

// The source script's files and which one is served now.
class ScriptFiles {
public:
  explicit ScriptFiles(ScriptPaths paths);
  [[nodiscard]] std::string current() const;
  void serve(const std::string &path);
  const std::string bundled;
  const std::string custom;
  const std::string installedBundled;
  os::Mutex storeMu; // stores and removes of the script, one at a time

private:
  mutable os::SharedMutex mu_;
  std::string current_;
};

// What every scope reaches: the engine, the clients, the folders. Set up before the
// service answers its first request.
struct ServiceState {
  ServiceState(downloader::Engine &e, const AssetTree *a, ScriptPaths s, std::string dir);

  downloader::Engine &engine;
  const AssetTree *assets;
  ScriptFiles scripts;
  const std::string defaultDir;
  UserFolders folders;
  std::atomic<int> port{0};
  const net::HostTable *hosts;
  const net::HttpClient *client;
  const net::HttpClient *probeClient;
  const net::HttpClient *relayClient;
  std::shared_ptr<downloader::MetadataLookup> lookup;
  DesktopActions desktop = realDesktop();
  int relayLimit = kMaxRelaysInFlight;

  [[nodiscard]] PlatformEnv platformEnv() const { return PlatformEnv{*hosts, *client}; }
  // Host values naming this service: 127.0.0.1, localhost or [::1] with its port.
  [[nodiscard]] bool hostAllowed(std::string_view host) const;
};

class ApiScope {
public:
  explicit ApiScope(ServiceState &s) : s_(s) {}
  virtual ~ApiScope() = default;
  ApiScope(const ApiScope &) = delete;
  ApiScope &operator=(const ApiScope &) = delete;
  virtual void addRoutes(RouteTable &table) = 0;

protected:
  ServiceState &s_;
};

// Orders, the task list and the engine's settings; which songs a folder already holds.
class TasksApi final : public ApiScope {
public:
  using ApiScope::ApiScope;
  void addRoutes(RouteTable &table) override;

private:
  util::Status download(Request &req, Reply &res);
  util::Status tasks(Request &req, Reply &res);
  util::Status cancelTask(Request &req, Reply &res);
  util::Status retryTask(Request &req, Reply &res);
  util::Status clearTasks(Request &req, Reply &res);
  util::Status concurrency(Request &req, Reply &res);
  util::Status setConcurrency(Request &req, Reply &res);
  util::Status existingFiles(Request &req, Reply &res);
};

// Searching, resolving, probing, lyrics, playlists and the platform addresses.
class SearchApi final : public ApiScope {
public:
  using ApiScope::ApiScope;
  void addRoutes(RouteTable &table) override;

private:
  util::Status search(Request &req, Reply &res);
  util::Status resolve(Request &req, Reply &res);
  util::Status probeAudio(Request &req, Reply &res);
  util::Status lyric(Request &req, Reply &res);
  util::Status playlist(Request &req, Reply &res);
  util::Status platformHosts(Request &req, Reply &res);
};

// The configuration, the source script and its request relay.
class ScriptApi final : public ApiScope {
public:
  using ApiScope::ApiScope;
  void addRoutes(RouteTable &table) override;

private:
  util::Status config(Request &req, Reply &res);
  util::Status getScript(Request &req, Reply &res);
  util::Status storeScript(Request &req, Reply &res);
  util::Status removeScript(Request &req, Reply &res);
  util::Status relay(Request &req, Reply &res);
  std::atomic<int> relaysInFlight_{0};
};

// The folder chooser and the file manager.
class DesktopApi final : public ApiScope {
public:
  using ApiScope::ApiScope;
  void addRoutes(RouteTable &table) override;

private:
  util::Status selectDir(Request &req, Reply &res);
  util::Status openFolder(Request &req, Reply &res);
};

// The audio check of downloaded files and their spectrograms.
class MediaApi final : public ApiScope {
public:
  using ApiScope::ApiScope;
  void addRoutes(RouteTable &table) override;

private:
  util::Status spectrogram(Request &req, Reply &res);
  util::Status audioCheck(Request &req, Reply &res);
  // Inside a folder the user chose or one the engine has written a file into.
  [[nodiscard]] bool allowed(const std::string &realPath) const;
  std::atomic<int> analysesInFlight_{0};
};

// Holds one of `limit` slots counted in `inFlight`, or none when all are taken.
class CountedSlot {
public:
  CountedSlot(std::atomic<int> &inFlight, int limit)
      : inFlight_(inFlight), held_(inFlight.fetch_add(1) < limit) {
    if (!held_) {
      inFlight_.fetch_sub(1);
    }
  }
  ~CountedSlot() {
    if (held_) {
      inFlight_.fetch_sub(1);
    }
  }
  CountedSlot(const CountedSlot &) = delete;
  CountedSlot &operator=(const CountedSlot &) = delete;
  [[nodiscard]] bool held() const { return held_; }

private:
  std::atomic<int> &inFlight_;
  bool held_;
};

// Binds a scope's member function as a route handler. A handler that fails leaves its reply
// to the error, whose kind picks the status.
template <class Scope> Handler bind(Scope *scope, util::Status (Scope::*fn)(Request &, Reply &)) {
  return [scope, fn](Request &req, Reply &res) {
    if (auto done = (scope->*fn)(req, res); !done) {
      writeError(res, done.error());
    }
  };
}

// A JSON body as {"key": text}; a body that is not one is a BadRequest with the decoder's text.
util::Result<std::string> textField(const Request &req, std::string_view key);

} // namespace server
