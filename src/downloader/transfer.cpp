#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "audiocheck/audio.h"
#include "downloader/engine.h"
#include "net/hosts.h"
#include "net/url.h"
#include "os/files.h"
#include "platforms/registry.h"
#include "util/fs.h"
#include "util/text.h"

namespace downloader {
namespace {

constexpr std::size_t kCopyBuffer = 65536;

util::Error sysError(const std::string &op, const std::string &path, int err) {
  return util::Error(op + " " + path + ": " + util::errnoText(err));
}

// Free space is asked again after every this many bytes written.
constexpr std::int64_t kRoomCheckStep = std::int64_t{4} << 20;

std::string sizeText(std::int64_t bytes) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MB" : std::to_string(bytes) + " 字节";
}

} // namespace

util::Error errTaskStopped() {
  return util::Error("任务已终止", util::ErrorKind::Stopped);
}

std::string formatSpeed(double x) {
  char buf[64];
  if (x >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.2f MB/s", x / 1048576);
  } else if (x >= 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB/s", x / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B/s", x);
  }
  return buf;
}

std::string refererForURL(std::string_view address) {
  return platforms::refererForURL(net::hosts(), address);
}

void Engine::setNotice(Task &task, const std::string &notice) {
  std::unique_lock lock(mu_);
  task.noticeEnds = notice.empty();
  if (!notice.empty()) {
    task.info.Notice = notice;
  }
}

namespace {

// How one request of a transfer ended.
struct Attempt {
  enum Kind { Complete, Dropped, Expired, Failed } kind;
  util::Error error; // the cause of a drop, the task's error of a failure or expiry
};

// Answers of a server to a link that no longer works.
bool linkExpired(long code) {
  return code == 403 || code == 404 || code == 410;
}

Attempt failed(util::Error e) {
  return {Attempt::Failed, std::move(e)};
}
Attempt dropped(util::Error e) {
  return {Attempt::Dropped, std::move(e)};
}

} // namespace

