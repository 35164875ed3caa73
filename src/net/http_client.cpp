/*
 * Runs HTTP requests on libcurl and hands each reply back as a stream the caller pulls from.
 * HttpClient::open takes a pair of handles, CurlResponse::start sets the options and
 * waitForHeaders drives the transfer until the final headers are in; the body then comes through
 * read(). The transfer moves only inside these calls, on the caller's thread, where libcurl's
 * callbacks fill the response's fields. A finished response without a session returns its pair to
 * the pool. fetch() wraps all this to collect a body up to a limit.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/url.h"
#include "os/net.h"
#include "os/stop.h"
#include "util/text.h"

namespace net {
namespace {

// libcurl must be initialised before the first handle exists, and threads may race to be first, so
// takeHandles and the HttpSession constructor both pass through here.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with one easy handle. The multi handle owns the connection cache (and a
// wake-up socket pair), so idle pairs are kept per configuration and reused for later requests.
struct HandlePair {
  CURLM *multi = nullptr;
  CURL *easy = nullptr;
  ~HandlePair() {
    // The easy handle goes before its multi handle. Either can be null if takeHandles failed half
    // way.
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
  }
};

// Idle pairs shared by all threads: a pair, with the connections its cache holds, goes to
// whichever thread asks next. Pools per thread would leave each of the dozens of request
// threads holding a pair per configuration for good, its connections in CLOSE-WAIT once the
// servers hang up; here the number of idle pairs and their idle time are bounded.
constexpr std::size_t kIdlePairsPerConfig = 4;
constexpr std::chrono::seconds kIdlePairAge{15};

struct IdlePair {
  std::unique_ptr<HandlePair> pair;
  std::chrono::steady_clock::time_point since;
};

// Buckets are keyed by configuration name and ordered by return time, oldest in front; mu_ covers
// every access. Pairs to be closed move to a local declared outside the locked block, because
// closing connections can hold up other threads.
class HandlePool {
public:
  std::unique_ptr<HandlePair> take(const std::string &name) {
    std::vector<IdlePair> stale; // closed after the lock is released
    std::unique_ptr<HandlePair> found;
    {
      std::lock_guard lock(mu_);
      auto &bucket = idle_[name];
      dropStale(bucket, stale);
      if (!bucket.empty()) {
        found = std::move(bucket.back().pair);
        bucket.pop_back();
      }
    }
    return found;
  }

  void give(const std::string &name, std::unique_ptr<HandlePair> pair) {
    std::vector<IdlePair> stale;
    {
      std::lock_guard lock(mu_);
      auto &bucket = idle_[name];
      dropStale(bucket, stale);
      if (bucket.size() >= kIdlePairsPerConfig) {
        stale.push_back({std::move(bucket.front().pair), {}}); // the oldest goes
        bucket.erase(bucket.begin());
      }
      bucket.push_back({std::move(pair), std::chrono::steady_clock::now()});
    }
  }

  void clear() {
    std::unordered_map<std::string, std::vector<IdlePair>> all; // closed after the lock
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
  }

private:
  static void dropStale(std::vector<IdlePair> &bucket, std::vector<IdlePair> &out) {
    const auto cutoff = std::chrono::steady_clock::now() - kIdlePairAge;
    // The age order lets the loop stop at the first young entry: of pairs idle for 20, 16 and 3
    // seconds, the first two leave and the third stays.
    while (!bucket.empty() && bucket.front().since < cutoff) {
      out.push_back(std::move(bucket.front()));
      bucket.erase(bucket.begin());
    }
  }

  os::Mutex mu_;
  std::unordered_map<std::string, std::vector<IdlePair>> idle_;
};

HandlePool &handlePool() {
  static auto *pool = new HandlePool; // never destroyed: threads may return pairs at exit
  return *pool;
}

// An empty variable counts as unset, so with HTTP_PROXY set to nothing the value of http_proxy is
// used.
const char *envEither(const char *upper, const char *lower) {
  const char *v = std::getenv(upper);
  if (v == nullptr || *v == '\0') {
    v = std::getenv(lower);
  }
  return (v == nullptr || *v == '\0') ? nullptr : v;
}

bool isLoopbackHost(const std::string &host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// Whether a request goes through its session's connection cache; guarded clients never do.
bool usesSession(const ClientConfig &config, const HttpRequest &req) {
  // The guard is asked when a socket is opened. A connection in a session's cache is open already,
  // perhaps through a client without a guard, and would not be shown to it.
  return req.session != nullptr && !config.guard;
}

// One transfer and its reply. config_ is a reference, so the ClientConfig must outlive the
// response, and so must the session in use. libcurl keeps pointers to this object and its buffers,
// so it must not move in memory.
class CurlResponse final : public HttpResponse {
public:
  CurlResponse(const ClientConfig &config, std::unique_ptr<HandlePair> handles, os::StopToken stop)
      : config_(config), h_(std::move(handles)), stop_(std::move(stop)) {}

  ~CurlResponse() override {
    if (headerList_ != nullptr) {
      curl_slist_free_all(headerList_);
    }
    if (!h_) {
      return;
    }
    curl_multi_remove_handle(h_->multi, h_->easy);
    // A transfer left unfinished holds a connection with unread data: drop the handles, and
    // so close it now, instead of keeping it for later requests. Handles of a session's
    // request are not kept either: its connections live in the session, and a handle that
    // moved between a session's cache and its own would lose track of connections.
    if (done_ && !shared_) {
      handlePool().give(config_.name, std::move(h_));
    }
  }

  util::Status start(const HttpRequest &req);

  [[nodiscard]] long status() const override { return status_; }
  [[nodiscard]] std::string reason() const override { return reason_; }
  // The last of several equal headers wins. A missing header and an empty one both give an empty
  // string; headers() shows the difference.
  [[nodiscard]] std::string header(std::string_view name) const override {
    std::string value;
    for (const auto &[k, v] : headers_) {
      if (util::equalFoldASCII(k, name)) {
        value = v;
      }
    }
    return value;
  }
  [[nodiscard]] std::int64_t contentLength() const override { return contentLength_; }
  [[nodiscard]] std::string effectiveUrl() const override { return effectiveUrl_; }
  util::Result<std::size_t> read(char *buf, std::size_t size) override;

  [[nodiscard]] const HeaderList &headers() const override { return headers_; }
  util::Status waitForHeaders();

private:
  static std::size_t onWrite(char *data, std::size_t size, std::size_t n, void *self);
  static std::size_t onHeader(char *data, std::size_t size, std::size_t n, void *self);
  static curl_socket_t onOpenSocket(void *self, curlsocktype purpose, curl_sockaddr *addr);

  // Drives the transfer until `ready()` holds or it ends.
  template <class Ready> util::Status pump(Ready ready);
  util::Error transferError() const;
  void noteHeadersComplete();

  const ClientConfig &config_;
  std::unique_ptr<HandlePair> h_;
  os::StopToken stop_;
  curl_slist *headerList_ = nullptr;
  std::string requestBody_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Unread body bytes run from bufferPos_ to the end; the consumed front stays until all is read.
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  char *target_ = nullptr; // destination of the read() in progress, while it waits
  std::size_t targetSize_ = 0;
  std::size_t targetFilled_ = 0;
  bool paused_ = false;
  // Also set when a transfer ends without a reply, which releases waitForHeaders;
  // headersFromCallback_ is set only when final headers or body data arrived.
  bool headersDone_ = false;
  bool headersFromCallback_ = false;
  bool done_ = false;
  bool shared_ = false; // the handles were fresh and go with the response
  CURLcode result_ = CURLE_OK;
  bool refusedByGuard_ = false;
  bool stalled_ = false;
  std::chrono::milliseconds stallTimeout_{0};
  std::chrono::steady_clock::time_point lastActivity_;

  HeaderList headers_;
  std::string reason_;
  long status_ = 0;
  std::int64_t contentLength_ = -1;
  std::string effectiveUrl_;
};

// libcurl aborts the transfer unless the return value is len or the pause code, so every path must
// account for the whole chunk.
std::size_t CurlResponse::onWrite(char *data, std::size_t size, std::size_t n, void *p) {
  auto *self = static_cast<CurlResponse *>(p);
  const std::size_t len = size * n;
  self->lastActivity_ = std::chrono::steady_clock::now();
  if (!self->headersDone_) {
    self->headersFromCallback_ = true;
    self->noteHeadersComplete();
  }
  // A read() is waiting with an empty buffer: fill its destination first, saving a copy.
  std::size_t direct = 0;
  // Bytes may skip the buffer only while it is empty, or they would overtake older ones. target_
  // is cleared so that a second chunk cannot overwrite the first. With 4096 bytes asked for and
  // 16384 received, 4096 go direct and 12288 are buffered.
  if (self->target_ != nullptr && self->bufferPos_ == self->buffer_.size()) {
    direct = std::min(len, self->targetSize_);
    std::memcpy(self->target_, data, direct);
    self->targetFilled_ = direct;
    self->target_ = nullptr;
    if (direct == len) {
      return len;
    }
  }
  // After a pause libcurl delivers this same chunk again, so pausing is allowed only while none of
  // it has been used; otherwise the reader would get bytes twice.
  if (self->buffer_.size() - self->bufferPos_ >= self->config_.pauseAbove && direct == 0) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->bufferPos_ > 0 && self->bufferPos_ == self->buffer_.size()) {
    self->buffer_.clear();
    self->bufferPos_ = 0;
  }
  self->buffer_.append(data + direct, len - direct);
  return len;
}

std::size_t CurlResponse::onHeader(char *data, std::size_t size, std::size_t n, void *p) {
  auto *self = static_cast<CurlResponse *>(p);
  const std::size_t len = size * n;
  self->lastActivity_ = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    self->headers_.clear(); // a new reply (after a redirect or an interim reply)
    // "HTTP/1.1 200 OK": the reason follows the second blank; HTTP/2 sends none.
    self->reason_.clear();
    if (auto code = line.find(' '); code != std::string_view::npos) {
      if (auto text = line.find(' ', code + 1); text != std::string_view::npos) {
        self->reason_ = std::string(line.substr(text + 1));
      }
    }
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(self->h_->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    // Has to agree with what libcurl does next: a 302 with a Location is a mere step when
    // maxRedirects is above 0, but the final reply when it is 0.
    const bool followed =
        self->config_.maxRedirects > 0 &&
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
        !self->header("Location").empty();
    if (!interim && !followed) {
      self->headersFromCallback_ = true;
      self->noteHeadersComplete();
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    self->headers_.emplace_back(std::string(line.substr(0, colon)),
                                std::string(util::trimSpace(line.substr(colon + 1))));
  }
  return len;
}

// Called with the resolved address for each new connection, redirect targets included, so the
// guard judges the address and not the host name. After a refusal libcurl may still try the host's
// next address.
curl_socket_t CurlResponse::onOpenSocket(void *p, curlsocktype /*purpose*/, curl_sockaddr *addr) {
  auto *self = static_cast<CurlResponse *>(p);
  if (self->config_.guard && !self->config_.guard(&addr->addr, addr->addrlen)) {
    self->refusedByGuard_ = true;
    return CURL_SOCKET_BAD;
  }
  return os::openSocket(addr->family, addr->socktype, addr->protocol);
}

