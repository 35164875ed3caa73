/*
 * Ends a test program that hangs. A GoogleTest listener arms a shared deadline when a test starts
 * and clears it when the test ends, while a detached thread polls that deadline and, once it has
 * passed, reports the name and exits.
 */
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "os/sync.h"
#include "support/platform.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDefaultLimit{60};
// From the last test's end to the program's: fixtures and static objects torn down.
constexpr std::chrono::seconds kTeardownLimit{30};

struct Watch {
  os::Mutex mu;
  std::string name; // under mu
  // The largest time point means that nothing is being watched, since the clock does not get past
  // it.
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};

  void arm(std::string what, std::chrono::seconds limit) {
    const std::lock_guard lock(mu);
    name = std::move(what);
    // Stored after the name, so an expiry of this deadline finds the name that belongs to it.
    deadline.store((Clock::now() + limit).time_since_epoch().count());
  }
  void disarm() { deadline.store(Clock::time_point::max().time_since_epoch().count()); }
};

Watch &watch() {
  static Watch w;
  return w;
}

[[noreturn]] void expire() {
  std::string name;
  {
    const std::lock_guard lock(watch().mu);
    name = watch().name;
  }
  std::fprintf(stderr, "\n*** HUNG: %s is still running past its deadline; ending the program\n",
               name.c_str());
  std::fflush(stderr);
  dumpThreads();
  std::fflush(stderr);
  // Skips destructors and exit handlers, which could block on the very thread that hangs.
  std::_Exit(124);
}

class Listener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &t) override {
    watch().arm(std::string(t.test_suite_name()) + "." + t.name(), kDefaultLimit);
  }
  void OnTestEnd(const testing::TestInfo &) override { watch().disarm(); }
  void OnTestProgramEnd(const testing::UnitTest &) override {
    watch().arm("the end of the test program (after the last test)", kTeardownLimit);
  }
};

} // namespace

void installWatchdog() {
  // GoogleTest takes ownership of the listener and deletes it.
  testing::UnitTest::GetInstance()->listeners().Append(new Listener);
  // Detached: it must never hold up the program's end. It only reads an atomic and sleeps.
  std::thread([] {
    while (true) {
      // A hang is noticed up to about 250 ms after its deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (Clock::now().time_since_epoch().count() > watch().deadline.load()) {
        expire();
      }
    }
  }).detach();
}

void setDeadline(std::chrono::seconds limit) {
  // Null outside a running test, hence the general name below.
  const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
  watch().arm(t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "a test", limit);
}

} // namespace testsupport
