#include "runtime/monitor/housekeeping_step.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

constexpr int64_t kStart = 1'700'000'000;

// The purge runs at most every five minutes, also when the clock went back past its last run, and
// never again once it finished.
TEST(PurgeGate, OpensAtMostEveryFiveMinutesWhateverTheClockDoes) {
  PurgeGate gate;
  EXPECT_TRUE(gate.open(kStart));
  EXPECT_FALSE(gate.open(kStart + 299));
  EXPECT_TRUE(gate.open(kStart + 300));
  EXPECT_FALSE(gate.open(kStart - 3600)) << "a clock set back waits for five minutes past the last run";
  EXPECT_FALSE(gate.open(kStart + 599));
  EXPECT_TRUE(gate.open(kStart + 600));
  gate.finished.store(true);
  EXPECT_FALSE(gate.open(kStart + 7200));
}

}  // namespace
}  // namespace lanternwick
