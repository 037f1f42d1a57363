// "error-counts.json" and the event log's error tally that feeds it.
#include "core/log/error_counts.h"

#include <gtest/gtest.h>

#include "core/log/event_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(ErrorCounts, WritesInOrderReadsBackAndRemovesWhenEmpty) {
  testing::TempDir dir;
  const auto file = dir / kErrorCountsFile;
  EXPECT_TRUE(read_error_counts(file).empty());
  const ErrorDays days = {{20'000, {{"usage_check", {{"unreachable", 3}, {"http_error", 1}}}}},
                          {-1, {{"hard_exit", {{"logged", 1}}}}}};
  write_error_counts(file, days);
  EXPECT_EQ(testing::TempDir::read(file),
            R"({"days":{"-1":{"hard_exit":{"logged":1}},"20000":{"usage_check":{"http_error":1,"unreachable":3}}}})");
  EXPECT_EQ(read_error_counts(file), days);
  write_error_counts(file, {});
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ErrorCounts, AnyBrokenRuleReadsAsEmpty) {
  testing::TempDir dir;
  for (const char* text : {R"({"days":{}})", R"({"days":{"today":{"a":{"b":1}}}})", R"({"days":{"1":{"a":{"b":1.5}}}})",
                           R"({"days":{"1":{"a":{"b":1}}},"days":{}})", R"({"other":1})", R"({"days":{"1":{"a":{"b":1}}}} x)"}) {
    dir.write(kErrorCountsFile, text);
    EXPECT_TRUE(read_error_counts(dir / kErrorCountsFile).empty()) << text;
  }
}

TEST(ErrorTally, TakenWholeAndPutBackUnderTheErrorCountsLock) {
  ManualClock clock(86'400 * 3 + 5);
  EventLog log(clock);
  log.log("usage_check", std::vector<EventField>{{"outcome", "unreachable"}});
  log.log("usage_check", std::vector<EventField>{{"outcome", "unreachable"}});
  log.log("select", {});
  const ProblemCounts expected = {{{3, "usage_check", "unreachable"}, 2}};
  MutexLock held(log.error_counts_lock());
  const ProblemCounts taken = log.take_problem_counts();
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(log.problem_counts().empty());
  log.log("usage_check", std::vector<EventField>{{"outcome", "unreachable"}});
  log.put_back_problem_counts(taken);
  EXPECT_EQ(log.problem_counts(), (ProblemCounts{{{3, "usage_check", "unreachable"}, 3}}));
}

}  // namespace
}  // namespace lanternwick
