// "continuity.jsonl" keeps the newest 2000 records, drops damaged lines on the next write and
// writes every record with its keys sorted.
#include "core/continuity/continuity_journal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::continuity {
namespace {

using testing::TempDir;

json::Value record(int64_t at) {
  return json::Value::object({{"kind", json::Value::string("step")}, {"at", json::Value::signed_integer(at)}});
}

std::string file_text(const TempDir& dir) {
  std::ifstream in(dir.path() / kContinuityJournalFile);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ContinuityJournal, KeepsTheNewestTwoThousand) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 1999; ++i) lines += R"({"at":)" + std::to_string(i) + R"(,"kind":"step"})" "\n";
  dir.write(kContinuityJournalFile, lines);
  ASSERT_TRUE(append_continuity_journal(dir.path(), {record(5000), record(5001), record(5002)}).ok());
  const auto records = read_continuity_journal(dir.path());
  ASSERT_EQ(records.size(), 2000u);
  EXPECT_EQ(json::write_value(records.front()), R"({"at":2,"kind":"step"})");
  EXPECT_EQ(json::write_value(records.back()), R"({"at":5002,"kind":"step"})");
}

TEST(ContinuityJournal, SkipsDamagedLinesAndSortsKeys) {
  TempDir dir;
  dir.write(kContinuityJournalFile, "{\"at\":1,\"kind\":\"step\"}\r\n{\"at\":2,\"ki\n\n{\"at\":3,\"kind\":\"hold\"}\n");
  ASSERT_EQ(read_continuity_journal(dir.path()).size(), 2u);
  json::Value unsorted = json::Value::object({{"pool", json::Value::string("A")},
                                              {"kind", json::Value::string("wait_open")},
                                              {"at", json::Value::signed_integer(4)},
                                              {"skipped", json::Value::array({json::Value::object(
                                                              {{"why", json::Value::string("x")},
                                                               {"rung", json::Value::string("lend")}})})}});
  ASSERT_TRUE(append_continuity_journal(dir.path(), {unsorted}).ok());
  EXPECT_EQ(file_text(dir),
            "{\"at\":1,\"kind\":\"step\"}\n{\"at\":3,\"kind\":\"hold\"}\n"
            "{\"at\":4,\"kind\":\"wait_open\",\"pool\":\"A\",\"skipped\":[{\"rung\":\"lend\",\"why\":\"x\"}]}\n");
}

TEST(ContinuityJournal, NoRecordsLeavesTheFileAlone) {
  TempDir dir;
  ASSERT_TRUE(append_continuity_journal(dir.path(), {}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kContinuityJournalFile));
}

}  // namespace
}  // namespace lanternwick::continuity
