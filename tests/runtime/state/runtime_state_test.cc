#include "runtime/state/runtime_state.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Account with_reading(const std::string& id, std::optional<int64_t> observed_at) {
  Account a;
  a.id = id;
  if (observed_at) {
    Usage u;
    u.observed_at = *observed_at;
    a.usage = u;
  }
  return a;
}

TEST(RuntimeSlots, LimitEvidenceInForceAndHeldBack) {
  RuntimeState state(nullptr, "/data");
  state.set_limit_evidence({
      {"ended_no_reading", {kNow - 3600, "rate_limit"}},
      {"ended_newer_reading", {kNow - 3600, "rate_limit"}},
      {"in_force", {kNow + 60, "rate_limit"}},
      {"in_force_no_reason", {kNow + 60, std::nullopt}},
  });
  std::vector<Account> accounts = {with_reading("ended_no_reading", std::nullopt),
                                   with_reading("ended_newer_reading", kNow - 3599)};
  EXPECT_EQ(state.limit_evidence_in_force(kNow), std::set<std::string>{"in_force"});
  EXPECT_EQ(state.accounts_held_by_limit_evidence(accounts, kNow),
            (std::set<std::string>{"ended_no_reading", "in_force", "in_force_no_reason"}));
}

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
