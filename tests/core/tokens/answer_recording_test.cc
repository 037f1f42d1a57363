// What an ended answer leaves behind: cost, day spend, journal line and token tallies.
#include "core/tokens/answer_recording.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kAt = 1'797'502'050;  // 2026-12-17 10:07:30 UTC
const std::string kTallyKey = "2026-12-17\tacct-1\tteam\tclaude-code\t/src/app";

class AnswerRecordingTest : public ::testing::Test {
 protected:
  AnswerRecording recording(const std::string& answer, bool price = true) {
    AnswerRecording r;
    r.account_id = "acct-1";
    r.statistics_key = {.at = kAt, .account = "acct-1", .pool = "team", .client = "claude-code", .folder = "/src/app"};
    r.spend_key = "team";
    r.usage = UsageRecord{};
    feed_answer_chunk(*r.usage, answer);
    r.tallies = tallies_.get();
    r.token_spend = spend_.get();
    r.price = price;
    return r;
  }
  Tally tally(const std::string& key = kTallyKey) {
    auto taken = tallies_->take();
    return taken.count(key) ? taken[key] : Tally{};
  }

  TempDir data_;
  std::shared_ptr<PendingTallies> tallies_ = std::make_shared<PendingTallies>();
  std::shared_ptr<TokenSpendState> spend_ = std::make_shared<TokenSpendState>();
};

const char kSonnet[] = R"({"model":"claude-sonnet-4-6","usage":{"input_tokens":1000,"output_tokens":1000}})";

TEST_F(AnswerRecordingTest, UnpricedAnswerAddsTokensOnly) {
  AnswerRecording r = recording(R"({"usage":{"input_tokens":1000,"output_tokens":200}})", /*price=*/false);
  const RecordedAnswer done = record_answer_usage(r, kAt);
  EXPECT_TRUE(done.recorded);
  EXPECT_FALSE(done.cost.has_value());
  EXPECT_EQ(tally(), (Tally{.input_tokens = 1000, .output_tokens = 200}));  // no request counted here
  EXPECT_EQ(spend_->day_spend("team", kAt), 0u);
}

TEST_F(AnswerRecordingTest, PricedAnswerAddsSpendAndCostOnce) {
  AnswerRecording r = recording(kSonnet);
  r.persist_folder = data_.path();
  const RecordedAnswer done = record_answer_usage(r, kAt);
  EXPECT_TRUE(done.save_spend);
  EXPECT_EQ(spend_->day_spend("team", kAt), 18'000u);
  EXPECT_FALSE(record_answer_usage(r, kAt).recorded);  // the end, then the drop: once
  EXPECT_EQ(spend_->day_spend("team", kAt), 18'000u);
  EXPECT_EQ(tally(), (Tally{.input_tokens = 1000, .output_tokens = 1000, .cost_micros = 18'000}));

  // Outside the pay-per-token group the spend is kept in memory only.
  AnswerRecording other = recording(kSonnet);
  EXPECT_FALSE(record_answer_usage(other, kAt).save_spend);
  EXPECT_EQ(spend_->day_spend("team", kAt), 36'000u);
}

TEST_F(AnswerRecordingTest, TokenStepAnswerWritesAJournalLine) {
  AnswerRecording r = recording(R"({"model":"z-ai/glm-5.3","usage":{"input_tokens":1000,"output_tokens":10}})");
  r.account_id.clear();
  r.statistics_key.account = "openrouter";
  r.spend_key = kTokenStepSpendKey;
  r.journal = {data_.path(), TokenJournalEntry{.at = kAt, .pool = "team"}};
  record_answer_usage(r, kAt);
  EXPECT_EQ(spend_->day_spend(kTokenStepSpendKey, kAt), 15'750u);
  EXPECT_NE(TempDir::read(data_ / kTokenJournalFileName).find("\"cost_micros\":15750,"), std::string::npos);
  EXPECT_EQ(tally("2026-12-17\topenrouter\tteam\tclaude-code\t/src/app"),
            (Tally{.input_tokens = 1000, .output_tokens = 10, .cost_micros = 15'750, .cost_estimated = 1}));
}

TEST_F(AnswerRecordingTest, AnswerWithoutTokensOrWithoutUsageRecordsNothing) {
  AnswerRecording empty = recording("{\"usage\":{}}");
  EXPECT_TRUE(record_answer_usage(empty, kAt).recorded);
  EXPECT_TRUE(tallies_->take().empty());

  AnswerRecording failed = recording(kSonnet);
  failed.usage.reset();  // a failed upstream status carries no usage record
  EXPECT_FALSE(record_answer_usage(failed, kAt).recorded);
  EXPECT_TRUE(tallies_->take().empty());
}

}  // namespace
}  // namespace lanternwick