// Runs at the end of the final headers, or from pump() if the transfer ended without them. status_
// stays 0 when no reply came; the length is that of the body before decoding.
void CurlResponse::noteHeadersComplete() {
  headersDone_ = true;
  curl_easy_getinfo(h_->easy, CURLINFO_RESPONSE_CODE, &status_);
  curl_off_t cl = -1;
  if (curl_easy_getinfo(h_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK) {
    contentLength_ = cl;
  }
  char *eff = nullptr;
  if (curl_easy_getinfo(h_->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) {
    effectiveUrl_ = eff;
  }
}

// What kind of failure a transfer's curl code is, so callers and the task list can tell a
// server that is not there from a name that does not exist or a broken TLS session.
util::ErrorKind kindOfCurlError(CURLcode code) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return util::ErrorKind::Timeout;
  case CURLE_COULDNT_CONNECT:
    return util::ErrorKind::ConnectionRefused;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return util::ErrorKind::HostNotFound;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_USE_SSL_FAILED:
    return util::ErrorKind::TLS;
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return util::ErrorKind::Network;
  default:
    return util::ErrorKind::Generic;
  }
}

// Stop and stall come first because pump() notices them while result_ is still CURLE_OK and
// libcurl has no failure to describe. errbuf_ is preferred as the more detailed text.
util::Error CurlResponse::transferError() const {
  if (stop_.stop_requested()) {
    return util::Error("request cancelled", util::ErrorKind::Stopped);
  }
  if (stalled_) {
    return util::Error("no data received for " + std::to_string(stallTimeout_.count()) + " ms",
                       util::ErrorKind::Timeout);
  }
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
  // The flag alone is not enough: after one refused address another may have connected, and the
  // transfer then failed for a different reason.
  if (refusedByGuard_ && result_ == CURLE_COULDNT_CONNECT) {
    text = "connection refused by address guard";
  }
  return util::Error(text, kindOfCurlError(result_));
}

