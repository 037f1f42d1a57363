#include "runtime/state/runtime_state.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TEST(RuntimeSlots, RecentValueKeepsAnEarlierIdentityWhenNoneIsGiven) {
  RuntimeState state(nullptr, "/data");
  state.remember_recent_value("acct-1", kNow);
  state.remember_recent_value(std::nullopt, kNow + 30);
  auto recent = state.recent_identity();
  EXPECT_EQ(recent.account_id, "acct-1");
  EXPECT_EQ(recent.until, kNow + 60);
}

}  // namespace
}  // namespace lanternwick
