// Room of a group on another machine from its hand-written usage report, and the dry time read
// from a forecast report.
#include "core/limits/remote_room.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kLookahead = 1'800;

Snapshot machine_store() {
  Snapshot s;
  s.accounts = {testing::account(1, "machine_p"), testing::account(2, "machine_p"), testing::account(3, "other")};
  s.machines = {Machine{"machine_p", "m", std::nullopt, {}, 0}};
  return s;
}

MachineRead report(std::vector<AccountRead> accounts) {
  MachineRead r;
  r.as_of = kNow - 60;
  r.accounts = std::move(accounts);
  return r;
}

AccountRead row(int n, std::optional<double> used, std::vector<UsageWindow> windows = {},
                std::optional<int64_t> resets_at = std::nullopt) {
  AccountRead a;
  a.id = testing::id(n);
  a.enabled = true;
  a.used_percent = used;
  a.windows = std::move(windows);
  a.resets_at = resets_at;
  return a;
}

TEST(RemoteGroupRoom, OnlyACurrentReportIsJudged) {
  const Snapshot s = machine_store();
  const Machine& m = s.machines[0];
  EXPECT_FALSE(remote_group_room(s, m, nullptr, false, kLookahead, kNow));
  MachineRead r = report({row(1, 10)});
  r.as_of.reset();
  EXPECT_FALSE(remote_group_room(s, m, &r, false, kLookahead, kNow));
  r.as_of = kNow;
  r.failures = 3;
  EXPECT_FALSE(remote_group_room(s, m, &r, false, kLookahead, kNow));
  r.failures = 2;
  EXPECT_EQ(remote_group_room(s, m, &r, false, kLookahead, kNow), (RemoteGroupRoom{1, false, 2}));

  Snapshot empty = s;
  empty.accounts.clear();
  EXPECT_EQ(remote_group_room(empty, m, &r, false, kLookahead, kNow), (RemoteGroupRoom{0, false, 0}));
}

TEST(RemoteGroupRoom, InUseByCriticalOrByRunningWaitingOrNeedingSessions) {
  const Snapshot s = machine_store();
  MachineRead r = report({});
  EXPECT_TRUE(remote_group_room(s, s.machines[0], &r, true, kLookahead, kNow)->in_use);
  EXPECT_FALSE(remote_group_room(s, s.machines[0], &r, false, kLookahead, kNow)->in_use);
  r.sessions = SessionsRead{{{"running", 0}, {"waiting", 0}, {"needs_you", 2}}, {}, {}};
  EXPECT_TRUE(remote_group_room(s, s.machines[0], &r, false, kLookahead, kNow)->in_use);
  r.sessions = SessionsRead{{{"stuck", 5}}, {}, {}};
  EXPECT_FALSE(remote_group_room(s, s.machines[0], &r, false, kLookahead, kNow)->in_use);
}

TEST(RemoteGroupRoom, AnAccountHasRoomBelowTheThresholdOrByResetsWithinTheLookahead) {
  struct Case {
    const char* what;
    AccountRead row;
    bool room;
  };
  AccountRead disabled = row(1, 10);
  disabled.enabled = false;
  AccountRead limited = row(1, 10);
  limited.usage_status = "rate_limited";
  AccountRead failed = row(1, 10);
  failed.usage_status = "failed";
  const Case cases[] = {
      {"79.9", row(1, 79.9), true},
      {"80 without windows or reset", row(1, 80), false},
      {"85, blocking window resets in 20 min", row(1, 85, {{"five_hour", 85, kNow + 1'200}, {"seven_day", 50, {}}}), true},
      {"85, blocking window resets in 40 min", row(1, 85, {{"five_hour", 85, kNow + 2'400}}), false},
      {"85, blocking window without reset", row(1, 85, {{"five_hour", 85, {}}}), false},
      {"85, only feature windows", row(1, 85, {{"feature_x", 90, kNow + 10}}), false},
      {"85, limit windows below", row(1, 85, {{"five_hour", 50, kNow + 10}}), false},
      {"85, no windows, reset within", row(1, 85, {}, kNow + 1'800), true},
      {"85, no windows, reset later", row(1, 85, {}, kNow + 1'801), false},
      {"no used_percent", row(1, std::nullopt, {{"five_hour", 1, kNow + 10}}), false},
      {"disabled", disabled, false},
      {"rate_limited judged by figures", limited, true},
      {"another status", failed, false},
  };
  const Snapshot s = machine_store();
  for (const Case& c : cases) {
    const MachineRead r = report({c.row});
    EXPECT_EQ(remote_room_accounts(s, s.machines[0], r, kLookahead, kNow).size(), c.room ? 1u : 0u) << c.what;
  }
  // Only the group's accounts count, and only the first row of an id.
  const MachineRead r = report({row(3, 1), row(2, 99), row(2, 1)});
  EXPECT_TRUE(remote_room_accounts(s, s.machines[0], r, kLookahead, kNow).empty());
}

TEST(GroupDryTime, TheFirstRowOfTheGroupDecides) {
  struct Case {
    const char* report;
    std::optional<int64_t> dry;
  };
  const Case cases[] = {
      {R"({"groups":[]})", std::nullopt},
      {R"({"groups":[{"pool":"a"}]})", std::nullopt},
      {R"({"groups":[{"pool":"a","ready_lasts_until":100,"next_back_at":null}]})", 100},
      {R"({"groups":[{"pool":"a","ready_lasts_until":100}]})", 100},
      {R"({"groups":[{"pool":"a","ready_lasts_until":100,"next_back_at":100}]})", std::nullopt},
      {R"({"groups":[{"pool":"a","ready_lasts_until":100,"next_back_at":101}]})", 100},
      {R"({"groups":[{"pool":"a","ready_lasts_until":1700000000.0}]})", std::nullopt},
      {R"({"groups":[{"pool":"a","ready_lasts_until":9223372036854775808}]})", std::nullopt},
      {R"({"groups":[{"pool":"a"},{"pool":"a","ready_lasts_until":100}]})", std::nullopt},
      {R"({"groups":[{"pool":1,"ready_lasts_until":5},{"pool":"a","ready_lasts_until":-7}]})", -7},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_dry_time(json::read_strict(c.report).value(), "a"), c.dry) << c.report;
  }
}

}  // namespace
}  // namespace lanternwick
