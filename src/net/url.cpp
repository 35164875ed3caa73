#include "net/url.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>

#include "util/percent.h"
#include "util/text.h"

namespace net {
namespace {

struct UrlDeleter {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

std::string getPart(CURLU *u, CURLUPart part, unsigned flags = 0) {
  char *out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) {
    return {};
  }
  std::string s(out);
  curl_free(out);
  return s;
}

} // namespace

util::Result<Url> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) {
    return util::fail("out of memory");
  }
  const std::string s(text);
  if (s.find('\0') != std::string::npos) {
    return util::fail("invalid URL: contains a NUL byte");
  }
  auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return util::fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  Url url;
  url.scheme = getPart(u.get(), CURLUPART_SCHEME);
  url.host = getPart(u.get(), CURLUPART_HOST);
  // The parser decodes percent escapes in the host and keeps the raw bytes, so control
  // bytes or broken UTF-8 would reach the normalised text, which it then refuses itself.
  const bool hostBytesOk = std::ranges::none_of(url.host, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  if (!hostBytesOk || !util::isValidUTF8(url.host)) {
    return util::fail("invalid URL: bad host name");
  }
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.port = getPart(u.get(), CURLUPART_PORT);
  url.path = getPart(u.get(), CURLUPART_PATH);
  url.query = getPart(u.get(), CURLUPART_QUERY);
  // Asked of the parser itself: it also reads "http:///user@host" and "http:/user@host",
  // where a textual look after "//" sees no authority. An "@" with empty user information
  // still yields an (empty) user part.
  auto present = [&u](CURLUPart part) {
    char *out = nullptr;
    const bool found = curl_url_get(u.get(), part, &out, 0) == CURLUE_OK;
    curl_free(out);
    return found;
  };
  url.hasUserInfo =
      present(CURLUPART_USER) || present(CURLUPART_PASSWORD) || present(CURLUPART_OPTIONS);
  url.text = getPart(u.get(), CURLUPART_URL);
  return url;
}

bool authorityHasHost(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") {
    return false;
  }
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A port follows the last ":" unless that colon sits inside an IPv6 literal.
  if (const std::size_t c = authority.rfind(':');
      c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
    authority = authority.substr(0, c);
  }
  return !authority.empty() && authority != "[]";
}

std::string formEscape(std::string_view s) {
  return util::percentEncode(s, util::unreservedByte, true);
}

} // namespace net
