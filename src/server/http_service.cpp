#include "server/http_service.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/http_client.h"
#include "os/heap.h"
#include "os/net.h"
#include "os/stop.h"
#include "os/thread_name.h"
#include "server/accept_gate.h"
#include "server/client_watch.h"
#include "util/text.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes past a route's body limit that are read and dropped before the connection is
// closed instead; below it the client still receives the reply.
constexpr std::size_t kDrainLimit = 32 * 1024 * 1024;
// Body bytes read before a worker is taken: small bodies never hold a thread while a slow
// client sends them.
constexpr std::size_t kPreread = 64 * 1024;
// MHD keeps the request head, its parsed form (a record per header, a copy of the Cookie
// header and a record per cookie) and the reply's head in one pool per connection. The pool
// holds a head at the limit twice over, so that every head up to it (one huge header or
// cookie included) is parsed and measured here, and one somewhat past it is refused here too;
// only a far larger head meets MHD's own refusal, when its read buffer can grow no more.
constexpr std::size_t kPoolOverhead = 16 * 1024;
std::size_t poolSize(std::size_t headBytes) {
  return 2 * headBytes + kPoolOverhead;
}

// MHD names its polling thread itself, from inside the thread once it runs; it is renamed
// so that every thread of the service reads "http-…". The first connection names it as
// well, should it not have named itself within the wait here.
void renamePollingThread() {
  for (int i = 0; i < 50 && !os::renameThreads("MHD-", "http-poll"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Threads that start on demand up to a bound and end after a while without work.
class WorkerPool {
public:
  WorkerPool(const char *name, int max, std::chrono::milliseconds idle)
      : name_(name), max_(max), idle_(idle) {}

  ~WorkerPool() { drain(); }
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // Lets queued and running jobs finish and ends every thread; a job submitted afterwards
  // runs on the submitting thread, so nothing handed over during shutdown is lost.
  void drain() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return live_.empty(); });
    std::vector<std::thread> done = std::move(done_);
    lock.unlock();
    for (auto &t : done) {
      t.join();
    }
  }

  void submit(std::function<void()> job) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) {
        lock.unlock();
        job();
        return;
      }
      jobs_.push_back(std::move(job));
      if (std::cmp_greater(jobs_.size(), waiting_) && std::cmp_less(live_.size(), max_)) {
        std::thread t([this] { run(); });
        const auto id = t.get_id();
        live_.emplace(id, std::move(t));
      } else {
        wake_.notify_one();
      }
    }
    reap();
  }

  // Joins the workers that have ended: an ended thread keeps its stack until it is joined.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(done_);
    }
    for (auto &t : done) {
      t.join();
    }
  }

