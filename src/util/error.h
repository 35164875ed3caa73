#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace util {

// Kinds that callers must tell apart without comparing message texts.
enum class ErrorKind {
  Generic,
  Stopped, // the work was cancelled through its stop token
  Timeout,
  TooLarge, // an answer longer than the bound its reader keeps to
  InUse,    // another process is writing the same file
};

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

} // namespace util
