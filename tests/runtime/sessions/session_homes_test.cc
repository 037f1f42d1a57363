#include "runtime/sessions/session_homes.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class SessionHomes : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_private_file((data / name).string(), text).ok());
  }
  void launch(const std::string& id, const std::string& members) {
    ASSERT_TRUE(write_launch_record(data, id, *json::read_strict("{" + members + "}")).ok());
  }
  std::optional<SessionHome> home_of(const std::string& session) {
    return session_transcript_home(data, session, now, system_clock(), testing::env_with({{"HOME", (dir / "person").string()}}));
  }
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path person = dir / "person" / ".claude";
  const int64_t now = system_clock().unix_now_secs();
};

TEST_F(SessionHomes, LatestCandidateWinsAndTheEarlierOnATie) {
  const std::string at = std::to_string(now - 100);
  put("resumable.jsonl", R"({"session":"S","config":"/from-log","cwd":"/w1","at":)" + at + "}\n");
  launch("L1", R"("provider_session_id":"S","working_directory":"/w2","config_dir":"/from-launch","launched_at":)" + at);
  EXPECT_EQ(home_of("S"), (SessionHome{"/from-log", "/w1"}));
  launch("L2", R"("provider_session_id":"S","working_directory":"/w3","home_dir":"homes/a","launched_at":1,)"
               R"("last_turn_at":)" + std::to_string(now - 50));
  EXPECT_EQ(home_of("S"), (SessionHome{data / "homes/a", "/w3"}));
  EXPECT_FALSE(home_of("T"));
}

TEST_F(SessionHomes, TranscriptPathNamesTheHomeOrFallsBackToAGuess) {
  launch("L1", R"("provider_session_id":"S","working_directory":"/w","transcript":"/h/projects/-x/S.jsonl")");
  EXPECT_EQ(home_of("S"), (SessionHome{"/h", "/w"}));
  launch("L1", R"("provider_session_id":"S","working_directory":"/w","transcript":"/h/projects/../S.jsonl",)"
               R"("launched_at":500)");
  EXPECT_EQ(home_of("S"), (SessionHome{person, "/w"}));
  // The guess loses to any other candidate, even an older one.
  put("resumable.jsonl", R"({"session":"S","config":"/c","cwd":"/w-log","at":)" + std::to_string(now - 86400) + "}\n");
  EXPECT_EQ(home_of("S"), (SessionHome{"/c", "/w-log"}));
}

TEST_F(SessionHomes, OldLaunchesGiveWayToTheRecoveryRecord) {
  launch("L-old", R"("provider_session_id":"S","working_directory":"/w","config_dir":"/c")");
  const fs::path file = launch_record_path(data, "L-old");
  const struct timeval eight_days[2] = {{now - 8 * 86400, 0}, {now - 8 * 86400, 0}};
  ASSERT_EQ(utimes(file.c_str(), eight_days), 0);
  EXPECT_FALSE(home_of("S"));
  auto stop = [](const std::string& event, const std::string& session, const std::string& directory) {
    return R"({"event":")" + event + R"(","session":")" + session + R"(","account":"a","provider":"claude",)"
           R"("pool":"p","directory":")" + directory + R"(","stopped_at":1,"state":"waiting"})";
  };
  put("recovery.json", "[" + stop("e1", "Z", "/z") + "," + stop("e2", "S", "/r") + "]");
  EXPECT_EQ(home_of("S"), (SessionHome{person, "/r"}));
}

TEST_F(SessionHomes, LiveRegistryEntryCountsWhenRecentAndUsable) {
  auto entry = [&](const std::string& host, int64_t seen) {
    return R"({"config":"/live","cwd":"/w-live","host":")" + host + R"(","pid":5,"first_seen":)" +
           std::to_string(seen) + R"(,"last_seen":)" + std::to_string(seen) + R"(,"kind":"interactive"})";
  };
  put("live-sessions.json", R"({"version":1,"sessions":{"S":)" + entry("terminal", now - 10) + R"(,"D":)" +
                                entry("dashboards", now - 10) + R"(,"O":)" + entry("terminal", now - 8 * 86400) + "}}");
  std::string log;
  for (const char* session : {"S", "D", "O"}) {
    log += R"({"session":")" + std::string(session) + R"(","config":"/log","cwd":"/w-log","at":)" +
           std::to_string(now - 100) + "}\n";
  }
  put("resumable.jsonl", log);
  EXPECT_EQ(home_of("S"), (SessionHome{"/live", "/w-live"}));
  EXPECT_EQ(home_of("D"), (SessionHome{"/log", "/w-log"}));  // the dashboards' own session
  EXPECT_EQ(home_of("O"), (SessionHome{"/log", "/w-log"}));  // seen over a week ago
}

TEST_F(SessionHomes, LiveEntriesThatMayStandForASession) {
  LiveSession entry;
  entry.config = (data / "homes" / "a").string();
  entry.kind = "interactive";
  EXPECT_TRUE(live_entry_usable(data, entry, true));
  entry.kind = "";
  EXPECT_TRUE(live_entry_usable(data, entry, false));
  entry.kind = "sdk";
  EXPECT_FALSE(live_entry_usable(data, entry, false));
  entry.kind = "interactive";
  entry.host = "dashboards";
  EXPECT_FALSE(live_entry_usable(data, entry, false));
  entry.host = "terminal";
  entry.config = (dir / "data2" / "homes" / "a").string();  // beside the data folder, not in it
  EXPECT_FALSE(live_entry_usable(data, entry, true));
  EXPECT_TRUE(live_entry_usable(data, entry, false));
}

}  // namespace
}  // namespace lanternwick
