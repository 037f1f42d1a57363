// The usage forecast over hand-built stores: window projections, account states, group runway,
// short groups with their suggested moves, and accounts of other machines.
#include "runtime/handlers/usage_forecast.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using json::Value;
constexpr int64_t kNow = 1'700'000'000;

std::string text(const Value* v) { return v ? json::write_value(*v) : "(absent)"; }

// A reading taken now whose windows were used at `pace` percent an hour since they opened.
UsageWindow window(std::string name, double used, double pace, int64_t length) {
  const auto elapsed = static_cast<int64_t>(used / pace * 3600);
  return UsageWindow{std::move(name), used, kNow + length - elapsed};
}

Account reading(int n, std::string pool, std::vector<UsageWindow> windows) {
  Account a = testing::account(n, std::move(pool));
  Usage u;
  u.windows = std::move(windows);
  u.observed_at = kNow;
  a.usage = u;
  return a;
}

const Value* group_of(const Value& report, const std::string& pool) {
  for (const Value& g : report.find("groups")->items()) {
    if (g.find("pool")->as_string() == pool) return &g;
  }
  return nullptr;
}

std::string state_of(const Value& report, size_t index) {
  return report.find("accounts")->items()[index].find("state")->as_string();
}

TEST(UsageForecast, WindowProjectionEdges) {
  struct Case {
    const char* what;
    UsageWindow window;
    int64_t observed_at;
    std::string key;
    std::string expected;
  };
  const int64_t h5 = kFiveHourWindowSecs;
  const Case cases[] = {
      {"599 s into the window: no pace", {"five_hour", 10, kNow + h5 - 599}, kNow, "pace_per_hour", "null"},
      {"600 s in: a pace", {"five_hour", 10, kNow + h5 - 600}, kNow, "pace_per_hour", "60.0"},
      {"nothing used: no pace", {"five_hour", 0, kNow + 3600}, kNow, "pace_per_hour", "null"},
      {"over 100 is 100", {"five_hour", 150, kNow + 3600}, kNow, "remaining_percent", "0.0"},
      {"below 0 is 0", {"five_hour", -5, std::nullopt}, kNow, "used_percent", "0.0"},
      {"a reset at now has passed", {"five_hour", 70, kNow}, kNow - 60, "reset_since_observed", "true"},
      {"a reset at now leaves all", {"five_hour", 70, kNow}, kNow - 60, "remaining_percent", "100.0"},
      // 50 % in 2.5 h runs out at the reset itself: not before it.
      {"run-out at the reset", {"five_hour", 50, kNow + 9000}, kNow, "runs_out_before_reset", "false"},
      {"run-out before the reset", {"five_hour", 60, kNow + 9000}, kNow, "runs_out_at", std::to_string(kNow + 6000)},
  };
  for (const Case& c : cases) {
    const Value p = project_usage_window(c.window, h5, c.observed_at, kNow);
    EXPECT_EQ(text(p.find(c.key)), c.expected) << c.what;
  }
}

TEST(UsageForecast, StatesFromTheReadings) {
  Snapshot s;
  s.accounts.push_back(reading(1, "default", {window("five_hour", 95, 20, kFiveHourWindowSecs)}));
  s.accounts.push_back(reading(2, "default", {window("seven_day", 95, 1, kSevenDayWindowSecs)}));
  s.accounts.push_back(testing::account(3));
  // Windows listed, none of them weekly: never idle, whatever is left.
  s.accounts.push_back(reading(4, "default", {window("five_hour", 1, 1, kFiveHourWindowSecs)}));
  s.accounts.push_back(reading(5, "default", {window("seven_day", 50, 1, kSevenDayWindowSecs)}));
  Account off = testing::account(6);
  off.enabled = false;
  s.accounts.push_back(off);
  const Value report = run_forecast(s, BalancingSettings{}, nullptr, kNow);
  EXPECT_EQ(state_of(report, 0), "waiting");
  EXPECT_EQ(state_of(report, 1), "spent");
  EXPECT_EQ(state_of(report, 2), "unknown");
  EXPECT_EQ(state_of(report, 3), "ready");
  EXPECT_EQ(state_of(report, 4), "idle");
  EXPECT_EQ(state_of(report, 5), "off");
  EXPECT_EQ(text(report.find("rules")),
            R"({"idle_five_hour_percent":5.0,"idle_week_percent":50.0,"low_percent":10.0,)"
            R"("runway_horizon_hours":24,"want_ready":2})");
  // The spent account's weekly reset is when "default" gets an account back.
  const int64_t back = *s.accounts[1].usage->windows[0].resets_at;
  const int64_t waiting_back = *s.accounts[0].usage->windows[0].resets_at;
  EXPECT_EQ(text(group_of(report, "default")->find("next_back_at")), std::to_string(std::min(back, waiting_back)));
}

