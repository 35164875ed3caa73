#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/stop.h"
#include "util/error.h"
#include "util/json.h"

namespace server {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
  // The first value of `name`, "" when absent.
  [[nodiscard]] const std::string &get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }

private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The query of a request target, decoded once: "+" is a blank, %XX a byte; a pair with a
// bad escape or a ";" is dropped; the first value of a key wins.
class QueryParams {
public:
  QueryParams() = default;
  explicit QueryParams(std::string_view target);
  // "" when absent.
  [[nodiscard]] const std::string &get(std::string_view key) const;

private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct BodyRead {
  std::string data;
  bool overLimit = false; // more bytes followed than were asked for
};

// What the service sees of one request. The transport fills it; a handler reads it.
class Request {
public:
  std::string method; // as sent, e.g. "GET"
  std::string target; // as sent, query included
  std::string path;   // the target's path, percent-decoded
  QueryParams query;
  Headers headers;

  // Reads the body up to a limit; handed in by the transport.
  using BodyReader = std::function<util::Result<BodyRead>(std::size_t limit)>;
  // Fires when the client hangs up, so work done on its behalf stops for nobody.
  using ClientWatcher = std::function<os::StopToken()>;

  Request() = default;
  Request(std::string method, std::string target);
  // Its reader and watcher reach into the transport's record of the exchange: one request,
  // never copied.
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
  Request(Request &&) = default;
  Request &operator=(Request &&) = default;
  ~Request() = default;

  [[nodiscard]] const std::string &header(std::string_view name) const { return headers.get(name); }
  [[nodiscard]] bool hasHeader(std::string_view name) const { return headers.has(name); }
  [[nodiscard]] const std::string &param(std::string_view key) const { return query.get(key); }

  // The body up to the route's limit, read when first asked for; "" for a route that
  // reads none or a method that carries none.
  [[nodiscard]] util::Result<BodyRead> readBody() const;
  [[nodiscard]] os::StopToken clientGone() const;

  // Set by the transport.
  void useBodyReader(BodyReader reader) { readBody_ = std::move(reader); }
  void useClientWatcher(ClientWatcher watcher) { watch_ = std::move(watcher); }
  // Set by the route table: how much of the body the handler may read (0: none).
  void allowBody(std::size_t limit) { bodyLimit_ = limit; }

private:
  BodyReader readBody_;
  ClientWatcher watch_;
  std::size_t bodyLimit_ = 0;
};

// What the service answers: a status, header fields and the whole body.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;

  void setHeader(std::string_view name, std::string value) { headers.set(name, std::move(value)); }
  void setContent(std::string content, std::string type) {
    body = std::move(content);
    headers.set("Content-Type", std::move(type));
  }
};

// Every JSON success reply: compact, <>& escaped, one line feed.
void writeJSON(Reply &res, const util::json::Value &v);
// The status of a request that failed with an error of `kind`: the one place where kinds
// meet HTTP.
int statusOf(util::ErrorKind kind);
// Every error reply: plain text, nosniff, the error's text and one line feed, with the status
// of its kind. Header fields the handler set (Cache-Control, Allow) stay.
void writeError(Reply &res, const util::Error &error);
// The same for what only the transport knows of (a method, a range, header lines), whose
// statuses no error kind stands for.
void writeError(Reply &res, int status, std::string_view message);

} // namespace server
