// Recovery records: the strict reader, pruning, and the two changes that close stops.
#include "core/sessions/recovery_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

std::string stop(const std::string& event, const std::string& session, const std::string& state, int64_t at) {
  return R"({"event":")" + event + R"(","session":")" + session +
         R"(","account":"a","provider":"claude","pool":"p","directory":"/w","stopped_at":)" + std::to_string(at) +
         R"(,"state":")" + state + "\"}";
}

constexpr int64_t kNow = 1'000'000;

TEST(RecoveryRecords, StrictReaderRefusesAnyFault) {
  const std::string faults[] = {
      "",
      "{}",
      "[" + stop("e", "s", "waiting", 1).insert(1, R"("extra":1,)") + "]",
      R"([{"event":"e","session":"s","account":"a","provider":"claude","pool":"p","directory":"/w","stopped_at":1}])",
      "[" + stop("e", "s", "waiting", 1) + "," + stop("e", "t", "waiting", 2) + "]",
      "[" + stop(std::string(161, 'e'), "s", "waiting", 1) + "]",
      "[" + stop("e.x", "s", "waiting", 1) + "]",
  };
  for (const std::string& text : faults) {
    TempDir dir;
    dir.write("recovery.json", text);
    auto read = load_recovery(dir.path());
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.message(), recovery_message::kUnreadable);
  }
  TempDir none;
  EXPECT_TRUE(load_recovery(none.path())->empty());
}

TEST(RecoveryRecords, ReaderTakesAtMost1024Records) {
  for (int count : {1024, 1025}) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + stop("e" + std::to_string(i), "s", "resumed", kNow);
    TempDir dir;
    dir.write("recovery.json", text + "]");
    EXPECT_EQ(load_recovery(dir.path()).ok(), count == 1024) << count;
  }
}

