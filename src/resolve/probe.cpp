/*
 * Finds out what a media link delivers by requesting its beginning and recognising the audio
 * format from the bytes, together with the full file size. probeAudio fixes one deadline and hands
 * it to fetchFollowing, which walks the redirects by hand and gives back the final reply;
 * probeAudio then judges the status, takes the size and reads the prefix. The client passed in
 * must not follow redirects itself, or their targets would bypass mediaURL.
 */
#include "resolve/probe.h"

#include <charconv>
#include <chrono>
#include <curl/curl.h>

#include "audio_header/audio_header.h"
#include "net/public_address.h"
#include "os/stop.h"
#include "platforms/platform.h"
#include "util/text.h"

namespace resolve {
namespace {

constexpr const char *kNetworkFailed = "音频探测网络失败或超时";
constexpr std::chrono::milliseconds kProbeBudget{5000};

// Resolves a Location value against the link it came from.
std::optional<std::string> resolveLocation(const std::string &base, const std::string &location) {
  // Setting a second URL on a handle that already holds one makes libcurl resolve it as relative:
  // with a base path of /a/b.mp3, a Location of c.mp3 gives /a/c.mp3. The base must therefore be
  // set first.
  CURLU *u = curl_url();
  if (u == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK) {
    char *full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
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
fetchFollowing(os::StopToken stop, const net::HttpClient &client, std::string url, bool range,
               std::chrono::steady_clock::time_point deadline) {
  // Counts requests, not redirects: the first GET and five redirects make six, so a sixth reply
  // that still redirects fails.
  for (int requests = 1;; ++requests) {
    // Each hop gets what is left of the shared deadline: with 1.2 s spent, the next request may
    // take 3.8 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return util::fail(kNetworkFailed);
    }
    net::HttpRequest req;
    req.url = url;
    req.timeout = left;
    req.headers = {{"User-Agent", platforms::kBrowserUA}};
    if (range) {
      req.headers.emplace_back("Range", "bytes=0-511");
    }
    auto resp = client.open(req, stop);
    if (!resp) {
      return util::fail(kNetworkFailed);
    }
    const std::string location = (*resp)->header("Location");
    // A redirect status without a Location ends the walk too; probeAudio then rejects it by its
    // status.
    if (!isRedirect((*resp)->status()) || location.empty()) {
      return resp;
    }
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
    url = checked->text;
  }
}

} // namespace

const net::HttpClient &mediaProbeClient() {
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

util::Result<audioProbe> probeAudio(os::StopToken stop, const net::HttpClient &client,
                                    const std::string &link) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeBudget;
  auto resp = fetchFollowing(stop, client, link, true, deadline);
  // The second attempt starts again from the original link with a new redirect count but the same
  // deadline, so both together stay within the budget.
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
  // A 200 carries the whole file, so its length is the size. The length of a 206 covers just the
  // slice: for "bytes 0-511/4000000" the size is the 4000000 after the slash.
  if (r.status() == 200) {
    out.Size = r.contentLength();
  } else {
    auto size = sizeFromContentRange(r.header("Content-Range"));
    if (!size) {
      return std::unexpected(size.error());
    }
    out.Size = *size;
  }
  auto prefix = audio_header::ReadPrefix([&r](char *buf, std::size_t n) { return r.read(buf, n); });
  if (!prefix.read || prefix.format.empty()) {
    return util::fail("响应没有可识别的音频文件头");
  }
  out.Format = prefix.format;
  return out;
}

} // namespace resolve
