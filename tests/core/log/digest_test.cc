// The activity digest from the event log's counts to its files: the monthly lines, the hourly
// roll with its risen failures, daily building, the catch-up, "open.json" and the retention.
// The log's clock is moved by hand across hours and days.
#include "core/log/digest_roll.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/log/daily_digest.h"
#include "core/log/digest_files.h"
#include "core/log/switching_summary.h"
#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNine = 1'714'726'800;  // 2024-05-03T09:00:00Z
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86'400;

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Digest : public ::testing::Test {
 protected:
  void at(int64_t unix_secs) { clock_.set_unix_secs(unix_secs); }
  void event(std::string_view name, std::initializer_list<EventField> fields = {}) {
    log_.log(name, std::span<const EventField>(fields.begin(), fields.size()));
  }
  void pass(int64_t unix_secs) {
    at(unix_secs);
    roll_digest(log_, dir_.path(), unix_secs);
  }
  std::vector<std::string> hourly(const std::string& month = "2024-05") {
    return lines(hourly_file(dir_.path(), month));
  }

  testing::TempDir dir_;
  ManualClock clock_{kNine};
  EventLog log_{clock_};
};

TEST_F(Digest, APassInTheNextHourWritesTheHourBefore) {
  pass(kNine + 60);
  at(kNine + 600);
  event("select");
  event("select", {{"outcome", "deferred"}});
  pass(kNine + 1800);
  EXPECT_TRUE(hourly().empty());  // two passes in one hour write nothing
  pass(kNine + kHour + 20);        // 10:00:20
  EXPECT_EQ(hourly(), std::vector<std::string>{
                          R"({"schema":"ops.digest.hourly@1","from":"2024-05-03T09:00:00Z","to":"2024-05-03T10:00:00Z",)"
                          R"("ops":[{"op":"select","ok":1,"failed":0,"unknown":1}],"total":{"ok":1,"failed":0,"unknown":1},)"
                          R"("risen":[]})"});
  // An hour the service was up in without a counted event is written with empty ops.
  pass(kNine + 2 * kHour + 5);
  ASSERT_EQ(hourly().size(), 2u);
  EXPECT_NE(hourly()[1].find(R"("from":"2024-05-03T10:00:00Z")"), std::string::npos);
  EXPECT_NE(hourly()[1].find(R"("ops":[],"total":{"ok":0,"failed":0,"unknown":0},"risen":[])"), std::string::npos);
}

TEST_F(Digest, FailuresThatRiseAreMarkedAndLoggedOnce) {
  pass(kNine + 60);  // 09:00 has no usage_check at all
  pass(kNine + kHour + 60);
  for (int i = 0; i < 10; ++i) event("usage_check", {{"outcome", "unreachable"}});
  event("failing_less", {{"outcome", "failed"}});
  pass(kNine + 2 * kHour + 60);
  const auto written = hourly();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[1].find(R"("risen":[{"op":"usage_check","failed":10,"previous":0}])"), std::string::npos)
      << written[1];
  size_t rose = 0;
  log_.with_digest_state([&](DigestState& s) {
    if (s.current && s.current->by_operation.contains("failures_rose")) rose = s.current->by_operation["failures_rose"].ok;
  });
  EXPECT_EQ(rose, 1u);
}

TEST_F(Digest, TheRisenRuleComparesWithTheHourJustBefore) {
  // (failed the hour before, failed now, risen)
  const std::vector<std::tuple<int, int, bool>> cases = {{0, 9, false}, {6, 12, true}, {7, 13, false}, {0, 10, true}};
  for (const auto& [before, now, risen] : cases) {
    testing::TempDir dir;
    ManualClock clock(kNine);
    EventLog log(clock);
    roll_digest(log, dir.path(), kNine);
    for (int i = 0; i < before; ++i) log.log("sync", std::vector<EventField>{{"outcome", "failed"}});
    clock.set_unix_secs(kNine + kHour);
    roll_digest(log, dir.path(), kNine + kHour);
    for (int i = 0; i < now; ++i) log.log("sync", std::vector<EventField>{{"outcome", "failed"}});
    clock.set_unix_secs(kNine + 2 * kHour);
    roll_digest(log, dir.path(), kNine + 2 * kHour);
    const auto written = lines(hourly_file(dir.path(), "2024-05"));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].find(R"("risen":[])") == std::string::npos, risen) << before << " " << now;
  }
}

