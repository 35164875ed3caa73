#pragma once

#include <chrono>

namespace testsupport {

// Every test has a deadline (60 s from its start unless it sets another); a test still running
// past it ends the whole program at once, its name and, where a debugger is at hand, every
// thread's stack on standard error. A hang so costs a minute and names itself, instead of
// the test runner's limit for the whole program.
void installWatchdog();

// Sets the running test's deadline to `limit` from now.
void setDeadline(std::chrono::seconds limit);

} // namespace testsupport