private:
  void run() {
    os::nameThisThread(name_);
    std::unique_lock lock(mu_);
    while (true) {
      if (jobs_.empty()) {
        if (stopping_) {
          break;
        }
        ++waiting_;
        const bool got = wake_.wait_for(lock, idle_, [&] { return !jobs_.empty() || stopping_; });
        --waiting_;
        if (!got) {
          break;
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr; // what the job held goes before the lock is taken again
      lock.lock();
    }
    auto self = live_.extract(std::this_thread::get_id());
    done_.push_back(std::move(self.mapped()));
    ended_.notify_all();
  }

  const char *name_;
  const int max_;
  const std::chrono::milliseconds idle_;
  os::Mutex mu_;
  os::CondVar wake_;
  os::CondVar ended_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> live_;
  std::vector<std::thread> done_; // ended, to be joined
  int waiting_ = 0;
  bool stopping_ = false;
};

// Content-Length values that disagree, are not plain numbers, or come with a
// Transfer-Encoding leave the body's end in doubt: such a request is refused.
bool bodyLengthInDoubt(const Request &req) {
  std::optional<std::string> length;
  bool chunked = false;
  for (const auto &[k, v] : req.headers) {
    if (util::equalFoldASCII(k, "Transfer-Encoding")) {
      chunked = true;
    } else if (util::equalFoldASCII(k, "Content-Length")) {
      const std::string value(util::trimSpace(v));
      if (!util::isAllDigits(value) || (length && *length != value)) {
        return true;
      }
      length = value;
    }
  }
  return chunked && length;
}

// A Transfer-Encoding other than plain "chunked" (the only coding bodies arrive in here).
bool unknownCoding(const Request &req) {
  for (const auto &[k, v] : req.headers) {
    if (util::equalFoldASCII(k, "Transfer-Encoding") &&
        !util::equalFoldASCII(util::trimSpace(v), "chunked")) {
      return true;
    }
  }
  return false;
}

// Whether a refusal of the body is answered before it: when the client waits for
// "100 Continue" (nothing is in flight), or when the body is longer than would be drained
// anyway. A client that sends a shorter body at once would meet the reset of a connection
// closed on unread bytes before it read the answer, so it gets the answer after its body.
bool answerBeforeBody(const Request &req) {
  if (util::equalFoldASCII(util::trimSpace(req.header("Expect")), "100-continue")) {
    return true;
  }
  const std::string length(util::trimSpace(req.header("Content-Length")));
  return length.size() > 9 || (util::isAllDigits(length) && std::stoull(length) > kDrainLimit);
}

// One request from the end of its head to its reply.
struct Exchange {
  MHD_Connection *conn = nullptr; // null once MHD is done with the request
  os::Socket fd = os::kNoSocket;
  Request req;
  std::string target; // as sent
  bool started = false;

  os::Mutex mu;
  os::CondVar changed;
  bool dispatched = false;
  bool suspended = false;
  bool answered = false;
  Reply res;
  std::unique_ptr<ClientWatch> watch; // made when the handler first asks
  // The body as the handler asked for it.
  std::string body;
  std::optional<std::size_t> limit;
  std::size_t discarded = 0;
  bool overLimit = false;
  bool bodyDone = false;
  bool stopped = false; // too much past the limit: reading ended early
  bool gone = false;    // the connection ended
  bool consumed = true; // the body was read to its end
};

} // namespace

struct HttpService::Impl {
  Dispatch handler;
  IsLong isLong;
  Screen screen;
  HttpLimits limits;
  MHD_Daemon *daemon = nullptr;
  std::unique_ptr<WorkerPool> quick;
  std::unique_ptr<WorkerPool> slow;

  // Deadlines of connections whose request head or body is still arriving.
  struct Conn {
    os::Socket fd = os::kNoSocket;
    std::optional<Clock::time_point> deadline;
  };
  os::Mutex connMu;
  os::CondVar timerWake;
  std::unordered_map<MHD_Connection *, Conn> conns;
  std::optional<Clock::time_point> trimAt; // unused heap goes back to the system then
  bool timerStop = false;
  std::thread timer;
  std::atomic<int> inFlight{0};

  std::unique_ptr<AcceptGate> gate; // hands over the connections whose first head passed

  void setDeadline(MHD_Connection *c, std::optional<std::chrono::milliseconds> after) {
    std::lock_guard lock(connMu);
    auto it = conns.find(c);
    if (it == conns.end()) {
      return;
    }
    it->second.deadline.reset();
    if (after) {
      it->second.deadline = Clock::now() + *after;
      timerWake.notify_one();
    }
  }

