#include "core/limits/transcript_scan.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;

std::string stamp(int64_t at) { return *format_unix_time(at); }

// A transcript line of a rate-limit error at `at`; `quota` is the inside of "quotaLimits".
std::string limit_line(int64_t at, const std::string& quota = "", const std::string& error = R"("rate_limit")") {
  std::string line = R"({"type":"assistant","isApiErrorMessage":true,"error":)" + error + R"(,"timestamp":")" + stamp(at) + "\"";
  if (!quota.empty()) line += R"(,"quotaLimits":{)" + quota + "}";
  return line + "}";
}

std::string answer_line(int64_t at) { return R"({"type":"assistant","timestamp":")" + stamp(at) + R"("})"; }

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

std::vector<RateLimitHit> scan_once(TranscriptScan& scan, const fs::path& file, int64_t since = kNow - 900) {
  return detect_transcript_rate_limits(scan, {file.string()}, since, kNow);
}

TEST(TranscriptScan, WhichLinesAreHits) {
  const int64_t at = kNow - 100;
  struct Case {
    const char* why;
    std::string line;
    bool hit;
    bool reset_known = false;
    int64_t until = at + 900;
    std::optional<std::string> limit_type = std::nullopt;
  } cases[] = {
      {"plain rate limit", limit_line(at), true},
      {"status 429 with another error", limit_line(at, "", R"("overloaded","apiErrorStatus":429,"code":"rate_limit_error")"), true},
      {"status 429.0", limit_line(at, "", R"("overloaded","apiErrorStatus":429.0,"code":"rate_limit_error")"), false},
      {"another error", limit_line(at, "", R"("overloaded","rate_limit_note":1)"), false},
      {"blank after the error mark's colon",
       R"({"isApiErrorMessage": true,"error":"rate_limit","timestamp":")" + stamp(at) + R"("})", false},
      {"61 s ahead", limit_line(kNow + 61), false},
      {"60 s ahead", limit_line(kNow + 60), true, false, kNow + 960},
      {"before since", limit_line(kNow - 901), false},
      {"reset now is unknown", limit_line(at, R"("resetsAt":)" + std::to_string(kNow)), true},
      {"reset in year 10000 is unknown", limit_line(at, R"("resetsAt":253402300800)"), true},
      {"reset in an hour", limit_line(at, R"("resetsAt":)" + std::to_string(kNow + 3600)), true, true, kNow + 3600},
      {"reset in 30 days", limit_line(at, R"("resetsAt":)" + std::to_string(kNow + 30 * 86400)), true, true, at + 604800},
      {"limit type", limit_line(at, R"("rateLimitType":"seven_day")"), true, false, at + 900, "seven_day"},
      {"limit type with a capital", limit_line(at, R"("rateLimitType":"Seven_day")"), true},
      {"limit type of 33 characters", limit_line(at, R"("rateLimitType":")" + std::string(33, 'a') + "\""), true},
      {"empty limit type", limit_line(at, R"("rateLimitType":"")"), true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir.write("s.jsonl", c.line + "\n");
    TranscriptScan scan;
    auto hits = scan_once(scan, file);
    ASSERT_EQ(hits.size(), c.hit ? 1u : 0u) << c.why;
    if (!c.hit) continue;
    EXPECT_EQ(hits[0].reset_known, c.reset_known) << c.why;
    EXPECT_EQ(hits[0].resets_at.has_value(), c.reset_known) << c.why;
    EXPECT_EQ(hits[0].until, c.until) << c.why;
    EXPECT_EQ(hits[0].limit_type, c.limit_type) << c.why;
    EXPECT_EQ(hits[0].session, "s");
  }
}