TEST(RecoveryRecords, PrunedListMovesRepeatsToTheEndKeepsTheNewestAndStartsAgainWhenUnreadable) {
  TempDir dir;
  // 2049 names, "old" among them; pruning "old" again moves it to the end and drops the oldest.
  std::string listed = R"(["p0")";
  for (int i = 1; i < 2048; ++i) listed += (i == 1024 ? R"(,"old")" : "") + (",\"p" + std::to_string(i) + "\"");
  dir.write("recovery-pruned.json", listed + "]");
  Wait old{.event = "old", .session = "s", .directory = "/w", .stopped_at = kNow - 604'801, .state = "resumed"};
  Wait kept{.event = "kept", .session = "t", .directory = "/w", .stopped_at = kNow - 10 * 604'800, .state = "waiting"};
  std::vector<Wait> records{old, kept};
  {
    MutexLock lock(recovery_lock());
    ASSERT_TRUE(write_recovery(dir.path(), records, kNow, {}, std::string("kept")).ok());
  }
  // The stop being worked on is neither cancelled nor removed, however old.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "kept");
  EXPECT_EQ(records[0].state, "waiting");
  std::vector<std::string> pruned = load_pruned_events(dir.path());
  ASSERT_EQ(pruned.size(), 2048u);
  EXPECT_EQ(pruned.front(), "p1");
  EXPECT_EQ(pruned.back(), "old");
  EXPECT_EQ(std::count(pruned.begin(), pruned.end(), "old"), 1);

  dir.write("recovery-pruned.json", "[\"p0\",");
  old.event = "old2";
  records = {old};
  {
    MutexLock lock(recovery_lock());
    ASSERT_TRUE(write_recovery(dir.path(), records, kNow, {}, std::nullopt).ok());
  }
  EXPECT_EQ(TempDir::read(dir / "recovery-pruned.json"), R"(["old2"])");
}

TEST(RecoveryRecords, FinishingStops) {
  TempDir dir;
  dir.write("recovery.json", "[" + stop("claimed", "s1", "claimed", kNow) + "," + stop("waiting", "s2", "waiting", kNow) +
                                 "," + stop("old", "s3", "claimed", kNow - 86'401) + "]");
  ASSERT_TRUE(finish_recovery(dir.path(), "claimed", true, kNow).ok());
  const std::string after = TempDir::read(dir / "recovery.json");
  EXPECT_NE(after.find(R"("event":"claimed","session":"s1","account":"a","provider":"claude","pool":"p","directory":"/w","stopped_at":1000000,"state":"resumed","selected_account":null,"kind":"limit","attempt":0,"mode":null)"),
            std::string::npos)
      << after;
  // Twice: success, nothing written.
  ASSERT_TRUE(finish_recovery(dir.path(), "claimed", true, kNow).ok());
  EXPECT_EQ(TempDir::read(dir / "recovery.json"), after);
  auto refused = finish_recovery(dir.path(), "waiting", true, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), recovery_message::kInvalid);
  ASSERT_TRUE(finish_recovery(dir.path(), "waiting", false, kNow).ok());
  EXPECT_NE(TempDir::read(dir / "recovery.json").find(R"("event":"waiting","session":"s2","account":"a","provider":"claude","pool":"p","directory":"/w","stopped_at":1000000,"state":"cancelled")"),
            std::string::npos);
  EXPECT_EQ(finish_recovery(dir.path(), "never", false, kNow).message(), recovery_message::kInvalid);
}

TEST(RecoveryRecords, ContinuedSessionSettlesItsOpenStopsAndPrunedOnesAnswerDone) {
  TempDir dir;
  dir.write("recovery.json", "[" + stop("e1", "S", "waiting", kNow) + "," + stop("e2", "S", "claimed", kNow) + "," +
                                 stop("e3", "S", "cancelled", kNow) + "," + stop("gone", "T", "resumed", kNow - 604'801) +
                                 "]");
  auto settled = mark_session_continued(dir.path(), "S", kNow);
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(*settled, 2u);
  EXPECT_EQ(held_recovery_sessions(dir.path(), kNow).count("S"), 0u);
  EXPECT_EQ(TempDir::read(dir / "recovery-pruned.json"), R"(["gone"])");
  EXPECT_TRUE(finish_recovery(dir.path(), "gone", true, kNow).ok());
  EXPECT_EQ(*mark_session_continued(dir.path(), "S", kNow), 0u);
  EXPECT_EQ(mark_session_continued(dir.path(), "a b", kNow).message(), recovery_message::kInvalid);
}

// An answer carries every key, in ascending order, with null for what is unset; a folder that is
// not UTF-8 cannot be written at all.
TEST(RecoveryRecords, AnswerFormHoldsEveryKeySortedAndRefusesAFolderThatIsNotUtf8) {
  Wait w{.event = "e", .session = "s", .account = "a", .provider = "claude", .pool = "p", .directory = "/w",
         .stopped_at = -5, .state = "waiting"};
  auto answer = recovery_record_answer(w);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer),
            R"({"account":"a","attempt":0,"directory":"/w","event":"e","kind":"limit","mode":null,"pool":"p",)"
            R"("provider":"claude","selected_account":null,"session":"s","state":"waiting","stopped_at":-5})");

  w.directory = "/w/\xff";
  answer = recovery_record_answer(w);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "path contains invalid UTF-8 characters");
}

TEST(RecoveryRecords, PruningCancelsStaleStopsAndCapsTheList) {
  std::vector<Wait> records;
  for (int i = 0; i < 515; ++i) {
    Wait w;
    w.event = "e" + std::to_string(i);
    w.session = "s";
    w.directory = "/w";
    w.stopped_at = kNow - 1000 + i;
    w.state = i == 10 || i == 20 ? "resumed" : "waiting";
    records.push_back(w);
  }
  records[0].stopped_at = kNow - 86'401;
  records[1].stopped_at = kNow - 86'400;
  const auto removed = prune_recovery(records, kNow, std::nullopt);
  // The cancelled one and the two finished ones go, in list order.
  EXPECT_EQ(removed, (std::vector<std::string>{"e0", "e10", "e20"}));
  EXPECT_EQ(records.size(), 512u);
  EXPECT_EQ(records[0].state, "waiting");
}

}  // namespace
}  // namespace lanternwick
