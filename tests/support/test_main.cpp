/*
 * Runs the GoogleTest tests with the hang watchdog installed beforehand.
 */
#include <gtest/gtest.h>

#include "support/watchdog.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testsupport::installWatchdog();
  return RUN_ALL_TESTS();
}
