#include "os/signals.h"

#include "os/win.h"

#include <atomic>
#include <cstdlib>

namespace os {
namespace {

// Manual-reset: once set, every wait returns at once.
HANDLE stopEvent = nullptr;
std::atomic<int> requests{0};
int secondStatus = -1; // < 0: a later request only repeats the first
std::atomic<bool> hungUp{false};

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    break;
  default:
    return FALSE;
  }
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
    hungUp.store(true);
  }
  if (requests.fetch_add(1) >= 1 && secondStatus >= 0) {
    std::_Exit(secondStatus);
  }
  SetEvent(stopEvent);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    return TRUE;
  }
  // The system ends the process as soon as this handler returns from a close, log-off or
  // shutdown event (and after a few seconds in any case): hold it until the program has
  // stopped its work and ended itself.
  Sleep(INFINITE);
  return TRUE;
}

} // namespace

bool catchStopRequests(std::optional<int> secondEndsWith) {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr) {
    return false;
  }
  secondStatus = secondEndsWith.value_or(-1);
  if (SetConsoleCtrlHandler(onConsoleControl, TRUE) == 0) {
    CloseHandle(stopEvent);
    stopEvent = nullptr;
    return false;
  }
  return true;
}

void waitForStopRequest() {
  if (stopEvent == nullptr) { // nothing caught: no request can arrive
    while (true) {
      Sleep(INFINITE);
    }
  }
  WaitForSingleObject(stopEvent, INFINITE);
}

bool terminalHungUp() {
  return hungUp.load();
}

void ignoreBrokenPipes() {
  // A write to a pipe without a reader fails with an error; no signal ends the process.
}

} // namespace os
