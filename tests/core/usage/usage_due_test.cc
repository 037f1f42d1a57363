#include "core/usage/usage_due.h"

#include "core/records/policy_records.h"
#include "core/usage/policy_repair.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t T = 1'700'000'000;

std::vector<std::string> ids(const UsageDueList& due) {
  std::vector<std::string> out;
  for (const Account& a : due.accounts) out.push_back(a.id);
  return out;
}

Account checked(int n, int64_t checked_at, int64_t next) {
  Account a = account(n);
  a.usage_health = UsageHealth{"ok", checked_at, next};
  return a;
}

TEST(UsageDue, WhichAccountsFallDue) {
  struct Case {
    std::string name;
    Account account;
    UsageMode mode;
    bool due;
  };
  Account disabled = account(1);
  disabled.enabled = false;
  const Case cases[] = {
      {"never checked", account(1), UsageMode::smart, true},
      {"disabled", disabled, UsageMode::timer, false},
      {"api key", account(1, "default", Provider::claude, AccountKind::api_key), UsageMode::timer, false},
      {"setup token", account(1, "default", Provider::claude, AccountKind::setup_token), UsageMode::timer, false},
      {"timer: next check now", checked(1, T - 300, T), UsageMode::timer, true},
      {"timer: next check a second ahead", checked(1, T - 300, T + 1), UsageMode::timer, false},
      {"checked 61 s in the future", checked(1, T + 61, T + 5000), UsageMode::timer, true},
      {"checked 60 s in the future", checked(1, T + 60, T + 5000), UsageMode::timer, false},
      {"on demand", account(1), UsageMode::on_demand, false},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.accounts = {c.account};
    EXPECT_EQ(usage_due_list(s, c.mode, T, {}).accounts.size(), c.due ? 1u : 0u) << c.name;
  }
}

TEST(UsageDue, HoldsVetoAChecklessAccountOnlyThroughItsProvider) {
  Snapshot s;
  s.accounts = {account(1), checked(2, T - 300, T - 1)};
  DueTests held;
  held.account_held = [](const std::string&) { return true; };
  EXPECT_EQ(ids(usage_due_list(s, UsageMode::timer, T, held)), std::vector<std::string>{id(1)});
  held.provider_held = [](Provider p) { return p == Provider::claude; };
  EXPECT_TRUE(usage_due_list(s, UsageMode::timer, T, held).accounts.empty());
}

TEST(UsageDue, TheSmartSpreadIsBoundedAndStable) {
  EXPECT_EQ(check_jitter("a", 1000, 1100), 0);  // under 120 s: none
  bool moved = false;
  for (int n = 0; n < 50; ++n) {
    const std::string account_id = "account-" + std::to_string(n);
    const int64_t offset = check_jitter(account_id, 1000, 1300);
    EXPECT_GE(offset, -45);
    EXPECT_LE(offset, 45);
    EXPECT_EQ(offset, check_jitter(account_id, 1000, 1300));
    moved = moved || offset != 0;
  }
  EXPECT_TRUE(moved);
  // A short interval still spreads by at least 18 seconds either way.
  int64_t widest = 0;
  for (int n = 0; n < 200; ++n) widest = std::max(widest, std::abs(check_jitter(std::to_string(n), 0, 120)));
  EXPECT_EQ(widest, 18);
}

TEST(UsageDue, RoutedAccountsFirstThenFrequentThenEarliest) {
  Snapshot s;
  Account c = checked(3, T - 600, T - 100);  // interval 600 s, due first by time
  Account a = checked(1, T - 120, T - 10);   // a route points at it
  Account b = account(2);                    // never checked
  s.accounts = {c, b, a};
  s.routes["claude:default"] = id(1);
  EXPECT_EQ(ids(usage_due_list(s, UsageMode::timer, T, {})), (std::vector<std::string>{id(1), id(2), id(3)}));
  DueTests in_use;
  in_use.in_use = [](const std::string& account_id) { return account_id == id(3); };
  const UsageDueList busy = usage_due_list(s, UsageMode::timer, T, in_use);
  EXPECT_EQ(ids(busy), (std::vector<std::string>{id(3), id(1), id(2)}));
}

TEST(PolicyRepair, AddsManagedPoliciesAndDropsStaleOnes) {
  Snapshot s;
  s.accounts = {account(1, "team"), account(2, "team", Provider::codex), account(3, "machine_x"),
                account(4, "solo")};
  RotationPolicy cli = default_rotation_policy(Provider::claude, "solo");
  cli.target = "claude_cli";
  RotationPolicy stale = default_rotation_policy(Provider::claude, "gone");
  RotationPolicy stale_off = stale;
  stale_off.enabled = false;
  s.policies = {cli, stale, stale_off, default_rotation_policy(Provider::claude, "default")};
  EXPECT_EQ(count_stale_policies(s), 1u);

  const PolicyRepair repair = repair_rotation_policies(s);
  EXPECT_EQ(repair.removed, 1u);
  EXPECT_EQ(repair.added, 3u);
  EXPECT_EQ(s.policies, (std::vector<RotationPolicy>{cli, stale_off, default_rotation_policy(Provider::claude, "default"),
                                                     default_rotation_policy(Provider::claude, "team"),
                                                     default_rotation_policy(Provider::codex, "team"),
                                                     default_rotation_policy(Provider::claude, "solo")}));
  EXPECT_TRUE(missing_rotation_policies(s).empty());
}

TEST(PolicyRepair, StopsAtTwoHundredFiftySixPolicies) {
  Snapshot s;
  s.accounts = {account(1, "a"), account(2, "b"), account(3, "c")};
  for (int n = 0; n < 255; ++n) s.policies.push_back(default_rotation_policy(Provider::codex, "default"));
  EXPECT_EQ(repair_rotation_policies(s).added, 1u);
  EXPECT_EQ(s.policies.size(), 256u);
}

}  // namespace
}  // namespace lanternwick::testing
