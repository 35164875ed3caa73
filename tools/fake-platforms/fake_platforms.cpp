/*
 * Plays the HTTP side of several music platforms for tests, answering from fixture files. mount()
 * puts all routes on one server, where the paths tell the platforms apart. A platform route first
 * records the request, then lets a fault set for its name take over, and only then reads a
 * fixture, with a fixed reply for keys that have none. Faults and records are shared between the
 * server's threads and the test, so a mutex guards them. Tests can steer this by direct calls or,
 * from another process, through the control routes.
 */
#include "fake_platforms.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace fake {
namespace {

// A file that can't be opened and an empty one both give "", which the routes take as "no
// fixture".
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 64 << 20 is 67,108,864 bytes; larger requests are cut to this and not refused.
constexpr std::size_t kMaxBytes = 64 << 20; // the most /bytes answers

// Keeps fixture names to plain file names.
std::string safeName(const std::string &s) {
  std::string out;
  for (char c : s) {
    // Works byte by byte: "../a b" becomes "___a_b", and a Chinese character of three bytes
    // becomes three underscores, which the fixture's file name has to match.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

} // namespace

// Returns exactly `size` bytes. A size shorter than the header cuts the header, so a JPEG of 2
// bytes is just FF D8.
std::string picture(const std::string &kind, std::size_t size) {
  std::string head;
  if (kind == "png") {
    // Signature and an IHDR chunk for a 300 by 300 picture, so readers find a size.
    head = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\x01\x2c\x08\x02\0\0\0", 29);
    // Explicit lengths keep the NUL bytes, at which a plain literal would end. The 29 above are 8
    // of signature, 8 of chunk length and type and 13 of data; 01 2C is 300.
    head += std::string("\0\0\0\0", 4); // CRC, not checked by the readers used here
  } else if (kind == "gif") {
    head = "GIF89a";
  } else if (kind == "html") {
    head = "<!DOCTYPE html><html><body>";
  } else {
    // Every other kind gets a JPEG start, "liar" among them.
    head = "\xFF\xD8\xFF\xE0";
  }
  std::string body = head.substr(0, size);
  // The filler goes by position in the whole body, so after the 4 JPEG bytes it starts with 'E'.
  for (std::size_t i = body.size(); i < size; ++i) {
    body.push_back(static_cast<char>('A' + i % 26));
  }
  return body;
}

FakePlatforms::FakePlatforms(std::string fixtureDir) : dir_(std::move(fixtureDir)) {}

// Set without the lock, while handlers read it for links and redirects, so call it before requests
// come in.
void FakePlatforms::setPublicBase(std::string base) {
  publicBase_ = std::move(base);
}
void FakePlatforms::setAudioDir(std::string dir) {
  audioDir_ = std::move(dir);
}
// Counts every recorded request since construction; clearRequests() doesn't set it back.
int FakePlatforms::requestCount() const {
  return count_.load();
}

std::string FakePlatforms::expand(std::string body) const {
  const std::string key = "{base}";
  for (std::size_t pos = body.find(key); pos != std::string::npos; pos = body.find(key, pos)) {
    body.replace(pos, key.size(), publicBase_);
    // Goes on behind the inserted text, so a base that itself contained {base} couldn't make the
    // loop endless.
    pos += publicBase_.size();
  }
  return body;
}

// One fault per name: a new one replaces the old, and it applies to every matching request until
// it is replaced or cleared.
void FakePlatforms::setFault(const std::string &platform, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[platform] = std::move(fault);
}

void FakePlatforms::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Returns copies, so the caller can read them while new requests arrive. An empty name selects all
// platforms.
std::vector<Recorded> FakePlatforms::requests(const std::string &platform) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto &r : requests_) {
    if (platform.empty() || r.platform == platform) {
      out.push_back(r);
    }
  }
  return out;
}

void FakePlatforms::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Handlers call this before anything else, so requests that then hang or fail are listed too.
void FakePlatforms::record(const std::string &platform, const httplib::Request &req) {
  ++count_;
  std::lock_guard lock(mu_);
  requests_.push_back({platform, req.method, req.target, req.headers, req.body, req.remote_port});
}