TEST(UsageForecast, AGroupWhoseRoomRunsOutWithinADayIsAtRisk) {
  Snapshot s;
  s.projects.push_back(testing::group("team", "/srv/team"));
  s.accounts.push_back(reading(1, "team", {window("seven_day", 40, 3, kSevenDayWindowSecs)}));
  s.accounts.push_back(reading(2, "team", {window("seven_day", 60, 2, kSevenDayWindowSecs)}));
  const Value report = run_forecast(s, BalancingSettings{}, nullptr, kNow);
  const Value* team = group_of(report, "team");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(text(team->find("week_room_percent")), "100.0");
  EXPECT_EQ(text(team->find("burn_per_hour")), "5.0");
  EXPECT_EQ(text(team->find("runway_until")), std::to_string(kNow + 72000));
  EXPECT_EQ(text(team->find("ready_lasts_until")), std::to_string(kNow + 72000));
  EXPECT_EQ(text(team->find("runway_short")), "true");
  EXPECT_EQ(text(report.find("at_risk")), R"(["team"])");
  EXPECT_EQ(text(report.find("estate")->find("claude")->find("load")), "420.0");
}

// The load comes from the burn as the report gives it, in hundredths: paces that add up to 34.99
// (34.98999... as binary fractions) give 367.395 before rounding, 367.4.
TEST(UsageForecast, TheEstateLoadFollowsTheRoundedBurn) {
  Snapshot s;
  const double paces[] = {4.54, 1.64, 0.82, 2.82, 2.02, 4.49, 4.36, 1.77, 2.55, 0.02, 1.74, 0.81, 3.63, 0.10, 1.69, 1.99};
  int n = 0;
  for (const double pace : paces) {
    // Used `pace` percent in the hour since the week opened.
    s.accounts.push_back(reading(++n, "default", {{"seven_day", pace, kNow + kSevenDayWindowSecs - 3600}}));
  }
  const Value report = run_forecast(s, BalancingSettings{}, nullptr, kNow);
  const Value* claude = report.find("estate")->find("claude");
  EXPECT_EQ(text(claude->find("accounts")), "16");
  EXPECT_EQ(text(claude->find("burn_per_hour")), "34.99");
  EXPECT_EQ(text(claude->find("load")), "367.4");
}

TEST(UsageForecast, AShortCriticalGroupIsOfferedAnIdleAccountOfAnOrdinaryGroup) {
  Snapshot s;
  s.projects.push_back(testing::group("crit", "/srv/crit"));
  s.projects.push_back(testing::group("plain", "/srv/plain"));
  s.accounts.push_back(reading(1, "crit", {window("seven_day", 60, 1, kSevenDayWindowSecs)}));
  s.accounts.push_back(reading(2, "plain", {window("seven_day", 10, 1, kSevenDayWindowSecs)}));
  BalancingSettings settings;
  settings.critical = {"crit"};
  Value report = run_forecast(s, settings, nullptr, kNow);
  EXPECT_EQ(text(report.find("short")), R"(["crit"])");
  EXPECT_EQ(text(report.find("idle")), "[\"" + testing::id(2) + "\"]");
  // The idle account is the only one of its group: it stays.
  EXPECT_EQ(text(report.find("suggestions")), "[]");

  s.accounts.push_back(reading(3, "plain", {window("seven_day", 70, 1, kSevenDayWindowSecs)}));
  report = run_forecast(s, settings, nullptr, kNow);
  EXPECT_EQ(text(report.find("suggestions")),
            R"([{"account_id":")" + testing::id(2) +
                R"(","from":"plain","from_machine":null,"label":"Account 2","to":"crit","to_machine":null}])");
  // An account kept in place is neither idle nor offered.
  settings.never_move = {testing::id(2)};
  report = run_forecast(s, settings, nullptr, kNow);
  EXPECT_EQ(text(report.find("idle")), "[]");
  EXPECT_EQ(text(report.find("suggestions")), "[]");
}

TEST(UsageForecast, AnAccountOfAnotherMachineIsOffUntilItsReportEnablesIt) {
  Snapshot s;
  Machine m;
  m.name = "studio";
  m.pool = "machine_studio";
  s.machines.push_back(m);
  s.accounts.push_back(reading(1, "machine_studio", {window("seven_day", 20, 1, kSevenDayWindowSecs)}));
  EXPECT_EQ(state_of(run_forecast(s, BalancingSettings{}, nullptr, kNow), 0), "off");
  RemoteUsage remote;
  remote["studio"].accounts.push_back(AccountRead{testing::id(1), 20.0, kNow, "ok", false, {}, std::nullopt});
  EXPECT_EQ(state_of(run_forecast(s, BalancingSettings{}, &remote, kNow), 0), "off");
  remote["studio"].accounts[0].enabled = true;
  const Value report = run_forecast(s, BalancingSettings{}, &remote, kNow);
  EXPECT_EQ(state_of(report, 0), "idle");
  EXPECT_EQ(text(report.find("accounts")->items()[0].find("machine")), R"("studio")");
  EXPECT_EQ(text(group_of(report, "machine_studio")->find("name")), R"("studio")");
  // A report that lists the id twice keeps it on when either entry enables it.
  remote["studio"].accounts[0].enabled = false;
  remote["studio"].accounts.push_back(AccountRead{testing::id(1), 20.0, kNow, "ok", true, {}, std::nullopt});
  EXPECT_EQ(state_of(run_forecast(s, BalancingSettings{}, &remote, kNow), 0), "idle");
}

