// The scout's look ahead: which groups of the forecast run dry within the half hour and when,
// how much room a forecast account has left, and the plan file's per-pool pace.
#include "core/continuity/continuity_scout.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"

namespace lanternwick::continuity {
namespace {

constexpr int64_t kNow = 1'700'000'000;

json::Value doc(const std::string& text) {
  Result<json::Value> v = json::read_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value::null();
}

std::string t(int64_t offset) { return std::to_string(kNow + offset); }

TEST(ContinuityScout, DryGroupsWithinTheHorizon) {
  struct Case {
    const char* name;
    std::string group;
    std::map<std::string, double> rates;
    std::set<std::string> requests;
    std::optional<int64_t> dry_at;  // none: not dry
    bool running = false;
  };
  const std::string accounts =
      R"("accounts":[{"id":"x","state":"ready","serves":["a"],"five_hour":{"remaining_percent":40},)"
      R"("seven_day":{"remaining_percent":25}},{"id":"y","state":"spent","serves":["a"]}])";
  const std::vector<Case> cases = {
      {"lasts exactly to the horizon", R"({"pool":"a","ready":1,"ready_lasts_until":)" + t(1800) + "}", {}, {},
       kNow + 1800, true},
      {"one second past it", R"({"pool":"a","ready":1,"ready_lasts_until":)" + t(1801) + "}", {}, {}, std::nullopt},
      {"ready 0 with a token request", R"({"pool":"a","ready":0})", {}, {"a"}, kNow, false},
      {"ready 0, no requests at all", R"({"pool":"a","ready":0})", {}, {}, std::nullopt},
      {"a ready count past the signed range", R"({"pool":"a","ready":9223372036854775808})", {}, {"a"}, kNow, false},
      {"ready 0, requests elsewhere", R"({"pool":"a","ready":0,"ready_lasts_until":)" + t(600) + "}", {}, {"b"},
       kNow + 600, true},
      {"pace of 0 falls back", R"({"pool":"a","ready":1,"ready_lasts_until":)" + t(60) + "}", {{"a", 0}}, {},
       kNow + 60, true},
      {"a fraction skips", R"({"pool":"a","ready":1,"ready_lasts_until":1700000060.5})", {}, {}, std::nullopt},
      {"another machine's group", R"({"pool":"a","machine":"m","ready":1,"ready_lasts_until":)" + t(60) + "}", {},
       {}, std::nullopt},
      // 25 percent left (the ready account's smaller window) at 50 percent an hour: 1800 s.
      {"the pool's pace", R"({"pool":"a","ready":1,"ready_lasts_until":)" + t(9000) + "}", {{"a", 50}}, {},
       kNow + 1800, true},
      {"a slower pace lasts", R"({"pool":"a","ready":1,"ready_lasts_until":)" + t(60) + "}", {{"a", 49}}, {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value forecast = doc(R"({"groups":[)" + c.group + "]," + accounts + "}");
    const std::vector<DryGroup> dry = dry_groups(forecast, c.rates, c.requests, kNow);
    if (!c.dry_at) {
      EXPECT_TRUE(dry.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(dry.size(), 1u) << c.name;
    EXPECT_EQ(dry[0].dry_at, *c.dry_at) << c.name;
    EXPECT_EQ(dry[0].running, c.running) << c.name;
    EXPECT_DOUBLE_EQ(dry[0].remaining, 25) << c.name;
  }
}

TEST(ContinuityScout, RemainingIsTheSmallerWindow) {
  EXPECT_DOUBLE_EQ(remaining_percent_of(doc(R"({"five_hour":{"remaining_percent":40}})")), 40);
  EXPECT_DOUBLE_EQ(
      remaining_percent_of(doc(R"({"five_hour":{"remaining_percent":40},"seven_day":{"remaining_percent":25}})")), 25);
  EXPECT_DOUBLE_EQ(remaining_percent_of(doc(R"({"five_hour":{"remaining_percent":"x"}})")), 100);
  EXPECT_DOUBLE_EQ(remaining_percent_of(doc("{}")), 100);
}

TEST(ContinuityScout, PlanFileForms) {
  using Plan = std::map<std::string, double>;
  const std::vector<std::pair<const char*, Plan>> cases = {
      {R"({"pools":{"default":{"percent_per_hour":12.5},"other":{"percent_per_hour":3}}})",
       {{"default", 12.5}, {"other", 3.0}}},
      {R"( {"note":1,"pools":{"a":[7]}})", {{"a", 7.0}}},
      {R"([{"a":{"percent_per_hour":2,"x":true}}])", {{"a", 2.0}}},
      {R"({"pools":{"a":[1],"a":[4]}})", {{"a", 4.0}}},
      {R"({"pools":{}})", {}},
      {R"({})", {}},
      {R"([])", {}},
      {R"({"pools":{"a":[7],"b":[]}})", {}},
      {R"({"pools":{"a":{"percent_per_hour":1,"percent_per_hour":2}}})", {}},
      {R"({"pools":{"a":[1]},"pools":{"b":[1]}})", {}},
      {R"([{"a":[1]},{"b":[1]}])", {}},
      {R"({"pools":{"a":{"percent_per_hour":"1"}}})", {}},
      {R"({"pools":{"a":[1]}} x)", {}},
      {R"("pools")", {}},
  };
  for (const auto& [text, plan] : cases) EXPECT_EQ(parse_continuity_plan(text), plan) << text;
}

}  // namespace
}  // namespace lanternwick::continuity