// True means the reply is already filled in and the handler must return; false means it should
// answer as usual.
bool FakePlatforms::applyFault(const std::string &platform, httplib::Response &res) {
  Fault f;
  {
    std::lock_guard lock(mu_);
    auto it = faults_.find(platform);
    if (it == faults_.end()) {
      return false;
    }
    // Copied so that the lock is released before the sleeps below; otherwise one delayed reply
    // would hold up every other request.
    f = it->second;
  }
  // "padded" only waits here; search() adds the padding once it has the body.
  if (f.kind == "delay" || f.kind == "padded") {
    std::this_thread::sleep_for(std::chrono::milliseconds(f.ms));
    return false; // then answer normally
  }
  if (f.kind == "hang") {
    // Without a time of its own a hang lasts 20 seconds, then ends in an empty JSON object.
    std::this_thread::sleep_for(std::chrono::milliseconds(f.ms > 0 ? f.ms : 20000));
    res.set_content("{}", "application/json");
  } else if (f.kind == "status") {
    res.status = f.status;
    res.set_content("error", "text/plain");
  } else if (f.kind == "html") {
    res.set_content("<!DOCTYPE html><html><body>验证码</body></html>", "text/html");
  } else if (f.kind == "empty") {
    res.set_content("", "application/json");
  } else if (f.kind == "truncated") {
    // Breaks off inside a string, so the reply arrives whole as HTTP but isn't valid JSON.
    res.set_content("{\"data\":{\"total\":3,\"info\":[{\"hash\":\"AB", "application/json");
  } else if (f.kind == "huge") {
    // 30 << 20 is 31,457,280 bytes of filler inside otherwise valid JSON.
    std::string big = "{\"pad\":\"" + std::string(30 << 20, 'x') + "\"}";
    res.set_content(std::move(big), "application/json");
  } else if (f.kind == "hugechunked") {
    // The same size without an announced length: only reading tells how long it is.
    res.set_chunked_content_provider(
        "application/json", [sent = std::size_t{0}](size_t, httplib::DataSink &sink) mutable {
          // `sent` belongs to one reply and counts only the filler. The first call writes the
          // opening and a piece, 30 calls send 30 MiB, and the next one closes the string and ends
          // the body. The piece is static, so replies share it.
          static const std::string piece(1 << 20, 'x');
          if (sent == 0) {
            sink.write("{\"pad\":\"", 8);
          }
          if (sent >= (30u << 20)) {
            sink.write("\"}", 2);
            sink.done();
            return true;
          }
          sent += piece.size();
          return sink.write(piece.data(), piece.size());
        });
  } else if (f.kind == "liar") {
    // Announces far more than it sends, then closes.
    res.set_content_provider(5000, "application/json", [](size_t, size_t, httplib::DataSink &sink) {
      // Sends 10 of the 5000 announced bytes; returning false makes httplib give up on the rest.
      sink.write("{\"lyric\":\"", 10);
      return false;
    });
  } else if (f.kind == "badutf8") {
    // The bytes FF and FE can't occur in UTF-8, while the JSON around them is well formed.
    res.set_content("{\"code\":0,\"bad\":\"\xff\xfe\"}", "application/json");
  } else {
    // An unknown or empty kind changes nothing.
    return false;
  }
  return true;
}

// Looks for <fixtures>/<platform>/search-<keyword>.json and falls back to search-default.json, so
// a keyword without a fixture still gets results.
void FakePlatforms::search(const std::string &platform, const std::string &keywordParam,
                           const httplib::Request &req, httplib::Response &res) {
  record(platform, req);
  if (applyFault(platform, res)) {
    return;
  }
  const std::string base = dir_ + "/" + platform + "/search-";
  std::string body = readFile(base + safeName(req.get_param_value(keywordParam)) + ".json");
  if (body.empty()) {
    body = readFile(base + "default.json");
  }
  {
    std::lock_guard lock(mu_);
    // The fault is looked up again because applyFault() only says whether it answered. The size
    // test comes first, since the unsigned subtraction would wrap for a body that is already long
    // enough.
    auto it = faults_.find(platform);
    if (it != faults_.end() && it->second.kind == "padded" && body.size() < it->second.size) {
      // Blanks after the end keep JSON valid: a body of 200 bytes with size 1000 gets 800 of them.
      // Links are expanded afterwards, so {base} in the body shifts the final length.
      body.append(it->second.size - body.size(), ' ');
    }
  }
  res.set_content(expand(body),
                  platform == "kw" ? "text/plain; charset=utf-8" : "application/json");
}

