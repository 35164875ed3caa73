/*
 * Probes one audio link for a page on this machine and answers with the format found. The checks
 * run from cheap to costly: method, caller, content type, body, link, and then the network probe.
 * Each failed check writes its own status and returns, so the probe runs for requests that passed
 * them all.
 */
#include <httplib.h>

#include "net/public_address.h"
#include "resolve/probe.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/text.h"

namespace server {
namespace {
constexpr std::size_t kProbeBodyLimit = 12288;
} // namespace

void Server::handleProbeAudio(ApiRequest &req, httplib::Response &res) {
  constexpr const char *kRefused = "仅允许本机同源音频探测";
  res.set_header("Cache-Control", "no-store");
  const auto &raw = req.raw;
  if (raw.method != "POST") {
    res.set_header("Allow", "POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  // Local caller: the Host names loopback (and, beyond that, this service's own port).
  const std::string host = raw.get_header_value("Host");
  std::string hostName = host;
  // Cuts the port at the last colon unless a ']' follows it: "[::1]:8080" becomes "[::1]", while a
  // bare "[::1]" stays whole, its last colon being part of the address.
  if (auto colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    hostName = host.substr(0, colon);
  }
  std::string bare = hostName;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  const auto ip = net::parseIP(bare);
  const bool local = hostName == "localhost" || (ip && net::isLoopbackIP(*ip));
  // A request without an Origin header passes; one that has it must match the Host exactly, port
  // included.
  const bool sameOrigin =
      !raw.has_header("Origin") || raw.get_header_value("Origin") == "http://" + host;
  if (!local || !hostAllowed(host) || !sameOrigin ||
      raw.get_header_value("Sec-Fetch-Site") == "cross-site") {
    writeError(res, 403, kRefused);
    return;
  }
  std::string type = raw.get_header_value("Content-Type");
  type = std::string(util::trimSpace(type.substr(0, type.find(';'))));
  if (util::toLowerASCII(type) != "application/json") {
    writeError(res, 415, "音频探测仅接收 JSON");
    return;
  }
  auto body = req.readBody(kProbeBodyLimit);
  // An unreadable body and one over the limit become a failed link too, so they share the 400
  // below with a body that does not decode.
  auto link = body && !body->overLimit ? resolve::decodeProbeRequest(body->data)
                                       : util::Result<std::string>(util::fail(""));
  if (!link) {
    writeError(res, 400, "音频探测请求无效");
    return;
  }
  auto parsed = resolve::mediaURL(util::trimSpace(*link));
  if (!parsed) {
    writeError(res, 400, parsed.error().text());
    return;
  }
  const ClientWatch watch(raw); // a client that goes away cancels the probe
  auto probe = resolve::probeAudio(watch.token(), *probeClient_, parsed->text);
  if (!probe) {
    writeError(res, 502, probe.error().text());
    return;
  }
  util::json::Value v = util::json::Value::object();
  v["format"] = probe->Format;
  writeJSON(res, v);
}

} // namespace server
