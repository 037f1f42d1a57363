#include "core/limits/capacity_signals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

Signal signal(int64_t at, std::string kind, std::string pool, std::optional<std::string> provider = std::nullopt,
              std::optional<uint16_t> status = std::nullopt, std::optional<bool> critical = std::nullopt) {
  return Signal{at, std::move(kind), std::move(pool), std::move(provider), status, critical};
}

std::vector<Signal> recorded(const TempDir& dir) {
  return read_capacity_signals(TempDir::read(dir / kCapacitySignalsFile));
}

TEST(CapacitySignals, InvalidSignalsAreNotRecorded) {
  TempDir dir;
  const Signal bad[] = {
      signal(1, "refused", std::string(201, 'a')), signal(1, "refused", "a b"), signal(1, "refused", ""),
      signal(1, "Refused", "default"),             signal(0, "refused", "default"),
  };
  for (const Signal& s : bad) {
    EXPECT_FALSE(signal_is_valid(s)) << s.kind << " " << s.pool;
    record_capacity_signal(dir.path(), s);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / kCapacitySignalsFile));
  EXPECT_TRUE(signal_is_valid(signal(1, "no_account", std::string(200, '.'), std::nullopt, std::nullopt, true)));
}

TEST(CapacitySignals, WritesPresentKeysInOrderPrivately) {
  TempDir dir;
  record_capacity_signal(dir.path(), {5, "tokens_failed", "team:x@y_z", std::nullopt, 402, std::nullopt});
  record_capacity_signal(dir.path(), {6, "no_account", "machine:m1:default", "codex", std::nullopt, false});
  EXPECT_EQ(TempDir::read(dir / kCapacitySignalsFile),
            "{\"at\":5,\"kind\":\"tokens_failed\",\"pool\":\"team:x@y_z\",\"status\":402}\n"
            "{\"at\":6,\"kind\":\"no_account\",\"pool\":\"machine:m1:default\",\"provider\":\"codex\","
            "\"critical\":false}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / kCapacitySignalsFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CapacitySignals, KeepsNewestFiveHundredAndDropsDamagedLines) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 500; ++i) {
    text += "{\"at\":" + std::to_string(i) + ",\"kind\":\"refused\",\"pool\":\"p\"}\n";
    if (i == 10) text += "not json\n{\"at\":1,\"kind\":\"refused\"}\n{\"at\":1,\"at\":2,\"kind\":\"refused\",\"pool\":\"p\"}\n";
  }
  dir.write(kCapacitySignalsFile, text);
  ::chmod((dir / kCapacitySignalsFile).c_str(), 0600);
  record_capacity_signal(dir.path(), signal(501, "refused", "p"));
  auto kept = recorded(dir);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().at, 2);
  EXPECT_EQ(kept.back().at, 501);
  // Any key given twice spoils its line, one the reader does not know too.
  EXPECT_TRUE(read_capacity_signals("{\"at\":5,\"kind\":\"refused\",\"pool\":\"g\",\"x\":1,\"x\":2}\n").empty());
}

TEST(CapacitySignals, NeverGrowsPastTheByteLimit) {
  TempDir dir;
  const std::string provider(1300, 'p');
  std::string text;
  for (int i = 1; i <= 193; ++i) {
    text += "{\"at\":" + std::to_string(i) + ",\"kind\":\"refused\",\"pool\":\"g\",\"provider\":\"" + provider + "\"}\n";
  }
  ASSERT_LT(text.size(), 262144u);
  ASSERT_GT(text.size() + text.size() / 193, 262144u) << "one more line goes over the limit";
  dir.write(kCapacitySignalsFile, text);
  ::chmod((dir / kCapacitySignalsFile).c_str(), 0600);
  record_capacity_signal(dir.path(), signal(194, "refused", "g", provider));
  const std::string rewritten = TempDir::read(dir / kCapacitySignalsFile);
  EXPECT_LE(rewritten.size(), 262144u);
  auto kept = read_capacity_signals(rewritten);
  ASSERT_EQ(kept.size(), 193u) << "the oldest whole line went";
  EXPECT_EQ(kept.front().at, 2);
  EXPECT_EQ(kept.back().at, 194);
}

TEST(SignalPacing, OnePerGroupAndKindInSixHundredSeconds) {
  TempDir dir;
  SignalPacing pacing(dir.path());
  pacing.signal_refused("a", 1000);
  pacing.signal_refused("a", 1599);  // 599 s later: paced
  pacing.signal_refused("b", 1599);  // another group
  pacing.signal_refused("a", 1600);  // 600 s after the first
  pacing.signal_refused("a", 1500);  // a clock that went back
  pacing.signal_tokens_failed("a", 402, 1600);  // another kind
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Signal& s : recorded(dir)) got.emplace_back(s.kind + ":" + s.pool, s.at);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"refused:a", 1000}, {"refused:b", 1599}, {"refused:a", 1600}, {"tokens_failed:a", 1600}}));
  EXPECT_EQ(recorded(dir).back().status, 402);
  EXPECT_EQ(recorded(dir).back().provider, "claude");
}

TEST(SignalPacing, TokensOnRenewsItsTimeAndTokensOffIsNotPaced) {
  TempDir dir;
  SignalPacing pacing(dir.path());
  for (int64_t t = 0; t <= 3600; t += 300) pacing.signal_tokens_on("g", 10'000 + t);  // every 5 minutes
  pacing.signal_tokens_on("h", 10'000);
  pacing.signal_tokens_on("h", 10'000 + 660);  // 11 minutes later
  EXPECT_TRUE(pacing.tokens_on("g"));
  EXPECT_FALSE(pacing.tokens_on("x"));
  pacing.signal_tokens_off("g", 20'000);
  EXPECT_FALSE(pacing.tokens_on("g"));
  pacing.signal_tokens_off("g", 20'001);  // no longer on tokens
  pacing.signal_tokens_off("x", 20'002);  // never was
  pacing.signal_tokens_on("g", 20'003);
  pacing.signal_tokens_off("g", 20'004);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Signal& s : recorded(dir)) got.emplace_back(s.kind + ":" + s.pool, s.at);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"tokens_on:g", 10'000},
                                                               {"tokens_on:h", 10'000},
                                                               {"tokens_on:h", 10'660},
                                                               {"tokens_off:g", 20'000},
                                                               {"tokens_on:g", 20'003},
                                                               {"tokens_off:g", 20'004}}));
}

}  // namespace
}  // namespace lanternwick
