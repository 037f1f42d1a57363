// The plan of seat moves: returns first in the order of the loans, then at most one lend from a
// group with room to spare to a group in need.
#include "core/continuity/seat_moves.h"

#include <gtest/gtest.h>

#include "tests/support/store_fixture.h"

namespace lanternwick::continuity {
namespace {

using testing::id;

constexpr int64_t kNow = 1'700'000'000;

// A seat whose figures were read and checked just now; under the default policy it has room
// below 80 percent.
Account seat(int n, std::string pool, double used) {
  Account a = testing::account(n, std::move(pool));
  a.usage = Usage{};
  a.usage->used_percent = used;
  a.usage->observed_at = kNow - 10;
  a.usage_health = UsageHealth{"ok", kNow - 5, kNow + 300};
  return a;
}

struct Fixture {
  Snapshot snapshot;
  GroupFiguresMap figures;
  BalancingSettings settings;
  std::set<std::string> in_use;
  RoomExclusions no_room;

  Fixture() {
    snapshot.projects = {testing::group("a", "/w/a"), testing::group("b", "/w/b"), testing::group("k", "/w/k")};
    settings.groups = {"a", "b", "k"};
  }
  void demand(const std::string& group, uint64_t requests, uint64_t refusals = 0) {
    figures[{group, Provider::claude}] = GroupFigures{requests, refusals, 0, 0};
  }
  std::string plan() const {
    std::string out;
    for (const BalanceMove& m : plan_seat_moves(snapshot, figures, in_use, no_room, settings, kNow)) {
      if (!out.empty()) out += " ";
      out += m.action + ":" + m.reason + ":" + m.account.substr(m.account.size() - 1) + ":" + m.from + ">" + m.to;
    }
    return out;
  }
};

TEST(SeatMoves, LendsTheLowestUsedSeatOfAGroupWithRoomToSpare) {
  Fixture f;
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 40), seat(3, "b", 20)};
  f.demand("a", 12);
  EXPECT_EQ(f.plan(), "lend:need:3:b>a");

  // A group without requests keeps two seats with room; with requests it keeps three.
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 40)};
  EXPECT_EQ(f.plan(), "");
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 40), seat(3, "b", 20)};
  f.demand("b", 5);
  EXPECT_EQ(f.plan(), "");

  // A backup group lends its last seat, and is chosen over an ordinary group's lower one.
  f.demand("b", 0);
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 40), seat(3, "b", 20), seat(4, "k", 70)};
  f.settings.backup = {"k"};
  EXPECT_EQ(f.plan(), "lend:need:4:k>a");

  // Never lent: accounts in use, never to move, or without a fresh reading with room.
  f.settings.backup.clear();
  f.in_use = {id(3)};
  EXPECT_EQ(f.plan(), "lend:need:2:b>a");
  f.settings.never_move = {id(2)};
  EXPECT_EQ(f.plan(), "");
  f.settings.groups.clear();
  EXPECT_EQ(f.plan(), "");
}

// A group working for an organization is lent only seats of that organization: a personal seat
// is not, even where personal seats are let serve it.
TEST(SeatMoves, AGroupOfAnOrganizationIsLentOnlyItsSeats) {
  Fixture f;
  f.snapshot.organizations = {Organization{.id = id(900), .name = "Acme", .created_at = 5}};
  f.snapshot.projects[0].organizations = {id(900)};
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 40), seat(3, "b", 20)};
  f.demand("a", 12);
  for (const std::vector<std::string>& serves : {std::vector<std::string>{}, std::vector<std::string>{id(900)}}) {
    f.settings.personal_serves = serves;
    EXPECT_EQ(f.plan(), "") << serves.size();
  }
  f.snapshot.memberships[id(3)] = id(900);
  EXPECT_EQ(f.plan(), "lend:need:3:b>a");
}

TEST(SeatMoves, RoomIsJudgedByTheGroupPolicy) {
  Fixture f;
  f.demand("a", 12);
  // Past the default threshold of 80 percent a seat has no room, so "b" keeps too few to lend.
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 85), seat(3, "b", 20)};
  EXPECT_EQ(f.plan(), "");
  // Nor do figures whose last check failed, or an account whose sign-in ended.
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 30), seat(3, "b", 20)};
  f.snapshot.accounts[1].usage_health->status = "failed";
  EXPECT_EQ(f.plan(), "");
  f.snapshot.accounts[1].usage_health->status = "ok";
  f.no_room.sign_in = {id(2)};
  EXPECT_EQ(f.plan(), "");
  f.no_room.sign_in.clear();
  // The lent seat is the one least used by its busiest window, not by the reading's overall figure.
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 5), seat(3, "b", 30), seat(4, "b", 40)};
  f.snapshot.accounts[1].usage->windows = {UsageWindow{"five_hour", 10, kNow + 600},
                                           UsageWindow{"seven_day", 60, kNow + 86'400}};
  EXPECT_EQ(f.plan(), "lend:need:3:b>a");
}

TEST(SeatMoves, ReturnsLoansInTheirOrder) {
  struct Case {
    const char* name;
    int64_t lent_ago;
    std::optional<int64_t> moved_ago;
    uint64_t home_requests, home_refusals;
    bool feed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"young and not needed", 7199, std::nullopt, 0, 0, false, ""},
      {"quiet at two hours", 7200, std::nullopt, 0, 0, false, "return:quiet:2:b>a"},
      {"home needs its only seat back", 100, std::nullopt, 10, 1, false, "return:home_needs:2:b>a"},
      {"home has room and no refusals", 100, std::nullopt, 10, 0, false, ""},
      {"moved under an hour ago stays", 100, 3599, 10, 1, false, ""},
      {"moved an hour ago returns", 100, 3600, 10, 1, false, "return:home_needs:2:b>a"},
      {"a moved time ahead holds nothing", 100, -5, 10, 1, false, "return:home_needs:2:b>a"},
      {"the feed's own loan", 9000, std::nullopt, 10, 1, true, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 30)};
    f.snapshot.projects[0].shared_accounts = {id(2)};
    f.settings.lent = {Lend{id(2), Provider::claude, "b", "a", kNow - c.lent_ago, c.feed, std::nullopt}};
    if (c.moved_ago) f.settings.moved[id(2)] = kNow - *c.moved_ago;
    f.demand("b", c.home_requests, c.home_refusals);
    EXPECT_EQ(f.plan(), c.expected) << c.name;
  }
  // Times read back from a damaged settings file may be any 64-bit number: a loan and a move at
  // the far past are long ago, so the quiet seat goes back.
  {
    Fixture f;
    f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 30)};
    f.snapshot.projects[0].shared_accounts = {id(2)};
    f.settings.lent = {Lend{id(2), Provider::claude, "b", "a", INT64_MIN, false, std::nullopt}};
    f.settings.moved[id(2)] = INT64_MIN;
    EXPECT_EQ(f.plan(), "return:quiet:2:b>a");
  }
  // A loan whose share is gone comes back as that, without a store change.
  Fixture f;
  f.snapshot.accounts = {seat(1, "a", 100), seat(2, "b", 30)};
  f.settings.lent = {Lend{id(2), Provider::claude, "b", "a", kNow, false, std::nullopt}};
  const std::vector<BalanceMove> moves =
      plan_seat_moves(f.snapshot, f.figures, f.in_use, f.no_room, f.settings, kNow);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].reason, "share_gone");
  EXPECT_FALSE(moves[0].edit);
}

}  // namespace
}  // namespace lanternwick::continuity