// Success means that ready() holds or the transfer ended, even if it ended badly, so callers must
// look at result_ themselves. A requested stop wins over both.
template <class Ready> util::Status CurlResponse::pump(Ready ready) {
  CURLM *multi = h_->multi;
  // Cancellation wakes the poll below at once.
  os::StopCallback wake(stop_, [multi] { curl_multi_wakeup(multi); });
  while (true) {
    if (stop_.stop_requested()) {
      return std::unexpected(transferError());
    }
    if (ready() || done_) {
      return {};
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
        if (!headersDone_) {
          noteHeadersComplete();
        }
      }
    }
    if (ready() || done_) {
      continue; // re-check stop first, then return
    }
    int waitMs = 1000;
    if (stallTimeout_.count() > 0) {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - lastActivity_);
      if (quiet >= stallTimeout_) {
        stalled_ = true;
        return std::unexpected(transferError());
      }
      // Sleeps no longer than the stall limit leaves: with a limit of 5000 ms and 4700 ms of quiet
      // that is 301 ms. The extra millisecond covers the rounding down, so the loop does not wake
      // just short of the limit.
      waitMs =
          static_cast<int>(std::min<std::int64_t>(waitMs, (stallTimeout_ - quiet).count() + 1));
    }
    // Unlike curl_multi_wait, this can be woken by curl_multi_wakeup and also sleeps when there is
    // no socket to watch, so the loop does not spin.
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
}