  void timerLoop() {
    os::nameThisThread("http-timer");
    std::unique_lock lock(connMu);
    while (!timerStop) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      auto sooner = [&next](Clock::time_point t) {
        if (!next || t < *next) {
          next = t;
        }
      };
      for (auto &[c, s] : conns) {
        if (!s.deadline) {
          continue;
        }
        if (*s.deadline <= now) {
          // MHD sees the end of the stream and closes the connection itself.
          os::shutdownBoth(s.fd);
          s.deadline.reset();
        } else {
          sooner(*s.deadline);
        }
      }
      if (trimAt && inFlight.load() == 0 && *trimAt <= now) {
        trimAt.reset();
        lock.unlock();
        // Stacks of the workers that ended idle first, then the heap they leave behind.
        quick->reap();
        slow->reap();
        net::closeIdleConnections();
        os::releaseFreeHeap();
        lock.lock();
        continue;
      }
      if (trimAt) {
        sooner(std::max(*trimAt, now + std::chrono::milliseconds(100)));
      }
      if (next) {
        timerWake.wait_until(lock, *next);
      } else {
        timerWake.wait(lock);
      }
    }
  }

  void noteIdleSoon() {
    std::lock_guard lock(connMu);
    // After the idle workers have ended and freed what their threads held.
    trimAt = Clock::now() + limits.workerIdle + std::chrono::milliseconds(500);
    timerWake.notify_one();
  }

  // --- MHD callbacks, all on the polling thread ---

  static void onConnection(void *cls, MHD_Connection *c, void **,
                           MHD_ConnectionNotificationCode code) {
    auto *self = static_cast<Impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      static thread_local bool named = false;
      if (!named) {
        os::nameThisThread("http-poll");
        named = true;
      }
      const MHD_ConnectionInfo *info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      std::lock_guard lock(self->connMu);
      self->conns[c] = Conn{info != nullptr ? info->connect_fd : os::kNoSocket,
                            Clock::now() + self->limits.headTimeout};
      self->timerWake.notify_one();
    } else {
      std::lock_guard lock(self->connMu);
      self->conns.erase(c);
    }
  }

  static void *onRequestLine(void *, const char *uri, MHD_Connection *c) {
    auto ex = std::make_shared<Exchange>();
    ex->conn = c;
    ex->target = uri != nullptr ? uri : "";
    return new std::shared_ptr<Exchange>(std::move(ex));
  }

  static void onCompleted(void *cls, MHD_Connection *c, void **ctx, MHD_RequestTerminationCode) {
    auto *self = static_cast<Impl *>(cls);
    if (auto *held = static_cast<std::shared_ptr<Exchange> *>(*ctx); held != nullptr) {
      Exchange &ex = **held;
      {
        std::lock_guard lock(ex.mu);
        ex.conn = nullptr;
        ex.gone = true;
        ex.changed.notify_all();
      }
      delete held;
      *ctx = nullptr;
    }
    self->setDeadline(c, self->limits.headTimeout); // for the next request on it
  }

  static MHD_Result onRequest(void *cls, MHD_Connection *c, const char *, const char *method,
                              const char *, const char *data, std::size_t *size, void **ctx) {
    auto *held = static_cast<std::shared_ptr<Exchange> *>(*ctx);
    if (held == nullptr) {
      return MHD_NO;
    }
    auto *self = static_cast<Impl *>(cls);
    if (!(*held)->started) {
      return self->begin(c, *held, method);
    }
    return self->proceed(c, *held, data, size);
  }

  MHD_Result begin(MHD_Connection *c, const std::shared_ptr<Exchange> &held, const char *method) {
    Exchange &ex = *held;
    ex.started = true;
    ex.req = Request(method, ex.target);
    Request &req = ex.req;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void *to, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
          static_cast<Headers *>(to)->add(key, value != nullptr ? value : "");
          return MHD_YES;
        },
        &req.headers);
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        info != nullptr) {
      ex.fd = info->connect_fd;
    }
    // The head as sent, request line and final blank line included; MHD's pool may hold a
    // head of another size, depending on its shape.
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        info != nullptr && info->header_size > limits.headBytes) {
      writeError(ex.res, 431, "请求头过大");
      writeRefusal(ex.fd, ex.res);
      return MHD_NO;
    }
    auto refuse = [&](int status, std::string_view message) {
      writeError(ex.res, status, message);
      ex.res.setHeader("Connection", "close");
    };
    if (bodyLengthInDoubt(req)) {
      refuse(400, "请求体长度无效");
    } else if (unknownCoding(req)) {
      refuse(501, "不支持的传输编码");
    } else if (screen && !screen(req, ex.res)) {
      if (answerBeforeBody(req)) {
        ex.res.setHeader("Connection", "close");
      } else {
        ex.res = Reply(); // the handler refuses it once the body is in
      }
    }
    if (ex.res.status >= 400) {
      // Answered before the body: a queued reply keeps MHD from sending "100 Continue" and
      // from reading the body.
      ex.answered = true;
      setDeadline(c, std::nullopt);
      return queue(c, ex);
    }
    setDeadline(c, limits.bodyTimeout);
    return MHD_YES;
  }

  MHD_Result proceed(MHD_Connection *c, const std::shared_ptr<Exchange> &held, const char *data,
                     std::size_t *size) {
    Exchange &ex = *held;
    std::unique_lock lock(ex.mu);
    if (ex.answered) {
      lock.unlock();
      return queue(c, ex);
    }
    if (*size > 0) {
      if (!ex.stopped) {
        *size -= take(ex, data, *size);
      }
      if (ex.stopped) {
        setDeadline(c, std::nullopt);
      }
      if (!ex.dispatched && (*size > 0 || ex.stopped)) {
        dispatch(held);
      }
      if (*size > 0 || ex.stopped) {
        ex.suspended = true;
        MHD_suspend_connection(c);
      }
      return MHD_YES;
    }
    if (!ex.bodyDone) {
      ex.bodyDone = true;
      setDeadline(c, std::nullopt);
      ex.changed.notify_all();
    }
    if (!ex.dispatched) {
      dispatch(held);
    }
    ex.suspended = true;
    MHD_suspend_connection(c);
    return MHD_YES;
  }

  // Stores what the handler will read of `n` arriving body bytes; returns how many were
  // taken (dropped bytes past the limit count as taken).
  static std::size_t take(Exchange &ex, const char *data, std::size_t n) {
    if (!ex.limit) {
      const std::size_t room = kPreread - std::min(kPreread, ex.body.size());
      const std::size_t used = std::min(room, n);
      ex.body.append(data, used);
      return used;
    }
    const std::size_t room = *ex.limit - std::min(*ex.limit, ex.body.size());
    const std::size_t used = std::min(room, n);
    ex.body.append(data, used);
    if (used < n) {
      ex.overLimit = true;
      ex.discarded += n - used;
      if (ex.discarded > kDrainLimit) {
        ex.stopped = true;
        ex.consumed = false;
        ex.changed.notify_all();
      }
    }
    return n;
  }

  void dispatch(const std::shared_ptr<Exchange> &held) {
    held->dispatched = true;
    inFlight.fetch_add(1);
    WorkerPool &pool = isLong(held->req) ? *slow : *quick;
    pool.submit([this, held] { work(*held); });
  }

  // On a worker.
  util::Result<BodyRead> readBody(Exchange &ex, std::size_t limit) {
    std::unique_lock lock(ex.mu);
    if (ex.req.header("Content-Type").starts_with("multipart/form-data")) {
      ex.consumed = false;
      return util::fail("不支持 multipart 请求体");
    }
    if (!ex.limit) {
      ex.limit = limit;
      if (ex.body.size() > limit) {
        ex.overLimit = true;
        ex.discarded += ex.body.size() - limit;
        ex.body.resize(limit);
      }
      resume(ex);
    }
    ex.changed.wait(lock, [&] { return ex.bodyDone || ex.stopped || ex.gone; });
    if (ex.bodyDone || ex.stopped) {
      BodyRead out;
      out.data = std::move(ex.body);
      out.overLimit = ex.overLimit;
      return out;
    }
    ex.consumed = false;
    return util::fail("读取请求体失败");
  }

  static void resume(Exchange &ex) {
    if (ex.suspended && ex.conn != nullptr) {
      ex.suspended = false;
      MHD_resume_connection(ex.conn);
    }
  }

  // On a worker: a watch of the request's connection, made on the first ask.
  static os::StopToken watchClient(Exchange &ex) {
    std::lock_guard lock(ex.mu);
    if (!ex.watch) {
      // The connection stays open while its handler runs (it is suspended), unless MHD is
      // already done with it.
      const os::Socket fd =
          ex.conn != nullptr && ex.fd != os::kNoSocket ? os::duplicateSocket(ex.fd) : os::kNoSocket;
      ex.watch = std::make_unique<ClientWatch>(fd);
    }
    return ex.watch->token();
  }

  // On a worker.
  void work(Exchange &ex) {
    ex.req.useBodyReader([this, &ex](std::size_t limit) { return readBody(ex, limit); });
    ex.req.useClientWatcher([&ex] { return watchClient(ex); });
    Reply res;
    try {
      handler(ex.req, res);
    } catch (...) {
      res = Reply();
      writeError(res, 500, "服务内部错误");
    }
    // The handler is done: no one waits for its client any more, and nothing reads through
    // the request after it.
    ex.watch.reset();
    ex.req.useBodyReader({});
    ex.req.useClientWatcher({});
    {
      std::lock_guard lock(ex.mu);
      if (!ex.consumed) {
        res.setHeader("Connection", "close");
      }
      ex.res = std::move(res);
      ex.answered = true;
      resume(ex);
    }
    inFlight.fetch_sub(1);
    noteIdleSoon();
  }

  static MHD_Result queue(MHD_Connection *c, Exchange &ex) {
    Reply &res = ex.res;
    auto *body = new std::string(std::move(res.body));
    MHD_Response *reply = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void *p) { delete static_cast<std::string *>(p); }, body);
    if (reply == nullptr) {
      delete body;
      return MHD_NO;
    }
    bool typed = false;
    for (const auto &[k, v] : res.headers) {
      if (util::equalFoldASCII(k, "Content-Length") ||
          util::equalFoldASCII(k, "Transfer-Encoding")) {
        continue; // MHD frames the body itself
      }
      typed = typed || util::equalFoldASCII(k, "Content-Type");
      MHD_add_response_header(reply, k.c_str(), v.c_str());
    }
    if (!typed && body->size() > 0) {
      MHD_add_response_header(reply, "Content-Type", "text/plain");
    }
    const unsigned status =
        res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 200;
    const MHD_Result ret = MHD_queue_response(c, status, reply);
    MHD_destroy_response(reply);
    return ret;
  }
};

