// Seat leases: one transfer of a seat at a time for at most 900 seconds, the take-over of a lease
// left behind, the context check of a transfer that names its target's contexts, and the
// journal's lines (one outcome each, the newest 1000 kept).
#include "core/accounts/seat_lease.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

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
    t.group_contexts = GroupContexts{{"personal"}, false};
    return t;
  }
  std::filesystem::path lease_file(const std::string& seat = "a1") const {
    return dir_.path() / kSeatLeasesFolder / (seat + ".json");
  }
  void leave_lease(const std::string& content) {
    std::filesystem::create_directories(dir_.path() / kSeatLeasesFolder);
    std::ofstream(lease_file()) << content;
    std::filesystem::permissions(lease_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  testing::TempDir dir_;
};

TEST_F(SeatLeaseTest, ALeaseRunsNineHundredSecondsThenTheNextTransferTakesItOver) {
  auto first = acquire_seat_lease(dir_.path(), send(), 100);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(testing::TempDir::read(lease_file()), R"({"id":")" + first->id() + R"(","kind":"move","until":1000})");
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(lease_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_.path() / kSeatLeasesFolder).permissions(), fs::perms::owner_all);

  EXPECT_FALSE(acquire_seat_lease(dir_.path(), send(), 999).ok());
  auto second = acquire_seat_lease(dir_.path(), send(), 1000);
  ASSERT_TRUE(second.ok()) << "a lease whose until has come is taken over";
  EXPECT_NE(second->id(), first->id());
  // The first holder ends late: the file is the second's now and stays.
  first->close(true, 1001);
  EXPECT_NE(testing::TempDir::read(lease_file()).find(second->id()), std::string::npos);
  EXPECT_FALSE(acquire_seat_lease(dir_.path(), send(), 1001).ok());
  second->close(true, 1002);
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
  EXPECT_TRUE(acquire_seat_lease(dir_.path(), send(), 1003).ok());
}

TEST_F(SeatLeaseTest, ALeaseLeftBehindHoldsOnlyWhileItsIntegerUntilLiesAhead) {
  const struct {
    const char* left;
    bool held;
  } cases[] = {
      {R"({"id":"x","kind":"lend","until":501})", true},
      {R"({"id":"x","kind":"lend","until":1400})", true},
      {R"({"id":"x","kind":"lend","until":500})", false},
      {R"({"id":"x","kind":"lend","until":1401})", false},  // further ahead than a lease runs
      {R"({"id":"x","kind":"lend","until":9223372036854775807})", false},
      {R"({"id":"x","kind":"lend","until":501.5})", false},
      {R"({"id":"x","kind":"lend","until":"9999"})", false},
      {R"({"id":"x","kind":"lend"})", false},
      {"not a lease", false},
      {"", false},
  };
  for (const auto& c : cases) {
    leave_lease(c.left);
    auto lease = acquire_seat_lease(dir_.path(), send(), 500);
    EXPECT_EQ(lease.ok(), !c.held) << c.left;
    const std::string now_there = testing::TempDir::read(lease_file());
    if (c.held) {
      EXPECT_EQ(now_there, c.left) << "a running lease is left as it is";
      EXPECT_EQ(lease.message(),
                "Seat transfer refused: another transfer of this seat is running; try again once it ends.");
      EXPECT_EQ(text(lines().back(), "code"), "lease_held");
      continue;
    }
    EXPECT_EQ(now_there, R"({"id":")" + lease->id() + R"(","kind":"move","until":1400})") << c.left;
    lease->close(true, 501);
  }
}

// A link or a pipe at the lease's path is no lease: it is removed itself, never followed, and
// the lease is taken.
TEST_F(SeatLeaseTest, ALinkOrPipeAtTheLeasePathGivesWayToTheLease) {
  namespace fs = std::filesystem;
  testing::TempDir elsewhere;
  const fs::path target = elsewhere.write("kept.json", R"({"id":"x","kind":"lend","until":600})");
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link to a running lease", [&] { fs::create_symlink(target, lease_file()); }},
      {"a link to nothing", [&] { fs::create_symlink(elsewhere.path() / "gone", lease_file()); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lease_file().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path() / kSeatLeasesFolder);
    fs::create_directories(dir_.path() / kSeatLeasesFolder);
    c.make();
    auto lease = acquire_seat_lease(dir_.path(), send(), 500);
    ASSERT_TRUE(lease.ok()) << c.name << ": " << lease.message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lease_file()))) << c.name;
    EXPECT_NE(testing::TempDir::read(lease_file()).find(lease->id()), std::string::npos) << c.name;
    EXPECT_EQ(testing::TempDir::read(target), R"({"id":"x","kind":"lend","until":600})") << c.name;
    lease->close(true, 501);
  }
}

// A folder where the lease belongs, something other than a file at its lock, or a lease folder
// that is not a folder, would refuse every transfer for good: the refusal names the path, and the
// path is left as it is.
TEST_F(SeatLeaseTest, ADamagedLeasePathIsNamedAndLeftAlone) {
  namespace fs = std::filesystem;
  testing::TempDir elsewhere;
  const fs::path target = elsewhere.write("kept.json", "kept");
  const fs::path folder = dir_.path() / kSeatLeasesFolder;
  const struct {
    const char* name;
    fs::path where;
    std::function<void()> make;
  } cases[] = {
      {"a folder as the lease", lease_file(), [&] { fs::create_directories(lease_file()); }},
      {"a folder as the lock", folder / ".lock", [&] { fs::create_directories(folder / ".lock"); }},
      {"a link as the lease folder", folder, [&] { fs::create_directory_symlink(elsewhere.path(), folder); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    c.make();
    auto lease = acquire_seat_lease(dir_.path(), send(), 500);
    ASSERT_FALSE(lease.ok()) << c.name;
    EXPECT_EQ(lease.message(), "Seat transfer refused: the seat's lease file is damaged: " + c.where.string() +
                                   " is not a file Lanternwick wrote. Move it away, then try again.")
        << c.name;
    EXPECT_EQ(text(lines().back(), "code"), "lease_damaged") << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.where))) << c.name;
    EXPECT_EQ(testing::TempDir::read(target), "kept") << c.name;
  }
}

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
  for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string()}) {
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
  // A record built without contexts has its group's unread: refused, with the lease it held.
  auto plain = acquire_seat_lease(dir_.path(), build_balancing_entry(TransferKind::lend, "balancing", "a1", "default", "team"), 20);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(text(lines().back(), "code"), "context_unread");
  EXPECT_NE(lines().back().find("lease"), nullptr);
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

// Only a carriage return before a line feed goes: one that ends the last line stays.
TEST_F(SeatLeaseTest, TheJournalKeepsACarriageReturnThatNoLineFeedFollows) {
  std::ofstream(dir_.path() / kSeatTransfersJournal, std::ios::binary) << "{\"a\":1}\r\n\n{\"b\":2}\r";
  std::filesystem::permissions(dir_.path() / kSeatTransfersJournal,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto lease = acquire_seat_lease(dir_.path(), send(), 1);
  ASSERT_TRUE(lease.ok());
  lease->close(true, 2);
  const std::string text = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
  EXPECT_TRUE(text.starts_with("{\"a\":1}\n\n{\"b\":2}\r\n{")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

}  // namespace
}  // namespace lanternwick