// One libcurl option after another for the request: a list that reads best whole.
util::Status CurlResponse::start(const HttpRequest &req) {
  CURL *e = h_->easy;
  // A pooled handle still carries its last request's options, with pointers to a response that is
  // gone. The reset clears them but keeps the connections, which the multi handle caches.
  curl_easy_reset(e);
  stallTimeout_ = req.stallTimeout;
  lastActivity_ = std::chrono::steady_clock::now();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, config_.receiveBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlResponse::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.maxIdleAge.count()));
  shared_ = usesSession(config_, req);
  if (shared_) {
    curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH *>(req.session->handle()));
  }
  if (config_.decodeContent) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  }
  // A request's own limit replaces the client's and covers the whole transfer, body included. With
  // both at 0 none is set; stallTimeout works separately in pump().
  const auto total = req.timeout.count() > 0 ? req.timeout : config_.totalTimeout;
  if (total.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  }
  if (config_.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config_.connectTimeout.count()));
  }
  if (config_.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, config_.maxRedirects);
  }
  std::string proxy;
  if (config_.proxy == ProxyMode::Environment) {
    proxy = proxyFromEnvironment(req.url);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()); // "" = never a proxy

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      // libcurl does not copy POSTFIELDS, so the body must live in this object as long as the
      // transfer. The explicit size lets it contain zero bytes.
      requestBody_ = req.body;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, requestBody_.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(requestBody_.size()));
    }
    // POSTFIELDS has made this a POST; the custom name replaces just the verb, as for a PUT with a
    // body.
    if (req.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }
  // curl adds "Expect: 100-continue" to larger bodies, "Accept: */*" to every request and a
  // form Content-Type to bodies; only the headers a request names are sent.
  auto named = [&req](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(),
                       [name](const auto &h) { return util::equalFoldASCII(h.first, name); });
  };
  headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!named("Accept")) {
    headerList_ = curl_slist_append(headerList_, "Accept:");
  }
  if (!requestBody_.empty() || req.method == "POST") {
    if (!named("Content-Type")) {
      headerList_ = curl_slist_append(headerList_, "Content-Type:");
    }
  }
  for (const auto &[k, v] : req.headers) {
    // An empty value needs the semicolon: "X-A;" sends the header without a value, while "X-A:"
    // would make libcurl leave it out.
    std::string line = k + (v.empty() ? ";" : ": " + v);
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

  if (auto rc = curl_multi_add_handle(h_->multi, e); rc != CURLM_OK) {
    return util::fail(curl_multi_strerror(rc));
  }
  return {};
}

