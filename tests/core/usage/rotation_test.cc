#include "core/usage/rotation.h"

#include "core/rules/record_validators.h"

#include <functional>

#include "core/accounts/account_selection.h"
#include "core/store/store_events.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t T = 1'700'000'000;
constexpr int64_t kHour = 3600;

// A reading checked just now with one window per (name, percent, hours to its reset).
struct Window {
  std::string name;
  double percent;
  std::optional<int64_t> reset_in_hours;
};

void give_reading(Account& a, std::vector<Window> windows, int64_t observed = T - 10,
                  std::string source = "provider", int64_t checked = T - 5) {
  Usage u;
  u.observed_at = observed;
  u.source = std::move(source);
  double highest = 0;
  for (const auto& w : windows) {
    std::optional<int64_t> reset;
    if (w.reset_in_hours) reset = T + *w.reset_in_hours * kHour;
    u.windows.push_back(UsageWindow{w.name, w.percent, reset});
    highest = std::max(highest, w.percent);
  }
  u.used_percent = highest;
  a.usage = u;
  a.usage_health = UsageHealth{"ok", checked, checked + 100};
}

void weekly(Account& a, double percent, std::optional<int64_t> hours_to_reset = 72) {
  give_reading(a, {{"seven_day", percent, hours_to_reset}});
}

class RotationTest : public StoreTest {
 protected:
  // Stores the accounts with live sign-ins, selects the first and returns the policy.
  void setup(std::vector<Account> accounts) {
    clock_.set_unix_secs(T);
    open();
    for (const auto& a : accounts) {
      Credential c = sign_in("token-" + a.id, T + 86400);
      if (a.kind != AccountKind::oauth) c.expires_at.reset();
      ASSERT_TRUE(vault_->write_secret(a.id, c).ok());
    }
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.accounts = accounts;
                  s.routes[route_key(accounts.front().provider, "default")] = accounts.front().id;
                }).ok());
  }
};

RotationPolicy managed() {
  RotationPolicy p = default_rotation_policy(Provider::claude, "default");
  p.cooldown_seconds = 1800;
  return p;
}

