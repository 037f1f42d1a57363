// Refusals of other machines are counted per machine until a success, holds back off from 120 s
// to an hour per request, folder and machine, and the files stay small, private and readable.
#include "runtime/sessions/remote_refusals.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
const std::string kNoQuota = "No account of this repository's group there has quota left; the run waits for one.";

TEST(RemoteRefusals, DetailAndKindOfTheSentence) {
  EXPECT_EQ(refusal_detail("  a\tb\nc  "), "a b c");
  EXPECT_EQ(refusal_detail(std::string(400, 'x')), std::string(300, 'x'));
  EXPECT_EQ(refusal_detail(std::string(299, 'x') + "\xc3\xa9"), std::string(299, 'x'));

  TempDir dir;
  const struct {
    std::optional<std::string> sentence;
    const char* kind;
    std::optional<std::string> detail;
  } cases[] = {
      {std::nullopt, "unrecorded", std::nullopt},
      {std::string(" \n "), "unrecorded", std::nullopt},
      {kNoQuota, "no_ready_account", kNoQuota},
      {std::string("Upstream Rate Limit hit"), "rate_limited", "Upstream Rate Limit hit"},
      {std::string("No."), "other", "No."},
  };
  for (const auto& c : cases) {
    record_remote_refusal(dir.path(), "peer", c.sentence, kNow);
    const RefusalEntry entry = remote_refusals_file(dir.path()).at("peer");
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.detail, c.detail);
  }
  const RefusalEntry entry = remote_refusals_file(dir.path()).at("peer");
  EXPECT_EQ(entry.count, 5u);
  EXPECT_EQ(entry.first, kNow);
}

TEST(RemoteRefusals, CountsUntilASuccessAndRemovesTheEmptyFile) {
  TempDir dir;
  forget_remote_refusal(dir.path(), "peer");
  clear_request_hold(dir.path(), "peer", "r", "/f");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRemoteRefusalsFile));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRemoteRequestHoldsFile));

  record_remote_refusal(dir.path(), "peer", std::string("No."), kNow);
  record_remote_refusal(dir.path(), "b-peer", std::nullopt, kNow + 1);
  EXPECT_EQ(TempDir::read(dir.path() / kRemoteRefusalsFile),
            R"({"b-peer":{"count":1,"first":1800000001,"last":1800000001,"reason":"target_refused","kind":"unrecorded"},)"
            R"("peer":{"count":1,"first":1800000000,"last":1800000000,"reason":"target_refused","detail":"No.","kind":"other"}})");
  forget_remote_refusal(dir.path(), "peer");
  forget_remote_refusal(dir.path(), "b-peer");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRemoteRefusalsFile));

  // A saturated count stays; a record without a kind reads back without one.
  dir.write(kRemoteRefusalsFile, R"({"peer":{"count":4294967295,"first":1,"last":2,"reason":"target_refused"}})");
  EXPECT_FALSE(remote_refusals_file(dir.path()).at("peer").kind);
  record_remote_refusal(dir.path(), "peer", std::nullopt, kNow);
  EXPECT_EQ(remote_refusals_file(dir.path()).at("peer").count, 4294967295u);
  EXPECT_EQ(remote_refusals_file(dir.path()).at("peer").first, 1);

  // An oversized or malformed file reads as empty and is replaced by the next record.
  for (const std::string& bad : {std::string(R"({"peer":{"count":1,"first":1,"last":2,"reason":"x","pad":")") +
                                     std::string(65536, 'p') + "\"}}",
                                 std::string(R"({"peer":{"count":1}})"), std::string(R"({"a":{"count":1,"first":1,"last":2,"reason":"x"}} x)")}) {
    dir.write(kRemoteRefusalsFile, bad);
    EXPECT_TRUE(remote_refusals_file(dir.path()).empty());
    record_remote_refusal(dir.path(), "new", std::nullopt, kNow);
    EXPECT_EQ(remote_refusals_file(dir.path()).size(), 1u);
  }
}

// A key neither record knows is passed over once; given twice in one record, like any repeated
// key, it makes the whole file read as empty.
TEST(RemoteRefusals, UnknownKeysAreSkippedButNeverRepeated) {
  TempDir dir;
  const std::string entry = R"("count":1,"first":1,"last":2,"reason":"target_refused")";
  const std::string hold =
      R"("request":"r","folder":"/f","machine":"peer","count":1,"last":1,"until":2,"kind":"other")";
  const struct {
    std::string extra;
    size_t records;
  } cases[] = {{R"(,"x":1)", 1}, {R"(,"x":1,"x":2)", 0}, {R"(,"count":1)", 0}};
  for (const auto& c : cases) {
    dir.write(kRemoteRefusalsFile, R"({"peer":{)" + entry + c.extra + "}}");
    EXPECT_EQ(remote_refusals_file(dir.path()).size(), c.records) << c.extra;
    dir.write(kRemoteRequestHoldsFile, "[{" + hold + c.extra + "}]");
    EXPECT_EQ(remote_request_holds(dir.path()).size(), c.records) << c.extra;
  }
}