TEST_F(Digest, CrossingMidnightBuildsTheDayThatEnded) {
  const int64_t eleven_pm = kNine + 14 * kHour;  // 23:00
  pass(eleven_pm + 10);
  event("rotation");
  event("rotation", {{"outcome", "failed"}});
  pass(eleven_pm + kHour + 10);  // writes 23:00, the first hour of nothing before it
  EXPECT_TRUE(lines(daily_file(dir_.path(), "2024-05")).empty());
  pass(eleven_pm + 2 * kHour + 10);  // writes 00:00 of the 4th: the 3rd has ended
  EXPECT_EQ(lines(daily_file(dir_.path(), "2024-05")),
            std::vector<std::string>{R"({"schema":"ops.digest.daily@1","day":"2024-05-03","hours":1,)"
                                     R"("ops":[{"op":"rotation","ok":1,"failed":1,"unknown":0}],)"
                                     R"("total":{"ok":1,"failed":1,"unknown":0},"risen":[]})"});
  build_daily_digest(dir_.path(), digest_day_number(kNine));  // built once only
  EXPECT_EQ(lines(daily_file(dir_.path(), "2024-05")).size(), 1u);
}

TEST_F(Digest, ATornLineHidesNoLaterRecord) {
  const fs::path file = hourly_file(dir_.path(), "2024-05");
  Hourly record{.from = "2024-05-03T09:00:00Z", .to = "2024-05-03T10:00:00Z", .ops = {}, .total = {}, .risen = {}};
  append_record_line(file, hourly_json(record));
  {
    std::ofstream torn(file, std::ios::app);
    torn << R"({"schema":"ops.digest.hourly@1","from":"2024-05-03T1)";  // a crash mid-line
  }
  record.from = "2024-05-03T11:00:00Z";
  append_record_line(file, hourly_json(record));
  const auto read = read_hourly_lines(file);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].from, "2024-05-03T11:00:00Z");
}

TEST_F(Digest, MonthlyLinesAreReadLineByLine) {
  const std::string valid = hourly_json({"2024-05-03T09:00:00Z", "2024-05-03T10:00:00Z", {{"a", {1, 0, 0}}}, {1, 0, 0}, {}});
  const std::string as_array = R"(["ops.digest.hourly@1","2024-05-03T10:00:00Z","x",[],[0,0,0],[]])";
  const fs::path file = dir_.write("m.jsonl", valid + "\nnot json\n\n" + valid + valid + "\n" +
                                                  R"({"schema":"s","from":"f","to":"t","ops":[],"total":{"ok":-1,"failed":0,"unknown":0},"risen":[]})" +
                                                  "\n" + as_array + "\n" + valid.substr(0, valid.size() - 1) + R"(,"extra":1})");
  const auto read = read_hourly_lines(file);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].from, "2024-05-03T10:00:00Z");
  EXPECT_EQ(hour_start_of(read[0]), kNine);
  EXPECT_TRUE(read_hourly_lines(dir_.write("bad.jsonl", valid + "\n\xff\n")).empty());  // not UTF-8
}

// The service's own monthly file is read whole however large it grows.
TEST_F(Digest, AMonthlyFilePast64MiBGivesItsRecords) {
  const std::string valid = hourly_json({"2024-05-03T09:00:00Z", "2024-05-03T10:00:00Z", {}, {}, {}});
  const fs::path file = dir_.write("big.jsonl", valid + "\n");
  fs::resize_file(file, std::uintmax_t{65} << 20);  // a line of zero bytes, which is no record
  std::ofstream(file, std::ios::app) << "\n" << valid << "\n";
  EXPECT_EQ(read_hourly_lines(file).size(), 2u);
}

TEST_F(Digest, TextsOfDaysHoursAndMonths) {
  EXPECT_EQ(digest_day_text(0), "1970-01-01");
  EXPECT_EQ(digest_day_text(-1), "1969-12-31");
  EXPECT_EQ(month_key(0), "1970-01");
  EXPECT_EQ(digest_hour_text(kNine + 5 * kHour), "2024-05-03T14:00:00Z");
  const std::vector<std::pair<std::string, std::optional<int64_t>>> months = {
      {"2024-05", 24292}, {"+2024-05", 24292}, {"2024-13", 24300}, {"2024", std::nullopt},
      {"-2024-05", std::nullopt}, {"2024-", std::nullopt}, {"2024-05-03", std::nullopt},
      {"2024--9223372036854775808", -9223372036854751521}, {"1-9223372036854775796", std::numeric_limits<int64_t>::max()},
      {"768614336404564651-0", std::nullopt}};
  for (const auto& [key, number] : months) EXPECT_EQ(month_number(key), number) << key;
}