// Audio files from the audio folder, with and without Range support.
httplib::Server::Handler FakePlatforms::audioRoute(bool ranges) {
  // The same handler serves both audio routes; `ranges` is the only difference.
  return [this, ranges](const httplib::Request &req, httplib::Response &res) {
    record("audio", req);
    std::string file = req.path.substr(req.path.rfind('/') + 1);
    for (char &c : file) {
      if (c == '/' || c == '\\') {
        c = '_';
      }
    }
    // safeName() would turn the dot of song.mp3 into an underscore, so the name is checked here
    // instead; one with ".." in it gets the 404 below.
    std::string body = file.find("..") == std::string::npos ? readFile(audioDir_ + "/" + file) : "";
    if (body.empty()) {
      res.status = 404;
      return;
    }
    // httplib cuts out the ranges after the handler returns. With the list emptied it sends the
    // whole file, as a server without Range support does.
    if (!ranges) {
      const_cast<httplib::Request &>(req).ranges.clear();
    }
    res.set_content(std::move(body),
                    file.ends_with(".html") ? "text/html" : "application/octet-stream");
  };
}

// An answer from <fixtures>/<stem><key><ext>, the key being the value of `param`, else
// `unknown`, the platform's own answer for a key it does not know; a fault set for `platform`
// comes first.
httplib::Server::Handler FakePlatforms::fixtureRoute(const char *platform, const char *stem,
                                                     const char *param, const char *unknown,
                                                     const char *type, const char *ext) {
  // Copies the pointers, not the text, so the arguments must outlive the server; the string
  // literals passed here do.
  return [=, this](const httplib::Request &req, httplib::Response &res) {
    record(platform, req);
    if (applyFault(platform, res)) {
      return;
    }
    // For the KuWo link route, rid=7 leads to kw/anti-7.txt.
    std::string body = readFile(dir_ + "/" + stem + safeName(req.get_param_value(param)) + ext);
    // {base} is replaced only in fixtures; the `unknown` text goes out as it stands.
    res.set_content(body.empty() ? std::string(unknown) : expand(body), type);
  };
}

// Call once per server before it starts to listen; the handlers keep `this`, so the object must
// outlive the server's run.
void FakePlatforms::mount(httplib::Server &http) {
  mountCors(http);
  mountKugou(http);
  mountKuwo(http);
  mountNetease(http);
  mountQQ(http);
  mountTools(http);
  mountControl(http);
}

