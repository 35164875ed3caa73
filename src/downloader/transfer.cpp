#include "downloader/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "audio_header/audio_header.h"
#include "downloader/content_range.h"
#include "net/hosts.h"
#include "net/url.h"
#include "os/files.h"
#include "os/stop.h"
#include "platforms/registry.h"
#include "util/fs.h"
#include "util/text.h"

namespace downloader {
namespace {

constexpr std::size_t kCopyBuffer = 65536;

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

namespace {

// Answers of a server to a link that no longer works.
bool linkExpired(long code) {
  return code == 403 || code == 404 || code == 410;
}

// Any other answer that is no file: a server failing may answer the next request, a refusal
// will not.
util::Error statusError(long code) {
  return util::Error("服务器返回状态码: " + std::to_string(code),
                     code >= 500 ? util::ErrorKind::Network : util::ErrorKind::LinkRefused);
}

util::Error diskError(const util::Error &cause) {
  return util::Error::wrap("写入磁盘失败", cause);
}

} // namespace

Transfer::Transfer(const net::HttpClient &client, const TransferLimits &limits,
                   const LinkRefresher &refresh, const DownloadRequest &order, std::string savePath,
                   TransferProgress &progress, os::StopToken cancel)
    : client_(client), limits_(limits), refresh_(refresh), order_(order),
      savePath_(std::move(savePath)), tmpPath_(savePath_ + std::string(kPartialSuffix)),
      progress_(progress), cancel_(std::move(cancel)), buf_(kCopyBuffer) {}

bool Transfer::refreshable() const {
  return refresh_ && !util::trimSpace(order_.Source).empty() &&
         !util::trimSpace(order_.Songmid).empty();
}

util::Status Transfer::run(bool renewFirst) {
  if (auto made = create(); !made) {
    return made;
  }
  auto parsed = net::parseUrl(order_.URL);
  if (!parsed) {
    return std::unexpected(util::Error::wrap("构建请求失败", parsed.error()));
  }
  link_ = parsed->text;
  referer_ = refererForURL(order_.URL);

  Attempt outcome = renewFirst && refreshable()
                        ? Attempt{Attempt::Expired, util::Error("链接需要刷新")}
                        : request(true);
  int resume = 0;
  while (outcome.kind == Attempt::Dropped || outcome.kind == Attempt::Expired) {
    if (outcome.kind == Attempt::Expired) {
      if (!refreshable() || progress_.receivedSoFar() == receivedAtRenewal_) {
        return std::unexpected(outcome.error);
      }
      if (auto renewed = renew(); !renewed) {
        return renewed;
      }
      outcome = request(false);
      continue;
    }
    if (++resume > limits_.resumeAttempts) {
      return std::unexpected(util::Error::wrap("下载中断，重试 " +
                                                   std::to_string(limits_.resumeAttempts) +
                                                   " 次后仍未完成",
                                               outcome.error)
                                 .as(util::ErrorKind::Network));
    }
    progress_.notice("连接中断，正在重试 (" + std::to_string(resume) + "/" +
                     std::to_string(limits_.resumeAttempts) + ")");
    if (!backOff(resume)) {
      return std::unexpected(errTaskStopped());
    }
    outcome = request(false);
  }
  if (outcome.kind == Attempt::Failed) {
    return std::unexpected(outcome.error);
  }
  return install();
}

util::Status Transfer::create() {
  (void)util::makeDirs(order_.SaveDir, 0755); // a failure shows when the file is created
  auto rep = util::FileReplacement::create(savePath_, 0666, tmpPath_, cancel_);
  if (!rep) {
    if (cancel_.stop_requested()) {
      return std::unexpected(errTaskStopped());
    }
    if (rep.error().is(util::ErrorKind::InUse)) {
      // Another program's download of the same file: its partial file is left alone.
      return util::fail("另一个下载正在写入同一文件", util::ErrorKind::InUse);
    }
    return std::unexpected(util::Error::wrap("创建文件失败", rep.error()));
  }
  file_.emplace(std::move(*rep));
  return {};
}

Transfer::Attempt Transfer::request(bool first) {
  net::HttpRequest req;
  req.url = link_;
  req.headers = {{"User-Agent", platforms::kBrowserUA}, {"Referer", referer_}};
  req.stallTimeout = limits_.stallTimeout;
  const bool ranged = written_ > 0;
  if (ranged) {
    req.headers.emplace_back("Range", "bytes=" + std::to_string(written_) + "-");
    if (!validator_.empty()) {
      // A file changed on the server comes back whole (200) instead of a mismatched part.
      req.headers.emplace_back("If-Range", validator_);
    }
  }
  auto opened = client_.open(req, cancel_);
  if (!opened) {
    if (cancel_.stop_requested()) {
      return {Attempt::Failed, errTaskStopped()};
    }
    if (first) {
      return {Attempt::Failed, util::Error("音频下载网络请求失败", util::ErrorKind::Network)};
    }
    return {Attempt::Dropped, opened.error()};
  }
  if (auto refused = accept(**opened, ranged)) {
    return *refused;
  }
  return stream(**opened);
}

std::optional<Transfer::Attempt> Transfer::accept(net::HttpResponse &resp, bool ranged) {
  const long code = resp.status();
  if (linkExpired(code)) {
    return Attempt{Attempt::Expired, statusError(code)};
  }
  std::optional<ContentRange> range;
  if (code == 206) {
    range = parseContentRange(resp.header("Content-Range"));
  }
  if (!ranged) {
    if (code != 200 && code != 206) {
      return Attempt{Attempt::Failed, statusError(code)};
    }
    // Nothing was asked for but the whole file: a part of it is no download.
    if (code == 206 &&
        (!range || range->first != 0 || range->total < 0 || range->last + 1 != range->total)) {
      return Attempt{Attempt::Failed, util::Error("服务器只返回了文件的一部分")};
    }
    return std::nullopt;
  }
  if (code == 200) {
    // The server ignored the range or the file changed: start again from its first byte.
    if (auto r = restart(); !r) {
      return Attempt{Attempt::Failed, r.error()};
    }
    return std::nullopt;
  }
  if (code != 206) {
    return Attempt{Attempt::Failed, statusError(code)};
  }
  if (!range || range->first != written_) {
    return Attempt{Attempt::Failed, util::Error("服务器续传的位置与请求不符")};
  }
  if (total_ >= 0 && range->total >= 0 && range->total != total_) {
    return Attempt{Attempt::Failed, util::Error("服务器上的文件在续传时发生了变化")};
  }
  if (total_ < 0 && range->total >= 0) {
    total_ = range->total;
    progress_.sized(total_);
  }
  return std::nullopt;
}

Transfer::Attempt Transfer::stream(net::HttpResponse &resp) {
  auto failed = [](util::Error e) { return Attempt{Attempt::Failed, std::move(e)}; };
  auto source = [&resp](char *b, std::size_t n) { return resp.read(b, n); };
  audio_header::Prefix prefix;
  if (written_ == 0) {
    // The file's first bytes must be the audio the order asked for.
    prefix = audio_header::ReadPrefix(source);
    if (cancel_.stop_requested()) {
      return failed(errTaskStopped());
    }
    if (!prefix.read) {
      return failed(util::Error("读取音频文件头失败", util::ErrorKind::Network));
    }
    if (prefix.format != order_.Format) {
      return failed(util::Error("服务器未返回预期格式的音频", util::ErrorKind::NotAudio));
    }
    const std::int64_t announced = resp.contentLength();
    total_ = announced >= 0 ? announced : -1;
    validator_ = resp.header("ETag");
    if (validator_.empty() || validator_.starts_with("W/")) {
      validator_ = resp.header("Last-Modified"); // a weak tag may not guard a range
    }
    progress_.sized(total_);
  }
  if (overCap(total_)) {
    return failed(capError());
  }
  if (auto room = roomFor(0); !room) {
    return failed(room.error());
  }
  auto read = [&](char *b, std::size_t n) {
    return prefix.reader ? prefix.reader->read(b, n) : resp.read(b, n);
  };

  bool flowing = false;
  while (true) {
    if (cancel_.stop_requested()) {
      return failed(errTaskStopped());
    }
    auto got = read(buf_.data(), buf_.size());
    if (!got) {
      if (cancel_.stop_requested() || got.error().is(util::ErrorKind::Stopped)) {
        return failed(errTaskStopped());
      }
      return {Attempt::Dropped, util::Error::wrap("流读取异常", got.error())};
    }
    if (*got == 0) {
      if (cancel_.stop_requested()) {
        return failed(errTaskStopped());
      }
      if (total_ >= 0 && written_ != total_) {
        return {Attempt::Dropped, util::Error("连接提前结束")};
      }
      return {Attempt::Complete, {}};
    }
    if (!flowing) {
      flowing = true;
      progress_.notice(""); // bytes flow again: the sampler shows the speed
    }
    const auto n = static_cast<std::int64_t>(*got);
    if (overCap(written_ + n)) {
      return failed(capError());
    }
    if (written_ + n > nextRoomCheck_) {
      if (auto room = roomFor(n); !room) {
        return failed(room.error());
      }
    }
    if (auto w = util::writeAll(file_->fd(), std::string_view(buf_.data(), *got), tmpPath_); !w) {
      return failed(diskError(w.error()));
    }
    written_ += n;
    progress_.received(n);
    progress_.wrote(written_, total_);
  }
}

util::Status Transfer::renew() {
  progress_.notice("刷新链接中…");
  receivedAtRenewal_ = progress_.receivedSoFar();
  auto fresh = refresh_(cancel_, resolve::LinkQuery{order_.Source, order_.Songmid, order_.Title,
                                                    order_.Singer, order_.Quality});
  if (cancel_.stop_requested()) {
    return std::unexpected(errTaskStopped());
  }
  if (!fresh) {
    return std::unexpected(fresh.error().is(util::ErrorKind::Stopped)
                               ? fresh.error()
                               : fresh.error().as(util::ErrorKind::LinkExpired));
  }
  auto freshURL = net::parseUrl(*fresh);
  if (!freshURL) {
    return std::unexpected(
        util::Error::wrap("构建请求失败", freshURL.error()).as(util::ErrorKind::LinkExpired));
  }
  link_ = freshURL->text;
  referer_ = refererForURL(link_);
  if (validator_.empty() && written_ > 0) {
    // Without a validator nothing proves the new link serves the same bytes.
    return restart();
  }
  return {};
}

util::Status Transfer::restart() {
  if (os::truncateFile(file_->fd(), 0) != 0 || os::seek(file_->fd(), 0, SEEK_SET) != 0) {
    return std::unexpected(diskError(util::sysError("truncate " + tmpPath_, errno)));
  }
  written_ = 0;
  progress_.wrote(written_, total_);
  return {};
}

util::Status Transfer::roomFor(std::int64_t writing) {
  nextRoomCheck_ = written_ + kRoomCheckStep;
  const std::int64_t free =
      limits_.minFreeBytes > 0 && limits_.freeSpace ? limits_.freeSpace(file_->fd()) : -1;
  if (free < 0) {
    return {};
  }
  // A part of a filesystem block is taken whole: the bytes about to go out are counted
  // rounded up to whole blocks of the largest common size.
  constexpr std::int64_t kBlock = 64 * 1024;
  const std::int64_t announced = total_ > written_ ? total_ - written_ : 0;
  const std::int64_t need = std::max(announced, (writing + kBlock - 1) / kBlock * kBlock);
  if (free - need < limits_.minFreeBytes) {
    return util::fail("磁盘剩余空间不足，已停止下载（需保留 " + sizeText(limits_.minFreeBytes) +
                          " 可用空间）",
                      util::ErrorKind::DiskFull);
  }
  // Never past what this look left above the margin, so a write is always covered by a look
  // that counted it, whatever the margin's size.
  nextRoomCheck_ =
      std::min(nextRoomCheck_, written_ + (free - limits_.minFreeBytes) / kBlock * kBlock);
  return {};
}

bool Transfer::overCap(std::int64_t size) const {
  return limits_.maxFileBytes > 0 && size > limits_.maxFileBytes;
}

util::Error Transfer::capError() const {
  return util::Error("文件超过大小上限 " + sizeText(limits_.maxFileBytes) + "，已停止下载",
                     util::ErrorKind::TooLarge);
}

bool Transfer::backOff(int resume) {
  return os::sleepFor(cancel_, limits_.retryBackoff * (1 << (resume - 1)));
}

util::Status Transfer::install() {
  if (!progress_.finishing()) {
    return std::unexpected(errTaskStopped());
  }
  if (auto r = file_->finish(); !r) {
    return std::unexpected(util::Error::wrap("关闭临时文件失败", r.error()));
  }
  // rename replaces the target atomically; deleting it first would lose the earlier
  // file whenever the rename then fails.
  if (auto r = file_->install(); !r) {
    if (r.error().is(util::ErrorKind::InUse)) {
      // A player holds the earlier file: it stays as it was, and the new one is not kept.
      return util::fail("目标文件正被其他程序占用，请关闭该程序后重试", util::ErrorKind::InUse);
    }
    return std::unexpected(util::Error::wrap("重命名目标文件失败", r.error()));
  }
  return {};
}

} // namespace downloader