// The first step on 2 March: the latest hour on disk comes from January (32 days back), not
// from February, so a saved hour of 29 February is still written.
TEST_F(Digest, TheFirstStepTakesUpTheHoursAStopSaved) {
  const int64_t march_2 = 1'709'373'600;  // 2024-03-02T10:00:00Z
  const int64_t feb_29_late = march_2 - 35 * kHour;  // 2024-02-29T23:00:00Z
  append_record_line(hourly_file(dir_.path(), "2024-01"),
                     hourly_json({"2024-01-31T07:00:00Z", "2024-01-31T08:00:00Z", {}, {}, {}}));
  append_record_line(hourly_file(dir_.path(), "2024-02"),
                     hourly_json({"2024-02-29T23:00:00Z", "2024-03-01T00:00:00Z", {}, {}, {}}));
  write_open_hours(dir_.path(), {{feb_29_late - 33 * kDay, {{"sync", {1, 0, 0}}}},  // 2024-01-27: written already
                                 {feb_29_late, {{"sync", {1, 0, 0}}}},
                                 {march_2 - 3 * kHour, {{"sync", {1, 0, 0}}, {"Bad", {5, 5, 5}}}},
                                 {march_2 - 2 * kHour, {}},
                                 {march_2, {{"sync", {2, 0, 0}}}},
                                 {march_2 + kHour, {{"late", {1, 0, 0}}}}});
  pass(march_2 + 300);
  EXPECT_FALSE(fs::exists(dir_ / "digests/open.json"));
  EXPECT_EQ(lines(hourly_file(dir_.path(), "2024-01")).size(), 1u);
  EXPECT_EQ(lines(hourly_file(dir_.path(), "2024-02")).size(), 2u);
  const auto written = hourly("2024-03");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find(R"("from":"2024-03-02T07:00:00Z","to":"2024-03-02T08:00:00Z",)"
                            R"("ops":[{"op":"sync","ok":1,"failed":0,"unknown":0}])"),
            std::string::npos)
      << written[0];
  EXPECT_NE(written[1].find(R"("from":"2024-03-02T08:00:00Z")"), std::string::npos);
  OutcomeCounts open;
  log_.with_digest_state([&](DigestState& s) { open = s.current->by_operation["sync"]; });
  EXPECT_EQ(open.ok, 2u);  // 10:00's saved counts joined the open hour
}

TEST_F(Digest, OldMonthsAreRemovedAfterAWrite) {
  for (const char* name : {"hourly-2024-01.jsonl", "daily-2023-12.jsonl", "hourly-2024-02.jsonl",
                           "hourly-latest.jsonl", "notes.txt"}) {
    fs::create_directories(dir_ / "digests");
    dir_.write(std::string("digests/") + name, "");
  }
  pass(kNine);
  pass(kNine + kHour);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "digests")) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"hourly-2024-02.jsonl", "hourly-latest.jsonl", "notes.txt",
                                         "hourly-2024-05.jsonl"}));
}

TEST_F(Digest, TheSwitchingSummaryReadsTheSevenDaysBeforeToday) {
  auto daily = [&](const std::string& day, std::vector<OpCount> ops) {
    Daily record{.day = day, .hours = 1, .ops = ops, .total = sum_counts(ops), .risen = {}};
    append_record_line(daily_file(dir_.path(), day.substr(0, 7)), daily_json(record));
  };
  EXPECT_EQ(json::write_value(switching_summary(dir_.path(), kNine)),
            R"({"automatic_switch_failed_share":null,"days":0,"limit_stop_resumed_share":null,"limit_stops":0,)"
            R"("limit_stops_resumed":0,"rotations":0,"rotations_failed":0})");
  daily("2024-04-26", {{"rotation", {5, 1, 0}}, {"recovery_hook", {3, 0, 0}}});
  daily("2024-05-02", {{"rotation", {3, 1, 0}}, {"recovery_continued", {5, 0, 0}}});
  daily("2024-05-03", {{"rotation", {100, 0, 0}}});  // today
  daily("2024-04-25", {{"rotation", {100, 0, 0}}});  // eight days back
  daily("2024-05-32", {{"rotation", {100, 0, 0}}});  // no such day
  EXPECT_EQ(json::write_value(switching_summary(dir_.path(), kNine)),
            R"({"automatic_switch_failed_share":0.2,"days":2,"limit_stop_resumed_share":1.0,"limit_stops":3,)"
            R"("limit_stops_resumed":5,"rotations":10,"rotations_failed":2})");
}

}  // namespace
}  // namespace lanternwick
