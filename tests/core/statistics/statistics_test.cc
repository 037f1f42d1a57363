// The statistics record: merging batches, the recent buckets, the lookups and the retention.
#include "core/statistics/statistics.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

constexpr int64_t kAt = 1'797'502'050;      // 2026-12-17 10:07:30 UTC
constexpr int64_t kBucket = 1'797'501'600;  // 10:00:00
constexpr int64_t kDay = 86'400;

std::string key(const std::string& day, const std::string& account = "acct-1", const std::string& session = "",
                const std::string& folder = "/src/app") {
  return statistics_key({day, account, "default", "claude-code", folder, session});
}

TEST(Statistics, MergeSplitsSessionKeysBetweenTalliesAndSessions) {
  Statistics statistics;
  statistics.merge({{key("2026-12-17", "acct-1", "s-1"), {.requests = 2, .ok = 2, .input_tokens = 10}},
                    {key("2026-12-17", "acct-1", "s-2"), {.requests = 1, .limited = 1}},
                    {key("2026-12-17", "acct-2"), {.requests = 1, .failed = 1}},
                    {"2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app\ta b", {.requests = 9}},
                    {"too\tfew\tfields", {.requests = 9}}},
                   kAt);
  auto content = statistics.content();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->tallies, (std::map<std::string, Tally>{
                                  {key("2026-12-17"), {.requests = 3, .ok = 2, .limited = 1, .input_tokens = 10}},
                                  {key("2026-12-17", "acct-2"), {.requests = 1, .failed = 1}}}));
  EXPECT_EQ(content->sessions, (std::map<std::string, Tally>{
                                   {"2026-12-17\ts-1", {.requests = 2, .ok = 2, .input_tokens = 10}},
                                   {"2026-12-17\ts-2", {.requests = 1, .limited = 1}}}));
  EXPECT_TRUE(statistics.dirty());
  // The merge filled the 10:00 bucket: a 900-second window at 10:07:30 sees it whole.
  EXPECT_EQ(statistics.recent_counts(900, kAt, false),
            (GroupAccountCounts{{{"default", "acct-1"}, {3, 1}}, {{"default", "acct-2"}, {1, 0}}}));
}

TEST(Statistics, EmptyBatchLeavesTheRecordClean) {
  Statistics statistics;
  statistics.merge({}, kAt);
  EXPECT_FALSE(statistics.dirty());
}

TEST(Statistics, BucketsOlderThanSevenHoursGoAtTheNextMerge) {
  Statistics statistics;
  const std::string k = key("2026-12-17");
  statistics.merge({{k, {.requests = 1}}}, kBucket - 900);         // bucket at 09:45
  statistics.merge({{k, {.requests = 2}}}, kBucket);               // bucket at 10:00
  statistics.merge({{k, {.requests = 4}}}, kBucket + 25'200);      // 10:00 is exactly 7 hours old
  EXPECT_EQ(statistics.recent_counts(30'000, kBucket + 25'200, false).at({"default", "acct-1"}).requests, 6u);
  statistics.merge({{k, {.requests = 8}}}, kBucket + 25'201);
  EXPECT_EQ(statistics.recent_counts(30'000, kBucket + 25'201, false).at({"default", "acct-1"}).requests, 12u);
}

TEST(Statistics, RecentCountsTakeWholeBucketsAndFallBackToDayTallies) {
  // Loaded a minute ago with yesterday's and today's tallies; no request since.
  StatisticsContent loaded;
  loaded.tallies[key("2026-12-16")] = {.requests = 5, .limited = 2};
  loaded.tallies[key("2026-12-17")] = {.requests = 1};
  loaded.tallies[key("2026-12-15")] = {.requests = 100};
  Statistics statistics(loaded, kAt - 60);
  statistics.merge({{key("2026-12-17"), {.requests = 3, .limited = 3}}}, kAt);

  EXPECT_EQ(statistics.recent_counts(900, kAt, false), (GroupAccountCounts{{{"default", "acct-1"}, {3, 3}}}));
  // A bucket that starts after now (the clock went back) is not counted.
  EXPECT_TRUE(statistics.recent_counts(900, kBucket - 1, false).empty());
  // The record is younger than the day's window: the day tallies of yesterday and today (9, 5)
  // are larger than the buckets (3, 3).
  EXPECT_EQ(statistics.recent_counts(kDay, kAt, true), (GroupAccountCounts{{{"default", "acct-1"}, {9, 5}}}));
  // More than a day after loading the buckets alone count.
  EXPECT_EQ(statistics.recent_counts(kDay, kAt - 60 + kDay + 1, true),
            (GroupAccountCounts{{{"default", "acct-1"}, {3, 3}}}));
}

TEST(Statistics, PastDaysNeverCountTodayAndReachBackComparesTheOldestDay) {
  StatisticsContent loaded;
  loaded.tallies[key("2026-12-15")] = {.requests = 1};
  loaded.tallies[key("2026-12-16")] = {.requests = 2, .limited = 1};
  loaded.tallies[key("2026-12-17")] = {.requests = 4};
  loaded.tallies["2026-12-16\tacct-1\tdefault\tcli"] = {.requests = 8};  // four fields: no folder
  Statistics statistics(loaded, kAt);
  EXPECT_EQ(statistics.past_days_counts(1, kAt), (GroupAccountCounts{{{"default", "acct-1"}, {10, 1}}}));
  EXPECT_EQ(statistics.past_days_counts(2, kAt), (GroupAccountCounts{{{"default", "acct-1"}, {11, 1}}}));
  EXPECT_TRUE(statistics.statistics_reach_back(2, kAt));
  EXPECT_FALSE(statistics.statistics_reach_back(3, kAt));
  EXPECT_FALSE(Statistics().statistics_reach_back(1, kAt));
}

TEST(Statistics, RetentionKeepsNinetyDaysAndTheNewestEntries) {
  StatisticsContent content;
  content.tallies[key("2026-09-19")] = {.requests = 1};  // 89 days before 2026-12-17: kept
  content.tallies[key("2026-09-18", "acct-1", "", "/old")] = {.requests = 1};  // 90 days: gone
  content.tallies["not a key"] = {.requests = 1};
  content.sessions["2026-09-19\ts-1"] = {.requests = 1};
  content.sessions["2026-09-18\ts-1"] = {.requests = 1};
  content.sessions["2026-12-170\ts-1"] = {.requests = 1};
  content.names = {{"/src/app", "app"}, {"/old", "old"}};
  retain_statistics(content, kAt);
  EXPECT_EQ(content.tallies.size(), 1u);
  EXPECT_TRUE(content.tallies.contains(key("2026-09-19")));
  EXPECT_EQ(content.sessions.size(), 1u);
  EXPECT_TRUE(content.sessions.contains("2026-09-19\ts-1"));
  EXPECT_EQ(content.names, (std::map<std::string, std::string>{{"/src/app", "app"}}));

  StatisticsContent full;
  for (size_t i = 0; i <= kMaxTallies; ++i) full.tallies[key("2026-12-17", "acct-" + std::to_string(100'000 + i))] = {};
  retain_statistics(full, kAt);
  EXPECT_EQ(full.tallies.size(), kMaxTallies);
  EXPECT_FALSE(full.tallies.contains(key("2026-12-17", "acct-100000")));
}

}  // namespace
}  // namespace lanternwick
