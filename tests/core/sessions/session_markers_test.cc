#include "core/sessions/session_markers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/process_listing.h"
#include "platform/process_facts.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

int64_t wall_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void put(const fs::path& file, const std::string& text) {
  ASSERT_TRUE(write_private_file(file.string(), text).ok());
}

class SessionMarkers : public ::testing::Test {
 protected:
  testing::TempDir folder;
  ManualClock clock{wall_secs()};
  testing::ChildProcess session{{"/bin/sleep", "60"}, {}};
};

TEST_F(SessionMarkers, ReadsTheSessionPid) {
  const fs::path marker = folder.path() / ".session-pid";
  struct Case {
    std::string text;
    std::optional<bool> running;  // none: the error below
    std::string error;
  };
  const Case cases[] = {
      {"  " + std::to_string(session.pid()) + " \n", true, ""},
      {"+" + std::to_string(session.pid()), true, ""},
      {"3000000000", false, ""},
      {"2147483647", false, ""},
      {"0", std::nullopt, "Session state invalid."},
      {"abc", std::nullopt, "Session state invalid. Inspect the managed home."},
      {"", std::nullopt, "Session state invalid. Inspect the managed home."},
      {"-5", std::nullopt, "Session state invalid. Inspect the managed home."},
  };
  for (const Case& c : cases) {
    put(marker, c.text);
    Result<std::optional<int32_t>> running = read_session_pid(folder.path(), clock);
    if (c.running) {
      ASSERT_TRUE(running.ok()) << c.text << ": " << running.error().message;
      EXPECT_EQ(running.value().has_value(), *c.running) << c.text;
      if (*c.running) {
        EXPECT_EQ(*running.value(), session.pid()) << c.text;
      }
    } else {
      ASSERT_FALSE(running.ok()) << c.text;
      EXPECT_EQ(running.error().message, c.error) << c.text;
    }
  }

  // A marker written an hour before its pid's process started: the pid was reused.
  put(marker, std::to_string(session.pid()));
  fs::last_write_time(marker, fs::file_time_type::clock::from_sys(clock.wall_now() - std::chrono::hours(1)));
  EXPECT_FALSE(read_session_pid(folder.path(), clock).value().has_value());
  EXPECT_EQ(session_state_word(folder.path(), clock).word, "ended");

  // The reuse check keeps the fraction of a second: the process 10.5 s old, a marker 70.7 s old
  // was written before it started (beyond the minute's slack); one 70.3 s old may be its own.
  const std::optional<uint64_t> started_us = process_start_time(session.pid());
  ASSERT_TRUE(started_us);
  ManualClock after_start(static_cast<int64_t>(*started_us / 1'000'000));
  after_start.advance(std::chrono::microseconds(*started_us % 1'000'000) + std::chrono::milliseconds(10'500));
  const struct {
    std::chrono::milliseconds marker_age;
    bool running;
  } slack_cases[] = {{std::chrono::milliseconds(70'700), false}, {std::chrono::milliseconds(70'300), true}};
  for (const auto& c : slack_cases) {
    fs::last_write_time(marker, fs::file_time_type::clock::from_sys(after_start.wall_now() - c.marker_age));
    EXPECT_EQ(read_session_pid(folder.path(), after_start).value().has_value(), c.running) << c.marker_age.count();
  }

  // The clock far ahead and the marker dated long ago: the marker's age, more than the 64-bit
  // nanoseconds hold, is still far above the process's, so the pid was reused.
  ManualClock far_ahead(9'200'000'000);
  const std::chrono::system_clock::time_point in_1950(std::chrono::seconds(-631'152'000));
  fs::last_write_time(marker, fs::file_time_type::clock::from_sys(in_1950));
  EXPECT_FALSE(read_session_pid(folder.path(), far_ahead).value().has_value());

  // A link is followed to see the marker exists, but never read.
  fs::remove(marker);
  fs::create_symlink(folder.write("real", std::to_string(session.pid())), marker);
  EXPECT_EQ(read_session_pid(folder.path(), clock).error().message, session_message::kPrivateFileUnsafe);
  EXPECT_EQ(session_state_word(folder.path(), clock).word, "unknown");

  fs::remove(marker);
  EXPECT_FALSE(read_session_pid(folder.path(), clock).value().has_value());
}

TEST_F(SessionMarkers, StateWords) {
  put(folder.path() / ".session-pid", std::to_string(session.pid()));
  SessionState state = session_state_word(folder.path(), clock);
  EXPECT_EQ(state.word, "running");
  ASSERT_TRUE(state.pid_marker_secs);
  EXPECT_NEAR(static_cast<double>(*state.pid_marker_secs), static_cast<double>(wall_secs()), 3600);

  put(folder.path() / ".launch-pending", R"({"by":"terminal","pid":null})");
  EXPECT_TRUE(launch_pending_marker(folder.path(), clock));
  EXPECT_EQ(session_state_word(folder.path(), clock).word, "starting");
}

TEST(SessionHomePath, AcceptsPlainNamesUnderTheSessionAreas) {
  const fs::path data = "/data";
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"homes/a1b2", data / "homes/a1b2"},
      {"kimi/sessions/x", data / "kimi/sessions/x"},
      {"runtimes/hermes-continue/y", data / "runtimes/hermes-continue/y"},
      {"homes", data / "homes"},
      {"/Users/me/homes/x", std::nullopt},
      {"homes/../x", std::nullopt},
      {"other/x", std::nullopt},
      {"./homes/x", std::nullopt},
  };
  for (const auto& [home, expected] : cases) {
    json::Value session = json::Value::object();
    json::put_member(session, "home_path", json::Value::string(home));
    EXPECT_EQ(session_home_path(data, session), expected) << home;
  }
  EXPECT_FALSE(session_home_path(data, json::read_strict(R"({"home_path":1})").value()));
}

class ManagedSessionPids : public ::testing::Test {
 protected:
  fs::path home(const std::string& area, const std::string& name, const std::string& pid, const std::string& id) {
    const fs::path folder = data.path() / area / name;
    EXPECT_TRUE(ensure_private_dir(folder.string()).ok());
    if (!pid.empty()) put(folder / ".session-pid", pid);
    if (!id.empty()) put(folder / ".session.json", R"({"launch_id":")" + id + R"("})");
    return folder;
  }

  testing::TempDir data;
  ManualClock clock{wall_secs()};
  testing::ChildProcess first{{"/bin/sleep", "60"}, {}};
  testing::ChildProcess second{{"/bin/sleep", "60"}, {}};
};

TEST_F(ManagedSessionPids, MapsLivePidsOfHomesAndRuntimesToTheirLaunches) {
  home("homes", "a", std::to_string(first.pid()), "launch-a");
  home("runtimes", "b", " " + std::to_string(second.pid()) + "\n", "launch-b");
  home("runtimes", "no-record", "4242", "");
  home("runtimes", "bad-pid", "x", "launch-x");
  // Written before the computer started: a pid of an earlier boot.
  const fs::path stale = home("runtimes", "before-boot", "4243", "launch-old");
  fs::last_write_time(stale / ".session-pid", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));

  EXPECT_EQ(managed_session_pids(data.path(), clock),
            (std::map<int32_t, std::string>{{first.pid(), "launch-a"}, {second.pid(), "launch-b"}}));
}

TEST_F(ManagedSessionPids, NamedPipesInPlaceOfMarkersDoNotStallTheRead) {
  const fs::path pipe_pid = home("runtimes", "pipe-pid", "", "launch-p");
  ASSERT_EQ(::mkfifo((pipe_pid / ".session-pid").c_str(), 0600), 0);
  const fs::path pipe_record = home("runtimes", "pipe-record", std::to_string(first.pid()), "");
  ASSERT_EQ(::mkfifo((pipe_record / ".session.json").c_str(), 0600), 0);
  home("homes", "big", std::to_string(second.pid()), std::string(70'000, 'a'));

  EXPECT_TRUE(managed_session_pids(data.path(), clock).empty());
}

}  // namespace
}  // namespace lanternwick
