#include <gtest/gtest.h>

#include "platforms/pacing.h"

using namespace std::chrono_literals;
using platforms::Pacer;

namespace {
const Pacer::Clock::time_point t0 = Pacer::Clock::time_point{} + 1h;
}

TEST(Pacer, BurstThenTheConfiguredRateAndRefill) {
  Pacer p({.ratePerSecond = 5, .burst = 10});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(p.reserve(t0), t0) << i; // the burst starts at once
  }
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(p.reserve(t0), t0 + k * 200ms) << k; // then one every 1/5 s, none dropped
  }
  // Four seconds later the debt of five is paid and the bucket is full again (capped).
  const auto later = t0 + 4s;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(p.reserve(later), later) << i;
  }
  EXPECT_EQ(p.reserve(later), later + 200ms);
  // Another platform's pacer is not slowed by this one.
  Pacer other({.ratePerSecond = 5, .burst = 10});
  EXPECT_EQ(other.reserve(t0), t0);
}

TEST(Pacer, ThrottlingBacksOffDoublingJitteredAndCapped) {
  Pacer p({.ratePerSecond = 100, .burst = 100, .backoffBase = 500ms, .backoffCap = 3s});
  struct Step {
    double jitter;
    std::chrono::milliseconds want;
  } steps[] = {{1.0, 500ms}, {1.0, 1000ms}, {0.5, 1000ms}, {1.0, 3s}, {0.1, 1500ms}};
  auto now = t0;
  for (const auto &s : steps) {
    now += 1h; // far past the previous block
    EXPECT_EQ(p.throttled(now, s.jitter), now + s.want) << s.want.count();
  }
  // Requests wait for the block; an ordinary answer starts the doubling anew.
  now += 1h;
  EXPECT_EQ(p.throttled(now, 1.0), now + 3s);
  EXPECT_EQ(p.reserve(now), now + 3s);
  p.answered();
  EXPECT_EQ(p.throttled(now + 1h, 1.0), now + 1h + 500ms);
}