util::Status Engine::downloadFile(std::stop_token cancel, const DownloadRequest &order,
                                  Task &task) {
  const std::string savePath = task.info.SavePath; // fixed after Enqueue
  (void)util::makeDirs(order.SaveDir, 0755);       // a failure shows when the file is created

  const std::string tmpPath = savePath + ".downloading";
  auto rep = util::FileReplacement::create(savePath, 0666, tmpPath);
  if (!rep) {
    if (rep.error().is(util::ErrorKind::InUse)) {
      // Another program's download of the same file: its partial file is left alone.
      return std::unexpected(util::Error("另一个下载正在写入同一文件", util::ErrorKind::InUse));
    }
    return std::unexpected(util::Error::wrap("创建文件失败", rep.error()));
  }
  const int fd = rep->fd();

  auto parsed = net::parseUrl(order.URL);
  if (!parsed) {
    return std::unexpected(util::Error::wrap("构建请求失败", parsed.error()));
  }

  std::string link = parsed->text;
  std::string referer = refererForURL(order.URL);
  std::int64_t written = 0; // bytes in the temporary file
  std::int64_t total = -1;  // length of the whole file, once an answer told it
  std::string validator;    // ETag or Last-Modified of the answer the bytes on disk came from
  std::vector<char> buf(kCopyBuffer);

  // The disk limits: the file's size cap and the free space kept on its filesystem, counting
  // the bytes still announced.
  auto tooLarge = [&](std::int64_t size) { return maxFileBytes_ > 0 && size > maxFileBytes_; };
  auto capError = [&] {
    return util::Error("文件超过大小上限 " + sizeText(maxFileBytes_) + "，已停止下载");
  };
  // Bytes past which the free space is asked again: at most kRoomCheckStep after the last
  // look, and never past what that look left above the margin, so a write is always covered
  // by a look that counted it, whatever the margin's size.
  std::int64_t nextRoomCheck = 0;
  auto roomLeft = [&](std::int64_t writing) -> util::Status {
    nextRoomCheck = written + kRoomCheckStep;
    const std::int64_t free = minFreeBytes_ > 0 ? freeSpace_(fd) : -1;
    if (free < 0) {
      return {};
    }
    // A part of a filesystem block is taken whole: the bytes about to go out are counted
    // rounded up to whole blocks of the largest common size.
    constexpr std::int64_t kBlock = 64 * 1024;
    const std::int64_t announced = total > written ? total - written : 0;
    const std::int64_t need = std::max(announced, (writing + kBlock - 1) / kBlock * kBlock);
    if (free - need < minFreeBytes_) {
      return util::fail("磁盘剩余空间不足，已停止下载（需保留 " + sizeText(minFreeBytes_) +
                        " 可用空间）");
    }
    nextRoomCheck = std::min(nextRoomCheck, written + (free - minFreeBytes_) / kBlock * kBlock);
    return {};
  };

  auto storeProgress = [&] {
    task.downloaded.store(written);
    if (total > 0) {
      std::unique_lock lock(mu_);
      task.info.Progress = static_cast<double>(written) / static_cast<double>(total) * 100;
    }
  };

  auto attempt = [&](bool first) -> Attempt {
    net::HttpRequest req;
    req.url = link;
    req.headers = {{"User-Agent", platforms::kBrowserUA}, {"Referer", referer}};
    req.stallTimeout = stallTimeout_;
    const bool ranged = written > 0;
    if (ranged) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(written) + "-");
      if (!validator.empty()) {
        // A file changed on the server comes back whole (200) instead of a mismatched part.
        req.headers.emplace_back("If-Range", validator);
      }
    }
    auto opened = httpClient_.open(req, cancel);
    if (!opened) {
      if (cancel.stop_requested()) {
        return failed(errTaskStopped());
      }
      return first ? failed(util::Error("音频下载网络请求失败")) : dropped(opened.error());
    }
    auto &resp = **opened;
    const long code = resp.status();
    std::optional<ContentRange> range;
    if (code == 206) {
      range = parseContentRange(resp.header("Content-Range"));
    }
    if (linkExpired(code)) {
      return {Attempt::Expired, util::Error("服务器返回状态码: " + std::to_string(code))};
    }
    if (!ranged) {
      if (code != 200 && code != 206) {
        return failed(util::Error("服务器返回状态码: " + std::to_string(code)));
      }
      // Nothing was asked for but the whole file: a part of it is no download.
      if (code == 206 &&
          (!range || range->first != 0 || range->total < 0 || range->last + 1 != range->total)) {
        return failed(util::Error("服务器只返回了文件的一部分"));
      }
    } else if (code == 200) {
      // The server ignored the range or the file changed: start again from its first byte.
      if (os::truncateFile(fd, 0) != 0 || os::seek(fd, 0, SEEK_SET) != 0) {
        return failed(util::Error::wrap("写入磁盘失败", sysError("truncate", tmpPath, errno)));
      }
      written = 0;
      storeProgress();
    } else if (code == 206) {
      if (!range || range->first != written) {
        return failed(util::Error("服务器续传的位置与请求不符"));
      }
      if (total >= 0 && range->total >= 0 && range->total != total) {
        return failed(util::Error("服务器上的文件在续传时发生了变化"));
      }
    } else {
      return failed(util::Error("服务器返回状态码: " + std::to_string(code)));
    }

    auto source = [&resp](char *b, std::size_t n) { return resp.read(b, n); };
    audiocheck::Prefix prefix;
    if (written == 0) {
      prefix = audiocheck::ReadPrefix(source);
      if (cancel.stop_requested()) {
        return failed(errTaskStopped());
      }
      if (!prefix.error) {
        return failed(util::Error("读取音频文件头失败"));
      }
      if (prefix.format != order.Format) {
        return failed(util::Error("服务器未返回预期格式的音频"));
      }
      const std::int64_t announced = resp.contentLength();
      total = announced >= 0 ? announced : -1;
      validator = resp.header("ETag");
      if (validator.empty() || validator.starts_with("W/")) {
        validator = resp.header("Last-Modified"); // a weak tag may not guard a range
      }
      task.total.store(total);
    } else if (total < 0 && range->total >= 0) {
      total = range->total;
      task.total.store(total);
    }
    if (tooLarge(total)) {
      return failed(capError());
    }
    if (auto room = roomLeft(0); !room) {
      return failed(room.error());
    }
    auto read = [&](char *b, std::size_t n) {
      return prefix.reader ? prefix.reader->read(b, n) : resp.read(b, n);
    };

    bool flowing = false;
    while (true) {
      if (cancel.stop_requested()) {
        return failed(errTaskStopped());
      }
      auto got = read(buf.data(), buf.size());
      if (!got) {
        if (cancel.stop_requested() || got.error().is(util::ErrorKind::Stopped)) {
          return failed(errTaskStopped());
        }
        return dropped(util::Error::wrap("流读取异常", got.error()));
      }
      if (*got == 0) {
        if (cancel.stop_requested()) {
          return failed(errTaskStopped());
        }
        if (total >= 0 && written != total) {
          return dropped(util::Error("连接提前结束"));
        }
        return {Attempt::Complete, {}};
      }
      if (!flowing) {
        flowing = true;
        setNotice(task, ""); // bytes flow again: the sampler shows the speed
      }
      if (tooLarge(written + static_cast<std::int64_t>(*got))) {
        return failed(capError());
      }
      if (written + static_cast<std::int64_t>(*got) > nextRoomCheck) {
        if (auto room = roomLeft(static_cast<std::int64_t>(*got)); !room) {
          return failed(room.error());
        }
      }
      if (auto w = util::writeAll(fd, std::string_view(buf.data(), *got), tmpPath); !w) {
        return failed(util::Error::wrap("写入磁盘失败", w.error()));
      }
      written += static_cast<std::int64_t>(*got);
      task.received.fetch_add(static_cast<std::int64_t>(*got));
      storeProgress();
    }
  };

  LinkRefresher refresh;
  {
    std::shared_lock lock(mu_);
    refresh = refreshLink_;
  }
  const bool refreshable =
      refresh && !util::trimSpace(order.Source).empty() && !util::trimSpace(order.Songmid).empty();
  std::int64_t receivedAtRefresh = -1; // task.received when the link was last refreshed
  bool renew = false;
  {
    std::unique_lock lock(mu_);
    renew = std::exchange(task.renewLink, false);
  }

  // A retried order with a song to resolve starts from a fresh link.
  Attempt outcome =
      renew && refreshable ? Attempt{Attempt::Expired, util::Error("链接需要刷新")} : attempt(true);
  int resume = 0;
  while (outcome.kind == Attempt::Dropped || outcome.kind == Attempt::Expired) {
    if (outcome.kind == Attempt::Expired) {
      // A fresh link that is refused before it gave a byte is not asked for again.
      if (!refreshable || task.received.load() == receivedAtRefresh) {
        return std::unexpected(outcome.error);
      }
      setNotice(task, "刷新链接中…");
      receivedAtRefresh = task.received.load();
      auto fresh = refresh(cancel, order);
      if (cancel.stop_requested()) {
        return std::unexpected(errTaskStopped());
      }
      if (!fresh) {
        return std::unexpected(fresh.error());
      }
      auto freshURL = net::parseUrl(*fresh);
      if (!freshURL) {
        return std::unexpected(util::Error::wrap("构建请求失败", freshURL.error()));
      }
      link = freshURL->text;
      referer = refererForURL(link);
      if (validator.empty() && written > 0) {
        // Without a validator nothing proves the new link serves the same bytes.
        if (os::truncateFile(fd, 0) != 0 || os::seek(fd, 0, SEEK_SET) != 0) {
          return std::unexpected(
              util::Error::wrap("写入磁盘失败", sysError("truncate", tmpPath, errno)));
        }
        written = 0;
        storeProgress();
      }
      outcome = attempt(false);
      continue;
    }
    if (++resume > resumeAttempts_) {
      return std::unexpected(util::Error::wrap(
          "下载中断，重试 " + std::to_string(resumeAttempts_) + " 次后仍未完成", outcome.error));
    }
    setNotice(task, "连接中断，正在重试 (" + std::to_string(resume) + "/" +
                        std::to_string(resumeAttempts_) + ")");
    std::mutex waitMu;
    std::condition_variable_any waiter;
    std::unique_lock waitLock(waitMu);
    waiter.wait_for(waitLock, cancel, retryBackoff_ * (1 << (resume - 1)), [] { return false; });
    if (cancel.stop_requested()) {
      return std::unexpected(errTaskStopped());
    }
    outcome = attempt(false);
  }
  if (outcome.kind == Attempt::Failed) {
    return std::unexpected(outcome.error);
  }

  {
    std::unique_lock lock(mu_);
    if (cancel.stop_requested()) {
      return std::unexpected(errTaskStopped());
    }
    task.finishing = true; // from here on a cancel is refused
  }
  if (auto r = rep->finish(); !r) {
    return std::unexpected(util::Error::wrap("关闭临时文件失败", r.error()));
  }
  // rename replaces the target atomically; deleting it first would lose the earlier
  // file whenever the rename then fails.
  if (auto r = rep->install(); !r) {
    if (r.error().is(util::ErrorKind::InUse)) {
      // A player holds the earlier file: it stays as it was, and the new one is not kept.
      return std::unexpected(
          util::Error("目标文件正被其他程序占用，请关闭该程序后重试", util::ErrorKind::InUse));
    }
    return std::unexpected(util::Error::wrap("重命名目标文件失败", r.error()));
  }
  return {};
}

} // namespace downloader