TEST_F(RotationTest, DecisionTable) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Account>&, RotationPolicy&, std::set<std::string>&)> arrange;
    std::string reason;
    std::optional<int> target;
  };
  const std::vector<Case> cases = {
      {"a disabled policy stays disabled even for a limited account",
       [](auto& a, auto& p, auto& limited) {
         p.enabled = false;
         limited.insert(a[0].id);
       },
       "disabled", std::nullopt},
      {"a limited account skips the cooldown and finds room",
       [](auto& a, auto& p, auto& limited) {
         p.last_switched_at = T - 10;
         limited.insert(a[0].id);
         weekly(a[1], 95);
       },
       "limit_reached", 2},
      {"a limited account with no other account with room",
       [](auto& a, auto& p, auto& limited) {
         p.last_switched_at = T - 10;
         limited.insert(a[0].id);
         weekly(a[1], 100, std::nullopt);
         weekly(a[2], 100, std::nullopt);
       },
       "limit_no_eligible_account", std::nullopt},
      {"a fresh full account skips the cooldown but is no limit",
       [](auto& a, auto& p, auto&) {
         p.last_switched_at = T - 10;
         weekly(a[0], 100);
         weekly(a[1], 10);
       },
       "threshold_reached", 2},
      {"within the cooldown below 100 percent nothing moves",
       [](auto& a, auto& p, auto&) {
         p.last_switched_at = T - 10;
         weekly(a[0], 95);
         weekly(a[1], 10);
       },
       "cooldown", std::nullopt},
      {"a candidate just under threshold minus hysteresis qualifies",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 95);
         weekly(a[1], 79.9);
       },
       "threshold_reached", 2},
      {"a candidate at threshold minus hysteresis does not",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 95);
         weekly(a[1], 80);
       },
       "no_eligible_account", std::nullopt},
      {"below the threshold the account stays",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 50);
         weekly(a[1], 10);
       },
       "below_threshold", std::nullopt},
      // The current account spends 1 percent an hour of its week (50 left over 50 hours).
      {"below the threshold a week ending within a day at twice the rate takes over",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 50, 50);
         weekly(a[1], 60, 20);
       },
       "expiring_headroom", 2},
      {"just under twice the rate the account stays",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 50, 50);
         weekly(a[1], 60.5, 20);
       },
       "below_threshold", std::nullopt},
      {"a week ending after a day does not count however fast",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 50, 50);
         weekly(a[1], 10, 25);
       },
       "below_threshold", std::nullopt},
      {"candidates are judged with the policy's own maximum age",
       [](auto& a, auto& p, auto&) {
         p.max_age_seconds = 60;
         give_reading(a[0], {{"seven_day", 95, 72}}, T - 200, "provider", T - 200);
         give_reading(a[1], {{"seven_day", 10, 72}}, T - 200, "provider", T - 200);
       },
       "no_eligible_account", std::nullopt},
      {"a header reading without a seven-day window is never fresh",
       [](auto& a, auto&, auto&) { give_reading(a[0], {{"five_hour", 95, 2}}, T - 10, "response_headers"); },
       "usage_unavailable", std::nullopt},
      {"the higher weekly headroom rate wins even at a higher percent",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 95);
         weekly(a[1], 50, 144);
         weekly(a[2], 60, 24);
       },
       "threshold_reached", 3},
      {"on equal rates the lower percent wins",
       [](auto& a, auto&, auto&) {
         weekly(a[0], 95);
         weekly(a[1], 60, 80);
         weekly(a[2], 50, 100);
       },
       "threshold_reached", 3},
      {"under the Claude CLI target the fullest account with room wins",
       [](auto& a, auto& p, auto&) {
         p.target = "claude_cli";
         for (auto& account : a) account.external_identity = ExternalIdentity{"x" + account.id, {}, {}};
         weekly(a[0], 95);
         weekly(a[1], 50, 24);
         weekly(a[2], 60, 144);
       },
       "threshold_reached", 3},
      {"a limited account moves to one whose limit lifts earlier",
       [](auto& a, auto&, auto& limited) {
         limited.insert(a[0].id);
         give_reading(a[0], {{"five_hour", 100, 4}});
         give_reading(a[1], {{"five_hour", 100, 2}});
         give_reading(a[2], {{"five_hour", 100, 6}});
       },
       "limit_reached", 2},
      {"a limited account stays when the other's end is unknown",
       [](auto& a, auto&, auto& limited) {
         limited.insert(a[0].id);
         give_reading(a[0], {{"five_hour", 100, 4}});
         give_reading(a[1], {{"five_hour", 100, std::nullopt}});
         give_reading(a[2], {{"five_hour", 100, std::nullopt}});
       },
       "limit_no_eligible_account", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Account> accounts = {account(1), account(2), account(3)};
    RotationPolicy policy = managed();
    std::set<std::string> limited;
    c.arrange(accounts, policy, limited);
    store_.reset();
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    setup(accounts);
    if (policy.target == "claude_cli") {
      for (const auto& a : accounts) {
        Credential c2 = sign_in("token-" + a.id, T + 86400);
        c2.native_context = json::Value::object({{"auth", json::Value::object()}, {"oauth_account", json::Value()}});
        ASSERT_TRUE(vault_->write_secret(a.id, c2).ok());
      }
    }
    auto decision = rotation_decision(*store_, policy, accounts[0].id, T, limited);
    ASSERT_TRUE(decision.ok()) << decision.message();
    EXPECT_EQ(decision->reason, c.reason);
    EXPECT_EQ(decision->target, c.target ? std::optional<std::string>(id(*c.target)) : std::nullopt);
    store_.reset();
    folder_.clear();
  }
}

TEST_F(RotationTest, DecisionRefusesAnInvalidPolicyOrMoment) {
  setup({account(1)});
  RotationPolicy bad = managed();
  bad.max_age_seconds = 0;
  EXPECT_EQ(rotation_decision(*store_, bad, id(1), T, {}).message(), "Invalid rotation policy");
  EXPECT_EQ(rotation_decision(*store_, managed(), id(1), 0, {}).message(), "Invalid rotation time");
  EXPECT_EQ(rotation_decision(*store_, managed(), id(9), T, {})->reason, "current_unavailable");
}

TEST(UsageMeasures, WeeklyHeadroomAndRunningOut) {
  Account a = account(1);
  EXPECT_EQ(weekly_headroom_rate(a, T), 0);
  weekly(a, 40, 10);
  EXPECT_DOUBLE_EQ(weekly_headroom_rate(a, T), 6.0);
  weekly(a, 40, std::nullopt);
  EXPECT_DOUBLE_EQ(weekly_headroom_rate(a, T), 60.0 / 168);
  weekly(a, 40, -1);
  EXPECT_DOUBLE_EQ(weekly_headroom_rate(a, T), 100.0 / 168);

  // A five-hour window observed two hours in at 50 percent fills in two more hours: before its
  // reset three hours ahead, but not within the next hour.
  give_reading(a, {{"five_hour", 50, 3}});
  EXPECT_FALSE(usage_runs_out_soon(a, T));
  // At 80 percent after 2 hours it fills within 30 minutes.
  give_reading(a, {{"five_hour", 80, 3}});
  EXPECT_TRUE(usage_runs_out_soon(a, T));
  give_reading(a, {{"feature_x", 80, 3}});
  EXPECT_FALSE(usage_runs_out_soon(a, T));
}

