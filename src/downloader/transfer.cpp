#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "audiocheck/audio.h"
#include "downloader/engine.h"
#include "net/hosts.h"
#include "net/url.h"
#include "util/fs.h"
#include "util/text.h"

namespace downloader {
namespace {

constexpr std::size_t kCopyBuffer = 65536;
constexpr const char *kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

util::Error sysError(const std::string &op, const std::string &path, int err) {
  return util::Error(op + " " + path + ": " + util::errnoText(err));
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
  const auto &h = net::hosts();
  auto url = net::parseUrl(address);
  if (!url) {
    return h.homePage(net::HostRole::QqWeb);
  }
  std::string host = url->host;
  if (!url->port.empty()) {
    host += ":" + url->port;
  }
  host = util::toLower(host);
  if (util::containsText(host, "kuwo")) {
    return h.homePage(net::HostRole::KuwoWeb);
  }
  if (util::containsText(host, "kugou")) {
    return h.homePage(net::HostRole::KugouWeb);
  }
  // NetEase serves its pages from 163.com and its media and pictures from 126.net.
  if (util::containsText(host, "163.com") || util::containsText(host, "126.net")) {
    return h.homePage(net::HostRole::NeteaseWeb);
  }
  return h.homePage(net::HostRole::QqWeb);
}

util::Status Engine::downloadFile(std::stop_token cancel, const DownloadRequest &order,
                                  Task &task) {
  const std::string savePath = task.info.SavePath; // fixed after Enqueue
  (void)util::makeDirs(order.SaveDir, 0755);       // a failure shows when the file is created

  const std::string tmpPath = savePath + ".downloading";
  int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(util::Error::wrap("创建文件失败", sysError("open", tmpPath, errno)));
  }
  bool complete = false;
  struct Cleanup {
    int &fd;
    const std::string &tmp;
    bool &complete;
    ~Cleanup() {
      if (fd >= 0) {
        ::close(fd);
      }
      if (!complete) {
        ::unlink(tmp.c_str());
      }
    }
  } cleanup{fd, tmpPath, complete};

  auto parsed = net::parseUrl(order.URL);
  if (!parsed) {
    return std::unexpected(util::Error::wrap("构建请求失败", parsed.error()));
  }
  net::HttpRequest req;
  req.url = parsed->text;
  req.headers = {{"User-Agent", kUserAgent}, {"Referer", refererForURL(order.URL)}};

  auto opened = httpClient_.open(req, cancel);
  if (!opened) {
    if (cancel.stop_requested()) {
      return std::unexpected(errTaskStopped());
    }
    return util::fail("音频下载网络请求失败");
  }
  auto &resp = **opened;
  if (resp.status() != 200 && resp.status() != 206) {
    return util::fail("服务器返回状态码: " + std::to_string(resp.status()));
  }

  auto prefix =
      audiocheck::ReadPrefix([&resp](char *buf, std::size_t n) { return resp.read(buf, n); });
  if (cancel.stop_requested()) {
    return std::unexpected(errTaskStopped());
  }
  if (!prefix.error) {
    return util::fail("读取音频文件头失败");
  }
  if (prefix.format != order.Format) {
    return util::fail("服务器未返回预期格式的音频");
  }

  const std::int64_t announced = resp.contentLength();
  task.total.store(announced >= 0 ? announced : -1);

  std::vector<char> buf(kCopyBuffer);
  std::int64_t written = 0;
  while (true) {
    if (cancel.stop_requested()) {
      return std::unexpected(errTaskStopped());
    }
    auto got = prefix.reader->read(buf.data(), buf.size());
    if (!got) {
      if (cancel.stop_requested() || got.error().is(util::ErrorKind::Stopped)) {
        return std::unexpected(errTaskStopped());
      }
      return std::unexpected(util::Error::wrap("流读取异常", got.error()));
    }
    if (*got == 0) {
      if (cancel.stop_requested()) {
        return std::unexpected(errTaskStopped());
      }
      const int closing = fd;
      fd = -1;
      if (::close(closing) != 0) {
        return std::unexpected(
            util::Error::wrap("关闭临时文件失败", sysError("close", tmpPath, errno)));
      }
      // rename replaces the target atomically; deleting it first would lose the earlier
      // file whenever the rename then fails.
      if (::rename(tmpPath.c_str(), savePath.c_str()) != 0) {
        return std::unexpected(util::Error::wrap(
            "重命名目标文件失败", sysError("rename", tmpPath + " " + savePath, errno)));
      }
      complete = true;
      return {};
    }
    if (auto w = util::writeAll(fd, std::string_view(buf.data(), *got), tmpPath); !w) {
      return std::unexpected(util::Error::wrap("写入磁盘失败", w.error()));
    }
    written += static_cast<std::int64_t>(*got);
    task.downloaded.store(written);
    if (announced > 0) {
      std::unique_lock lock(mu_);
      task.info.Progress = static_cast<double>(written) / static_cast<double>(announced) * 100;
    }
  }
}

} // namespace downloader
