// Tally keys, counters and the proxy's pending tallies.
#include "core/statistics/pending_tallies.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace lanternwick {
namespace {

TEST(TallyKey, JoinsFieldsAndAddsTheSessionOnlyWhenThereIsOne) {
  TallyKeyFields fields{"2026-12-17", "acct-1", "default", "claude-code", "/src/app", ""};
  EXPECT_EQ(statistics_key(fields), "2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app");
  fields.session = "abc-1";
  EXPECT_EQ(statistics_key(fields), "2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app\tabc-1");
}

TEST(TallyKey, ParsesFourToSixFieldsWithAValidSession) {
  const std::string long_session(129, 'a');
  struct Case {
    std::string key;
    bool parses;
    std::string folder;
    std::string session;
  } cases[] = {
      {"d\ta\tp", false, "", ""},
      {"d\ta\tp\tc", true, "", ""},
      {"d\ta\tp\tc\t", true, "", ""},
      {"d\ta\tp\tc\t/f", true, "/f", ""},
      {"d\ta\tp\tc\t/f\tabc-1.x_Y", true, "/f", "abc-1.x_Y"},
      {"d\ta\tp\tc\t/f\t" + std::string(128, 'a'), true, "/f", std::string(128, 'a')},
      {"d\ta\tp\tc\t/f\t", false, "", ""},
      {"d\ta\tp\tc\t/f\ta b", false, "", ""},
      {"d\ta\tp\tc\t/f\t" + long_session, false, "", ""},
      {"d\ta\tp\tc\t/f\ts\tx", false, "", ""},
  };
  for (const Case& c : cases) {
    auto fields = split_tab_fields(c.key);
    ASSERT_EQ(fields.has_value(), c.parses) << c.key;
    if (!fields) continue;
    EXPECT_EQ(fields->folder, c.folder) << c.key;
    EXPECT_EQ(fields->session, c.session) << c.key;
  }
}

TEST(TallyKey, DayIsTheUtcDateRoundedDown) {
  EXPECT_EQ(day_text(0), "1970-01-01");
  EXPECT_EQ(day_text(-1), "1969-12-31");
  EXPECT_EQ(day_text(951'782'400), "2000-02-29");
  EXPECT_EQ(day_text(1'797'465'599), "2026-12-16");
  EXPECT_EQ(day_text(1'797'465'600), "2026-12-17");
}

TEST(Tally, EveryCounterSaturatesInsteadOfWrapping) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  Tally into{.requests = top - 1, .input_tokens = 5, .cost_micros = top - 2};
  add_tally(into, Tally{.requests = 3, .input_tokens = 7, .cost_micros = 10, .mismatched = 1});
  EXPECT_EQ(into, (Tally{.requests = top, .input_tokens = 12, .cost_micros = top, .mismatched = 1}));
}

TEST(PendingTallies, CountsEachRequestByItsStatusUnderItsKey) {
  PendingTallies pending;
  const RequestTallyKey key{.at = 1'797'502'050, .account = "acct-1", .pool = "default", .client = "claude-code",
                            .folder = "/src/app", .session = "abc-1"};
  pending.record(key, {.status = 200, .input_tokens = 1200, .output_tokens = 300, .cost_micros = 5400});
  pending.record(key, {.status = 429, .mismatched = true});
  pending.record(key, {.status = 0});
  pending.record(key, {.status = 503, .cost_micros = 10, .cost_estimated = true});
  RequestTallyKey bad_session = key;
  bad_session.session = "a b";
  pending.record(bad_session, {.status = 204});

  const TallyBatch taken = pending.take();
  const std::string with_session = "2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app\tabc-1";
  const std::string without = "2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app";
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken.at(with_session), (Tally{.requests = 4, .ok = 1, .limited = 1, .failed = 2, .input_tokens = 1200,
                                           .output_tokens = 300, .cost_micros = 5410, .cost_estimated = 1,
                                           .mismatched = 1}));
  EXPECT_EQ(taken.at(without), (Tally{.requests = 1, .ok = 1}));
  EXPECT_TRUE(pending.take().empty());
}

// One thread counts key after key: a key that differs from the one before in its day or in only
// one part is counted under its own text.
TEST(PendingTallies, EachKeyIsCountedUnderItsOwnTextWhateverCameBefore) {
  const RequestTallyKey base{.at = 1'797'502'050, .account = "acct-1", .pool = "default", .client = "claude-code",
                             .folder = "/src/app", .session = "abc-1"};
  std::vector<RequestTallyKey> others(6, base);
  others[0].at += 86'400;
  others[1].account = "acct-2";
  others[2].pool = "other";
  others[3].client = "codex";
  others[4].folder = "/src/lib";
  others[5].session = "abc-2";
  PendingTallies pending;
  for (const RequestTallyKey& other : others) {
    pending.record(base, {.status = 200});
    pending.record(other, {.status = 200});
    pending.add(other, Tally{.output_tokens = 1});
  }
  const TallyBatch taken = pending.take();
  ASSERT_EQ(taken.size(), others.size() + 1);
  EXPECT_EQ(taken.at("2026-12-17\tacct-1\tdefault\tclaude-code\t/src/app\tabc-1"),
            (Tally{.requests = 6, .ok = 6}));
  EXPECT_EQ(taken.at("2026-12-18\tacct-1\tdefault\tclaude-code\t/src/app\tabc-1"),
            (Tally{.requests = 1, .ok = 1, .output_tokens = 1}));
  EXPECT_EQ(taken.at("2026-12-17\tacct-1\tdefault\tclaude-code\t/src/lib\tabc-1"),
            (Tally{.requests = 1, .ok = 1, .output_tokens = 1}));
}

// A thread counts under one key again and again: after a take, and into another pending map
// between, each count lands in the map that is pending now.
TEST(PendingTallies, RepeatedKeyCountsIntoTheMapPendingNow) {
  const RequestTallyKey key{.at = 1'797'502'050, .account = "acct-1", .pool = "default"};
  const std::string text = "2026-12-17\tacct-1\tdefault\t\t";
  PendingTallies first;
  first.record(key, {.status = 200});
  EXPECT_EQ(first.take(), (TallyBatch{{text, {.requests = 1, .ok = 1}}}));
  first.record(key, {.status = 429});
  {
    PendingTallies second;
    second.record(key, {.status = 200});
    first.add(key, Tally{.output_tokens = 3});
    second.add(key, Tally{.output_tokens = 5});
    EXPECT_EQ(second.take(), (TallyBatch{{text, {.requests = 1, .ok = 1, .output_tokens = 5}}}));
  }
  PendingTallies third;  // may take the place of the one gone
  third.add(key, Tally{.output_tokens = 7});
  EXPECT_EQ(third.take(), (TallyBatch{{text, {.output_tokens = 7}}}));
  first.add(key, Tally{.input_tokens = 1});
  EXPECT_EQ(first.take(), (TallyBatch{{text, {.requests = 1, .limited = 1, .input_tokens = 1, .output_tokens = 3}}}));
}

// Threads count into shards of their own: one take gives every count once, merged under its key.
TEST(PendingTallies, TakeMergesWhatThreadsCountedUnderOneKey) {
  PendingTallies pending;
  const RequestTallyKey key{.at = 1'797'502'050, .account = "acct-1", .pool = "default"};
  RequestTallyKey other = key;
  other.account = "acct-2";
  constexpr int kThreads = 20;  // more than there are shards, so some threads share one
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) pending.record(t % 2 ? other : key, {.status = 200, .input_tokens = 2});
      pending.add(key, Tally{.output_tokens = 1});
    });
  }
  for (auto& thread : threads) thread.join();
  const TallyBatch taken = pending.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken.at("2026-12-17\tacct-1\tdefault\t\t"),
            (Tally{.requests = 500, .ok = 500, .input_tokens = 1000, .output_tokens = kThreads}));
  EXPECT_EQ(taken.at("2026-12-17\tacct-2\tdefault\t\t"), (Tally{.requests = 500, .ok = 500, .input_tokens = 1000}));
  EXPECT_TRUE(pending.take().empty());
}

TEST(PendingTallies, RefusedForeignUsersAreTakenOnce) {
  PendingTallies pending;
  pending.count_refused_foreign_user();
  pending.count_refused_foreign_user();
  EXPECT_EQ(pending.take_refused_foreign_user(), 2u);
  EXPECT_EQ(pending.take_refused_foreign_user(), 0u);
}

}  // namespace
}  // namespace lanternwick
