#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Kinds that callers must tell apart without comparing message texts: each is a case that
// a user or a program can act on (retry, free the disk, close a player, pick another name).
enum class ErrorKind {
  Generic,
  Stopped, // the work was cancelled through its stop token
  Timeout,
  TooLarge,       // an answer longer than the bound its reader keeps to, or a file past its cap
  InUse,          // another process is writing or holding the same file
  Network,        // a connection failed, broke off or a server failed (5xx)
  LinkRefused,    // the server refuses the audio link (403, 404, 410 and other 4xx)
  LinkExpired,    // the link stopped working and no fresh one could be had
  NoLink,         // no platform had a link for the song
  NotAudio,       // the answer is not the audio that was asked for
  DiskFull,       // no room left on the target's filesystem
  NameNotAllowed, // the file name or its folder is refused by the filesystem
  NoPermission,   // the folder or file may not be written
  // Why a connection could not be made; each reads as "network" on the wire.
  ConnectionRefused, // nothing listens at the address, or a guard refused it
  HostNotFound,      // the host name did not resolve
  TLS,               // the TLS handshake or the peer's certificate failed
  // Requests the service refuses, whatever the layer that found out.
  BadRequest,      // a missing, malformed or out-of-range field
  Forbidden,       // the caller, or the path asked for, is not allowed
  NotFound,        // no such task, file or playlist
  UnsupportedType, // a body in a type the route does not read
  Busy,            // too much of the same work is under way; try again later
};

// The stable name of a kind, as the task list and the command line's JSON give it
// ("network", "diskFull", ...; "other" for Generic, "cancelled" for Stopped). Readers know a
// fixed set of names: a new kind of an existing case reads as that case's name.
std::string_view errorCodeName(ErrorKind kind);
// The kind of a failed system call's errno value (ENOSPC is DiskFull, EACCES NoPermission, ...).
ErrorKind kindOfErrno(int err);

// A failure value. `text()` is the full message shown to the user; a wrapped cause stays
// attached so that callers can still ask what lies underneath ("%w" of the messages).
class Error {
public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  // "prefix: cause" with the cause kept for inspection.
  static Error wrap(const std::string &prefix, Error cause) {
    Error e(prefix + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  [[nodiscard]] const std::string &text() const { return text_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const Error *cause() const { return cause_.get(); }

  // The same text under another kind; the cause stays, so `is` still finds its kinds.
  [[nodiscard]] Error as(ErrorKind k) const {
    Error e(text_, k);
    e.cause_ = cause_;
    return e;
  }

  // What a caller acts on: the first kind other than Generic, from this error down through
  // the errors it wraps.
  [[nodiscard]] ErrorKind code() const {
    for (const Error *e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ != ErrorKind::Generic) {
        return e->kind_;
      }
    }
    return ErrorKind::Generic;
  }

  // True when this error or any error it wraps has the kind.
  [[nodiscard]] bool is(ErrorKind k) const {
    for (const Error *e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == k) {
        return true;
      }
    }
    return false;
  }

private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// Text of an errno value in the form the log and messages use.
std::string errnoText(int err);
// "what: <errno text>" with the kind of the errno value: the one form of a system call's
// failure.
inline Error sysError(const std::string &what, int err) {
  return Error(what + ": " + errnoText(err), kindOfErrno(err));
}
inline std::unexpected<Error> sysFail(const std::string &what, int err) {
  return std::unexpected<Error>(sysError(what, err));
}

} // namespace util
