// The feed pass over hand-built store copies, settings and monitor figures.
#include "core/balancing/feed_pass.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_writer.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::id;

constexpr int64_t kNow = 1'700'000'000;

// A subscription account with a fresh, healthy reading at `used` percent in both windows.
Account seat(int n, std::string pool, double used) {
  Account a = testing::account(n, std::move(pool));
  Usage usage;
  usage.windows = {UsageWindow{"five_hour", used, kNow + 3'600}, UsageWindow{"seven_day", used, kNow + 86'400}};
  usage.used_percent = used;
  usage.observed_at = kNow;
  usage.source = "claude_oauth";
  a.usage = usage;
  a.usage_health = UsageHealth{"ok", kNow, kNow + 300};
  return a;
}

Lend feed_loan(int n, std::string from, std::string to) {
  return Lend{id(n), Provider::claude, std::move(from), std::move(to), kNow - 7'200, true, std::nullopt};
}

// "lend feed 2 default>team": the action, reason, account number and groups of each move.
std::vector<std::string> described(const std::vector<BalanceMove>& moves) {
  std::vector<std::string> out;
  for (const BalanceMove& m : moves) {
    out.push_back(m.action + " " + m.reason + " " + std::to_string(std::stoi(m.account.substr(24))) + " " + m.from +
                  ">" + m.to + (m.edit ? "" : " (forgotten)"));
  }
  return out;
}

struct Inputs {
  Snapshot snapshot;
  BalancingSettings settings;
  GroupFiguresMap demand;
  FeedForecast forecast;
  FeedAccountSets sets;
  std::set<std::string> moved_elsewhere;

  void busy(const std::string& group) { demand[{group, Provider::claude}].requests_6h = 5; }
  std::vector<BalanceMove> run() const {
    return run_feed_pass(feed_context(snapshot, demand, forecast, sets, settings, kNow), moved_elsewhere);
  }
};

Inputs team_inputs() {
  Inputs in;
  in.snapshot.projects = {testing::group("team", "/work/team")};
  in.settings.fed = {Fed{"team", 1}};
  in.busy("team");
  return in;
}

// A fed group short of ready accounts gets personal accounts, the freest first, up to the ready
// number; an account spent for its fed group is parked in "default" first. Accounts the seat
// plan moves, or that moved within the hour, stay; any time read back for a move, however far
// off, is judged without overflow.
TEST(FeedPass, LendsPersonalAccountsAndParksSpentOnes) {
  struct Case {
    int64_t moved_at;
    std::vector<std::string> moves;
  };
  const std::vector<std::string> third_fed = {"lend park 5 team>default", "lend feed 3 default>team",
                                              "lend feed 2 default>team"};
  const Case cases[] = {
      {kNow - 3'599, {"lend park 5 team>default", "lend feed 2 default>team", "lend feed 1 default>team"}},
      {kNow - 3'600, third_fed},
      {std::numeric_limits<int64_t>::min(), third_fed},
  };
  for (const Case& c : cases) {
    Inputs in = team_inputs();
    in.snapshot.accounts = {seat(1, "default", 50), seat(2, "default", 30), seat(3, "default", 10),
                            seat(4, "default", 5), seat(5, "team", 95)};
    in.settings.moved[id(3)] = c.moved_at;
    in.moved_elsewhere = {id(4)};
    const std::vector<BalanceMove> moves = in.run();
    EXPECT_EQ(described(moves), c.moves) << c.moved_at;
    ASSERT_EQ(moves.size(), 3u);
    ASSERT_TRUE(moves[1].feed);
    EXPECT_EQ(json::write_value(feed_figures_value(*moves[1].feed)),
              c.moved_at == kNow - 3'599 ? R"({"priority":1,"ready":0,"want":2,"used_percent":30.0})"
                                    : R"({"priority":1,"ready":0,"want":2,"used_percent":10.0})");
    EXPECT_EQ(moves[2].feed->ready, 1u);
  }
}

// The feed's loans that no longer hold go back: a gone account is only forgotten, a parked
// account with room again in its own group comes back, and a loan spent where it serves returns
// last. Loans of others are not the feed's to return.
TEST(FeedPass, GivesBackLoansThatNoLongerHold) {
  Inputs in = team_inputs();
  in.snapshot.accounts = {seat(1, "default", 95), seat(6, "team", 20), seat(7, "default", 10)};
  in.snapshot.projects[0].shared_accounts = {id(1), id(7)};
  in.snapshot.default_shared = {id(6)};
  Lend other = feed_loan(7, "default", "team");
  other.feed = false;
  in.settings.lent = {feed_loan(9, "default", "team"), feed_loan(1, "default", "team"), feed_loan(6, "team", "default"),
                      other};
  EXPECT_EQ(described(in.run()), (std::vector<std::string>{"return account_gone 9 default>team (forgotten)",
                                                           "return rested 6 team>default",
                                                           "return spent 1 default>team"}));
}

// A group with at least two accounts with room beyond its ready number gives the fullest loans
// back, never the selected account; with one beyond it keeps them. An idle group gives every loan
// back, the selected one too.
TEST(FeedPass, ReturnsSurplusAndDormantLoans) {
  struct Case {
    int own;
    bool idle;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {0, false, {}},
      {2, false, {"return surplus 7 default>team", "return surplus 5 default>team"}},
      {0, true, {"return dormant 7 default>team", "return dormant 5 default>team", "return dormant 4 default>team"}},
  };
  for (const Case& c : cases) {
    Inputs in = team_inputs();
    for (int n = 1; n <= c.own; ++n) in.snapshot.accounts.push_back(seat(n, "team", 10));
    for (const auto& [n, used] : {std::pair{4, 20.0}, std::pair{5, 40.0}, std::pair{7, 60.0}}) {
      in.snapshot.accounts.push_back(seat(n, "default", used));
      in.snapshot.projects[0].shared_accounts.push_back(id(n));
      in.settings.lent.push_back(feed_loan(n, "default", "team"));
    }
    in.snapshot.routes["claude:team"] = id(4);
    if (c.idle) {
      in.demand.clear();
      in.forecast.idle_known = true;
    }
    EXPECT_EQ(described(in.run()), c.moves) << c.own << " " << c.idle;
  }
}

// A critical group without a usable account takes one from a plain fed group that keeps another;
// the taken account carries the giver's figures.
TEST(FeedPass, ACriticalGroupTakesFromAPlainFedGroup) {
  Inputs in;
  in.snapshot.projects = {testing::group("crit", "/work/crit"), testing::group("plain", "/work/plain")};
  in.snapshot.accounts = {seat(1, "plain", 40), seat(2, "plain", 20), seat(3, "crit", 95)};
  in.settings.critical = {"crit"};
  in.settings.fed = {Fed{"plain", 1}};
  in.busy("crit");
  const std::vector<BalanceMove> moves = in.run();
  EXPECT_EQ(described(moves), (std::vector<std::string>{"lend park 3 crit>default", "lend priority 2 plain>crit"}));
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(json::write_value(feed_figures_value(*moves[1].feed)),
            R"({"priority":0,"ready":0,"want":2,"used_percent":20.0,"source":"plain","source_ready":2,)"
            R"("source_ready_after":1,"ready_after":1})");
  // A parked account whose own group is critical is never lent to another group, though it has
  // room there (not in its own group, whose threshold is lower).
  in.settings.critical = {"plain"};
  in.settings.fed = {Fed{"crit", 1}};
  RotationPolicy strict = default_rotation_policy(Provider::claude, "plain");
  strict.threshold_percent = 30;
  strict.hysteresis_percent = 0;
  in.snapshot.policies = {strict};
  in.snapshot.accounts = {seat(1, "plain", 50), seat(2, "crit", 95)};
  in.snapshot.default_shared = {id(1)};
  in.settings.lent = {feed_loan(1, "plain", "default")};
  EXPECT_EQ(described(in.run()), (std::vector<std::string>{"lend park 2 crit>default"}));
}

// A fed group in use with no usable account takes one from a slower fed group ahead of it in the
// feed's order; an account the feed lent to that group is given back first.
TEST(FeedPass, AGroupWithoutAccountsTakesFromASlowerFedGroup) {
  for (const bool lent_to_slow : {false, true}) {
    Inputs in;
    in.snapshot.projects = {testing::group("hot", "/work/hot"), testing::group("slow", "/work/slow")};
    in.snapshot.accounts = {seat(1, "hot", 95), seat(2, "slow", 10), seat(3, "slow", 30)};
    in.settings.fed = {Fed{"slow", 1}, Fed{"hot", 2}};
    in.busy("hot");
    in.demand[{"hot", Provider::claude}].hourly_7d = 5;
    in.demand[{"slow", Provider::claude}].hourly_7d = 1;
    std::vector<std::string> expected = {"lend park 1 hot>default", "lend idle 2 slow>hot"};
    if (lent_to_slow) {
      in.snapshot.accounts.push_back(seat(4, "default", 5));
      in.snapshot.projects[1].shared_accounts = {id(4)};
      in.settings.lent = {feed_loan(4, "default", "slow")};
      expected = {"lend park 1 hot>default", "return given 4 default>slow", "lend idle 4 default>hot"};
    }
    EXPECT_EQ(described(in.run()), expected) << lent_to_slow;
  }
}

// A critical group below its ready number is topped up with an idle account of a plain group; one
// whose ready accounts run dry within the runway gets an account of a group that lasts. Only a
// group's own accounts are given.
TEST(FeedPass, TopsUpACriticalGroupFromPlainGroupsForReadyAccountsAndRunway) {
  struct Case {
    const char* name;
    bool idle_accounts;
    std::optional<int64_t> dry_in;
    std::optional<uint32_t> runway_minutes;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {"idle accounts", true, std::nullopt, std::nullopt, {"lend idle 2 calm>crit"}},
      {"dry within the runway", false, 600, std::nullopt, {"lend runway 2 calm>crit"}},
      {"dry after the runway", false, 20'000, std::nullopt, {}},
      {"runway off", false, 600, 0u, {}},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.snapshot.projects = {testing::group("crit", "/work/crit"), testing::group("calm", "/work/calm"),
                            testing::group("other", "/work/other")};
    // Account 5 serves "calm" but belongs to "other": "calm" has it to use, not to give.
    in.snapshot.accounts = {seat(1, "crit", 20), seat(2, "calm", 10), seat(3, "calm", 30), seat(5, "other", 5)};
    in.snapshot.projects[1].shared_accounts = {id(5)};
    in.settings.critical = {"crit"};
    in.settings.runway_minutes = c.runway_minutes;
    in.busy("crit");
    if (c.idle_accounts) in.forecast.idle_accounts = {id(2), id(3)};
    if (c.dry_in) in.forecast.ready_lasts_until["crit"] = kNow + *c.dry_in;
    const std::vector<BalanceMove> moves = in.run();
    EXPECT_EQ(described(moves), c.moves) << c.name;
    if (moves.size() != 1) continue;
    EXPECT_EQ(json::write_value(feed_figures_value(*moves[0].feed)),
              R"({"priority":0,"ready":1,"want":2,"used_percent":10.0,"source":"calm","source_ready":3,)"
              R"("source_ready_after":2,"ready_after":2})")
        << c.name;
  }
}

// A fed group in use with no usable account left gets one spare account with room from a group
// that has more than it needs.
TEST(FeedPass, LendsASpareAccountFromAGroupWithRoomToSpare) {
  Inputs in = team_inputs();
  in.snapshot.projects.push_back(testing::group("rich", "/work/rich"));
  in.snapshot.accounts = {seat(1, "rich", 40), seat(2, "rich", 20), seat(3, "rich", 60)};
  const std::vector<BalanceMove> moves = in.run();
  EXPECT_EQ(described(moves), (std::vector<std::string>{"lend spare 2 rich>team"}));
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].feed->source_ready, 3u);
  // With one account only, "rich" keeps it.
  in.snapshot.accounts = {seat(1, "rich", 40)};
  EXPECT_TRUE(in.run().empty());
}

}  // namespace
}  // namespace lanternwick
