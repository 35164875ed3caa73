#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

namespace fake {

// One request as the fake received it.
struct Recorded {
  std::string platform; // "kg", "kw", "wy", "tx" or "" for other paths
  std::string method;
  std::string target; // path and query exactly as sent
  httplib::Headers headers;
  std::string body;
  int peerPort = 0; // the client's port: one per connection it opened
};

// What a platform does instead of answering from its fixture.
struct Fault {
  std::string kind;     // "", "delay", "hang", "status", "html", "empty", "truncated", "huge",
                        // "hugechunked", "badutf8", "padded", "liar"
  int ms = 0;           // delay before answering ("delay", "hang": how long to hang)
  int status = 500;     // for "status"
  std::size_t size = 0; // for "padded": the fixture padded with blanks to this many bytes
};

// A body of `size` bytes that starts like a picture of `kind` ("jpeg", "png", "gif") or an
// HTML page ("html").
std::string picture(const std::string &kind, std::size_t size);

// Stand-ins for the platforms' public web interfaces, all on one server, answering from
// fixture files in the shapes the real services use. Search answers come from
// <fixtures>/<platform>/search-<keyword>.json, else search-default.json; NetEase playlists
// from <fixtures>/wy/playlist-<id>.json. Beside them: /echo (the request as JSON),
// /bytes/<n> and /bytes-chunked/<n> (n bytes of 'a'), and a CORS switch.
class FakePlatforms {
public:
  explicit FakePlatforms(std::string fixtureDir);

  // The address links in answers point at: "{base}" in any fixture is replaced by it.
  void setPublicBase(std::string base);
  // Serves the files of this folder under /audio/<name> (Range honoured) and
  // /norange/<name> (Range ignored).
  void setAudioDir(std::string dir);
  // Requests received on any path, counted from the start.
  [[nodiscard]] int requestCount() const;

  // Registers every route on the server (before it starts).
  void mount(httplib::Server &http);

  void setFault(const std::string &platform, Fault fault);
  void clearFaults();
  // With CORS on, every reply allows any origin and preflights are granted, which real
  // platforms do not do for a page on loopback. Off at start.
  void setCors(bool on) { cors_ = on; }
  std::vector<Recorded> requests(const std::string &platform = "") const;
  void clearRequests();

private:
  // The routes of each platform's hosts: search, links, lyrics, playlists.
  void mountKugou(httplib::Server &http);
  void mountKuwo(httplib::Server &http);
  void mountNetease(httplib::Server &http);
  void mountQQ(httplib::Server &http);
  // The CORS switch: real platforms send no cross-origin headers to a page on loopback.
  void mountCors(httplib::Server &http);
  // What no platform serves but clients meet: /echo, /bytes, audio files, redirect chains,
  // a stalling download and pictures made to order.
  void mountTools(httplib::Server &http);
  // /__control (faults, the CORS switch) and /__requests (what was received).
  void mountControl(httplib::Server &http);
  httplib::Server::Handler audioRoute(bool ranges);
  httplib::Server::Handler fixtureRoute(const char *platform, const char *stem, const char *param,
                                        const char *unknown, const char *type = "application/json",
                                        const char *ext = ".json");

  void search(const std::string &platform, const std::string &keywordParam,
              const httplib::Request &req, httplib::Response &res);
  bool applyFault(const std::string &platform, httplib::Response &res);
  void record(const std::string &platform, const httplib::Request &req);

  std::string expand(std::string body) const;
  std::string dir_;
  std::string publicBase_;
  std::string audioDir_;
  std::atomic<int> count_{0};
  std::atomic<bool> cors_{false};
  mutable std::mutex mu_;
  std::map<std::string, Fault> faults_;
  std::vector<Recorded> requests_;
};

} // namespace fake
