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

}  // namespace
}  // namespace lanternwick
