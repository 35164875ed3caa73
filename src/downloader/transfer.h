#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/rules.h"
#include "downloader/types.h"
#include "net/http_client.h"
#include "os/stop.h"
#include "resolve/resolve.h"
#include "util/error.h"
#include "util/fs.h"

namespace downloader {

using resolve::LinkRefresher;

// A task's speed as the task list shows it ("1.50 MB/s", "12.0 KB/s" and the like).
std::string formatSpeed(double bytesPerSecond);
// The Referer sent with an audio link: platforms::refererForURL over the process's hosts.
std::string refererForURL(std::string_view address);
// The stop error of a cancelled transfer.
util::Error errTaskStopped();

// The limits a transfer keeps to; the engine's options hold them.
struct TransferLimits {
  // Nothing received for this long counts as a dropped connection.
  std::chrono::milliseconds stallTimeout{30000};
  // Wait before the first resume; doubled before each further one.
  std::chrono::milliseconds retryBackoff{1000};
  // Resumes after the first request before the transfer fails.
  int resumeAttempts = 3;
  // Free space left on the target's filesystem, never written into; 0 = no check.
  std::int64_t minFreeBytes = 0;
  // Largest file; 0 = no cap.
  std::int64_t maxFileBytes = 0;
  // Bytes free on the filesystem of an open file, -1 when unknown (no check).
  std::function<std::int64_t(int fd)> freeSpace;
};

// What a transfer tells its task as it goes.
class TransferProgress {
public:
  virtual ~TransferProgress() = default;
  // What the transfer does instead of moving bytes; "" once bytes flow again.
  virtual void notice(const std::string &text) = 0;
  // The whole file's length once an answer told it (-1 while unknown).
  virtual void sized(std::int64_t total) = 0;
  // Bytes now in the file, out of `total` (-1 when unknown).
  virtual void wrote(std::int64_t written, std::int64_t total) = 0;
  // Bytes that came over all requests; only grows.
  virtual void received(std::int64_t n) = 0;
  [[nodiscard]] virtual std::int64_t receivedSoFar() const = 0;
  // The file is about to be put in place, after which a cancel is refused; false when a
  // cancel came first.
  virtual bool finishing() = 0;
};

// One order's bytes from its link into its file. The steps: the temporary file is made;
// each request opens or resumes against what is on disk, then streams with progress, the
// stall watch, the disk room and the size cap; a dropped connection is resumed after a
// back-off, a refused link is renewed once per renewal that brought bytes; the complete file
// is synced and put in place of the target in one rename. Every failure names its kind.
class Transfer {
public:
  Transfer(const net::HttpClient &client, const TransferLimits &limits,
           const LinkRefresher &refresh, const DownloadRequest &order, std::string savePath,
           TransferProgress &progress, os::StopToken cancel);

  // Brings the file to its place. `renewFirst` asks for a fresh link before any request
  // (a retried order), where the order names a song to resolve.
  util::Status run(bool renewFirst);

private:
  // How one request ended.
  struct Attempt {
    enum Kind { Complete, Dropped, Expired, Failed } kind;
    util::Error error; // the cause of a drop, the transfer's error of a failure or expiry
  };

  util::Status create();
  // One request: opened (ranged past what is on disk), its answer checked against the file,
  // then streamed.
  Attempt request(bool first);
  // The answer's status against what was asked; restarts the file when the server sent it
  // whole. A failure or expiry when the answer cannot continue the file.
  std::optional<Attempt> accept(net::HttpResponse &resp, bool ranged);
  Attempt stream(net::HttpResponse &resp);
  // A fresh link in place of a refused one; the file restarts unless a validator guards it.
  util::Status renew();
  // Back to an empty file.
  util::Status restart();
  // Free space for `writing` more bytes past the margin, counting the bytes still announced.
  util::Status roomFor(std::int64_t writing);
  [[nodiscard]] bool overCap(std::int64_t size) const;
  [[nodiscard]] util::Error capError() const;
  // Waits before resume number `resume`; false when cancelled meanwhile.
  bool backOff(int resume);
  util::Status install();
  [[nodiscard]] bool refreshable() const;

  const net::HttpClient &client_;
  const TransferLimits &limits_;
  const LinkRefresher &refresh_;
  const DownloadRequest &order_;
  const std::string savePath_;
  const std::string tmpPath_;
  TransferProgress &progress_;
  const os::StopToken cancel_;

  std::optional<util::FileReplacement> file_;
  std::string link_;
  std::string referer_;
  std::int64_t written_ = 0; // bytes in the temporary file
  std::int64_t total_ = -1;  // length of the whole file, once an answer told it
  std::string validator_;    // ETag or Last-Modified of the answer the bytes came from
  // Bytes past which the free space is asked again.
  std::int64_t nextRoomCheck_ = 0;
  // receivedSoFar() when the link was last renewed: a fresh link refused before it gave a
  // byte is not renewed again.
  std::int64_t receivedAtRenewal_ = -1;
  std::vector<char> buf_;
};

} // namespace downloader
