// The limit a transcript's newest turn reports: the cases that make a hit, the fields it carries,
// and a tail that cannot block on a named pipe nor stand in for the end of the file when the seek
// or the read fails.
#include "core/limits/transcript_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/failing_system_calls.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

const std::string kTime = R"("timestamp":"2026-12-19T10:00:00.500Z")";
constexpr int64_t kAt = 1'797'674'400;

std::string error_line(const std::string& members) {
  return R"({"type":"assistant","isApiErrorMessage":true,)" + kTime + (members.empty() ? "" : ",") + members + "}";
}

TEST(TranscriptLimits, NewestTurnDecides) {
  const std::string earlier = R"({"type":"assistant","message":{"model":"claude-opus-4"}})";
  struct Case {
    std::string tail;
    bool hit;
    std::optional<std::string> limit_type;
    bool model_limit = false;
    std::optional<int64_t> resets_at = std::nullopt;
  };
  std::vector<Case> cases = {
      {earlier + "\n" + error_line(R"("apiErrorStatus":429,"quotaLimits":{"rateLimitType":"five_hour","resetsAt":5})"),
       true, "five_hour", false, 5},
      {error_line(R"("apiErrorStatus":429,"quotaLimits":{"rateLimitType":"seven_day_opus"})") + "\r\n", true,
       "seven_day_opus", true},
      {error_line(R"("apiErrorStatus":429,"quotaLimits":{"rateLimitType":"seven_day"})"), true, "seven_day"},
      {error_line(R"("error":"rate_limit")"), true, std::nullopt},
      {error_line(R"("apiErrorStatus":429,"apiErrorParams":{"rate_limit_info":{"rateLimitType":"five_hour","resetsAt":7}})"),
       true, "five_hour", false, 7},
      // The first path that exists decides, whatever it holds.
      {error_line(R"("apiErrorStatus":429,"quotaLimits":{"rateLimitType":3},)"
                  R"("apiErrorParams":{"rate_limit_info":{"rateLimitType":"five_hour"}})"),
       true, std::nullopt},
      {error_line(R"("apiErrorStatus":429,"quotaLimits":{"rateLimitType":")" + std::string(65, 'a') + "\"}"), true,
       std::nullopt},
      {error_line(R"("apiErrorStatus":429,"quotaLimits":{"rateLimitType":"five hour","resetsAt":5.0})"), true,
       std::nullopt},
      {error_line(R"("apiErrorStatus":409,"apiErrorType":"lanternwick_error")"), true, "no_account"},
      {error_line(R"("apiErrorStatus":429.0)"), false, std::nullopt},
      {error_line(R"("apiErrorStatus":500)"), false, std::nullopt},
      {R"({"type":"assistant","isApiErrorMessage":true,"apiErrorStatus":429})", false, std::nullopt},
      // The session went on after the error.
      {error_line(R"("apiErrorStatus":429)") + "\n" + R"({"type":"user"})" + "\n", false, std::nullopt},
      {R"({"type":"assistant","apiErrorStatus":429,)" + kTime + "}", false, std::nullopt},
  };
  // The time is ISO 8601 with a UTC offset, in any of its forms; anything else is no hit.
  const auto stamped = [](const std::string& time) {
    return R"({"type":"assistant","isApiErrorMessage":true,"error":"rate_limit","timestamp":")" + time + "\"}";
  };
  for (const char* time : {"2026-12-19T11:00:00+0100", "2026-12-19T11:00:00+01", "2026-12-19T11:30:00+01:30",
                           "2026-12-19T05:00:00,25-05:00", "20261219T100000Z", "20261219T093000-0030"}) {
    cases.push_back({stamped(time), true, std::nullopt});
  }
  for (const char* time : {"2026-12-19 10:00:00Z", "2026-12-19t10:00:00Z", "2026-12-19T10:00:00z",
                           "2026-12-19T10:00:00", "2026-12-19T10:00:00+01:", "2026-12-19T10:00:00+1",
                           "2026-12-19T10:00Z", "2026-12-19T10:00:00+24:00"}) {
    cases.push_back({stamped(time), false, std::nullopt});
  }
  for (const Case& c : cases) {
    const std::optional<LimitHit> hit = scan_transcript_limits("partial line}\n" + c.tail + "\n{\"type\":\"progress\"}\n");
    ASSERT_EQ(hit.has_value(), c.hit) << c.tail;
    if (!hit) continue;
    EXPECT_EQ(hit->at, kAt) << c.tail;
    EXPECT_EQ(hit->limit_type, c.limit_type) << c.tail;
    EXPECT_EQ(hit->model_limit, c.model_limit) << c.tail;
    EXPECT_EQ(hit->resets_at, c.resets_at) << c.tail;
  }
}

TEST(TranscriptLimits, ModelOfTheNewestEarlierTurnThatWasNoError) {
  const std::string tail = std::string(R"({"type":"assistant","message":{"model":"claude-sonnet-4"}})") + "\n" +
                           R"({"type":"assistant","message":{"model":"gpt-5"}})" + "\n" +
                           R"({"type":"assistant","isApiErrorMessage":true,"message":{"model":"claude-opus-4"}})" +
                           "\n" + error_line(R"("error":"rate_limit")") + "\n";
  EXPECT_EQ(scan_transcript_limits(tail)->model, "claude-sonnet-4");
  EXPECT_FALSE(scan_transcript_limits(error_line(R"("error":"rate_limit")"))->model);
}

TEST(TranscriptLimits, TailReadsRegularFilesOnlyAndNeverWaitsOnAPipe) {
  testing::TempDir dir;
  const std::filesystem::path pipe = dir / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(read_transcript_tail(pipe), std::nullopt);
  dir.write("long.jsonl", std::string(70'000, 'a') + "bc");
  const std::optional<std::string> tail = read_transcript_tail(dir / "long.jsonl");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), kTranscriptTailBytes);
  EXPECT_TRUE(tail->ends_with("abc"));
  EXPECT_EQ(read_transcript_tail(dir / "missing.jsonl"), std::nullopt);
}

// A transcript whose limit error lies before its last 64 KiB, which hold no turn: a seek or a
// read that fails gives no tail at all, never the file's first bytes in its place.
TEST(TranscriptLimits, TailIsNoneWhenTheSeekOrTheReadFails) {
  testing::TempDir dir;
  const std::string filler = R"({"type":"progress","data":")" + std::string(70'000, 'x') + "\"}\n";
  const std::filesystem::path file = dir.write("s.jsonl", error_line(R"("apiErrorStatus":429)") + "\n" + filler);
  ASSERT_TRUE(read_transcript_tail(file));
  EXPECT_FALSE(scan_transcript_limits(*read_transcript_tail(file)));
  for (long call : {long{SYS_lseek}, long{SYS_read}}) {
    std::optional<std::string> tail = std::string("not read");
    ASSERT_TRUE(testing::run_with_failing_calls({call}, EIO, [&] { tail = read_transcript_tail(file); })) << call;
    EXPECT_FALSE(tail.has_value()) << call;
  }
}

}  // namespace
}  // namespace lanternwick
