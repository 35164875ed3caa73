/*
 * Plans request starts without sleeping: callers get a time point back. Reservations, throttling
 * reports and good answers change one bucket and back-off state under a single mutex. A back-off
 * moves only the starts reserved after it.
 */
#include "platforms/pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace platforms {
namespace {

double positiveFromEnv(const char *name, double fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr) {
    return fallback;
  }
  char *end = nullptr;
  const double d = std::strtod(v, &end);
  // The whole value must parse: "5x", "nan", "0" and "-1" all give the fallback.
  return end != v && *end == '\0' && std::isfinite(d) && d > 0 ? d : fallback;
}

} // namespace

PaceConfig paceConfigFromEnvironment() {
  PaceConfig c;
  c.ratePerSecond = positiveFromEnv("YORVI_PACE_RATE", c.ratePerSecond);
  c.burst = std::max(1.0, positiveFromEnv("YORVI_PACE_BURST", c.burst));
  return c;
}

Pacer::Pacer(PaceConfig config) : config_(config), tokens_(config.burst) {}

Pacer::Clock::time_point Pacer::reserve(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The first call has no earlier refill time, so it draws on the full bucket.
  if (refilled_ != Clock::time_point{} && now > refilled_) {
    const double added =
        std::chrono::duration<double>(now - refilled_).count() * config_.ratePerSecond;
    tokens_ = std::min(config_.burst, tokens_ + added);
  }
  refilled_ = std::max(refilled_, now);
  // The token is taken now; a debt is paid off by the time the bucket refills it.
  tokens_ -= 1;
  Clock::time_point start = now;
  // At 5 tokens per second, a balance of -2 delays the start by 0.4 s.
  if (tokens_ < 0) {
    start += std::chrono::round<Clock::duration>(
        std::chrono::duration<double>(-tokens_ / config_.ratePerSecond));
  }
  return std::max(start, blockedUntil_);
}

Pacer::Clock::time_point Pacer::throttled(Clock::time_point now, double jitter) {
  std::lock_guard lock(mu_);
  // The cap of 16 keeps the shift from overflowing; by default the full delays run 500, 1000,
  // 2000, 4000, then 8000 ms.
  const int shift = std::min(throttledInRow_++, 16);
  const auto full =
      std::min<std::chrono::milliseconds>(config_.backoffBase * (1LL << shift), config_.backoffCap);
  const auto delay =
      std::chrono::duration_cast<Clock::duration>(full * std::clamp(jitter, 0.5, 1.0));
  blockedUntil_ = std::max(blockedUntil_, now + delay);
  return blockedUntil_;
}

void Pacer::answered() {
  // Only the doubling starts over; a block already set still runs its course.
  std::lock_guard lock(mu_);
  throttledInRow_ = 0;
}

} // namespace platforms