void FakePlatforms::mountCors(httplib::Server &http) {
  // The CORS switch: real platforms send no cross-origin headers to a page on loopback.
  http.set_post_routing_handler([this](const httplib::Request &, httplib::Response &res) {
    // Runs for replies from all routes, so switching cors_ takes effect with the next reply.
    if (cors_) {
      res.set_header("Access-Control-Allow-Origin", "*");
    }
  });
  http.Options(R"(.*)", [this](const httplib::Request &req, httplib::Response &res) {
    // With the switch off, a browser's preflight request fails and the page can't go on to the
    // real one.
    if (!cors_) {
      res.status = 405;
      return;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    const std::string asked = req.get_header_value("Access-Control-Request-Headers");
    // Names the headers the browser asked for, or "*" if it named none.
    res.set_header("Access-Control-Allow-Headers", asked.empty() ? "*" : asked);
    res.set_header("Access-Control-Max-Age", "600");
  });
}

void FakePlatforms::mountKugou(httplib::Server &http) {
  http.Get("/api/v3/search/song", [this](const httplib::Request &req, httplib::Response &res) {
    search("kg", "keyword", req, res);
  });
  // KuGou play-info host: <fixtures>/kg/playinfo-<hash>.json, else a paid-song refusal.
  http.Get(
      "/app/i/getSongInfo.php",
      fixtureRoute(
          "kg-playinfo", "kg/playinfo-", "hash",
          R"({"status":1,"url":"","bitRate":0,"fileName":"","error":"需要付费","privilege":10})"));
  http.Get("/search",
           fixtureRoute("kg-lyric", "kg/lyric-search-", "hash",
                        R"({"status":200,"errcode":200,"candidates":[],"ugccandidates":[]})"));
  // Shares the name "kg-lyric" with the lyric search above, so one fault hits both steps and the
  // records of both come under one name.
  http.Get("/download", fixtureRoute("kg-lyric", "kg/lyric-", "id", "No Action Found!"));
}

void FakePlatforms::mountKuwo(httplib::Server &http) {
  http.Get("/r.s", [this](const httplib::Request &req, httplib::Response &res) {
    search("kw", "all", req, res);
  });
  // KuWo link host: the bare link as text, from <fixtures>/kw/anti-<rid>.txt, else "IPDeny".
  http.Get("/anti.s", fixtureRoute("kw-link", "kw/anti-", "rid", "IPDeny", "text/plain", ".txt"));
  http.Get("/newh5/singles/songinfoandlrc",
           fixtureRoute("kw-lyric", "kw/lyric-", "musicId",
                        R"({"data":null,"msg":"音乐查询失败","status":200})"));
  // KuWo image host: no pictures here, but the request is seen.
  http.Get(R"(/star/albumcover/.*)", [this](const httplib::Request &req, httplib::Response &res) {
    // Uses record() alone, so a fault set for "kw-image" has no effect.
    record("kw-image", req);
    res.status = 404;
  });
}

void FakePlatforms::mountNetease(httplib::Server &http) {
  // NetEase's web search: GET with a query, or POST with a form body as the page sends it.
  http.Get("/api/search/get/web", [this](const httplib::Request &req, httplib::Response &res) {
    search("wy", "s", req, res);
  });
  // The same call works for both methods, because httplib also puts the fields of a form body
  // among the parameters.
  http.Post("/api/search/get/web", [this](const httplib::Request &req, httplib::Response &res) {
    search("wy", "s", req, res);
  });
  // NetEase playlists: <fixtures>/wy/playlist-<id>.json, else the platform's refusal.
  http.Get("/api/playlist/detail", fixtureRoute("wy-playlist", "wy/playlist-", "id",
                                                R"({"code":404,"msg":"不存在该歌单"})"));
  // NetEase outer address: ids listed in <fixtures>/wy/free.txt redirect to the file,
  // every other (paid) song to the site's /404 page.
  http.Get("/song/media/outer/url", [this](const httplib::Request &req, httplib::Response &res) {
    record("wy-outer", req);
    std::string id = req.get_param_value("id");
    // "123.mp3" and "123" ask for the same song.
    if (id.ends_with(".mp3")) {
      id.resize(id.size() - 4);
    }
    const std::string free = readFile(dir_ + "/wy/free.txt");
    // The line breaks on both sides make it match whole lines, so 12 isn't found in 123. The last
    // id in the file needs a line break after it as well.
    const bool isFree = !id.empty() && ("\n" + free).find("\n" + id + "\n") != std::string::npos;
    res.set_redirect(isFree ? publicBase_ + "/audio/song.mp3" : publicBase_ + "/404");
  });
  http.Get("/404", [this](const httplib::Request &req, httplib::Response &res) {
    record("wy-404", req);
    res.set_content("<!DOCTYPE html><html><body>404</body></html>", "text/html");
  });
  http.Get("/api/song/lyric",
           fixtureRoute("wy-lyric", "wy/lyric-", "id", R"({"nolyric":true,"code":200})"));
}

void FakePlatforms::mountQQ(httplib::Server &http) {
  http.Get(
      "/soso/fcgi-bin/client_search_cp",
      [this](const httplib::Request &req, httplib::Response &res) { search("tx", "w", req, res); });
  // The refusal is wrapped in a callback, not bare JSON, so clients have to unwrap it even when no
  // lyric exists.
  http.Get("/lyric/fcgi-bin/fcg_query_lyric_new.fcg",
           fixtureRoute("tx-lyric", "tx/lyric-", "songmid",
                        R"(MusicJsonCallback({"retcode":-1901,"code":-1901,"subcode":-1901}))"));
}

void FakePlatforms::mountTools(httplib::Server &http) {
  // The request as received: method, headers (lower-case names), body and query. ?status=N
  // answers with that status; every ?set=Name:Value adds a reply header.
  auto echo = [this](const httplib::Request &req, httplib::Response &res) {
    record("echo", req);
    nlohmann::json headers = nlohmann::json::object();
    for (const auto &[k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue; // httplib's own notes, not sent by the client
      }
      std::string name = k;
      for (char &c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // A header sent more than once ends up as one value joined with ", ": "a" and "b" become "a,
      // b".
      auto &slot = headers[name];
      slot = slot.is_string() ? slot.get<std::string>() + ", " + v : v;
    }
    const auto q = req.target.find('?');
    const nlohmann::json out = {{"method", req.method},
                                {"headers", headers},
                                {"body", req.body},
                                {"query", q == std::string::npos ? "" : req.target.substr(q + 1)}};
    if (req.has_param("status")) {
      res.status = std::atoi(req.get_param_value("status").c_str());
    }
    // Counts the `set` parameters, so one request can ask for several reply headers.
    for (std::size_t i = 0; i < req.get_param_value_count("set"); ++i) {
      const std::string set = req.get_param_value("set", i);
      const auto colon = set.find(':');
      if (colon != std::string::npos) {
        // Adds and doesn't replace, so the same name can be sent twice, as with several cookies.
        res.headers.emplace(set.substr(0, colon), set.substr(colon + 1));
      }
    }
    // The body may hold bytes that aren't UTF-8, on which dump() would throw by default; here they
    // are replaced.
    res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  };
  http.Get("/echo", echo);
  http.Post("/echo", echo);
  http.Put("/echo", echo);
  http.Patch("/echo", echo);
  http.Delete("/echo", echo);
  // n bytes of 'a', with a Content-Length or chunked without one.
  http.Get(R"(/bytes/(\d{1,9}))", [this](const httplib::Request &req, httplib::Response &res) {
    record("bytes", req);
    // The pattern allows at most nine digits, so the conversion can't overflow.
    const std::size_t n = std::min<std::size_t>(std::stoul(req.matches[1].str()), kMaxBytes);
    res.set_content(std::string(n, 'a'), "application/octet-stream");
  });
  http.Get(
      R"(/bytes-chunked/(\d{1,9}))", [this](const httplib::Request &req, httplib::Response &res) {
        record("bytes", req);
        const std::size_t n = std::min<std::size_t>(std::stoul(req.matches[1].str()), kMaxBytes);
        res.set_chunked_content_provider(
            "application/octet-stream", [n](size_t offset, httplib::DataSink &sink) {
              // The offset is what has been sent so far. For n = 100000 the pieces are 65536 and
              // 34464 bytes, then the body is ended.
              if (offset >= n) {
                sink.done();
                return true;
              }
              const std::string piece(std::min<size_t>(n - offset, 65536), 'a');
              return sink.write(piece.data(), piece.size());
            });
      });
  // Redirect chains for the probe: /hop/N goes to /hop/N-1, /hop/0 to the MP3.
  http.Get(R"(/hop/(\d+))", [this](const httplib::Request &req, httplib::Response &res) {
    record("hop", req);
    const int n = std::stoi(req.matches[1].str());
    // /hop/2 therefore takes three redirects to reach the file: to /hop/1, to /hop/0 and to the
    // MP3.
    res.set_redirect(n <= 0 ? publicBase_ + "/audio/song.mp3"
                            : publicBase_ + "/hop/" + std::to_string(n - 1));
  });
  http.Get("/to-private", [this](const httplib::Request &req, httplib::Response &res) {
    record("hop", req);
    res.set_redirect("http://10.0.0.1/a.mp3");
  });
  // Headers, then silence.
  http.Get("/stall.mp3", [this](const httplib::Request &req, httplib::Response &res) {
    record("stall", req);
    res.set_content_provider(1000000, "audio/mpeg", [](size_t, size_t, httplib::DataSink &sink) {
      // Waits at most 100 times 100 ms, about ten seconds, and stops sooner when the client hangs
      // up, so the server thread isn't held longer than needed.
      for (int i = 0; i < 100 && sink.is_writable(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    });
  });
  http.Get(R"(/audio/[^/]+)", audioRoute(true));
  http.Get(R"(/norange/[^/]+)", audioRoute(false));
  // Pictures made to order: /img/<kind>-<bytes>[-anything], kind one of jpeg, png, gif,
  // html or liar (a JPEG that announces 1000 bytes more than it sends).
  http.Get(R"(/img/(jpeg|png|gif|html|liar)-(\d+)[^/]*)", [this](const httplib::Request &req,
                                                                 httplib::Response &res) {
    record("img", req);
    // One fault name covers all kinds of picture.
    if (applyFault("img", res)) {
      return;
    }
    const std::string kind = req.matches[1].str();
    const std::size_t size = std::stoul(req.matches[2].str());
    std::string body = picture(kind, size);
    if (kind == "liar") {
      // The body moves into the callback, which httplib runs after this handler has returned and
      // its locals are gone.
      res.set_content_provider(size + 1000, "image/jpeg",
                               [body = std::move(body)](size_t, size_t, httplib::DataSink &sink) {
                                 sink.write(body.data(), body.size());
                                 return false;
                               });
      return;
    }
    // The kinds left here, jpeg, png and gif, are also the names of their media types.
    res.set_content(std::move(body), kind == "html" ? "text/html" : "image/" + kind);
  });
}

void FakePlatforms::mountControl(httplib::Server &http) {
  // Control: POST {"platform":"kw","kind":"delay","ms":300}, or {"kind":"cors","on":true}
  // for the CORS switch; DELETE clears every fault, the records and the switch.
  http.Post("/__control", [this](const httplib::Request &req, httplib::Response &res) {
    // With exceptions turned off, broken JSON gives a value that isn't an object and so ends in
    // the 400.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object()) {
      res.status = 400;
      return;
    }
    // Handled before the faults, since it is a switch for all replies and belongs to no platform.
    if (j.value("kind", "") == "cors") {
      setCors(j.value("on", false));
      res.set_content("{}", "application/json");
      return;
    }
    Fault f;
    // Fields left out get defaults: a "status" fault answers 500, and ms 0 means no delay, or 20
    // seconds for a hang.
    f.kind = j.value("kind", "");
    f.ms = j.value("ms", 0);
    f.status = j.value("status", 500);
    f.size = j.value("size", std::size_t{0});
    setFault(j.value("platform", ""), f);
    res.set_content("{}", "application/json");
  });
  http.Delete("/__control", [this](const httplib::Request &, httplib::Response &res) {
    // Brings a running server back to its starting state between tests, apart from requestCount(),
    // which goes on counting.
    clearFaults();
    clearRequests();
    setCors(false);
    res.set_content("{}", "application/json");
  });
  // The requests received so far, for checking what a client sent.
  http.Get("/__requests", [this](const httplib::Request &, httplib::Response &res) {
    nlohmann::json list = nlohmann::json::array();
    // requests() hands back a copy, so the lock isn't held while the JSON is built. The control
    // routes don't record themselves and so don't appear in the list.
    for (const auto &r : requests()) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto &[k, v] : r.headers) {
        // Of a header sent more than once only the last value is kept, unlike in /echo, which
        // joins them.
        headers[k] = v;
      }
      list.push_back({{"platform", r.platform},
                      {"method", r.method},
                      {"target", r.target},
                      {"headers", headers},
                      {"body", r.body}});
    }
    res.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
}

} // namespace fake
