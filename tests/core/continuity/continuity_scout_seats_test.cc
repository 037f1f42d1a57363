// The scout's seats of another machine: it judges them by the usage forecast (the account's state
// there), not by that machine's last report, keeps none the forecast does not list, and counts
// none of them as serving a group of this computer. Seats of this computer are weighed by their
// busiest window.
#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/continuity/continuity_journal.h"
#include "core/continuity/continuity_pass.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::continuity {
namespace {

using testing::id;

constexpr int64_t kNow = 1'700'000'000;

class ContinuityScoutSeats : public testing::StoreTest {};

// Group "a" of this computer runs dry now and its one account has no room; the studio holds
// accounts 4 and 5. The held move rung says whether the studio had a seat to give.
TEST_F(ContinuityScoutSeats, SeatsOfAnotherMachineFollowTheForecast) {
  const std::string room_report = R"([{"id":")" + id(4) + R"(","enabled":true,"used_percent":10,"usage_status":"ok"},)" +
                                  R"({"id":")" + id(5) + R"(","enabled":true,"used_percent":10,"usage_status":"ok"}])";
  auto forecast_account = [](int n, const std::string& state) {
    return R"({"id":")" + id(n) + R"(","state":")" + state + R"(","five_hour":{"resets_at":)" +
           std::to_string(kNow + 600) + R"(},"seven_day":{"resets_at":)" + std::to_string(kNow + 9000) + "}}";
  };
  struct Case {
    const char* name;
    std::string forecast_accounts;
    bool report_room;
    bool shared_with_a;
    const char* move_why;
  };
  const Case cases[] = {
      {"ready and idle in the forecast, no report", forecast_account(4, "ready") + "," + forecast_account(5, "idle"),
       false, false, "move_not_driven"},
      {"room in the report, not in the forecast", "", true, false, "no_room_elsewhere"},
      {"spent and waiting in the forecast, room in the report",
       forecast_account(4, "spent") + "," + forecast_account(5, "waiting"), true, false, "no_room_elsewhere"},
      {"shared with the group here, ready in the forecast",
       forecast_account(4, "ready") + "," + forecast_account(5, "ready"), true, true, "move_not_driven"},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "continuity.jsonl");
    ContinuityInputs inputs;
    inputs.snapshot.projects = {testing::group("a", "/work/a")};
    inputs.snapshot.machines = {Machine{.pool = "machine_studio", .name = "studio", .created_at = 1}};
    inputs.snapshot.accounts = {testing::account(1, "a"), testing::account(4, "machine_studio"),
                                testing::account(5, "machine_studio")};
    if (c.shared_with_a) inputs.snapshot.projects[0].shared_accounts = {id(4), id(5)};
    if (c.report_room) {
      Result<RemoteUsage> remote = parse_remote_usage(R"({"machines":{"studio":{"tried_at":1,"as_of":)" +
                                                      std::to_string(kNow - 60) +
                                                      R"(,"failures":0,"accounts":)" + room_report + "}}}");
      ASSERT_TRUE(remote.ok()) << remote.message();
      inputs.remote = *remote;
    }
    Result<json::Value> forecast = json::read_strict(R"({"groups":[{"pool":"a","ready":0,"ready_lasts_until":)" +
                                                     std::to_string(kNow) + R"(}],"accounts":[)" +
                                                     c.forecast_accounts + "]}");
    ASSERT_TRUE(forecast.ok()) << forecast.message();
    inputs.forecast = *forecast;
    State state;
    run_continuity_pass(*store_, dir_.path(), state, inputs, kNow);

    std::string skipped;
    for (const json::Value& line : read_continuity_journal(dir_.path())) {
      if (line.find("kind")->as_string() == "scout") skipped = json::write_value(*line.find("skipped"));
    }
    EXPECT_NE(skipped.find(std::string(R"({"rung":"move","why":")") + c.move_why + "\"}"), std::string::npos)
        << skipped;
  }
}

// Group "a" runs dry now and group "b" of this computer has two seats with room. The scout lends
// the one less used by its busiest window; a window whose percentage is not a number counts for
// nothing, in whichever place it comes.
TEST_F(ContinuityScoutSeats, SeatsOfThisComputerAreWeighedByTheirBusiestWindow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<UsageWindow> first_windows;
  };
  const Case cases[] = {
      {"not a number first", {UsageWindow{"five_hour", nan, kNow + 600}, UsageWindow{"seven_day", 20, kNow + 9000}}},
      {"not a number last", {UsageWindow{"five_hour", 20, kNow + 600}, UsageWindow{"seven_day", nan, kNow + 9000}}},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "continuity.jsonl");
    ContinuityInputs inputs;
    inputs.snapshot.projects = {testing::group("a", "/work/a"), testing::group("b", "/work/b")};
    inputs.snapshot.accounts = {testing::account(1, "a"), testing::account(2, "b"), testing::account(3, "b")};
    inputs.snapshot.accounts[1].usage = Usage{};
    inputs.snapshot.accounts[1].usage->windows = c.first_windows;
    inputs.snapshot.accounts[2].usage = Usage{};
    inputs.snapshot.accounts[2].usage->windows = {UsageWindow{"five_hour", 50, kNow + 600}};
    for (int n : {2, 3}) inputs.windows.accounts[id(n)] = AccountWindow{std::nullopt, "b", true, true};
    Result<json::Value> forecast = json::read_strict(R"({"groups":[{"pool":"a","ready":0,"ready_lasts_until":)" +
                                                     std::to_string(kNow) + R"(}],"accounts":[]})");
    ASSERT_TRUE(forecast.ok()) << forecast.message();
    inputs.forecast = *forecast;
    State state;
    run_continuity_pass(*store_, dir_.path(), state, inputs, kNow);

    std::string lent;
    for (const json::Value& line : read_continuity_journal(dir_.path())) {
      if (line.find("kind")->as_string() == "scout") lent = json::write_value(*line.find("account"));
    }
    EXPECT_EQ(lent, "\"" + id(2) + "\"");
  }
}

}  // namespace
}  // namespace lanternwick::continuity
