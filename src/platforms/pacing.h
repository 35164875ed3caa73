#pragma once

#include <chrono>
#include <mutex>
#include <random>

#include "os/sync.h"

// How fast one platform is asked: a token bucket, and a back-off after throttling answers.
namespace platforms {

struct PaceConfig {
  double ratePerSecond = 5; // tokens added per second
  double burst = 10;        // tokens held at most
  std::chrono::milliseconds backoffBase{500};
  std::chrono::milliseconds backoffCap{8000};
};

// The defaults, replaced by YORVI_PACE_RATE and YORVI_PACE_BURST (positive numbers) when set.
PaceConfig paceConfigFromEnvironment();

// Plans when each request may start. It never refuses one: a request beyond the bucket
// waits for its token. Safe for concurrent use.
class Pacer {
public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(PaceConfig config);
  // Takes one token; the time the request may start (`now` when one was at hand).
  Clock::time_point reserve(Clock::time_point now);
  // A throttling answer: no request starts before the returned time, a delay that doubles
  // with every throttling answer in a row, up to the cap, scaled by `jitter` in [0.5, 1].
  Clock::time_point throttled(Clock::time_point now, double jitter);
  // An answer that was not throttled ends the row.
  void answered();

private:
  PaceConfig config_;
  os::Mutex mu_;
  double tokens_;
  Clock::time_point refilled_{};
  Clock::time_point blockedUntil_{};
  int throttledInRow_ = 0;
};

} // namespace platforms
