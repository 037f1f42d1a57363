// The room tests of subscription accounts: own seats, a group's threshold, and room on fresh,
// healthy figures.
#include "core/limits/account_room.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Account reading(double used, int64_t age, std::vector<UsageWindow> windows = {}) {
  Account a = testing::account(1);
  a.usage = Usage{std::move(windows), used, kNow - age, std::nullopt, "claude_oauth"};
  a.usage_health = UsageHealth{"ok", kNow - age, kNow + 600};
  return a;
}

TEST(AccountRoom, RoomNeedsFreshHealthyFiguresBelowTheThreshold) {
  struct Case {
    const char* what;
    Account account;
    bool long_age;
    bool room;
  };
  Account later_observed = reading(10, 10);
  later_observed.usage->observed_at = kNow - 5;
  Account failed = reading(10, 10);
  failed.usage_health->status = "failed";
  Account headers = reading(10, 10, {{"five_hour", 10, kNow + 100}});
  headers.usage->source = "response_headers";
  Account reset_passed = reading(10, 10, {{"five_hour", 10, kNow}});
  Account no_windows_reset = reading(10, 10);
  no_windows_reset.usage->resets_at = kNow;
  Account no_health = reading(10, 10);
  no_health.usage_health.reset();
  Account far_past = reading(10, 10);
  far_past.usage->observed_at = INT64_MIN;
  far_past.usage_health->checked_at = INT64_MIN;
  const Case cases[] = {
      {"79.9 at 299 s", reading(79.9, 299), false, true},
      {"80.0 is the threshold", reading(80.0, 299), false, false},
      {"301 s old", reading(10, 301), false, false},
      {"3599 s old with the long age", reading(10, 3'599), true, true},
      {"3601 s old with the long age", reading(10, 3'601), true, false},
      {"observed after the check", later_observed, false, false},
      {"check failed", failed, false, false},
      {"no health", no_health, false, false},
      {"read at the far past", far_past, true, false},
      {"headers without seven_day", headers, false, false},
      {"a limit window reset", reset_passed, false, false},
      {"the reading's own reset", no_windows_reset, false, false},
      {"only feature windows", reading(0, 10, {{"feature_opus", 1, kNow + 100}}), false, false},
      {"highest limit window counts", reading(0, 10, {{"five_hour", 20, kNow + 100}, {"seven_day", 85, kNow + 100}}),
       false, false},
      {"feature window at 100 ignored", reading(0, 10, {{"five_hour", 20, kNow + 100}, {"feature_x", 100, {}}}), false,
       true},
  };
  const std::set<std::string> none;
  for (const Case& c : cases) {
    const RoomNow got = account_has_room_now({}, "default", c.account, none, none, kNow, c.long_age);
    EXPECT_EQ(got.room, c.room) << c.what;
  }
  const RoomNow got = account_has_room_now({}, "default", reading(0, 10, {{"five_hour", 20, kNow + 100}}), none, none,
                                           kNow, false);
  EXPECT_DOUBLE_EQ(got.used_percent, 20);
  const std::set<std::string> excluded{testing::id(1)};
  EXPECT_FALSE(account_has_room_now({}, "default", reading(10, 10), excluded, none, kNow, false).room);
  EXPECT_FALSE(account_has_room_now({}, "default", reading(10, 10), none, excluded, kNow, false).room);
}

TEST(AccountRoom, ThePeakIsTheFullestWindowThatIsNotAFeaturesOwn) {
  const double nan = std::nan("");
  auto usage = [](double used, std::vector<UsageWindow> windows) {
    return Usage{std::move(windows), used, kNow, std::nullopt, "claude_oauth"};
  };
  const struct {
    const char* what;
    Usage usage;
    std::optional<double> peak;  // NaN: not a number
  } cases[] = {
      {"limit windows and a full feature window", usage(0, {{"five_hour", 40}, {"seven_day", 95}, {"feature_opus", 100}}),
       95},
      {"feature windows only", usage(50, {{"feature_opus", 70}}), std::nullopt},
      {"no windows", usage(37, {}), 37},
      {"a window named feature", usage(0, {{"feature", 60}, {"five_hour", 20}}), 60},
      {"a number after not a number", usage(0, {{"five_hour", nan}, {"seven_day", 30}}), 30},
      {"not a number after a number", usage(0, {{"five_hour", 30}, {"seven_day", nan}}), 30},
      {"no window has a number", usage(10, {{"five_hour", nan}, {"feature_opus", 5}, {"seven_day", nan}}), nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<double> peak = highest_used_percent(c.usage);
    ASSERT_EQ(peak.has_value(), c.peak.has_value());
    if (!peak) continue;
    if (std::isnan(*c.peak)) {
      EXPECT_TRUE(std::isnan(*peak)) << *peak;
    } else {
      EXPECT_EQ(*peak, *c.peak);
    }
  }
}

TEST(AccountRoom, AGroupsThresholdIsItsManagedPolicyLessHysteresis) {
  auto policy = [](double threshold, const char* target) {
    RotationPolicy p = default_rotation_policy(Provider::claude, "a");
    p.threshold_percent = threshold;
    p.target = target;
    p.max_age_seconds = 120;
    return p;
  };
  EXPECT_DOUBLE_EQ(group_room_policy({}, Provider::claude, "a").threshold_percent, 80);
  EXPECT_EQ(group_room_policy({}, Provider::claude, "a").max_age_seconds, 300);
  EXPECT_DOUBLE_EQ(group_room_policy({policy(95, "managed")}, Provider::claude, "a").threshold_percent, 85);
  EXPECT_EQ(group_room_policy({policy(95, "managed")}, Provider::claude, "a").max_age_seconds, 120);
  EXPECT_DOUBLE_EQ(group_room_policy({policy(5, "managed")}, Provider::claude, "a").threshold_percent, 1);
  EXPECT_DOUBLE_EQ(group_room_policy({policy(150, "managed")}, Provider::claude, "a").threshold_percent, 100);
  EXPECT_DOUBLE_EQ(group_room_policy({policy(95, "claude_cli")}, Provider::claude, "a").threshold_percent, 80);
  EXPECT_DOUBLE_EQ(group_room_policy({policy(95, "managed")}, Provider::codex, "a").threshold_percent, 80);
  EXPECT_DOUBLE_EQ(group_room_policy({policy(95, "managed")}, Provider::claude, "b").threshold_percent, 80);
}

TEST(AccountRoom, OnlyEnabledFreeSubscriptionsAreOwnSeats) {
  Snapshot s;
  s.accounts = {testing::account(1), testing::account(2), testing::account(3, "default", Provider::claude, AccountKind::api_key),
                testing::account(4), testing::account(5), testing::account(6)};
  s.accounts[1].enabled = false;
  s.elsewhere[testing::id(4)] = kNow;
  s.assigned_to[testing::id(5)] = "agent";
  s.delegated[testing::id(6)] = Delegation{};
  const bool expected[] = {true, false, false, false, false, false};
  for (size_t i = 0; i < s.accounts.size(); ++i) EXPECT_EQ(is_own_usable_seat(s, s.accounts[i]), expected[i]) << i;
}

}  // namespace
}  // namespace lanternwick
