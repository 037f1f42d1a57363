#include "core/limits/usage_windows.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'000'000;

Account claude(const std::string& id, std::optional<Usage> usage) {
  Account a;
  a.id = id;
  a.provider = Provider::claude;
  a.kind = AccountKind::oauth;
  a.pool = "default";
  a.enabled = true;
  a.usage = std::move(usage);
  return a;
}

Usage windows(std::vector<UsageWindow> list, double overall = 0, std::optional<int64_t> reset = std::nullopt) {
  return Usage{std::move(list), overall, kNow - 10, reset, "provider"};
}

json::Value limit(const std::string& account, int64_t until, std::optional<std::string> type = std::nullopt) {
  return json::Value::object({{"account_id", json::Value::string(account)},
                              {"until", json::Value::signed_integer(until)},
                              {"limit_type", type ? json::Value::string(*type) : json::Value::null()}});
}

TEST(UsageWindows, WhoCanTakeWorkAndWhenItIsFree) {
  struct Case {
    const char* why;
    std::optional<Usage> usage;
    std::vector<json::Value> limits;
    bool ended;
    bool usable, clear;
    std::optional<int64_t> free_at;
  } cases[] = {
      {"room", windows({{"five_hour", 40, kNow + 100}}), {}, false, true, true, std::nullopt},
      {"no reading", std::nullopt, {}, false, false, false, std::nullopt},
      {"full window whose reset passed", windows({{"five_hour", 100, kNow - 1}}), {}, false, true, true, std::nullopt},
      {"full window resetting later", windows({{"five_hour", 100, kNow + 50}, {"seven_day", 100, kNow + 90}}), {},
       false, false, false, kNow + 90},
      {"full seven-day window without reset", windows({{"seven_day", 100, std::nullopt}}), {}, false, false, false,
       std::nullopt},
      {"other windows: the overall figure", windows({{"seven_day_opus", 100, kNow + 50}}, 100, kNow + 70), {}, false,
       false, false, kNow + 70},
      {"weekly sub-limit: usable, not clear", windows({{"five_hour", 10, {}}}),
       {limit("a", kNow + 500, "seven_day_opus")}, false, true, false, kNow + 500},
      {"five-hour limit", windows({{"five_hour", 10, {}}}), {limit("a", kNow + 500, "five_hour")}, false, false, false,
       kNow + 500},
      {"exactly seven_day is no sub-limit", windows({{"five_hour", 10, {}}}), {limit("a", kNow + 500, "seven_day")},
       false, false, false, kNow + 500},
      {"ended limits and other accounts' limits", windows({{"five_hour", 10, {}}}),
       {limit("a", kNow, "five_hour"), limit("b", kNow + 9, "five_hour")}, false, true, true, std::nullopt},
      {"limit and later reset", windows({{"five_hour", 100, kNow + 900}}), {limit("a", kNow + 500)}, false, false,
       false, kNow + 900},
      {"ended sign-in", windows({{"five_hour", 10, {}}}), {}, true, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.accounts = {claude("a", c.usage)};
    std::set<std::string> ended;
    if (c.ended) ended.insert("a");
    const UsageWindowsState state = usage_windows_of(s, c.limits, ended, kNow);
    ASSERT_EQ(state.accounts.count("a"), 1u) << c.why;
    const AccountWindow& w = state.accounts.at("a");
    EXPECT_EQ(w.usable, c.usable) << c.why;
    EXPECT_EQ(w.clear, c.clear) << c.why;
    EXPECT_EQ(w.free_at, c.free_at) << c.why;
  }
}

TEST(UsageWindows, OnlyAccountsThatMayTakeWorkHereAndTheirGroups) {
  Snapshot s;
  Account codex = claude("codex", std::nullopt);
  codex.provider = Provider::codex;
  Account key = claude("key", std::nullopt);
  key.kind = AccountKind::api_key;
  Account off = claude("off", std::nullopt);
  off.enabled = false;
  s.accounts = {claude("a", std::nullopt), codex, key, off, claude("away", std::nullopt)};
  s.elsewhere["away"] = 1;
  Project empty;
  empty.pool = "g1";
  Project tokens;
  tokens.pool = "g2";
  tokens.tokens = true;
  s.projects = {empty, tokens};

  const UsageWindowsState state = usage_windows_of(s, {}, {}, kNow);
  EXPECT_EQ(state.accounts.size(), 1u);
  EXPECT_TRUE(state.accounts.count("a"));
  EXPECT_EQ(state.groups.size(), 2u);
  EXPECT_EQ(state.groups.at("default"), std::vector<std::string>{"a"});
  EXPECT_TRUE(state.groups.at("g1").empty());
}

TEST(UsageWindows, OneTurnAMinuteAndAStateThatLapses) {
  UsageWindows windows;
  EXPECT_TRUE(windows.claim_turn(kNow));
  EXPECT_FALSE(windows.claim_turn(kNow + 59));
  EXPECT_TRUE(windows.claim_turn(kNow + 60));
  EXPECT_TRUE(windows.claim_turn(kNow - 100)) << "a clock that went back runs again";

  EXPECT_FALSE(windows.read(kNow));
  UsageWindowsState state;
  state.computed_at = kNow;
  windows.publish(state);
  EXPECT_TRUE(windows.read(kNow + 180));
  EXPECT_FALSE(windows.read(kNow + 181));
  EXPECT_TRUE(windows.read(kNow - 60));
  EXPECT_FALSE(windows.read(kNow - 61));
}

}  // namespace
}  // namespace lanternwick
