#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace net {

// A parsed absolute URL. `scheme` is lower-case; `port` is empty when none was written.
struct Url {
  std::string scheme;
  std::string host; // without brackets
  std::string port;
  std::string path;
  std::string query;
  bool hasUserInfo = false; // an "@" stood in the authority, even with empty user info
  std::string text;         // the normalised link
};

// Parses any scheme. Blanks inside the link are percent-encoded in `text`.
util::Result<Url> parseUrl(std::string_view text);

// Whether the authority of an absolute link, read as RFC 3986 reads it ("//" right after
// the scheme, up to the next "/", "?" or "#"), names a host: "https:///a" does not, though
// lenient parsers skip the third slash.
bool authorityHasHost(std::string_view text);

// Form-style query escaping: " " becomes "+", every byte outside ASCII letters, digits and
// "-_.~" becomes %XX with upper-case hex.
std::string formEscape(std::string_view s);

} // namespace net
