#include "runtime/state/open_hours.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lanternwick