util::Status CurlResponse::waitForHeaders() {
  if (auto r = pump([this] { return headersDone_; }); !r) {
    return r;
  }
  // A transfer that failed before a final reply's headers arrived has no reply to give.
  if (!headersFromCallback_ || status_ == 0) {
    // When a redirect's target cannot be reached, status_ can still read 302 from the earlier
    // reply; result_ holds the failure, so the caller gets the error and not the 302.
    if (result_ != CURLE_OK || status_ == 0) {
      return std::unexpected(transferError());
    }
  }
  return {};
}

// For a size above 0, returns at least one byte, 0 at the end of the body, or an error. Bytes
// buffered before a transfer failed are delivered before its error is reported.
util::Result<std::size_t> CurlResponse::read(char *buf, std::size_t size) {
  if (bufferPos_ == buffer_.size()) {
    if (paused_) {
      // Cleared first because libcurl may run onWrite inside the call and pause again. target_ is
      // still null then, so such data lands in buffer_.
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
    if (stalled_) {
      return std::unexpected(transferError());
    }
    // Time the caller spent away from the body is no silence of the server.
    lastActivity_ = std::chrono::steady_clock::now();
    target_ = buf;
    targetSize_ = size;
    targetFilled_ = 0;
    auto r = pump([this] { return targetFilled_ > 0 || bufferPos_ < buffer_.size(); });
    target_ = nullptr;
    // Tested before the error, or bytes already copied to buf would be lost when a stop came at
    // the same moment. A later read() reports the stop.
    if (targetFilled_ > 0) {
      return targetFilled_;
    }
    if (!r) {
      return std::unexpected(r.error());
    }
  }
  if (bufferPos_ < buffer_.size()) {
    const std::size_t n = std::min(size, buffer_.size() - bufferPos_);
    std::memcpy(buf, buffer_.data() + bufferPos_, n);
    bufferPos_ += n;
    if (bufferPos_ == buffer_.size()) {
      buffer_.clear();
      bufferPos_ = 0;
    }
    return n;
  }
  // Nothing buffered and the transfer ended.
  if (result_ != CURLE_OK) {
    return std::unexpected(transferError());
  }
  // A stop can arrive after pump's last check; it must not pass for a normal end of the body.
  if (stop_.stop_requested()) {
    return std::unexpected(transferError());
  }
  return 0;
}

// Multi handle options are set only at creation, so configurations sharing a name must agree on
// maxIdleConnections. Null means libcurl could not make a handle; the half-made pair is freed by
// its destructor.
std::unique_ptr<HandlePair> takeHandles(const ClientConfig &config, bool pooled) {
  globalInit();
  if (auto h = pooled ? handlePool().take(config.name) : nullptr) {
    return h;
  }
  auto h = std::make_unique<HandlePair>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) {
    return nullptr;
  }
  curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, config.maxIdleConnections);
  return h;
}

} // namespace

// libcurl calls these around its use of shared data, from whichever thread runs a request. Each
// kind of data has its own mutex, and reads lock as fully as writes because the access argument is
// ignored.
struct HttpSession::Impl {
  CURLSH *share = nullptr;
  std::array<os::Mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) {
    static_cast<Impl *>(self)->locks.at(data).lock();
  }
  static void unlock(CURL *, curl_lock_data data, void *self) {
    static_cast<Impl *>(self)->locks.at(data).unlock();
  }
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) {
    return; // requests then run without sharing
  }
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, data);
  }
}

