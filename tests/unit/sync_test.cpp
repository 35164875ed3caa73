// The program's locks, waits and stop requests under the loads that hang libstdc++'s own with
// MinGW-w64: many threads through many phases of one meeting point, a stop callback removed
// while another thread runs it, readers and writers over many reader-writer locks. A hang
// ends the program through the test watchdog, naming the test.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "os/stop.h"
#include "support/threads.h"

using namespace std::chrono_literals;

TEST(Sync, EveryThreadPassesEveryPhaseOfOneMeetingPoint) {
  constexpr int kThreads = 25;
  constexpr int kPhases = 200;
  for (int run = 0; run < 8; ++run) {
    testsupport::Barrier meet(kThreads);
    std::atomic<int> passed{0};
    std::atomic<int> behind{0}; // a thread that ran ahead of a phase its peers had not reached
    std::array<std::atomic<int>, kThreads> phaseOf{};
    {
      std::vector<os::Thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int p = 0; p < kPhases; ++p) {
            phaseOf[t].store(p);
            meet.arriveAndWait();
            for (const auto &other : phaseOf) {
              if (other.load() < p) {
                behind.fetch_add(1);
              }
            }
            passed.fetch_add(1);
          }
        });
      }
    }
    EXPECT_EQ(passed.load(), kThreads * kPhases) << "run " << run;
    EXPECT_EQ(behind.load(), 0) << "run " << run;
  }
}

// After the callback's destructor returns, its callback neither runs nor will run, whether the
// stop came first, came during the removal, or never came. One partner thread requests the
// stops (a thread per round would make the test mostly thread starts under Wine).
TEST(Sync, StopCallbackRemovedWhileAnotherThreadRunsIt) {
  constexpr int kRounds = 2000;
  testsupport::Barrier meet(2);
  os::StopSource source(nullptr); // the round's; written before the round's first meeting
  std::atomic<bool> entered{false};
  std::atomic<int> ran{0};
  os::Thread stopper([&] {
    for (int round = 0; round < kRounds; ++round) {
      meet.arriveAndWait();
      source.request_stop();
      meet.arriveAndWait();
    }
  });
  auto body = [&] {
    entered.store(true);
    std::this_thread::yield();
    ran.fetch_add(1);
  };
  for (int round = 0; round < kRounds; ++round) {
    source = os::StopSource();
    entered.store(false);
    ran.store(0);
    auto callback = std::make_unique<os::StopCallback<decltype(body)>>(source.get_token(), body);
    meet.arriveAndWait();
    if (round % 2 == 0) {
      while (!entered.load()) {
        std::this_thread::yield();
      }
    }
    callback.reset();
    const bool started = entered.load();
    const int done = ran.load();
    if (started) {
      EXPECT_EQ(done, 1) << "round " << round << ": removed while still running";
    }
    meet.arriveAndWait(); // the stop has been requested
    EXPECT_EQ(ran.load(), done) << "round " << round << ": ran after its removal";
    EXPECT_TRUE(source.stop_requested());
  }
}

TEST(Sync, StopCallbackRunsOnceWhereverTheStopComesFrom) {
  os::StopSource source;
  int ran = 0;
  {
    os::StopCallback count(source.get_token(), [&] { ++ran; });
    EXPECT_TRUE(source.request_stop());
    EXPECT_FALSE(source.request_stop());
  }
  os::StopCallback late(source.get_token(), [&] { ++ran; }); // stop came first: runs at once
  EXPECT_EQ(ran, 2);
  int never = 0;
  {
    os::StopCallback none(os::StopToken(), [&] { ++never; });
  }
  os::StopSource unused;
  {
    os::StopCallback gone(unused.get_token(), [&] { ++never; });
  }
  unused.request_stop();
  EXPECT_EQ(never, 0);
  // A callback may end itself from within, on the requesting thread.
  os::StopSource self;
  std::unique_ptr<os::StopCallback<std::function<void()>>> own;
  own = std::make_unique<os::StopCallback<std::function<void()>>>(
      self.get_token(), std::function<void()>([&] { own.reset(); }));
  self.request_stop();
  EXPECT_EQ(own, nullptr);
}

// A stop wakes a waiter at once, whether it comes before, during or after the wait begins;
// the waiter's own lock is held by the thread that requests the stop half the time.
TEST(Sync, StopWakesEveryWaiter) {
  constexpr int kRounds = 2000;
  testsupport::Barrier meet(2);
  os::Mutex mu;
  os::StopCondVar cv;
  os::StopSource source(nullptr);
  std::atomic<int> woke{0};
  os::Thread waiter([&] {
    for (int round = 0; round < kRounds; ++round) {
      meet.arriveAndWait();
      std::unique_lock lock(mu);
      EXPECT_FALSE(cv.wait(lock, source.get_token(), [] { return false; }));
      woke.fetch_add(1);
      lock.unlock();
      meet.arriveAndWait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    source = os::StopSource();
    meet.arriveAndWait();
    if (round % 3 == 1) {
      std::this_thread::yield();
    }
    if (round % 2 == 0) {
      const std::lock_guard held(mu);
      source.request_stop();
    } else {
      source.request_stop();
    }
    meet.arriveAndWait();
    ASSERT_EQ(woke.load(), round + 1);
  }
}

TEST(Sync, WaitsEndOnTheirConditionOrDeadline) {
  os::Mutex mu;
  os::StopCondVar cv;
  bool ready = false;
  os::StopSource source;
  os::Thread setter([&] {
    std::this_thread::sleep_for(20ms);
    const std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait(lock, source.get_token(), [&] { return ready; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.wait_for(lock, source.get_token(), 30ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  lock.unlock();
  EXPECT_TRUE(os::sleepFor(source.get_token(), 1ms));
  source.request_stop();
  EXPECT_FALSE(os::sleepFor(source.get_token(), 1h));
}

// Readers and writers over 128 locks for half a second, one of them taking two locks at a
// time in index order: every thread gets through, and no write is lost or seen half-done.
TEST(Sync, ReadersAndWritersOverManyLocks) {
  constexpr std::size_t kLocks = 128;
  std::array<os::SharedMutex, kLocks> locks;
  std::array<std::array<long, 2>, kLocks> cells{}; // both halves always equal under the lock
  std::atomic<long> writes{0};
  std::atomic<long> torn{0};
  std::atomic<bool> stop{false};
  auto run = [&](unsigned seed, bool pairs) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      const std::size_t i = rng() % kLocks;
      if (pairs) {
        const std::size_t j = (i + 1 + rng() % (kLocks - 1)) % kLocks;
        const std::unique_lock a(locks[std::min(i, j)]);
        const std::shared_lock b(locks[std::max(i, j)]);
        ++cells[std::min(i, j)][0];
        ++cells[std::min(i, j)][1];
        writes.fetch_add(1);
      } else if (rng() % 4 == 0) {
        const std::unique_lock w(locks[i]);
        ++cells[i][0];
        ++cells[i][1];
        writes.fetch_add(1);
      } else {
        const std::shared_lock r(locks[i]);
        if (cells[i][0] != cells[i][1]) {
          torn.fetch_add(1);
        }
      }
    }
  };
  {
    std::vector<os::Thread> threads;
    threads.emplace_back(run, 1U, false);
    threads.emplace_back(run, 2U, false);
    threads.emplace_back(run, 3U, true);
    std::this_thread::sleep_for(500ms);
    stop.store(true);
  }
  long sum = 0;
  for (const auto &c : cells) {
    EXPECT_EQ(c[0], c[1]);
    sum += c[0];
  }
  EXPECT_EQ(sum, writes.load());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(writes.load(), 0);
}
