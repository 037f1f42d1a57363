#include "core/usage/rotation_scans.h"

#include <functional>

#include "core/usage/rotation.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t T = 1'700'000'000;

void reading(Account& a, double percent, int64_t observed, int64_t checked, int64_t next,
             std::optional<int64_t> reset = T + 3600 * 72, std::string status = "ok") {
  a.usage = Usage{{{"seven_day", percent, reset}}, percent, observed, std::nullopt, "provider"};
  a.usage_health = UsageHealth{std::move(status), checked, next};
}

class ScanTest : public StoreTest {
 protected:
  void setup(std::vector<Account> accounts) {
    clock_.set_unix_secs(T);
    open();
    for (const auto& a : accounts) ASSERT_TRUE(vault_->write_secret(a.id, sign_in("t" + a.id, T + 86400)).ok());
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.accounts = accounts;
                  s.routes["claude:default"] = accounts.front().id;
                }).ok());
  }
  int64_t next_check(int n) {
    for (const auto& a : current().accounts) if (a.id == id(n)) return a.usage_health->next_check_at;
    return 0;
  }
};

TEST_F(ScanTest, WarmUpBringsTheBestCandidateForward) {
  struct Case {
    std::string name;
    double serving_percent;
    int64_t serving_checked;
    bool limited;
    int64_t candidate_next;
    bool recent;
    std::optional<int64_t> observed_seconds_ago;
    int expected_count;
    int64_t expected_next;
  };
  const int64_t c = T - 100;  // the candidate's last check
  const Case cases[] = {
      {"a serving account under 95 percent starts nothing", 94.9, T - 5, false, c + 2000, false, {}, 0, c + 2000},
      {"at 95 percent its group is handled", 95, T - 5, false, c + 2000, false, {}, 1, c + 50},
      {"a check 601 seconds old is not hot", 99, T - 601, false, c + 2000, false, {}, 0, c + 2000},
      {"but a limited account still counts", 50, T - 601, true, c + 2000, false, {}, 1, c + 50},
      {"a next check already sooner is kept", 95, T - 5, false, c + 40, false, {}, 0, c + 40},
      {"a candidate of the recent hour is not warmed", 95, T - 5, false, c + 2000, true, {}, 0, c + 2000},
      {"an observation 30 seconds ago drops it", 95, T - 5, false, c + 2000, false, 30, 0, c + 2000},
      {"an observation 60 seconds ago keeps it", 95, T - 5, false, c + 2000, false, 60, 1, c + 50},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    Account serving = account(1), candidate = account(2);
    reading(serving, k.serving_percent, k.serving_checked, k.serving_checked, T + 100);
    reading(candidate, 20, c, c, k.candidate_next);
    setup({serving, candidate});
    if (k.limited) store_->side().limited_accounts.change([](auto& s) { s.insert(id(1)); });
    if (k.recent) store_->side().recent_hour.change([](auto& s) { s.insert(id(2)); });
    if (k.observed_seconds_ago) {
      store_->side().observation_moments.change([&](auto& m) { m[id(2)] = T - *k.observed_seconds_ago; });
    }
    auto count = warm_rotation_candidates(*store_, T);
    ASSERT_TRUE(count.ok()) << count.message();
    EXPECT_EQ(*count, k.expected_count);
    EXPECT_EQ(next_check(2), k.expected_next);
    store_.reset();
    folder_.clear();
  }
}

