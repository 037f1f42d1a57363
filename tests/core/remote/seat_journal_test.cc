// The newest grant or recall of an account decides whether it is lent now; other events, other
// machines (for the machine lookup), bad lines and records beyond the last 1000 do not. An append
// never rewrites a journal it could not read.
#include "core/remote/seat_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/programs/remote_command.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

std::string line(const std::string& event, const std::string& account, const std::string& machine,
                 const std::string& extra = "") {
  return R"({"at":1,"event":")" + event + R"(","account":")" + account + R"(","machine":")" + machine +
         R"(","pool":"machine_a")" + extra + R"(,"ordered_by":"agent"})" + "\n";
}

TEST(SeatJournal, NewestGrantOrRecallDecides) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool granted;
  } cases[] = {
      {"granted then recalled", {line("granted", "a", "m"), line("recalled", "a", "m")}, false},
      {"recalled then granted", {line("recalled", "a", "m"), line("granted", "a", "m")}, true},
      {"granted then another event", {line("granted", "a", "m"), line("unknown", "a", "m")}, true},
      {"another account's recall", {line("granted", "a", "m"), line("recalled", "b", "m")}, true},
      {"bad lines around it", {"not json\n", line("granted", "a", "m"), "{\"at\":1}\n", "\n"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string text;
    for (const std::string& l : c.lines) text += l;
    dir.write(kSeatJournalFile, text);
    EXPECT_EQ(last_grant_for_account(dir.path(), "a").has_value(), c.granted) << c.name;
  }
}

TEST(SeatJournal, MachineLookupAndItsGroups) {
  TempDir dir;
  dir.write(kSeatJournalFile,
            line("granted", "a", "A", R"(,"remote_account":"r-a","lease_hours":24,"sender_key":"K")") +
                line("recalled", "a", "B") + line("granted", "b", "A", R"(,"remote_account":"r-b")") +
                line("granted", "c", "A"));
  EXPECT_FALSE(last_grant_for_account(dir.path(), "a"));
  auto grant = last_grant_for_account_machine(dir.path(), "a", "A");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->remote_account, "r-a");
  EXPECT_EQ(grant->lease_hours, 24u);
  EXPECT_EQ(grant->sender_key, "K");

  std::vector<Account> accounts(4);
  accounts[0].id = "a", accounts[1].id = "b", accounts[2].id = "c", accounts[3].id = "d";
  for (Account& a : accounts) a.pool = "machine_a";
  accounts[3].pool = "other";
  // The delegation record's id wins over the grant's; a grant without an id gives no entry.
  const std::map<std::string, DelegatedOut> out{{"b", DelegatedOut{"held-b", 1, "K", {}}}};
  EXPECT_EQ(granted_seat_groups(dir.path(), "A", "machine_a", accounts, out),
            (std::map<std::string, std::string>{{"held-b", "machine_a"}, {"r-a", "machine_a"}}));
}

TEST(SeatJournal, LooksOnlyAtTheLastThousandOfAReadableFile) {
  TempDir dir;
  std::string text = line("granted", "a", "m");
  for (int i = 0; i < 1000; ++i) text += line("handed_over", "x", "m");
  dir.write(kSeatJournalFile, text);
  EXPECT_FALSE(last_grant_for_account(dir.path(), "a"));
  EXPECT_EQ(read_seats(dir.path(), 1000).size(), 1000u);
  EXPECT_TRUE(read_seats(dir.path(), 0).empty());

  TempDir big;
  big.write(kSeatJournalFile, line("granted", "a", "m") + std::string(kSeatJournalLimit, '\n'));
  EXPECT_TRUE(read_seats(big.path(), 10).empty());
  TempDir none;
  EXPECT_FALSE(last_grant_for_account(none.path(), "a"));
}

TEST(SeatJournal, RefusesMalformedRecords) {
  const std::string base = R"("at":1,"event":"granted","account":"a","machine":"m","pool":"p","ordered_by":"agent")";
  EXPECT_TRUE(parse_seat_line("{" + base + R"(,"later":{"x":1}})").ok());
  EXPECT_TRUE(parse_seat_line("  {" + base + R"(,"sender_key":null}	)").ok());
  EXPECT_FALSE(parse_seat_line("{" + base + R"(,"at":2})").ok());
  EXPECT_FALSE(parse_seat_line("{" + base + R"(,"lease_hours":-1})").ok());
  EXPECT_FALSE(parse_seat_line("{" + base + R"(,"decision":{"by":"operator"}})").ok());
  EXPECT_FALSE(parse_seat_line(R"(["granted"])").ok());
}

TEST(SeatJournal, AnAppendCutsTheMachineAndLeavesTheDefaultToolOut) {
  TempDir dir;
  Seat seat;
  seat.event = "granted";
  seat.account = "a";
  seat.pool = "p";
  seat.machine = std::string(250, 'm');
  seat.program = std::string(kDefaultRemoteProgram);
  append_seat_record(dir.path(), seat);
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "\xC3\xA9";
  seat.machine = wide;
  seat.program = "/opt/lanternwick/bin/lanternwick";
  seat.decision = SeatDecision{"operator", "send it", "2026-01-01T00:00:00Z", "chat"};
  append_seat_record(dir.path(), seat);

  const std::vector<Seat> seats = read_seats(dir.path(), 10);
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_EQ(seats[0].machine, std::string(200, 'm'));
  EXPECT_EQ(seats[0].program, std::nullopt);
  EXPECT_EQ(seats[0].ordered_by, "agent");
  EXPECT_EQ(seats[1].machine, wide.substr(0, 400));  // 200 characters of two bytes each
  EXPECT_EQ(seats[1].program, "/opt/lanternwick/bin/lanternwick");
  EXPECT_EQ(seats[1].ordered_by, "operator");
}

TEST(SeatJournal, AnAppendLeavesAJournalTooLargeToReadAsItIs) {
  Seat seat;
  seat.event = "recalled";
  seat.account = "a";
  seat.machine = "m";
  seat.pool = "p";

  TempDir big;
  const std::string oversized = line("granted", "a", "m") + std::string(kSeatJournalLimit, '\n');
  big.write(kSeatJournalFile, oversized);
  append_seat_record(big.path(), seat);
  EXPECT_EQ(TempDir::read(big / kSeatJournalFile), oversized);
}

}  // namespace
}  // namespace lanternwick
