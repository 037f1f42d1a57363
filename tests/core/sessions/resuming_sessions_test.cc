#include "core/sessions/resuming_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/restart_waves.h"
#include "platform/process_facts.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class ResumingSessions : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_private_file((data / name).string(), text).ok());
  }
  bool resuming(const std::string& session) { return session_is_resuming(data.path(), session, now); }
  testing::TempDir data;
  const int64_t now = system_clock().unix_now_secs();
};

TEST_F(ResumingSessions, MarkerTextsAndAge) {
  const struct {
    std::string text;
    std::optional<int64_t> at;
  } cases[] = {{" +1800000000\n", 1800000000}, {"-5", -5}, {"12.5", std::nullopt}, {"", std::nullopt},
               {"+-5", std::nullopt},          {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt},
               {std::string(60, ' ') + "12345", std::nullopt}, {"\u00a042\u3000", 42}, {"42\xff", std::nullopt}};
  for (const auto& c : cases) {
    put("marker", c.text);
    EXPECT_EQ(read_resuming_marker(data / "marker"), c.at) << c.text;
  }
  EXPECT_FALSE(read_resuming_marker(data / "missing"));

  put("resuming/S-119", std::to_string(now - 119));
  put("resuming/S-120", std::to_string(now - 120));
  put("resuming/S-future", std::to_string(now + 3000));
  EXPECT_TRUE(resuming("S-119"));
  EXPECT_FALSE(resuming("S-120"));
  EXPECT_TRUE(resuming("S-future"));
}

// Marking ages the other markers: a day and one second old or unreadable goes.
TEST_F(ResumingSessions, MarkingWritesTheTimeAndAgesOthers) {
  put("resuming/S-day", std::to_string(now - 86'400));
  put("resuming/S-older", std::to_string(now - 86'401));
  put("resuming/S-text", "soon");
  // The ends of the time's range: the earliest is ages old, the latest still ahead.
  put("resuming/S-earliest", std::to_string(std::numeric_limits<int64_t>::min()));
  put("resuming/S-latest", std::to_string(std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(mark_session_resuming(data.path(), "S-new", now).ok());
  EXPECT_EQ(testing::TempDir::read(data / "resuming" / "S-new"), std::to_string(now));
  EXPECT_TRUE(fs::exists(data / "resuming" / "S-day"));
  EXPECT_FALSE(fs::exists(data / "resuming" / "S-older"));
  EXPECT_FALSE(fs::exists(data / "resuming" / "S-text"));
  EXPECT_FALSE(fs::exists(data / "resuming" / "S-earliest"));
  EXPECT_TRUE(fs::exists(data / "resuming" / "S-latest"));
  EXPECT_TRUE(resuming("S-new"));
  // An id that could name another path gets nothing and removes nothing.
  put("resuming/S-text", "soon");
  ASSERT_TRUE(mark_session_resuming(data.path(), "../S", now).ok());
  EXPECT_TRUE(fs::exists(data / "resuming" / "S-text"));
  EXPECT_FALSE(fs::exists(data / "S"));
  (void)clear_session_resuming(data.path(), "S-new");
  EXPECT_FALSE(resuming("S-new"));
}

TEST_F(ResumingSessions, DutyIntentUntilItsOutcome) {
  auto line = [&](const std::string& session, const std::string& extra, int64_t age, int pid) {
    return R"({"session":")" + session + R"(","action":"restart","pid":)" + std::to_string(pid) + R"(,"at":)" +
           std::to_string(now - age) + extra + "}\n";
  };
  const std::string intent = R"(,"phase":"intent")";
  const std::string outcome = R"(,"outcome":"done")";
  put("duty.jsonl", line("S_open", intent, 59 * 60, 7) +              // an underscore: no marker, still found
                        line("S-old", intent, 61 * 60, 7) +           // over an hour
                        line("S-done", intent, 60, 7) + line("S-done", outcome, 30, 7) +
                        line("S-otherpid", intent, 60, 7) + line("S-otherpid", outcome, 30, 8) +
                        line("S-note", intent, 60, 7) + line("S-note", R"(,"phase":"note")", 30, 7));
  EXPECT_TRUE(resuming("S_open"));
  EXPECT_FALSE(resuming("S-old"));
  EXPECT_FALSE(resuming("S-done"));
  EXPECT_TRUE(resuming("S-otherpid"));
  EXPECT_TRUE(resuming("S-note"));
}

TEST_F(ResumingSessions, WaveAndFreshLaunch) {
  RestartWave wave;
  wave.id = "w1";
  wave.at = now;
  WaveEntry ending;
  ending.session = "S_wave";
  ending.state = "ending";
  wave.sessions = {ending};
  ASSERT_TRUE(restart_wave_record(data.path(), wave).ok());
  EXPECT_TRUE(resuming("S_wave"));

  auto launch = [&](const std::string& id, const std::string& session, int64_t age, const std::string& extra) {
    ASSERT_TRUE(write_launch_record(data.path(), id,
                                    *json::read_strict(R"({"provider_session_id":")" + session + R"(","launched_at":)" +
                                                       std::to_string(now - age) + extra + "}"))
                    .ok());
  };
  launch("L1", "S-fresh", 10, "");
  launch("L2", "S-ended", 10, R"(,"ended":{"kind":"exit"})");
  launch("L3", "S-stale", 120, "");
  EXPECT_TRUE(resuming("S-fresh"));
  EXPECT_FALSE(resuming("S-ended"));
  EXPECT_FALSE(resuming("S-stale"));
  EXPECT_FALSE(resuming("S-nothing"));
}

TEST_F(ResumingSessions, RunsHostedThroughTheHostsLaunchRecord) {
  const std::string self = std::to_string(platform::current_process_id());
  put("sessions/L-host.json", R"({"pid":)" + self + "}");
  put("sessions/L-bare.json", R"({"pid":)" + self + "}");
  ASSERT_TRUE(write_launch_record(data.path(), "L-host", *json::read_strict(R"({"provider_session_id":"S1"})")).ok());
  ASSERT_TRUE(write_launch_record(data.path(), "L-bare", *json::read_strict(R"({"launched_at":1})")).ok());
  EXPECT_TRUE(session_runs_hosted(data.path(), "S1"));
  EXPECT_FALSE(session_runs_hosted(data.path(), "S2"));
}

}  // namespace
}  // namespace lanternwick