// Request-time rotation.
class RequestRotationTest : public RotationTest {};

TEST_F(RequestRotationTest, KindRuleDecidesWhoCanServe) {
  Account oauth = account(1), key = account(2, "default", Provider::codex, AccountKind::api_key);
  oauth.provider = Provider::codex;
  Account other_oauth = account(3, "default", Provider::codex);
  weekly(key, 10);
  setup({oauth, key, other_oauth});
  auto completions = rotate_for_request(*store_, Provider::codex, "default", id(1), true, AccountKind::oauth, T, "failover");
  ASSERT_TRUE(completions.ok());
  EXPECT_FALSE(completions->has_value()) << "completions after an OAuth account never move to a key";

  auto none_before = rotate_for_request(*store_, Provider::codex, "default", std::nullopt, false, std::nullopt, T,
                                        "unusable");
  ASSERT_TRUE(none_before.ok() && none_before->has_value()) << none_before.message();
  EXPECT_EQ((*none_before)->account.kind, AccountKind::oauth);
}

TEST_F(RequestRotationTest, FailoverRanksCandidates) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Account>&)> arrange;
    int expected;
  };
  const std::vector<Case> cases = {
      {"no reading with healthy checks beats a stale reading at 10 percent",
       [](auto& a) {
         a[1].usage_health = UsageHealth{"ok", T - 5, T + 10};
         give_reading(a[2], {{"seven_day", 10, 72}}, T - 4000, "provider", T - 4000);
         a[2].usage_health->status = "failed";
       },
       2},
      {"among fresh readings 70 percent beats 85",
       [](auto& a) {
         weekly(a[1], 85);
         weekly(a[2], 70);
       },
       3},
      {"among fresh readings under 80 the higher headroom rate wins",
       [](auto& a) {
         weekly(a[1], 50, 144);
         weekly(a[2], 60, 24);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Account> accounts = {account(1), account(2), account(3)};
    c.arrange(accounts);
    store_.reset();
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    setup(accounts);
    auto moved = rotate_for_request(*store_, Provider::claude, "default", id(1), false, AccountKind::oauth, T, "failover");
    ASSERT_TRUE(moved.ok() && moved->has_value()) << moved.message();
    EXPECT_EQ((*moved)->account.id, id(c.expected));
    store_.reset();
    folder_.clear();
  }
}

TEST_F(RequestRotationTest, ConcurrentFailoversMoveOnce) {
  Account a = account(1), b = account(2);
  weekly(b, 10);
  setup({a, b});
  auto first = rotate_for_request(*store_, Provider::claude, "default", id(1), false, AccountKind::oauth, T, "failover");
  ASSERT_TRUE(first.ok() && first->has_value());
  auto events = current().events.size();
  // The second request still believes the route names account 1.
  auto second = rotate_for_request(*store_, Provider::claude, "default", id(1), false, AccountKind::oauth, T, "failover");
  ASSERT_TRUE(second.ok() && second->has_value()) << second.message();
  EXPECT_EQ((*second)->account.id, id(2));
  EXPECT_EQ(current().events.size(), events);
  EXPECT_EQ(current().events.back().detail, "failover");
  EXPECT_EQ(store_->side().rotation_counters.copy().moved, 1u);
}

// Tables that a holder left half changed hold nothing and take nothing: the account the limited
// set named serves the failover, and the move is not counted.
TEST_F(RequestRotationTest, TablesLeftHalfChangedNeverFailARequest) {
  Account a = account(1), b = account(2);
  weekly(b, 10);
  setup({a, b});
  store_->side().limited_accounts.change([](auto& set) { set.insert(id(2)); });
  leave_half_changed(store_->side().limited_accounts);
  leave_half_changed(store_->side().rotation_counters);
  auto moved = rotate_for_request(*store_, Provider::claude, "default", id(1), false, AccountKind::oauth, T, "failover");
  ASSERT_TRUE(moved.ok()) << moved.message();
  ASSERT_TRUE(moved->has_value()) << "the account the limited set named serves";
  EXPECT_EQ((*moved)->account.id, id(2));
  EXPECT_EQ(store_->side().rotation_counters.lock()->moved, 0u);
}

// Account 2 fails over. Account 1, which the route was protected from, ranks above account 3 on
// usage, so only the failover memory keeps the route away from it.
TEST_F(RequestRotationTest, FailoverDoesNotReturnToAFullProtectedAccount) {
  struct Case {
    std::string name;
    int64_t protected_age;
    double protected_percent;
    int expected;
  };
  const Case cases[] = {
      {"a full protected account is passed over", 100, 92, 3},
      {"at the threshold, at the end of the 900 seconds", 900, 90, 3},
      {"once the 900 seconds have passed it serves again", 901, 92, 1},
      {"below the threshold it serves", 100, 89.9, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = account(1), b = account(2), other = account(3);
    weekly(a, c.protected_percent);
    weekly(b, 20);
    weekly(other, 97);
    store_.reset();
    TempDir fresh;
    folder_ = fresh.path();
    vault_ = std::make_shared<SwitchableStorage>();
    setup({b, a, other});
    store_->side().protected_routes.change(
        [&](auto& routes) { routes["claude:default"] = ProtectedRoute{id(1), T - c.protected_age}; });
    auto moved = rotate_for_request(*store_, Provider::claude, "default", id(2), false, AccountKind::oauth, T, "failover");
    ASSERT_TRUE(moved.ok() && moved->has_value()) << moved.message();
    EXPECT_EQ((*moved)->account.id, id(c.expected));
    store_.reset();
    folder_.clear();
  }
}

TEST_F(RequestRotationTest, ALoneFailingAccountCountsTheAttempt) {
  setup({account(1)});
  auto moved = rotate_for_request(*store_, Provider::claude, "default", id(1), false, AccountKind::oauth, T, "failover");
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->has_value());
  RotationCounters counters = store_->side().rotation_counters.copy();
  EXPECT_EQ(counters.exhausted, 1u);
  EXPECT_EQ(counters.held, 1u);
  EXPECT_EQ(counters.alone, 1u);
}

TEST_F(RequestRotationTest, SelectedAccountServesWhileItCan) {
  Account a = account(1), b = account(2);
  weekly(b, 10);
  setup({a, b});
  auto served = select_account_for_request(*store_, Provider::claude, "default", false, AccountKind::oauth, T);
  ASSERT_TRUE(served.ok() && served->has_value());
  EXPECT_EQ((*served)->account.id, id(1));
  ASSERT_TRUE(vault_->delete_secret(id(1)).ok());
  auto moved = select_account_for_request(*store_, Provider::claude, "default", false, AccountKind::oauth, T);
  ASSERT_TRUE(moved.ok() && moved->has_value());
  EXPECT_EQ((*moved)->account.id, id(2));
  EXPECT_EQ(current().events.back().detail, "unusable");
}

}  // namespace
}  // namespace lanternwick::testing

