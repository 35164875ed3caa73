/*
 * Holds what handlers use to read a request and shape a reply, apart from the transport. A Request
 * splits its target into a decoded path and query pairs when built, while the body and the hang-up
 * token are fetched through callbacks when a handler asks. Replies are written as JSON or as
 * plain-text errors, with error kinds mapped to HTTP statuses in one place.
 */
#include "server/http.h"

#include <algorithm>

#include "os/stop.h"
#include "util/percent.h"
#include "util/text.h"

namespace server {

const std::string &Headers::get(std::string_view name) const {
  // Static, so the reference returned for a missing field stays valid; has() tells a missing field
  // from an empty one.
  static const std::string kNone;
  for (const auto &[k, v] : fields_) {
    if (util::equalFoldASCII(k, name)) {
      return v;
    }
  }
  return kNone;
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields_,
                             [name](const auto &f) { return util::equalFoldASCII(f.first, name); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  // Removes every field of that name, whatever its case, so exactly one remains; add() keeps
  // repeats.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [name](const auto &f) { return util::equalFoldASCII(f.first, name); });
}

QueryParams::QueryParams(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    return;
  }
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  constexpr util::PercentDecoding kForm{.plusIsSpace = true, .strict = true};
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Steps past the "&" first, so the continue below cannot loop forever: "a=1&b=2" leaves "b=2".
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs containing a semicolon are dropped whole, not split at it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const auto eq = pair.find('=');
    auto k = util::percentDecode(pair.substr(0, eq), kForm);
    // "b" without "=" gets an empty value, as "b=" does. A pair whose key or value fails strict
    // decoding is left out, and the others are kept.
    auto v = util::percentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), kForm);
    if (k && v) {
      pairs_.emplace_back(std::move(*k), std::move(*v));
    }
  }
}

const std::string &QueryParams::get(std::string_view key) const {
  static const std::string kNone;
  // The first of several equal keys wins; unlike header names, keys are compared with case.
  for (const auto &[k, v] : pairs_) {
    if (k == key) {
      return v;
    }
  }
  return kNone;
}

Request::Request(std::string m, std::string t)
    : method(std::move(m)), target(std::move(t)), query(target) {
  const std::string_view p = std::string_view(target).substr(0, target.find('?'));
  path = *util::percentDecode(p, {});
}

util::Result<BodyRead> Request::readBody() const {
  // A limit of 0 means the body is not read at all; the handler sees an empty one.
  if (bodyLimit_ == 0 || !readBody_) {
    return BodyRead{};
  }
  return readBody_(bodyLimit_);
}

os::StopToken Request::clientGone() const {
  // Without a watch callback the token is a default one that never fires.
  return watch_ ? watch_() : os::StopToken();
}

void writeJSON(Reply &res, const util::json::Value &v) {
  res.setContent(util::json::encode(v) + "\n", "application/json; charset=utf-8");
}

int statusOf(util::ErrorKind kind) {
  using util::ErrorKind;
  switch (kind) {
  case ErrorKind::BadRequest:
  case ErrorKind::NameNotAllowed:
    return 400;
  case ErrorKind::Forbidden:
  case ErrorKind::NoPermission:
    return 403;
  case ErrorKind::NotFound:
  case ErrorKind::NoLink:
    return 404;
  case ErrorKind::InUse:
    return 409;
  case ErrorKind::TooLarge:
    return 413;
  case ErrorKind::UnsupportedType:
    return 415;
  case ErrorKind::Network:
  case ErrorKind::ConnectionRefused:
  case ErrorKind::HostNotFound:
  case ErrorKind::TLS:
  case ErrorKind::LinkRefused:
  case ErrorKind::LinkExpired:
  case ErrorKind::NotAudio:
    return 502; // a peer of ours failed, not this service
  case ErrorKind::Stopped:
  case ErrorKind::Busy:
    return 503;
  case ErrorKind::Timeout:
    return 504;
  case ErrorKind::DiskFull:
    return 507;
  case ErrorKind::Generic:
    return 500;
  }
  // Reached only by a value outside the listed kinds. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return 500;
}

void writeError(Reply &res, const util::Error &error) {
  writeError(res, statusOf(error.code()), error.text());
}

void writeError(Reply &res, int status, std::string_view message) {
  res.status = status;
  // A length set for an earlier body would not match the message that replaces it.
  res.headers.erase("Content-Length");
  res.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
}

} // namespace server
