/*
 * Translates failures between three forms: an errno value to an ErrorKind, a kind to its wire
 * name, and an errno value to message text.
 */
#include "util/error.h"

#include "os/process.h"

#include <cctype>
#include <cerrno>

namespace util {

std::string_view errorCodeName(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::Generic:
    return "other";
  case ErrorKind::Stopped:
    return "cancelled";
  // Five kinds share one name, so a kind cannot be recovered from the wire.
  case ErrorKind::Timeout:
  case ErrorKind::Network:
  case ErrorKind::ConnectionRefused:
  case ErrorKind::HostNotFound:
  case ErrorKind::TLS:
    return "network";
  case ErrorKind::TooLarge:
    return "tooLarge";
  case ErrorKind::InUse:
    return "fileInUse";
  case ErrorKind::LinkRefused:
    return "linkRefused";
  case ErrorKind::LinkExpired:
    return "linkExpired";
  case ErrorKind::NoLink:
    return "noLink";
  case ErrorKind::NotAudio:
    return "notAudio";
  case ErrorKind::DiskFull:
    return "diskFull";
  case ErrorKind::NameNotAllowed:
    return "nameNotAllowed";
  case ErrorKind::NoPermission:
    return "noPermission";
  case ErrorKind::BadRequest:
    return "badRequest";
  case ErrorKind::Forbidden:
    return "forbidden";
  case ErrorKind::NotFound:
    return "notFound";
  case ErrorKind::UnsupportedType:
    return "unsupportedType";
  case ErrorKind::Busy:
    return "busy";
  }
  // Reached only by a value outside the enum; with no default above, a compiler can warn about an
  // unhandled kind.
  return "other";
}

ErrorKind kindOfErrno(int err) {
  switch (err) {
  case ENOSPC:
  case EFBIG:
    return ErrorKind::DiskFull;
  case EBUSY:
  case ETXTBSY:
    return ErrorKind::InUse;
  case ENAMETOOLONG:
  case EILSEQ:
  case EINVAL:
    return ErrorKind::NameNotAllowed;
  case EACCES:
  case EPERM:
  case EROFS:
    return ErrorKind::NoPermission;
  default:
#ifdef EDQUOT // a quota is a full disk to its user; not every system has the code
    // An if, not a case label, also compiles where EDQUOT equals a code listed above.
    if (err == EDQUOT) {
      return ErrorKind::DiskFull;
    }
#endif
    return ErrorKind::Generic;
  }
}

std::string errnoText(int err) {
  std::string s = os::errorText(err);
  if (!s.empty()) {
    // The text follows a "what: " prefix, so "No such file" becomes "no such file". tolower needs
    // the unsigned cast, as a negative char is undefined there.
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

} // namespace util