HttpService::HttpService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<HttpService>> HttpService::start(os::Socket listenFd,
                                                              Dispatch dispatch, IsLong isLong,
                                                              HttpLimits limits, Screen screen) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(dispatch);
  impl->isLong = std::move(isLong);
  impl->screen = std::move(screen);
  impl->limits = limits;
  impl->quick = std::make_unique<WorkerPool>("http-quick", limits.quickThreads, limits.workerIdle);
  impl->slow = std::make_unique<WorkerPool>("http-long", limits.longThreads, limits.workerIdle);
  Impl *p = impl.get();
  p->daemon = MHD_start_daemon(
      MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET |
          MHD_USE_ITC,
      0, nullptr, nullptr, &Impl::onRequest, p, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      poolSize(limits.headBytes), MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, p, MHD_OPTION_URI_LOG_CALLBACK,
      &Impl::onRequestLine, p, MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, p, MHD_OPTION_END);
  if (p->daemon == nullptr) {
    os::closeSocket(listenFd);
    return util::fail("HTTP 服务启动失败");
  }
  p->timer = std::thread([p] { p->timerLoop(); });
  // Connections come from the gate, which reads their first head before MHD does; MHD closes
  // the socket itself should it not take it.
  p->gate = std::make_unique<AcceptGate>(
      listenFd,
      GateLimits{limits.headBytes, poolSize(limits.headBytes), limits.headTimeout,
                 limits.maxConnections},
      [p](os::Socket fd, const sockaddr_storage &peer, socklen_t len) {
        MHD_add_connection(p->daemon, fd, reinterpret_cast<const sockaddr *>(&peer), len);
      });
  renamePollingThread();
  return std::unique_ptr<HttpService>(new HttpService(std::move(impl)));
}

void HttpService::stopAccepting() {
  if (impl_->gate) {
    impl_->gate->stop();
  }
  if (impl_->daemon != nullptr) {
    const MHD_socket fd = MHD_quiesce_daemon(impl_->daemon);
    if (fd != MHD_INVALID_SOCKET) {
      os::closeSocket(fd);
    }
  }
}

HttpService::~HttpService() {
  stopAccepting();
  // Running handlers finish and wake their connections before MHD closes them. The pools
  // themselves stay until the polling thread has ended, which may still hand them work.
  impl_->quick->drain();
  impl_->slow->drain();
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
  }
  {
    std::lock_guard lock(impl_->connMu);
    impl_->timerStop = true;
    impl_->timerWake.notify_one();
  }
  impl_->timer.join();
}

util::Result<Listener> listenLoopback(int port) {
  const os::Socket fd = os::listenLoopback(port, kListenBacklog);
  if (fd == os::kNoSocket) {
    return util::fail(util::errnoText(errno));
  }
  return Listener{fd, os::localPort(fd)};
}

} // namespace server
