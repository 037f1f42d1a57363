// The balancing lists brought in line with the store, and the report of a balancing step.
#include "core/balancing/group_lists.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/balancing/balancing_report.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using Names = std::vector<std::string>;

Snapshot store_with_groups() {
  Snapshot s;
  s.projects = {testing::group("a", "/w/a"), testing::group("off", "/w/off"), testing::group("pay", "/w/pay")};
  s.projects[1].off = true;
  s.projects[2].tokens = true;
  s.machines.push_back(Machine{"machine_m", "m", std::nullopt, {}, 1});
  s.accounts = {testing::account(1, "a")};
  return s;
}

TEST(GroupLists, StaleNamesLeaveAndNewGroupsAreSeen) {
  const Snapshot s = store_with_groups();
  BalancingSettings b;
  b.groups = {"a", "x", "off", "machine_m"};
  b.backup = {"x", "a"};
  b.critical = {"x", "off", "machine_m", "pay"};
  b.tracks = {"off", "a", "machine_m"};
  b.fed = {{"off", 1}, {"pay", 2}, {"default", 3}};
  b.never_move = {testing::id(1), "gone"};
  EXPECT_TRUE(refresh_group_lists(b, s));
  EXPECT_EQ(b.groups, (Names{"a"}));
  EXPECT_EQ(b.seen, (Names{"default", "a"}));
  EXPECT_EQ(b.backup, (Names{"a"}));
  EXPECT_EQ(b.critical, (Names{"off", "machine_m"}));
  EXPECT_EQ(b.tracks, (Names{"a"}));  // a name in both stays only critical
  ASSERT_EQ(b.fed.size(), 1u);
  EXPECT_EQ(b.fed[0].pool, "off");
  EXPECT_EQ(b.never_move, (Names{testing::id(1)}));
  EXPECT_FALSE(refresh_group_lists(b, s));
  EXPECT_EQ(group_layer(b, "off"), GroupLayer::critical);
  EXPECT_EQ(group_layer(b, "a"), GroupLayer::track);
  EXPECT_EQ(group_layer(b, "b"), GroupLayer::none);
}

TEST(GroupLists, AllNewAddsANewGroupOnceAndAnEmptyChoiceNoticesNothing) {
  Snapshot s = store_with_groups();
  BalancingSettings b;
  EXPECT_FALSE(refresh_group_lists(b, s));
  EXPECT_TRUE(b.seen.empty());
  b.groups = {"default"};
  b.all_new = true;
  EXPECT_TRUE(refresh_group_lists(b, s));
  EXPECT_EQ(b.groups, (Names{"default", "a"}));
  b.groups = {"default"};  // taken out by the person: stays out
  EXPECT_FALSE(refresh_group_lists(b, s));
  EXPECT_EQ(b.groups, (Names{"default"}));
}

TEST(BalancingReport, DemandNeedAndRows) {
  Snapshot s = store_with_groups();
  BalancingSettings b;
  b.groups = {"a", "a", "default"};
  GroupFiguresMap figures;
  figures[{"a", Provider::claude}] = GroupFigures{12, 1, 0, 4.0};
  const json::Value report = build_balancing_report(s, figures, {}, {}, b, {}, 77);
  // "a" has a Claude account without a usage reading (no room): it needs another one. "default"
  // has no accounts and no figures, and neither group has a Codex account: no other rows.
  EXPECT_EQ(json::write_value(report),
            R"({"actions":[],"at":77,"groups":[{"demand":0.5,"figures":{"hourly_7d":4.0,"refusals_2h":0,)"
            R"("refusals_6h":1,"requests_6h":12},"need":true,"pool":"a","provider":"claude","room":0}]})");
  figures[{"a", Provider::claude}].hourly_7d = 0;
  BalanceMove move;
  move.action = "lend", move.reason = "demand", move.account = "x", move.from = "default", move.to = "a";
  const json::Value second = build_balancing_report(s, figures, {}, {}, b, {move}, 78);
  double demand = 0;
  ASSERT_TRUE(second.find("groups")->items()[0].find("demand")->get_double(demand));
  EXPECT_EQ(demand, 2.0);
  const json::Value& action = second.find("actions")->items().at(0);
  EXPECT_EQ(action.find("relies_on"), nullptr);
  EXPECT_EQ(action.find("feed"), nullptr);
  // A move the feed planned shows its feed facts, in name order among the action's members.
  move.feed = FeedFigures{.priority = 2, .ready = 1, .want = 3};
  move.relies_on = {"y"};
  const json::Value fed = build_balancing_report(s, figures, {}, {}, b, {move}, 79).find("actions")->items().at(0);
  std::vector<std::string> keys;
  for (const json::Member& m : fed.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "action", "edit", "feed", "figures", "from", "provider",
                                            "reason", "relies_on", "to"}));
  EXPECT_EQ(json::write_value(*fed.find("feed")), R"({"priority":2,"ready":1,"want":3})");
}

// A group's room counts as the seat-move planner counts it: by the group's rotation policy, with
// figures checked "ok", and never for an account held by a limit or whose sign-in ended.
TEST(BalancingReport, RoomIsJudgedByTheGroupsRotationPolicy) {
  constexpr int64_t kNow = 1'700'000'000;
  const struct {
    const char* name;
    double used;
    const char* health;
    const char* excluded;  // "", "limited" or "sign_in"
    bool policy;           // the group's managed policy: threshold 95, hysteresis 5
    uint64_t room;
  } cases[] = {{"below the default threshold", 79, "ok", "", false, 1},
               {"past the default threshold", 85, "ok", "", false, 0},
               {"below the group's threshold", 85, "ok", "", true, 1},
               {"past the group's threshold", 90, "ok", "", true, 0},
               {"failed check", 10, "failed", "", false, 0},
               {"held by a limit", 10, "ok", "limited", false, 0},
               {"sign-in ended", 10, "ok", "sign_in", false, 0}};
  for (const auto& c : cases) {
    Snapshot s = store_with_groups();
    Account& a = s.accounts[0];
    a.usage = Usage{};
    a.usage->used_percent = c.used;
    a.usage->observed_at = kNow - 10;
    a.usage_health = UsageHealth{c.health, kNow - 5, kNow + 300};
    if (c.policy) s.policies.push_back(RotationPolicy{Provider::claude, "a", "managed", true, 95, 5, 1800, 300, {}});
    std::set<std::string> limited;
    std::set<std::string> sign_in;
    if (std::string(c.excluded) == "limited") limited.insert(a.id);
    if (std::string(c.excluded) == "sign_in") sign_in.insert(a.id);
    BalancingSettings b;
    b.groups = {"a"};
    const json::Value report = build_balancing_report(s, {}, limited, sign_in, b, {}, kNow);
    const json::Value::Items& rows = report.find("groups")->items();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    uint64_t room = 99;
    EXPECT_TRUE(rows[0].find("room")->get_u64(room));
    EXPECT_EQ(room, c.room) << c.name;
  }
}

}  // namespace
}  // namespace lanternwick
