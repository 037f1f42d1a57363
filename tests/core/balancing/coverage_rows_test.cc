// The coverage rows of every group and provider from a hand-made store copy, demand figures and
// balancing settings.
#include "core/balancing/coverage_rows.h"

#include <gtest/gtest.h>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Account reading(int n, const std::string& pool, std::vector<UsageWindow> windows) {
  Account a = testing::account(n, pool);
  a.usage = Usage{std::move(windows), 0, kNow - 30, std::nullopt, "claude_oauth"};
  a.usage_health = UsageHealth{"ok", kNow - 30, kNow + 600};
  return a;
}

TEST(CoverageRows, CountUsableSeatsAndThoseWithRoom) {
  Snapshot s;
  s.projects = {testing::group("g", "/work/g"), testing::group("off", "/work/off")};
  s.projects[1].off = true;
  Account disabled = reading(2, "g", {});
  disabled.enabled = false;
  Account ended = reading(5, "g", {});
  s.accounts = {reading(1, "g", {{"five_hour", 95, kNow + 7'200}}),  // full, back too late
                disabled,
                testing::account(3, "g", Provider::claude, AccountKind::api_key),
                reading(4, "g", {{"feature_opus", 100, std::nullopt}, {"five_hour", 10, kNow + 600}}),
                ended,
                reading(6, "g", {{"five_hour", 10, kNow + 600}}),
                reading(7, "g", {{"five_hour", 95, kNow + 900}}),  // back within the lookahead
                reading(8, "off", {})};
  s.delegated[testing::id(5)] = Delegation{"key", std::nullopt, "g", kNow - 10, kNow, std::nullopt, std::nullopt};
  RoomSets sets;
  sets.sign_in_required = {testing::id(6)};
  const std::vector<CoverageRow> rows = group_coverage_rows(s, {}, {}, sets, {}, kNow);
  ASSERT_EQ(rows.size(), 1u);  // "default" takes no provider; the group that is off has no row
  EXPECT_EQ(rows[0].group, "g");
  EXPECT_EQ(rows[0].provider, Provider::claude);
  EXPECT_EQ(rows[0].accounts, 4u);  // 1, 4, 6 and 7
  EXPECT_EQ(rows[0].room, 2u);      // 4 and 7
  EXPECT_FALSE(rows[0].idle);       // no week of history

  sets.held = {testing::id(4)};  // a held account counts as out of room only when its figures fail
  EXPECT_EQ(group_coverage_rows(s, {}, {}, sets, {}, kNow)[0].room, 2u);
}

TEST(CoverageRows, UseIdlenessLayersAndWhatTheFeedServes) {
  Snapshot s;
  s.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b"), testing::group("c", "/work/c")};
  s.accounts = {testing::account(1, "a"), testing::account(2, "b"), testing::account(3, "c", Provider::codex)};
  GroupFiguresMap use;
  use[{"default", Provider::codex}].requests_6h = 3;
  use[{"b", Provider::claude}].hourly_7d = 0.5;
  RecentUse recent;
  recent.week_of_history = true;
  BalancingSettings settings;
  settings.critical = {"a", "default"};
  settings.fed = {Fed{"b", 1}};
  const std::vector<CoverageRow> rows = group_coverage_rows(s, use, recent, {}, settings, kNow);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].group, "default");
  EXPECT_EQ(rows[0].provider, Provider::codex);
  EXPECT_TRUE(rows[0].in_use);
  EXPECT_FALSE(rows[0].idle);
  EXPECT_FALSE(rows[0].fed);  // "default" is fed only through the list, critical or not
  EXPECT_EQ(rows[1].group, "a");
  EXPECT_TRUE(rows[1].critical);
  EXPECT_EQ(rows[1].layer, 1);
  EXPECT_FALSE(rows[1].idle);  // never for a critical group
  EXPECT_TRUE(rows[1].fed);    // the feed serves every critical group but "default"
  EXPECT_EQ(rows[2].group, "b");
  EXPECT_FALSE(rows[2].idle);  // used in the past week
  EXPECT_TRUE(rows[2].fed);
  EXPECT_EQ(rows[3].group, "c");
  EXPECT_EQ(rows[3].provider, Provider::codex);
  EXPECT_TRUE(rows[3].idle);
  EXPECT_EQ(rows[3].layer, 3);
}

// A full account still counts as having room when its window resets within the lookahead: 30
// minutes unless the settings name one, at most 12 hours.
TEST(CoverageRows, TheLookaheadDecidesWhetherAResetComesInTime) {
  const struct {
    std::optional<uint32_t> minutes;
    int64_t reset_in;
    uint64_t room;
  } cases[] = {
      {std::nullopt, 1'800, 1}, {std::nullopt, 1'801, 0}, {0, 1, 0},
      {1'000, 43'200, 1},       {1'000, 43'201, 0},       {720, 43'200, 1},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.projects = {testing::group("g", "/work/g")};
    s.accounts = {reading(1, "g", {{"five_hour", 95, kNow + c.reset_in}})};
    BalancingSettings settings;
    settings.lookahead_minutes = c.minutes;
    EXPECT_EQ(group_coverage_rows(s, {}, {}, {}, settings, kNow)[0].room, c.room)
        << c.minutes.value_or(9999) << " minutes, reset in " << c.reset_in;
  }
}

// The group's managed rotation threshold, kept within 1 to 100 percent, tells when a window is
// full; a feature window never makes the account full.
TEST(CoverageRows, TheThresholdIsKeptWithinOneToAHundredPercent) {
  const struct {
    double threshold;
    double used;
    uint64_t room;
  } cases[] = {
      {0, 0.5, 1}, {0, 1, 0}, {150, 99.9, 1}, {150, 100, 0}, {50, 49, 1}, {50, 50, 0},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.projects = {testing::group("g", "/work/g")};
    s.accounts = {reading(1, "g", {{"feature_opus", 100, std::nullopt}, {"seven_day", c.used, kNow + 90'000}})};
    RotationPolicy policy;
    policy.pool = "g";
    policy.target = "managed";
    policy.enabled = true;
    policy.threshold_percent = c.threshold;
    s.policies = {policy};
    EXPECT_EQ(group_coverage_rows(s, {}, {}, {}, {}, kNow)[0].room, c.room) << c.threshold << "% at " << c.used;
  }
}

// Figures ten minutes old are too old for the strict rule; the hour-long rule takes them only for
// an account that served no group in the last half hour, as the feed's own room test does. A held
// account whose figures give no room is out of room.
TEST(CoverageRows, OlderFiguresCountOnlyForAnAccountNotUsedInTheLastHalfHour) {
  const struct {
    std::set<std::pair<std::string, std::string>> recent;
    uint64_t room;
  } cases[] = {
      {{}, 1},
      {{{"other", "acct-2"}}, 1},
      {{{"g", "acct-1"}}, 0},
      {{{"other", "acct-1"}}, 0},  // used in any group
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.projects = {testing::group("g", "/work/g")};
    Account a = reading(1, "g", {{"five_hour", 10, kNow + 7'200}});
    a.usage->observed_at = kNow - 600;
    a.usage_health->checked_at = kNow - 600;
    s.accounts = {a};
    RoomSets sets;
    sets.held = {a.id};
    RecentUse recent;
    for (const auto& [group, id] : c.recent) recent.recent_accounts.insert({group, id == "acct-1" ? a.id : id});
    EXPECT_EQ(group_coverage_rows(s, {}, recent, sets, {}, kNow)[0].room, c.room) << c.recent.size();
  }
}

TEST(CoverageRows, SetupTokensAndEndedSeatsAreNotUsable) {
  Snapshot s;
  s.projects = {testing::group("g", "/work/g")};
  s.accounts = {testing::account(1, "g", Provider::claude, AccountKind::setup_token), reading(2, "g", {}),
                reading(3, "g", {})};
  s.delegated[testing::id(2)] = Delegation{"key", std::nullopt, "g", kNow - 10, kNow + 3'600, kNow - 1, std::nullopt};
  s.delegated[testing::id(3)] = Delegation{"key", std::nullopt, "g", kNow - 10, kNow + 1, std::nullopt, std::nullopt};
  const std::vector<CoverageRow> rows = group_coverage_rows(s, {}, {}, {}, {}, kNow);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].accounts, 1u);  // only the seat whose lease runs on
}

}  // namespace
}  // namespace lanternwick
