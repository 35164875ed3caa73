/*
 * Builds the whole stamped line first, then writes and flushes it under one process-wide lock, so
 * lines logged by different threads do not mix.
 */
#include "util/log.h"

#include "os/process.h"
#include "os/sync.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace util {

void logLine(std::string_view message) {
  static os::Mutex mu;
  std::time_t now = std::time(nullptr);
  const std::tm local = os::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  // A message that brings its own newline gets no second one.
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace util
