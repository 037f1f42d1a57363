#include "runtime/state/open_hours.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log/digest_files.h"
#include "core/log/digest_roll.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(OpenHours, SavesClosedAndOpenHoursOldestFirst) {
  testing::TempDir dir;
  ManualClock clock(36'000 + 5);  // 10:00 on the first day
  EventLog log(clock);
  log.log("select", {});
  log.log("select", std::vector<EventField>{{"outcome", "unknown"}});
  log.log("add", {});
  clock.advance(std::chrono::hours(1));
  log.log("remove", {});
  save_open_hours(log, dir.path());
  EXPECT_EQ(testing::TempDir::read(dir / "digests" / "open.json"),
            R"([{"hour":36000,"ops":{"add":{"ok":1,"failed":0,"unknown":0},"select":{"ok":1,"failed":0,"unknown":1}}},)"
            R"({"hour":39600,"ops":{"remove":{"ok":1,"failed":0,"unknown":0}}}])");
}

TEST(OpenHours, NothingCountedWritesNothing) {
  testing::TempDir dir;
  ManualClock clock;
  EventLog log(clock);
  save_open_hours(log, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "digests"));
}

// A run that stops mid-hour and the next run: the stop saves what the digest has not written, the
// next first step writes it and removes the file, and no hour is written twice.
TEST(OpenHours, TheNextRunWritesWhatTheStopSavedOnce) {
  testing::TempDir dir;
  constexpr int64_t kNine = 1'714'726'800;  // 2024-05-03T09:00:00Z
  {
    ManualClock clock(kNine + 300);
    EventLog log(clock);
    roll_digest(log, dir.path(), kNine + 300);
    log.log("select", {});
    clock.set_unix_secs(kNine + 3600 + 20);
    roll_digest(log, dir.path(), kNine + 3600 + 20);  // writes 09:00
    log.log("add", {});
    clock.set_unix_secs(kNine + 3600 + 1200);
    save_open_hours(log, dir.path());  // the stop at 10:20
  }
  EXPECT_EQ(testing::TempDir::read(dir / "digests" / "open.json"),
            R"([{"hour":1714730400,"ops":{"add":{"ok":1,"failed":0,"unknown":0}}}])");
  {
    ManualClock clock(kNine + 2 * 3600 + 30);
    EventLog log(clock);
    roll_digest(log, dir.path(), kNine + 2 * 3600 + 30);  // the next run's first pass at 11:00:30
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "digests" / "open.json"));
  std::vector<std::string> froms;
  for (const Hourly& h : read_hourly_month(dir.path(), "2024-05")) froms.push_back(h.from);
  EXPECT_EQ(froms, (std::vector<std::string>{"2024-05-03T09:00:00Z", "2024-05-03T10:00:00Z"}));
}

TEST(OpenHours, AnHourTheDigestSawIsSavedEvenWithoutCounts) {
  testing::TempDir dir;
  ManualClock clock(36'000 + 5);
  EventLog log(clock);
  log.log("select", {});
  roll_digest(log, dir.path(), 36'000 + 5);
  clock.set_unix_secs(39'600 + 5);
  roll_digest(log, dir.path(), 39'600 + 5);  // writes 10:00; 11:00 is seen, nothing counted in it
  save_open_hours(log, dir.path());
  EXPECT_EQ(testing::TempDir::read(dir / "digests" / "open.json"), R"([{"hour":39600,"ops":{}}])");
}

}  // namespace
}  // namespace lanternwick