TEST(TranscriptScan, ReadsOnlyTheTailOfALargeNewFileAndThenOnlyWhatWasAppended) {
  TempDir dir;
  const fs::path big = dir / "big.jsonl";
  // A rate-limit line straddles the 256 KiB boundary, so its start is never read.
  const std::string early = limit_line(kNow - 500);
  const uint64_t size = 1'048'576;
  std::string content(size - kTranscriptReadWindow - 10, 'x');
  content += "\n" + early + "\n";
  const std::string late = limit_line(kNow - 400) + "\n";
  content += std::string(size - content.size() - late.size() - 1, 'y') + "\n" + late;
  ASSERT_EQ(content.size(), size);
  append(big, content);

  TranscriptScan scan;
  auto hits = scan_once(scan, big);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at, kNow - 400);

  // Unchanged: the remembered line is reported again; appended lines add to it.
  EXPECT_EQ(scan_once(scan, big).size(), 1u);
  append(big, limit_line(kNow - 300) + "\n");
  EXPECT_EQ(scan_once(scan, big).size(), 2u);

  // A small new file is read from its first byte, its first line included.
  const fs::path small = dir.write("small.jsonl", limit_line(kNow - 200) + "\n" + std::string(100'000, 'z') + "\n");
  TranscriptScan other;
  EXPECT_EQ(scan_once(other, small).size(), 1u);
}

TEST(TranscriptScan, APendingLineIsReportedOnceItsLineEndArrives) {
  TempDir dir;
  const fs::path file = dir.write("p.jsonl", answer_line(kNow - 700) + "\n" + limit_line(kNow - 100));
  TranscriptScan scan;
  ASSERT_EQ(scan_once(scan, file).size(), 1u);
  append(file, "\n");
  EXPECT_EQ(scan_once(scan, file).size(), 1u) << "not twice";
  EXPECT_EQ(scan.begin()->second.started, kNow - 700) << "the session starts at the head's first timestamp";
}

TEST(TranscriptScan, AReplacedOrShrunkFileStartsAfresh) {
  TempDir dir;
  const fs::path file = dir.write("r.jsonl", limit_line(kNow - 100) + "\n");
  TranscriptScan scan;
  ASSERT_EQ(scan_once(scan, file).size(), 1u);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "{}\n";
  }
  EXPECT_TRUE(scan_once(scan, file).empty()) << "truncated below what was read";

  EXPECT_TRUE(detect_transcript_rate_limits(scan, {}, kNow - 900, kNow).empty());
  EXPECT_TRUE(scan.empty()) << "an empty watch list drops every cursor";
}

TEST(TranscriptScan, KeepsTheNewest64CandidateLines) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 70; ++i) content += limit_line(kNow - 800 + i) + "\n";
  const fs::path file = dir.write("many.jsonl", content);
  TranscriptScan scan;
  auto hits = scan_once(scan, file);
  ASSERT_EQ(hits.size(), 64u);
  EXPECT_EQ(hits.front().at, kNow - 800 + 6);
}

TEST(TranscriptScan, PipesAndLinksAreNeverRead) {
  TempDir dir;
  const fs::path fifo = dir / "x.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path real = dir.write("real.jsonl", limit_line(kNow - 100) + "\n");
  const fs::path link = dir / "link.jsonl";
  fs::create_symlink(real, link);

  TranscriptScan scan;
  // Returns at once: the pipe has no writer, and opening it for a blocking read would wait.
  auto hits = detect_transcript_rate_limits(scan, {fifo.string(), link.string(), real.string()}, kNow - 900, kNow);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].session, "real");
  EXPECT_EQ(scan.size(), 1u);
}

TEST(TranscriptScan, SessionIds) {
  EXPECT_EQ(transcript_session("/p/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.jsonl"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  const std::string dotted = transcript_session("/p/a.b.jsonl");
  EXPECT_EQ(dotted.size(), 32u);
  EXPECT_NE(dotted, "a.b");
  EXPECT_EQ(transcript_session("/p/" + std::string(65, 'a') + ".jsonl").size(), 32u);
  EXPECT_EQ(transcript_session("/p/" + std::string(64, 'a') + ".jsonl"), std::string(64, 'a'));
}

}  // namespace
}  // namespace lanternwick
