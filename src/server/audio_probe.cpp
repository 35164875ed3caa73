/*
 * Finds the format of a remote audio file from its first bytes, on behalf of a page served to the
 * same machine. The handler first checks method, caller, content type and body, then has mediaURL
 * check the link before probeAudio fetches it. Redirects are followed here rather than by the
 * client, so each target passes mediaURL as well. One deadline covers all requests of a probe,
 * including a second attempt without a range. Failures of the fetch reach the caller as 502,
 * refusals of its own request as 4xx.
 */
#include "server/audio_probe.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <curl/curl.h>

#include "audiocheck/audio.h"
#include "net/public_address.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/text.h"

namespace server {
namespace {

constexpr const char *kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr const char *kNetworkFailed = "音频探测网络失败或超时";
constexpr std::chrono::milliseconds kProbeBudget{5000};
constexpr std::size_t kProbeBodyLimit = 12288;

// Resolves a Location value against the link it came from.
std::optional<std::string> resolveLocation(const std::string &base, const std::string &location) {
  CURLU *u = curl_url();
  if (u == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Setting a URL on a handle that already has one resolves it as relative: "b.mp3" against the
  // path "/music/a.mp3" gives "/music/b.mp3". Spaces in the value are encoded instead of refused,
  // and unknown schemes pass here, since mediaURL judges the result.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK) {
    char *full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
      // The string belongs to libcurl, so it is copied first and released with curl_free.
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One attempt: the GET and up to 5 redirects, each target checked by mediaURL.
util::Result<std::unique_ptr<net::HttpResponse>>
fetchFollowing(std::stop_token stop, const net::HttpClient &client, std::string url, bool range,
               std::chrono::steady_clock::time_point deadline) {
  for (int requests = 1;; ++requests) {
    // Worked out anew for each hop: if the first reply took 3 of the 5 seconds, the next request
    // gets 2.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return util::fail(kNetworkFailed);
    }
    net::HttpRequest req;
    req.url = url;
    req.timeout = left;
    req.headers = {{"User-Agent", kUserAgent}};
    if (range) {
      req.headers.emplace_back("Range", "bytes=0-511");
    }
    auto resp = client.open(req, stop);
    if (!resp) {
      return util::fail(kNetworkFailed);
    }
    const std::string location = (*resp)->header("Location");
    // A redirect status without a Location is returned like a final reply; probeAudio then reports
    // its status as an error.
    if (!isRedirect((*resp)->status()) || location.empty()) {
      return resp;
    }
    // Request 1 is the link itself, so requests 2 to 6 follow five redirects, and a redirect in
    // the sixth reply ends the attempt.
    if (requests >= 6) {
      return util::fail(kNetworkFailed); // "音频地址重定向次数过多"
    }
    auto next = resolveLocation(url, location);
    if (!next) {
      return util::fail(kNetworkFailed);
    }
    auto checked = mediaURL(*next);
    if (!checked) {
      return util::fail(kNetworkFailed);
    }
    // The checked text is also the base for a relative Location in the next reply.
    url = checked->text;
  }
}

} // namespace

const net::HttpClient &mediaProbeClient() {
  // Built on first use and shared by later callers, which lets probes reuse its idle connections.
  static const net::HttpClient client(net::ClientConfig{
      .name = "media-probe",
      .totalTimeout = kProbeBudget,
      .connectTimeout = std::chrono::milliseconds(2000),
      .maxRedirects = 0, // followed by probeAudio, each target re-checked
      .proxy = net::ProxyMode::None,
      .guard = &publicMediaAddress,
      .maxIdleConnections = 16,
      .maxIdleAge = std::chrono::seconds(30),
      .receiveBuffer = 1024, // curl's smallest socket read
      .pauseAbove = 1});     // nothing is pulled from the socket beyond what the reader needs
  return client;
}

util::Result<audioProbe> probeAudio(std::stop_token stop, const net::HttpClient &client,
                                    const std::string &link) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeBudget;
  auto resp = fetchFollowing(stop, client, link, true, deadline);
  // 416 means the server cannot satisfy the range. The second attempt starts again from the
  // original link, with a fresh redirect count but only the time left of the same deadline.
  if (resp && (*resp)->status() == 416) {
    resp->reset(); // closes the first reply before asking again
    resp = fetchFollowing(stop, client, link, false, deadline);
  }
  if (!resp) {
    return std::unexpected(resp.error());
  }
  net::HttpResponse &r = **resp;
  if (r.status() != 200 && r.status() != 206) {
    return util::fail("音频服务返回 HTTP " + std::to_string(r.status()));
  }
  audioProbe out;
  // A 200 carries the whole file, so its length is the size. A 206 carries a part: for "bytes
  // 0-511/4000000" the length would be 512, while the size is the number after the slash.
  if (r.status() == 200) {
    out.Size = r.contentLength();
  } else {
    auto size = sizeFromContentRange(r.header("Content-Range"));
    if (!size) {
      return std::unexpected(size.error());
    }
    out.Size = *size;
  }
  // Reads from the still open reply, which resp owns until the function returns.
  auto prefix = audiocheck::ReadPrefix([&r](char *buf, std::size_t n) { return r.read(buf, n); });
  if (!prefix.error || prefix.format.empty()) {
    return util::fail("响应没有可识别的音频文件头");
  }
  out.Format = prefix.format;
  return out;
}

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
  // Cuts off the port, but not inside an IPv6 literal: "[::1]:8080" becomes "[::1]", while in
  // "[::1]" a bracket follows the last colon and nothing is cut.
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
  // A missing Origin is accepted; one that is present must equal the Host with its port, under
  // plain http.
  const bool sameOrigin =
      !raw.has_header("Origin") || raw.get_header_value("Origin") == "http://" + host;
  if (!local || !hostAllowed(host) || !sameOrigin ||
      raw.get_header_value("Sec-Fetch-Site") == "cross-site") {
    writeError(res, 403, kRefused);
    return;
  }
  std::string type = raw.get_header_value("Content-Type");
  // Parameters are dropped before comparing, so "application/json; charset=utf-8" passes.
  type = std::string(util::trimSpace(type.substr(0, type.find(';'))));
  if (util::toLowerASCII(type) != "application/json") {
    writeError(res, 415, "音频探测仅接收 JSON");
    return;
  }
  auto body = req.readBody(kProbeBodyLimit);
  // A failed read, an oversized body and an undecodable one all become the same 400 below.
  auto link = body && !body->overLimit ? decodeProbeRequest(body->data)
                                       : util::Result<std::string>(util::fail(""));
  if (!link) {
    writeError(res, 400, "音频探测请求无效");
    return;
  }
  auto parsed = mediaURL(util::trimSpace(*link));
  if (!parsed) {
    writeError(res, 400, parsed.error().text());
    return;
  }
  const ClientWatch watch(raw); // a client that goes away cancels the probe
  auto probe = probeAudio(watch.token(), *probeClient_, parsed->text);
  if (!probe) {
    writeError(res, 502, probe.error().text());
    return;
  }
  util::json::Value v = util::json::Value::object();
  v["format"] = probe->Format;
  writeJSON(res, v);
}

} // namespace server
