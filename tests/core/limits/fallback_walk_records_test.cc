// The walk records file: the exact line of a record, the cap of 200 newest records, and the
// tolerant reader that drops damaged lines and unsafe or over-large files at the next write.
#include "core/limits/fallback_walk_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kExhausted[] =
    R"({"at":5,"event":"runner-exhausted","basis":"host-order","workflow":"wf_0123456789abcdef","unattended":true,)"
    R"("passed_over":[{"agent":"cursor-cli","runner_kind":"cursor-agent","probe":"not-admitted",)"
    R"("detail":"agent_not_automatic_yet"},{"agent":"claude-code","runner_kind":"claude-code","probe":"refused",)"
    R"("detail":"offer_refused"}]})";

FallbackWalk walk_at(int64_t at) {
  return build_fallback_walk(at, "wf_0123456789abcdef", {{"hermes", "launch_failed"}}, std::nullopt);
}

void write_private(const TempDir& dir, const std::string& name, const std::string& text) {
  fs::permissions(dir.write(name, text), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FallbackWalkRecords, WritesOneExactLineAndReadsItBack) {
  TempDir dir;
  EXPECT_TRUE(read_fallback_walks(dir.path(), 20).empty());
  const FallbackWalk walk = build_fallback_walk(
      5, "wf_0123456789abcdef", {{"cursor-cli", "agent_not_automatic_yet"}, {"claude-code", "offer_refused"}},
      std::nullopt);
  ASSERT_TRUE(record_fallback_walk(dir.path(), walk).ok());
  EXPECT_EQ(TempDir::read(dir / kFallbackWalksFile), std::string(kExhausted) + "\n");
  EXPECT_EQ((fs::status(dir / kFallbackWalksFile).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<FallbackWalk> back = read_fallback_walks(dir.path(), 20);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], walk);

  // A selected step is written last, with its route as the account.
  const FallbackWalk selected = build_fallback_walk(6, "wf_1", {}, std::pair{"cursor-cli", "acct"});
  EXPECT_EQ(fallback_walk_line(selected),
            R"({"at":6,"event":"runner-selected","basis":"host-order","workflow":"wf_1","unattended":true,)"
            R"("passed_over":[],"selected":{"agent":"cursor-cli","runner_kind":"cursor-agent","account_id":"acct",)"
            R"("spawned":true}})");
}

TEST(FallbackWalkRecords, CutsLongWordsAndClassesReasons) {
  const std::string agent(70, 'a');
  const FallbackWalk walk =
      build_fallback_walk(1, std::string(80, 'w'), {{agent, "launch_failed"}, {"kiro-cli", "odd word"}}, std::nullopt);
  EXPECT_EQ(walk.workflow, std::string(64, 'w'));
  EXPECT_EQ(walk.passed_over[0].agent, std::string(64, 'a'));
  EXPECT_EQ(walk.passed_over[0].runner_kind, agent);
  EXPECT_EQ(walk.passed_over[0].probe, "spawn-failed");
  EXPECT_EQ(walk.passed_over[1].runner_kind, "kiro");
  EXPECT_EQ(walk.passed_over[1].probe, "refused");
  const struct {
    const char* reason;
    const char* probe;
  } probes[] = {{"not_installed", "not-installed"},  {"spend_unknown", "quota-unknown"},
                {"quota_unknown", "quota-unknown"},  {"ceilings_unreadable", "quota-unknown"},
                {"sign_in_required", "not-connected"}, {"agent_not_automatic_yet", "not-admitted"},
                {"offer_refused", "refused"},        {"Not_installed", "refused"}};
  for (const auto& row : probes) EXPECT_EQ(walk_probe(row.reason), row.probe) << row.reason;
}

TEST(FallbackWalkRecords, ReadsLinesTolerantly) {
  const std::string passed = R"([{"agent":"a","runner_kind":"a","probe":"refused","detail":"x"}])";
  const struct {
    std::string line;
    bool readable;
  } cases[] = {
      {kExhausted, true},
      {std::string("  ") + kExhausted + " \t", true},
      {R"({"at":1,"event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":[],"extra":[1]})", true},
      {R"({"at":1,"event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":[],"selected":null})", true},
      {R"([1,"e","b","w",true,[],null])", true},
      {R"({"at":1,"event":"e","workflow":"w","unattended":true,"passed_over":[]})", false},
      {R"({"at":1,"at":1,"event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":[]})", false},
      {R"({"at":"1","event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":[]})", false},
      {R"({"at":1,"event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":[{"agent":"a",)"
       R"("runner_kind":"a","detail":"x"}]})",
       false},
      {R"({"at":1,"event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":)" + passed +
           R"(,"selected":{"agent":"a","runner_kind":"a","account_id":"i"}})",
       false},
      {std::string(kExhausted) + " x", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fallback_walk_line(c.line).has_value(), c.readable) << c.line;
  EXPECT_FALSE(read_fallback_walk_line(
                   R"({"at":1,"event":"e","basis":"b","workflow":"w","unattended":true,"passed_over":[],"selected":null})")
                   ->selected);
}

TEST(FallbackWalkRecords, KeepsTheNewest200AndDropsDamagedLines) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 200; ++i) text += fallback_walk_line(walk_at(i)) + (i == 100 ? "\r\n" : "\n");
  write_private(dir, kFallbackWalksFile, text);
  EXPECT_EQ(read_fallback_walks(dir.path(), 200).size(), 200u);
  ASSERT_TRUE(record_fallback_walk(dir.path(), walk_at(201)).ok());
  std::vector<FallbackWalk> walks = read_fallback_walks(dir.path(), 500);
  ASSERT_EQ(walks.size(), 200u);
  EXPECT_EQ(walks.front().at, 2);
  EXPECT_EQ(walks.back().at, 201);
  EXPECT_EQ(read_fallback_walks(dir.path(), 5).front().at, 197);

  // A damaged line is skipped and gone after the next write; the records around it stay.
  write_private(dir, kFallbackWalksFile, fallback_walk_line(walk_at(1)) + "\n{\"at\":\n" +
                                              fallback_walk_line(walk_at(2)) + "\n");
  ASSERT_TRUE(record_fallback_walk(dir.path(), walk_at(3)).ok());
  EXPECT_EQ(TempDir::read(dir / kFallbackWalksFile), fallback_walk_line(walk_at(1)) + "\n" +
                                                         fallback_walk_line(walk_at(2)) + "\n" +
                                                         fallback_walk_line(walk_at(3)) + "\n");
}

TEST(FallbackWalkRecords, AnOverLargeOrUnsafeFileReadsAsNoneAndIsReplaced) {
  TempDir dir;
  std::string big;
  while (big.size() < 600 * 1024) big += fallback_walk_line(walk_at(1)) + "\n";
  write_private(dir, kFallbackWalksFile, big);
  EXPECT_TRUE(read_fallback_walks(dir.path(), 20).empty());
  ASSERT_TRUE(record_fallback_walk(dir.path(), walk_at(7)).ok());
  EXPECT_EQ(TempDir::read(dir / kFallbackWalksFile), fallback_walk_line(walk_at(7)) + "\n");

  // A link is never followed.
  TempDir other;
  write_private(other, "walks", fallback_walk_line(walk_at(1)) + "\n");
  fs::remove(dir / kFallbackWalksFile);
  fs::create_symlink(other / "walks", dir / kFallbackWalksFile);
  EXPECT_TRUE(read_fallback_walks(dir.path(), 20).empty());
}

}  // namespace
}  // namespace lanternwick