HttpSession::~HttpSession() {
  // libcurl will not free a share that a handle still uses, and that handle may yet lock through
  // Impl, so Impl has to stay.
  if (impl_->share != nullptr && curl_share_cleanup(impl_->share) != CURLSHE_OK) {
    (void)impl_.release(); // a handle still holds it (only at exit): leave it to the OS
  }
}

void *HttpSession::handle() const {
  return impl_->share;
}

// Transfers in progress and session connections are untouched; a transfer that ends later can
// still put its pair into the pool.
void closeIdleConnections() {
  handlePool().clear();
}

// An empty result means a direct connection; start() passes it on as such, which also keeps
// libcurl from reading the variables itself.
std::string proxyFromEnvironment(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) {
    return {};
  }
  const char *proxy = parsed->scheme == "https" ? envEither("HTTPS_PROXY", "https_proxy")
                                                : envEither("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr || isLoopbackHost(parsed->host)) {
    return {};
  }
  if (const char *no = envEither("NO_PROXY", "no_proxy"); no != nullptr) {
    std::string_view list(no);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view entry = util::trimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (entry.empty()) {
        continue;
      }
      if (entry == "*") {
        return {};
      }
      // Only a single colon marks a port: "nas:8080" becomes "nas", while an IPv6 entry such as
      // "::1" has several and stays whole.
      if (auto colon = entry.rfind(':');
          colon != std::string_view::npos && entry.find(':') == colon) {
        entry = entry.substr(0, colon); // host:port entries match on the host
      }
      std::string e = util::toLowerASCII(entry);
      if (e.starts_with("*")) {
        e.erase(0, 1);
      }
      const std::string host = util::toLowerASCII(parsed->host);
      // "lan" matches "lan" and "nas.lan" but not "wlan"; ".lan" or "*.lan" matches "nas.lan" but
      // not "lan" itself.
      if (host == e || (e.starts_with(".") && host.ends_with(e)) ||
          (!e.starts_with(".") && host.ends_with("." + e))) {
        return {};
      }
    }
  }
  return proxy;
}

// Returns once the final headers are in and leaves the body to read(). A status such as 404 is a
// success here; only a transfer that failed or was stopped gives an error.
util::Result<std::unique_ptr<HttpResponse>> HttpClient::open(const HttpRequest &req,
                                                             os::StopToken stop) const {
  auto handles = takeHandles(config_, !usesSession(config_, req));
  if (!handles) {
    return util::fail("cannot create HTTP handle");
  }
  auto resp = std::make_unique<CurlResponse>(config_, std::move(handles), std::move(stop));
  if (auto r = resp->start(req); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = resp->waitForHeaders(); !r) {
    return std::unexpected(r.error());
  }
  return resp;
}

util::Result<FullResponse> HttpClient::fetch(const HttpRequest &req, os::StopToken stop,
                                             std::size_t maxBody, bool refuseLonger) const {
  auto opened = open(req, std::move(stop));
  if (!opened) {
    return std::unexpected(opened.error());
  }
  HttpResponse &resp = **opened;
  FullResponse out;
  out.status = resp.status();
  out.headers = resp.headers();
  // An unknown length is -1 and passes this test, so such a body is read and cut off by
  // readBodyUpTo. A refused one leaves out.body empty.
  if (refuseLonger && resp.contentLength() > static_cast<std::int64_t>(maxBody)) {
    out.truncated = true;
    return out;
  }
  auto whole = readBodyUpTo(resp, out.body, maxBody);
  if (!whole) {
    return std::unexpected(whole.error());
  }
  out.truncated = !*whole;
  return out;
}

util::Result<bool> readBodyUpTo(HttpResponse &resp, std::string &body, std::size_t maxBody) {
  char buf[16384];
  while (true) {
    auto n = resp.read(buf, sizeof buf);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return true;
    }
    // What body held on entry counts too, and the min keeps the subtraction from wrapping if that
    // exceeds maxBody. With a limit of 20000 and 16384 stored, room is 3616; 5000 more bytes fill
    // it and give false.
    const std::size_t room = maxBody - std::min(maxBody, body.size());
    if (*n > room) {
      body.append(buf, room);
      return false;
    }
    body.append(buf, *n);
  }
}

} // namespace net
