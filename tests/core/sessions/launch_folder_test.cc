#include "core/sessions/launch_folder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/files/private_storage.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/session_markers.h"
#include "platform/process_facts.h"
#include "tests/support/child_process.h"
#include "tests/support/never_alive.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

int64_t wall_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LaunchFolder : public ::testing::Test {
 protected:
  fs::path marker() const { return folder.path() / ".launch-pending"; }
  void put_marker(const std::string& text) { ASSERT_TRUE(write_private_file(marker().string(), text).ok()); }
  // Looks at the folder `secs` after the marker was written: the marker is dated from the same
  // reading of the clock, so no time the test itself takes counts.
  void later(int64_t secs) {
    const int64_t written = wall_secs();
    fs::last_write_time(marker(), fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(written)));
    clock.set_unix_secs(written + secs);
  }

  testing::TempDir folder;
  ManualClock clock{wall_secs()};
};

TEST_F(LaunchFolder, ReservesOnceAndReleasesOrHandsOver) {
  {
    Result<LaunchReservation> first = reserve_launch(folder.path(), clock);
    ASSERT_TRUE(first.ok()) << first.error().message;
    const int32_t self = platform::current_process_id();
    EXPECT_EQ(testing::TempDir::read(marker()),
              "{\"pid\":" + std::to_string(self) + ",\"token\":" + std::to_string(*process_start_time(self)) + "}");
    Result<LaunchReservation> second = reserve_launch(folder.path(), clock);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, kSessionInUse);
    EXPECT_EQ(second.error().message, "Close the existing session before changing its home.");
  }
  EXPECT_FALSE(fs::exists(marker()));  // released without hand-over

  {
    Result<LaunchReservation> reservation = reserve_launch(folder.path(), clock);
    ASSERT_TRUE(reservation.ok());
    reservation.value().hand_over(true);
  }
  EXPECT_EQ(testing::TempDir::read(marker()), R"({"by":"caller","pid":null})");
  EXPECT_EQ(reserve_launch(folder.path(), clock).error().code, kSessionInUse);
}

TEST_F(LaunchFolder, ClearsStaleMarkersAndRespectsHeldOnes) {
  const std::string self = std::to_string(platform::current_process_id());
  struct Case {
    std::string marker;
    int64_t age;
    bool reserved;
  };
  const Case cases[] = {
      {"{\"pid\":" + std::to_string(testing::kPidNeverAlive) + ",\"token\":null}", 0, true},  // launcher gone
      {"{\"pid\":" + self + ",\"token\":1}", 0, true},                           // pid reused: token differs
      {"{\"pid\":" + self + "}", 0, false},                                       // this process holds it
      {R"({"by":"terminal","pid":null})", 601, true},                            // expired
      {R"({"by":"terminal","pid":null})", 599, false},
      {R"({"by":"caller","pid":null})", 301, true},                              // unclaimed
      {R"({"by":"caller","pid":null})", 299, false},
      {"not json", 10, false},
      {"", 10, false},  // the bare marker an older sign-in wrote
      {"", 700, true},
  };
  for (const Case& c : cases) {
    put_marker(c.marker);
    later(c.age);
    Result<LaunchReservation> reservation = reserve_launch(folder.path(), clock);
    EXPECT_EQ(reservation.ok(), c.reserved) << c.marker << " at " << c.age;
    if (!reservation.ok()) {
      EXPECT_EQ(reservation.error().code, kSessionInUse);
    }
  }
  // Without a token, a process that started more than a minute after the marker was written is
  // not the launcher.
  testing::ChildProcess young({"/bin/sleep", "60"}, {});
  clock.set_unix_secs(wall_secs());
  for (const auto& [written_ago, reason] : {std::pair{std::chrono::seconds(300), "launcher_gone"}, {std::chrono::seconds(0), ""}}) {
    put_marker("{\"pid\":" + std::to_string(young.pid()) + "}");
    fs::last_write_time(marker(), fs::file_time_type::clock::from_sys(clock.wall_now() - written_ago));
    EXPECT_EQ(check_launch_folder(folder.path(), clock).value().stale_reason, reason);
  }
}

// The minute of slack between the marker and a reused pid's process is measured to the
// nanosecond, not in whole seconds of either age.
TEST_F(LaunchFolder, APidReusedWithinTheLastSecondOfTheSlackIsGone) {
  const int32_t self = platform::current_process_id();
  const std::optional<uint64_t> started_us = process_start_time(self);
  ASSERT_TRUE(started_us.has_value());
  const auto started = std::chrono::system_clock::time_point(std::chrono::microseconds(*started_us));
  // This process is 400.3 s old at the clock's now.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch());
  clock.set_unix_secs(whole.count());
  clock.advance(started.time_since_epoch() - whole + std::chrono::milliseconds(400'300));
  for (const auto& [marker_age, reason] : {std::pair{std::chrono::milliseconds(460'600), "launcher_gone"},
                                           {std::chrono::milliseconds(460'200), ""}}) {
    put_marker("{\"pid\":" + std::to_string(self) + "}");
    fs::last_write_time(marker(), fs::file_time_type::clock::from_sys(clock.wall_now() - marker_age));
    EXPECT_EQ(check_launch_folder(folder.path(), clock).value().stale_reason, reason) << marker_age.count();
  }
}

TEST_F(LaunchFolder, LinksAndFoldersAreHeldWhateverTheirAge) {
  const fs::path target = folder.write("target", R"({"by":"caller","pid":null})");
  fs::create_symlink(target, marker());
  later(10'000);
  EXPECT_EQ(reserve_launch(folder.path(), clock).error().code, kSessionInUse);
  fs::remove(marker());
  fs::create_directory(marker());
  EXPECT_EQ(reserve_launch(folder.path(), clock).error().code, kSessionInUse);
}

TEST_F(LaunchFolder, FreeCheckLooksAtTheSessionButChangesNothing) {
  put_marker(R"({"by":"terminal","pid":null})");
  later(601);
  EXPECT_TRUE(check_launch_folder_free(folder.path(), clock).ok());
  EXPECT_TRUE(fs::exists(marker()));

  fs::remove(marker());
  testing::ChildProcess session({"/bin/sleep", "60"}, {});
  ASSERT_TRUE(write_private_file((folder.path() / ".session-pid").string(), std::to_string(session.pid())).ok());
  clock.set_unix_secs(wall_secs());
  EXPECT_EQ(check_launch_folder_free(folder.path(), clock).code(), kSessionInUse);
  EXPECT_EQ(reserve_launch(folder.path(), clock).error().code, kSessionInUse);
}

TEST(RunHomeSibling, EndsWithTwelveLowerCaseHexDigits) {
  Result<fs::path> sibling = run_home_sibling("/data/runtimes/claude-default");
  ASSERT_TRUE(sibling.ok());
  const std::string name = sibling.value().filename().string();
  ASSERT_EQ(name.size(), std::string("claude-default.run-").size() + 12) << name;
  EXPECT_EQ(name.rfind("claude-default.run-", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", name.size() - 12), std::string::npos) << name;
}

}  // namespace
}  // namespace lanternwick
