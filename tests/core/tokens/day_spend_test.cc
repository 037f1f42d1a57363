// The day's pay-per-token spend: entries per day, notices, "tokens-spend.json" and
// the restoration at start from that file and today's statistics.
#include "core/tokens/day_spend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/statistics/statistics_file.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kAt = 1'797'502'050;  // 2026-12-17 10:07:30 UTC
constexpr int64_t kMidnight = 1'797'552'000;  // 2026-12-18 00:00:00 UTC

TEST(DaySpend, CountsOnlyForItsOwnDay) {
  TokenSpendState state;
  EXPECT_FALSE(state.add_answer_spend("team", kMidnight - 1, 700, std::nullopt));
  state.add_answer_spend("team", kMidnight - 1, 300, std::nullopt);
  EXPECT_EQ(state.day_spend("team", kMidnight - 1), 1'000u);
  EXPECT_EQ(state.day_spend("team", kMidnight), 0u);
  // The first cost of the new day replaces yesterday's amount.
  state.add_answer_spend("team", kMidnight, 50, std::nullopt);
  EXPECT_EQ(state.day_spend("team", kMidnight), 50u);
  state.add_answer_spend("team", kMidnight, UINT64_MAX, std::nullopt);
  EXPECT_EQ(state.day_spend("team", kMidnight), UINT64_MAX);
}

TEST(DaySpend, QueuesOneNoticePerKeyAndDayAndAtMost64) {
  TokenSpendState state;
  for (int i = 0; i < 65; ++i) state.note_ceiling_reached("pool-" + std::to_string(i), kAt, 100, 1'000'000);
  state.note_ceiling_reached("pool-0", kAt, 100, 2'000'000);
  auto notices = state.take_notices();
  ASSERT_EQ(notices.size(), 64u);
  EXPECT_EQ(notices[0], (CeilingNotice{"pool-0", 1'000'000, 100}));
  // pool-64 did not fit, yet counts as noticed today; tomorrow is a new day.
  state.note_ceiling_reached("pool-64", kAt, 100, 1'000'000);
  EXPECT_TRUE(state.take_notices().empty());
  state.note_ceiling_reached("pool-64", kAt + 86'400, 100, 1'000'000);
  EXPECT_EQ(state.take_notices().size(), 1u);
}

TEST(DaySpend, SavesPersistedKeysOfTheLatestDayOnlyWhenChanged) {
  TempDir data;
  TokenSpendState state;
  state.save();  // no recording gave a folder yet: nothing written
  EXPECT_FALSE(std::filesystem::exists(data / kTokenSpendFileName));

  state.add_answer_spend("token-step", kAt, 9, std::nullopt);  // kept in memory only
  EXPECT_TRUE(state.add_answer_spend("tok", kAt, 1'234, data.path()));
  state.save();
  EXPECT_EQ(TempDir::read(data / kTokenSpendFileName), "{\"day\":\"2026-12-17\",\"pools\":{\"tok\":1234},\"version\":1}");

  // Nothing changed since the last good save: nothing written.
  std::filesystem::remove(data / kTokenSpendFileName);
  state.save();
  EXPECT_FALSE(std::filesystem::exists(data / kTokenSpendFileName));

  // A later day in the map leaves the persisted key of an older day out.
  state.add_answer_spend("other", kMidnight, 5, std::nullopt);
  state.add_answer_spend("tok", kAt, 1, data.path());
  state.save();
  EXPECT_EQ(TempDir::read(data / kTokenSpendFileName), "{\"day\":\"2026-12-18\",\"pools\":{},\"version\":1}");
}

TEST(DaySpend, FailedSaveIsRetriedAtMostEveryFiveSeconds) {
  TempDir data;
  const auto blocked = data.write("not-a-folder", "x");  // a file where the data folder should be
  TokenSpendState state;
  state.add_answer_spend("tok", kAt, 1, blocked);
  state.save();
  EXPECT_TRUE(state.save_failed());

  int retries = 0;
  auto retry = [&] { ++retries; };
  EXPECT_EQ(state.health(kAt, retry), TokenSpendState::Health::save_failed);
  EXPECT_EQ(state.health(kAt + 4, retry), TokenSpendState::Health::save_failed);
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(state.health(kAt + 5, retry), TokenSpendState::Health::save_failed);
  EXPECT_EQ(retries, 2);

  // The next good save clears the failure.
  std::filesystem::remove(blocked);
  std::filesystem::create_directory(blocked);
  std::filesystem::permissions(blocked, std::filesystem::perms::owner_all);
  state.save();
  EXPECT_EQ(state.health(kAt + 6, retry), TokenSpendState::Health::ok);
}

class LoadDaySpend : public ::testing::Test {
 protected:
  void spend_file(const std::string& text) { data_.write(kTokenSpendFileName, text); }
  void statistics_file(const std::string& text) { data_.write(kStatisticsFileName, text); }
  std::shared_ptr<TokenSpendState> load() { return load_day_spend(data_.path(), kAt); }
  static std::string tally(const std::string& key, uint64_t cost) {
    return "\"" + key + "\":{\"requests\":1,\"cost_micros\":" + std::to_string(cost) + "}";
  }
  TempDir data_;
};

TEST_F(LoadDaySpend, TakesTheLargerOfFileAndTodaysStatistics) {
  spend_file(R"({"day":"2026-12-17","pools":{"tok":3000000,"low":900,"bad":-1},"version":7})");
  statistics_file("{\"version\":1,\"tallies\":{" + tally("2026-12-17\\tacct-1\\ttok\\tclaude-code\\t/a", 5'000'000) +
                  "," + tally("2026-12-17\\topenrouter\\tlow\\tclaude-code\\t", 40'000) + "," +
                  tally("2026-12-16\\tacct-1\\ttok\\tclaude-code\\t/a", 7'000'000) + "," +
                  tally("not a key", 1) + "}}");
  auto state = load();
  EXPECT_EQ(state->day_spend("tok", kAt), 5'000'000u);
  EXPECT_EQ(state->day_spend("low", kAt), 40'000u);
  EXPECT_EQ(state->day_spend(kTokenStepSpendKey, kAt), 40'000u);
  EXPECT_EQ(state->day_spend("bad", kAt), 0u);
  EXPECT_EQ(state->health(kAt, [] {}), TokenSpendState::Health::ok);
}

TEST_F(LoadDaySpend, UnreadableFilesBlockTheDayUnlessTheSpendFileGaveIt) {
  struct Case {
    const char* name;
    std::optional<std::string> spend, statistics;
    bool blocked;
  };
  const std::string today = R"({"day":"2026-12-17","pools":{"tok":1}})";
  const std::string yesterday = R"({"day":"2026-12-16","pools":{"tok":1}})";
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, false},
      {"spend file not JSON", std::string("{"), std::nullopt, true},
      {"statistics not JSON, spend file of today", today, std::string("nope"), false},
      {"statistics not JSON, spend file of yesterday", yesterday, std::string("nope"), true},
      {"statistics not JSON, no spend file", std::nullopt, std::string("nope"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / kTokenSpendFileName);
    std::filesystem::remove(data_ / kStatisticsFileName);
    if (c.spend) spend_file(*c.spend);
    if (c.statistics) statistics_file(*c.statistics);
    auto state = load();
    EXPECT_EQ(state->health(kAt, [] {}), c.blocked ? TokenSpendState::Health::read_failed : TokenSpendState::Health::ok);
    EXPECT_EQ(state->health(kMidnight, [] {}), TokenSpendState::Health::ok);  // only for the day it failed
    if (c.spend == yesterday) { EXPECT_EQ(state->day_spend("tok", kAt), 0u); }
  }
}

}  // namespace
}  // namespace lanternwick