TEST(UsageForecast, RunwayItemsOfTheGroupsThatMatter) {
  const Value forecast = json::read_strict(
      R"({"groups":[)"
      R"({"pool":"burns","name":"Burns","runway_short":true,"ready":2,"burn_per_hour":0.5,"layer":3},)"
      R"({"pool":"still","runway_short":true,"ready":2,"burn_per_hour":0},)"
      R"({"pool":"crit","name":"Crit","runway_short":true,"ready":1,"burn_per_hour":0,"critical":true,"layer":1},)"
      R"({"pool":"none","runway_short":true,"ready":0,"burn_per_hour":3},)"
      R"({"pool":"half","runway_short":true,"ready":1.5,"burn_per_hour":3},)"
      R"({"pool":"default","runway_short":true,"ready":3,"burn_per_hour":3},)"
      R"({"pool":"worded","runway_short":"true","ready":3,"burn_per_hour":3}]})")
                             .value();
  BalancingSettings settings;
  settings.critical = {"crit"};
  const std::vector<Value> items = group_runway_items(forecast, settings);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::write_value(items[0]),
            R"({"account_id":null,"action":{"tool":"lanternwick_forecast","window":"none"},"critical":null,)"
            R"("detail":"At its pace, this group's accounts with room run out within a day, before any of its )"
            R"(accounts comes back. Add an account to it or move one from a group that idles.","label":"Burns",)"
            R"("layer":3,"machine":null,"next_back_at":null,"pool":"burns","provider":null,"ready":2,)"
            R"("reason":"runway_short","runway_until":null,"since":null})");
  EXPECT_EQ(text(items[1].find("pool")), R"("crit")");
  EXPECT_TRUE(group_runway_items(json::read_strict("{}").value(), settings).empty());
}

TEST(UsageForecast, TheSkewItemNamesTheMovesAndHowToMakeThem) {
  EXPECT_FALSE(subscription_skew_item(json::read_strict(R"({"suggestions":[]})").value()));
  const Value here = json::read_strict(R"({"suggestions":[{"account_id":"a","from_machine":null,"to_machine":null}]})").value();
  EXPECT_EQ(text(subscription_skew_item(here)->find("action")),
            R"({"tool":"lanternwick_account_move","window":"none"})");
  const Value there =
      json::read_strict(R"({"suggestions":[{"account_id":"a","from_machine":"studio","to_machine":null}]})").value();
  const Value item = *subscription_skew_item(there);
  EXPECT_EQ(text(item.find("action")), R"({"tool":"lanternwick_account_send","window":"none"})");
  EXPECT_EQ(text(item.find("count")), "1");
  EXPECT_EQ(text(item.find("moves")), text(there.find("suggestions")));
}

// The limit label of one account: a spent week first, then no figures, a spent five hours, a week
// with half its room left while the five hours are barely used, and ready otherwise.
TEST(UsageForecast, TheLimitLabelOfAnAccount) {
  const int64_t open = kNow + 3'600;
  const struct {
    const char* what;
    std::optional<Usage> usage;
    const char* label;
  } cases[] = {
      {"week at 9.9 left", Usage{{{"five_hour", 0, open}, {"seven_day", 90.1, open}}, 0, kNow}, "spent"},
      {"week at 10, five hours at 9", Usage{{{"five_hour", 91, open}, {"seven_day", 90, open}}, 0, kNow}, "waiting"},
      {"week at 50, five hours 4.9 used", Usage{{{"five_hour", 4.9, open}, {"seven_day", 50, open}}, 0, kNow}, "idle"},
      {"week at 50, five hours 5 used", Usage{{{"five_hour", 5, open}, {"seven_day", 50, open}}, 0, kNow}, "ready"},
      {"week at 49", Usage{{{"five_hour", 0, open}, {"seven_day", 51, open}}, 0, kNow}, "ready"},
      {"five hours alone, 30 left", Usage{{{"five_hour", 70, open}}, 0, kNow}, "ready"},
      {"five hours alone, 5 left", Usage{{{"five_hour", 95, open}}, 0, kNow}, "waiting"},
      {"no windows, 95 used", Usage{{}, 95, kNow, open}, "spent"},
      {"no reading", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    Account a = testing::account(1);
    a.usage = c.usage;
    EXPECT_EQ(account_limit_state(a, kNow), c.label) << c.what;
  }
}

}  // namespace
}  // namespace lanternwick