TEST(RemoteRefusals, HoldsBackOffPruneAndCap) {
  TempDir dir;
  const int64_t delays[] = {120, 240, 480, 960, 1920, 3600, 3600};
  for (int64_t delay : delays) {
    const RequestHold hold = remote_refusal_check(dir.path(), "peer", "r1", "/work", kNoQuota, kNow);
    EXPECT_EQ(hold.until - kNow, delay);
    EXPECT_EQ(hold.kind, "no_ready_account");
  }
  EXPECT_EQ(remote_request_holds(dir.path()).size(), 1u);
  // Another folder is another hold; a day after it ended a hold is pruned, one second sooner not.
  remote_refusal_check(dir.path(), "peer", "r1", "/other", std::nullopt, kNow + 3600);
  const int64_t until = kNow + 3600;
  remote_refusal_check(dir.path(), "peer", "r2", "/work", std::nullopt, until + 86399);
  EXPECT_EQ(remote_request_holds(dir.path()).size(), 3u);
  remote_refusal_check(dir.path(), "peer", "r2", "/work", std::nullopt, until + 86400);
  ASSERT_EQ(remote_request_holds(dir.path()).size(), 2u);
  EXPECT_EQ(remote_request_holds(dir.path())[0].folder, "/other");
  clear_request_hold(dir.path(), "peer", "r2", "/work");
  clear_request_hold(dir.path(), "peer", "r1", "/other");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRemoteRequestHoldsFile));
  // A hold's end may be any 64-bit time: one that ended at the earliest is pruned, the latest kept.
  write_request_holds(dir.path(), {RequestHold{"old", "/f", "peer", 1, 0, INT64_MIN, "other", {}},
                                   RequestHold{"ahead", "/f", "peer", 1, 0, INT64_MAX, "other", {}}});
  remote_refusal_check(dir.path(), "peer", "r3", "/f", std::nullopt, kNow);
  ASSERT_EQ(remote_request_holds(dir.path()).size(), 2u);
  EXPECT_EQ(remote_request_holds(dir.path())[0].request, "ahead");
  clear_request_hold(dir.path(), "peer", "ahead", "/f");
  clear_request_hold(dir.path(), "peer", "r3", "/f");

  // The 501st distinct hold drops the one recorded longest ago.
  std::vector<RequestHold> holds;
  for (int i = 0; i < 500; ++i) {
    holds.push_back(RequestHold{"r" + std::to_string(i), "/f", "peer", 1, kNow + 1000 - i, kNow + 2000, "other", {}});
  }
  write_request_holds(dir.path(), holds);
  remote_refusal_check(dir.path(), "peer", "new", "/f", std::nullopt, kNow + 2000);
  holds = remote_request_holds(dir.path());
  ASSERT_EQ(holds.size(), 500u);
  EXPECT_EQ(holds.front().request, "r498");
  EXPECT_EQ(holds.back().request, "new");
}

TEST(RemoteRefusals, AHoldOfTheSameRequestFolderAndMachineHoldsUntilItsEnd) {
  TempDir dir;
  EXPECT_FALSE(check_remote_request_hold(dir.path(), "peer", "r", "/f", kNow)) << "no file, no hold";
  write_request_holds(dir.path(), {RequestHold{"r", "/f", "other", 1, kNow, kNow + 100, "elsewhere", {}},
                                   RequestHold{"r", "/f", "peer", 1, kNow, kNow + 1, "first", {}},
                                   RequestHold{"r", "/f", "peer", 2, kNow, kNow + 50, "second", {}}});
  // The first matching hold in the file answers; one whose end is now no longer holds.
  std::optional<RequestHold> held = check_remote_request_hold(dir.path(), "peer", "r", "/f", kNow);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, "first");
  held = check_remote_request_hold(dir.path(), "peer", "r", "/f", kNow + 1);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, "second");
  EXPECT_FALSE(check_remote_request_hold(dir.path(), "peer", "r", "/f", kNow + 50));
  // Another machine, request or folder is another hold.
  EXPECT_FALSE(check_remote_request_hold(dir.path(), "third", "r", "/f", kNow));
  EXPECT_FALSE(check_remote_request_hold(dir.path(), "peer", "r2", "/f", kNow));
  EXPECT_FALSE(check_remote_request_hold(dir.path(), "peer", "r", "/g", kNow));
}

}  // namespace
}  // namespace lanternwick