// A hot group's accounts that cannot take over are passed over; a fresh reading ranks before a
// stale one whatever their percents.
TEST_F(ScanTest, WarmUpPassesOverAccountsThatCannotTakeOver) {
  struct Case {
    std::string name;
    std::function<void(Account&)> arrange;
    int expected_count;
  };
  const Case cases[] = {
      {"an account with room is warmed", [](Account&) {}, 1},
      {"at 100 percent", [](Account& a) { reading(a, 100, T - 100, T - 100, T + 2000); }, 0},
      {"disabled", [](Account& a) { a.enabled = false; }, 0},
      {"a setup token", [](Account& a) { a.kind = AccountKind::setup_token; }, 0},
      {"a failed check", [](Account& a) { reading(a, 20, T - 100, T - 100, T + 2000, T + 3600 * 72, "failed"); }, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    Account serving = account(1), candidate = account(2);
    reading(serving, 96, T - 5, T - 5, T + 100);
    reading(candidate, 20, T - 100, T - 100, T + 2000);
    k.arrange(candidate);
    setup({serving, candidate});
    auto count = warm_rotation_candidates(*store_, T);
    ASSERT_TRUE(count.ok()) << count.message();
    EXPECT_EQ(*count, k.expected_count);
    store_.reset();
    folder_.clear();
  }

  TempDir fresh;
  folder_ = fresh.path();
  vault_ = std::make_shared<SwitchableStorage>();
  Account serving = account(1), stale = account(2), fresh_one = account(3), limited = account(4), given = account(5);
  reading(serving, 96, T - 5, T - 5, T + 100);
  reading(stale, 10, T - 1000, T - 1000, T + 2000);
  reading(fresh_one, 85, T - 100, T - 100, T + 2000);
  reading(limited, 5, T - 100, T - 100, T + 2000);
  reading(given, 5, T - 100, T - 100, T + 2000);
  setup({serving, stale, fresh_one, limited, given});
  ASSERT_TRUE(change([](Snapshot& s) { s.assigned_to[id(5)] = "agent"; }).ok());
  store_->side().limited_accounts.change([](auto& set) { set.insert(id(4)); });
  auto count = warm_rotation_candidates(*store_, T);
  ASSERT_TRUE(count.ok()) << count.message();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(next_check(3), T - 50);
  EXPECT_EQ(next_check(2), T + 2000);
}

// An account the agent's own tool is signed in to is watched under an enabled policy; a set an
// earlier holder left half changed watches nothing.
TEST_F(ScanTest, WarmUpWatchesTheInCliSetUnlessItWasLeftHalfChanged) {
  for (const bool left_half_changed : {false, true}) {
    SCOPED_TRACE(left_half_changed ? "left half changed" : "whole");
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    Account serving = account(1), candidate = account(2), in_cli = account(3);
    reading(serving, 50, T - 5, T - 5, T + 100);
    reading(candidate, 20, T - 100, T - 100, T + 2000);
    reading(in_cli, 96, T - 5, T - 5, T + 100);
    setup({serving, candidate, in_cli});
    ASSERT_TRUE(change([](Snapshot& s) {
                  s.policies = {RotationPolicy{Provider::claude, "default", "managed", true, 90, 10, 0, 300, {}}};
                }).ok());
    store_->in_cli().with([](auto& set) { set = std::set<std::string>{id(3)}; });
    if (left_half_changed) leave_half_changed(store_->in_cli());
    auto count = warm_rotation_candidates(*store_, T);
    ASSERT_TRUE(count.ok()) << count.message();
    EXPECT_EQ(*count, left_half_changed ? 0 : 1);
    EXPECT_EQ(next_check(2), left_half_changed ? T + 2000 : T - 100 + 50);
    store_.reset();
    folder_.clear();
  }
}

TEST_F(ScanTest, CheckTargetWhenNoAccountIsEligible) {
  RotationPolicy policy = default_rotation_policy(Provider::claude, "default");
  Account current = account(1), stale = account(2), unhealthy = account(3);
  reading(current, 95, T - 5, T - 5, T + 100);
  // Stale readings at 95 percent whose window already reset, and one at 20 percent not "ok".
  reading(stale, 95, T - 4000, T - 4000, T + 100, T - 10);
  reading(unhealthy, 20, T - 4000, T - 4000, T + 100, T + 3600, "failed");
  setup({current, stale, unhealthy});
  auto target = no_eligible_check_target(*store_, policy, id(1), T, {});
  ASSERT_TRUE(target.ok()) << target.message();
  EXPECT_EQ(*target, id(2)) << "healthy checks come first whatever the percents";
  EXPECT_EQ(*no_eligible_check_target(*store_, policy, id(1), T, {id(1)}), std::nullopt);
  EXPECT_EQ(*no_eligible_check_target(*store_, policy, std::nullopt, T, {}), std::nullopt);
}

TEST_F(ScanTest, CheckTargetsAmongStaleCandidates) {
  const int64_t old = T - 4000;  // a check too old to be fresh
  const int64_t h = 3600;
  auto two_windows = [&](Account& a, double percent, int64_t five_hour_reset) {
    a.usage = Usage{{{"five_hour", percent, five_hour_reset}, {"seven_day", percent, T + 72 * h}}, percent, old,
                    std::nullopt, "provider"};
    a.usage_health = UsageHealth{"ok", old, T + 100};
  };
  struct Case {
    std::string name;
    std::function<void(Account&, Account&)> arrange;
    std::optional<int> target;
  };
  const Case cases[] = {
      {"a fresh candidate is never checked, even at 99 percent",
       [](Account& b, Account&) { reading(b, 99, T - 5, T - 5, T + 100); }, std::nullopt},
      {"a decision that finds a candidate checks nothing",
       [](Account& b, Account&) { reading(b, 10, T - 5, T - 5, T + 100); }, std::nullopt},
      {"a stale candidate at 95 percent whose five-hour window reset is checked",
       [&](Account& b, Account&) { two_windows(b, 95, T - 10); }, 2},
      {"before that reset it is not", [&](Account& b, Account&) { two_windows(b, 95, T + h); }, std::nullopt},
      {"the higher weekly headroom rate comes first",
       [&](Account& b, Account& c) {
         reading(b, 50, old, old, T + 100, T + 144 * h);
         reading(c, 60, old, old, T + 100, T + 24 * h);
       },
       3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    Account current = account(1), b = account(2), c = account(3);
    reading(current, 95, T - 5, T - 5, T + 100);
    reading(c, 100, T - 5, T - 5, T + 100);
    k.arrange(b, c);
    setup({current, b, c});
    auto target = no_eligible_check_target(*store_, default_rotation_policy(Provider::claude, "default"), id(1), T, {});
    ASSERT_TRUE(target.ok()) << target.message();
    EXPECT_EQ(*target, k.target ? std::optional<std::string>(id(*k.target)) : std::nullopt);
    store_.reset();
    folder_.clear();
  }
}

}  // namespace
}  // namespace lanternwick::testing
