// The bug report from the files of a data folder: the bug log, the error counts and the running
// service's owner-run record.
#include "runtime/handlers/bug_report.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "runtime/control/owner_run.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'797'508'800;  // 2026-12-17 12:00:00 UTC, day 20804
constexpr int64_t kToday = kNow / 86'400;

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* found = v.find(name);
  return found ? json::write_value(*found) : "absent";
}

TEST(BugReport, AnEmptyFolderGivesAnEmptyReport) {
  testing::TempDir dir;
  EXPECT_EQ(json::write_value(collect_bug_report(dir.path(), kNow, 100)),
            R"({"counting":false,"crashes":[],"crashes_total":0,"cuts":[],"cuts_total":0,"errors":[],"running":null})");
}

TEST(BugReport, TheNewestTwentyOfEachKindNewestFirst) {
  testing::TempDir dir;
  std::string log;
  for (int i = 1; i <= 25; ++i) log += R"({"at":)" + std::to_string(1000 + i) + R"(,"kind":"owner_crash"})" + "\n";
  log += "not json\n\n[1,2]\r\n";
  log += R"({"at":5000,"kind":"owner_cut","stop":"sigterm"})";  // no final line feed
  dir.write("bugs.jsonl", log);
  const json::Value report = collect_bug_report(dir.path(), kNow, std::nullopt);
  EXPECT_EQ(member(report, "crashes_total"), "26");  // the array line counts as a crash
  ASSERT_EQ(report.find("crashes")->items().size(), 20u);
  EXPECT_EQ(json::write_value(report.find("crashes")->items()[0]), "[1,2]");
  EXPECT_EQ(member(report.find("crashes")->items()[1], "at"), "1025");
  EXPECT_EQ(member(report.find("crashes")->items()[19], "at"), "1007");
  EXPECT_EQ(member(report, "cuts_total"), "1");
}

TEST(BugReport, ACrashAcrossABootIsShownAsAReboot) {
  const std::string crash = R"({"at":300,"exception":null,"kind":"owner_crash","started_at":100})";
  // (record, boot time, shown kind)
  const std::vector<std::tuple<std::string, std::optional<int64_t>, std::string>> cases = {
      {crash, 200, "owner_reboot"},
      {crash, 300, "owner_reboot"},  // written at the boot itself
      {crash, 100, "owner_crash"},
      {crash, 301, "owner_crash"},
      {crash, std::nullopt, "owner_crash"},
      {R"({"at":300,"exception":"EXC_BAD_ACCESS","kind":"owner_crash","started_at":100})", 200, "owner_crash"},
      {R"({"at":300,"started_at":100})", 200, "owner_reboot"},
      {R"({"at":300,"kind":"owner_crash","started_at":1.5})", 200, "owner_crash"},
  };
  for (const auto& [record, boot, kind] : cases) {
    testing::TempDir dir;
    dir.write("bugs.jsonl", record + "\n");
    const json::Value report = collect_bug_report(dir.path(), kNow, boot);
    const bool cut = kind == "owner_reboot";
    ASSERT_EQ(report.find(cut ? "cuts" : "crashes")->items().size(), 1u) << record;
    const json::Value* shown = report.find(cut ? "cuts" : "crashes")->items()[0].find("kind");
    EXPECT_EQ(shown ? shown->as_string() : "owner_crash", kind) << record << " boot " << boot.value_or(0);
  }
  // The kind a record lacked takes its place among the record's keys like any other member.
  testing::TempDir dir;
  dir.write("bugs.jsonl", R"({"at":300,"started_at":100})" "\n");
  EXPECT_EQ(json::write_value(collect_bug_report(dir.path(), kNow, 200).find("cuts")->items()[0]),
            R"({"at":300,"kind":"owner_reboot","started_at":100})");
}

TEST(BugReport, ErrorsOfTheLastSevenDaysAndTheRunningService) {
  testing::TempDir dir;
  dir.write("error-counts.json", R"({"days":{")" + std::to_string(kToday - 7) + R"(":{"a":{"b":1}},")" +
                                     std::to_string(kToday - 6) + R"(":{"usage_check":{"unreachable":6}},")" +
                                     std::to_string(kToday) + R"(":{"hard_exit":{"logged":2}}}})");
  write_owner_run(dir.path(), OwnerRun{.pid = 42, .started_at = 1234, .version = "1.2.3"});
  const json::Value report = collect_bug_report(dir.path(), kNow, std::nullopt);
  EXPECT_EQ(member(report, "counting"), "true");
  EXPECT_EQ(member(report, "errors"),
            R"([{"class":"usage_check","code":"unreachable","count":6,"day":)" + std::to_string(kToday - 6) +
                R"(},{"class":"hard_exit","code":"logged","count":2,"day":)" + std::to_string(kToday) + "}]");
  EXPECT_EQ(member(report, "running"), R"({"started_at":1234,"version":"1.2.3"})");
  dir.write("error-counts.json", "");
  EXPECT_EQ(member(collect_bug_report(dir.path(), kNow, std::nullopt), "counting"), "true");
  EXPECT_EQ(member(collect_bug_report(dir.path(), kNow, std::nullopt), "errors"), "[]");
}

}  // namespace
}  // namespace lanternwick
