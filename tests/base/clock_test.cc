#include "base/clock.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1'000);
  EXPECT_EQ(clock.unix_now_secs(), 1'000);
  auto steady = clock.steady_now();
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(clock.unix_now_secs(), 1'005);
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::seconds(5));
}

TEST(ManualClock, ReadsZeroBefore1970) {
  ManualClock clock(-50);
  EXPECT_EQ(clock.unix_now_secs(), 0);
}

}  // namespace
}  // namespace lanternwick
