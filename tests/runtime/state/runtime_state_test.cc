#include "runtime/state/runtime_state.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TEST(RuntimeSlots, RecentValueKeepsAnEarlierIdentityWhenNoneIsGiven) {
  RuntimeState state(nullptr, "/data");
  state.remember_recent_value("acct-1", kNow);
  state.remember_recent_value(std::nullopt, kNow + 30);
  const std::optional<OwnSignInStart> recent = state.limit_evidence().own_sign_in.copy();
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->account_id, "acct-1");
  EXPECT_EQ(recent->since, kNow + 60);
}

}  // namespace
}  // namespace lanternwick