namespace lanternwick::testing {
namespace {

TEST_F(StoreTest, ClaudeCliSwitchMomentsAndPolicyOrder) {
  open();
  Account a = account(1, "team");
  a.external_identity = ExternalIdentity{"acct", {}, {}};
  RotationPolicy cli{Provider::claude, "team", "claude_cli", true, 90, 10, 0, 300, 1'700'000'000};
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {a};
                s.projects = {group("team", "/t")};
                s.policies = {cli};
              }).ok());
  const uint64_t changes = store_->change_counter();
  EXPECT_EQ(record_claude_cli_switch(*store_, "team", 0).message(), "Invalid rotation time");
  EXPECT_EQ(record_claude_cli_switch(*store_, "other", 5).message(), "Rotation policy not found");
  EXPECT_EQ(record_claude_cli_switch(*store_, "team", 1'699'999'000).message(), "Rotation time precedes the last switch");
  ASSERT_TRUE(change([&](Snapshot& s) { s.policies[0].last_switched_at = 1'700'000'500; }).ok());
  ASSERT_TRUE(record_claude_cli_switch(*store_, "team", 1'699'999'000).ok()) << "a recorded switch far ahead is replaced";
  EXPECT_EQ(current().policies[0].last_switched_at, 1'699'999'000);
  EXPECT_EQ(store_->change_counter(), changes + 1) << "only the recorded switch is a change";

  std::vector<RotationPolicy> policies = {
      RotationPolicy{Provider::codex, "b", "managed", true, 90, 10, 0, 300, {}},
      RotationPolicy{Provider::claude, "b", "managed", true, 90, 10, 0, 300, {}},
      RotationPolicy{Provider::codex, "a", "managed", true, 90, 10, 0, 300, {}},
  };
  sort_rotation_policies(policies);
  EXPECT_EQ(policies[0].pool, "a");
  EXPECT_EQ(policies[1].provider, Provider::claude);
  EXPECT_EQ(policies[2].provider, Provider::codex);
}

}  // namespace
}  // namespace lanternwick::testing
