// Seat leases: one transfer of a seat at a time, the context check of a transfer that names its
// target's contexts, and the journal's lines (one outcome each, the newest 1000 kept).
#include "core/accounts/seat_lease.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

class SeatLeaseTest : public ::testing::Test {
 protected:
  std::vector<json::Value> lines() {
    std::vector<json::Value> out;
    const std::string text = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
    for (std::string_view line : text_lines(text)) {
      auto v = json::read_strict(line);
      out.push_back(v.ok() ? *v : json::Value());
    }
    return out;
  }
  static std::string text(const json::Value& line, std::string_view key) {
    const json::Value* v = line.is_object() ? line.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }
  SeatTransfer send(std::string account = "a1") {
    SeatTransfer t = build_balancing_entry(TransferKind::move, "accounts_send", std::move(account), "default", "team");
    t.to.machine = "peer";
    t.seat_contexts.names = {"personal"};
    return t;
  }
  testing::TempDir dir_;
};

TEST_F(SeatLeaseTest, ASecondTransferOfTheSeatWaitsForTheFirstAndEachLeavesOneLine) {
  auto first = acquire_seat_lease(dir_.path(), send(), 100);
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = acquire_seat_lease(dir_.path(), send(), 101);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(),
            "Seat transfer refused: another transfer of this seat is running; try again once it ends.");
  first->close(true, 102);
  first->close(false, 103);
  { auto third = acquire_seat_lease(dir_.path(), send(), 104); ASSERT_TRUE(third.ok()); }  // dropped open

  const std::vector<json::Value> l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(text(l[0], "outcome"), "refused");
  EXPECT_EQ(text(l[0], "code"), "lease_held");
  EXPECT_EQ(l[0].find("lease"), nullptr);
  EXPECT_EQ(text(l[1], "outcome"), "done");
  EXPECT_EQ(text(l[1], "schema"), "seat-transfer/1");
  EXPECT_EQ(text(l[1], "kind"), "move");
  EXPECT_EQ(text(l[1], "by"), "accounts_send");
  EXPECT_EQ(text(*l[1].find("to"), "machine"), "peer");
  EXPECT_EQ(text(*l[1].find("lease"), "id"), first->id());
  int64_t until = 0;
  EXPECT_TRUE(l[1].find("lease")->find("until")->get_i64(until));
  EXPECT_EQ(until, 1000);
  EXPECT_NE(text(l[1], "id"), first->id());
  EXPECT_EQ(text(l[2], "outcome"), "failed");
}

TEST_F(SeatLeaseTest, BadSeatIdsAreRefusedWithoutALeaseFile) {
  for (const std::string bad : {std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string()}) {
    auto lease = acquire_seat_lease(dir_.path(), send(bad), 1);
    EXPECT_FALSE(lease.ok()) << bad;
  }
  const std::filesystem::path leases = dir_.path() / kSeatLeasesFolder;
  EXPECT_TRUE(!std::filesystem::exists(leases) || std::filesystem::is_empty(leases));
  for (const json::Value& line : lines()) EXPECT_EQ(text(line, "code"), "lease_held");
}

TEST_F(SeatLeaseTest, TheContextCheckRefusesWithItsCodeAndFreesTheLease) {
  struct Case {
    const char* name;
    std::vector<std::string> group;
    bool isolated;
    bool placement;
    std::string code;  // empty: goes ahead
  };
  const std::vector<Case> cases = {
      {"unread group", {}, false, false, "context_unread"},
      {"another organization", {"Acme"}, false, false, "outside_context"},
      {"another organization, placement", {"Acme"}, false, true, ""},
      {"isolated group, placement", {"Acme"}, true, true, "isolated_group_foreign"},
      {"the seat's own context", {"personal"}, false, false, ""},
  };
  for (const Case& c : cases) {
    SeatTransfer t = send();
    t.group_contexts = GroupContexts{c.group, c.isolated};
    t.placement = c.placement;
    auto lease = acquire_seat_lease(dir_.path(), t, 10);
    EXPECT_EQ(lease.ok(), c.code.empty()) << c.name;
    if (lease.ok()) {
      lease->close(true, 11);
      continue;
    }
    const json::Value last = lines().back();
    EXPECT_EQ(text(last, "code"), c.code) << c.name;
    EXPECT_NE(last.find("lease"), nullptr) << c.name;
    EXPECT_TRUE(acquire_seat_lease(dir_.path(), send(), 12).ok()) << c.name << ": the lease stayed held";
  }
}

TEST_F(SeatLeaseTest, TheJournalKeepsItsNewest1000LinesAndEndsEachWithALineFeed) {
  {
    std::ofstream old(dir_.path() / kSeatTransfersJournal);
    old << "{\"n\":0}\n\n";  // the blank line is carried over
    for (int i = 1; i < 998; ++i) old << "{\"n\":" << i << "}\n";
    old << "{\"n\":\"last without a line feed\"}";
  }
  auto lease = acquire_seat_lease(dir_.path(), send(), 1);
  ASSERT_TRUE(lease.ok());
  lease->close(true, 2);
  const std::string text = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
  const std::vector<std::string_view> l = text_lines(text);
  ASSERT_EQ(l.size(), 1000u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "{\"n\":1}");
  EXPECT_EQ(l[998], "{\"n\":\"last without a line feed\"}");
  EXPECT_NE(l[999].find("\"done\""), std::string_view::npos);
}

}  // namespace
}  // namespace lanternwick
