#include "runtime/sessions/session_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "platform/process_facts.h"
#include "runtime/sessions/session_caches.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(SessionList, RecentLaunchesCarryTheirLogTimeAndRunningHome) {
  testing::TempDir data;
  const int64_t now = system_clock().unix_now_secs();
  auto record = [&](const std::string& id, const std::string& extra) {
    ASSERT_TRUE(write_launch_record(data.path(), id,
                                    *json::read_strict(R"({"launch_id":")" + id + R"(","launched_at":)" +
                                                       std::to_string(now) + extra + "}"))
                    .ok());
  };
  record("L-disp", R"(,"dispatch":{"workflow":"w"})");
  record("L-home", R"(,"home_path":"homes/a")");
  record("L-other", R"(,"home_path":"homes/b")");  // its home names another launch
  record("L-remote", R"(,"home_path":"homes/a","dispatch":{"target":"box"})");
  ASSERT_TRUE(write_private_file((data / "launches/logs/L-disp.log").string(), "log").ok());
  ASSERT_TRUE(write_private_file((data / "homes/a/.session.json").string(), R"({"launch_id":"L-home"})").ok());
  ASSERT_TRUE(write_private_file((data / "homes/b/.session.json").string(), R"({"launch_id":"L-else"})").ok());
  const std::string self = std::to_string(platform::current_process_id());
  for (const char* home : {"homes/a/.session-pid", "homes/b/.session-pid"}) {
    ASSERT_TRUE(write_private_file((data / home).string(), self).ok());
  }
  SessionList list;
  {
    MutexLock build(session_list_build_lock());
    list = list_nested_sessions(data.path(), now);
  }
  std::map<std::string, std::string> marks;
  for (const json::Value& launch : list.launches) {
    const json::Value* log = launch.find("log_written_at");
    const json::Value* home = launch.find("home_running");
    marks[launch.find("launch_id")->as_string()] =
        std::string(log != nullptr && log->is_integer() ? "log" : "") + (home != nullptr ? "home" : "");
  }
  EXPECT_EQ(marks, (std::map<std::string, std::string>{{"L-disp", "log"}, {"L-home", "home"}, {"L-other", ""},
                                                       {"L-remote", ""}}));
  EXPECT_TRUE(list.view.find("sessions")->is_array());
  EXPECT_FALSE(view_degraded(list.view));
}

// A launch's agent that runs another session moves its record there; the transcript is found from
// the folders of the agent's last status file, whether or not that file names the session.
TEST(SessionList, ACorrectedLaunchTakesItsTranscriptFromTheAgentsLastStatusFile) {
  testing::TempDir data;
  const fs::path claude = data / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  fs::copy_file("/bin/sleep", claude);
  testing::ChildProcess agent({claude.string(), "300"}, {});
  ASSERT_TRUE(testing::wait_until_running(agent.pid(), "claude"));
  const std::string pid = std::to_string(agent.pid());
  const int64_t now = system_clock().unix_now_secs();
  ASSERT_TRUE(write_launch_record(data.path(), "L1",
                                  *json::read_strict(R"({"launch_id":"L1","provider_session_id":"old","launched_at":)" +
                                                     std::to_string(now) + "}"))
                  .ok());
  ASSERT_TRUE(write_private_file((data / "homes/a/.session-pid").string(), pid).ok());
  ASSERT_TRUE(write_private_file((data / "homes/a/.session.json").string(), R"({"launch_id":"L1"})").ok());
  // The agent's home names its session in folder /a; a later file of the same pid, /b.
  data.write("homes/a/sessions/" + pid + ".json", R"({"pid":)" + pid + R"(,"sessionId":"new","cwd":"/a"})");
  data.write("runtimes/r/sessions/" + pid + ".json", R"({"pid":)" + pid + R"(,"cwd":"/b"})");
  data.write("homes/a/projects/-a/new.jsonl", "");
  const fs::path later = data.write("runtimes/r/projects/-b/new.jsonl", "");
  {
    MutexLock build(session_list_build_lock());
    (void)list_nested_sessions(data.path(), now);
  }
  const json::Value record = *read_launch_record(data.path(), "L1");
  EXPECT_EQ(record.find("provider_session_id")->as_string(), "new");
  ASSERT_TRUE(record.find("transcript")->is_string());
  EXPECT_EQ(fs::path(record.find("transcript")->as_string()), later);
}

TEST(SessionList, CachedListServesItsFolderWhileYoung) {
  testing::TempDir data;
  testing::TempDir other;
  const int64_t built = system_clock().unix_now_secs();
  clear_session_caches();
  EXPECT_EQ(session_list_cached(data.path(), built, 15).first, built);
  EXPECT_EQ(session_list_cached(data.path(), built + 14, 15).first, built);
  EXPECT_EQ(session_list_cached(data.path().string() + "/", built + 14, 15).first, built);
  EXPECT_EQ(session_list_cached(data.path(), built + 15, 15).first, built + 15);  // 15 s old: built anew
  EXPECT_EQ(session_list_cached(data.path(), built + 14, 15).first, built + 14);  // the clock went back
  EXPECT_EQ(session_list_cached(other.path(), built + 16, 15).first, built + 16);  // another folder
  EXPECT_EQ(session_list_cached(other.path(), built + 20, 15).first, built + 16);
  clear_session_caches();
  EXPECT_EQ(session_list_cached(other.path(), built + 20, 15).first, built + 20);
}

TEST(SessionList, LaunchLinksCountLiveChildrenOfLiveCallers) {
  auto launch = [](const std::string& id, const std::string& by) {
    return *json::read_strict(R"({"launch_id":")" + id + R"(","launched_by":)" + by + "}");
  };
  SessionList list{*json::read_strict(R"({"degraded":[],"sessions":[{"pid":10,"launch_id":"P"},)"
                                      R"({"pid":11,"launch_id":"C1"},{"pid":12,"launch_id":"C2"},)"
                                      R"({"pid":13,"launch_id":"SELF"},{"pid":14,"launch_id":"C3"}]})"),
                   {launch("C1", R"({"caller_launch_id":"P","parent":"Q"})"), launch("C2", R"({"parent":"P"})"),
                    launch("SELF", R"({"caller_launch_id":"SELF"})"), launch("C3", R"({"parent":"Q"})"),
                    launch("ENDED", R"({"caller_launch_id":"P"})")},  // not live
                   {}};
  LaunchLinks links = launch_links_of(list);
  EXPECT_TRUE(links.complete);
  EXPECT_EQ(links.children, (std::map<uint32_t, uint64_t>{{10, 2}}));  // Q has no live session
  list.view = *json::read_strict(R"({"degraded":[{"source":"process_table"}],"sessions":[]})");
  links = launch_links_of(list);
  EXPECT_FALSE(links.complete);
  EXPECT_TRUE(links.children.empty());
}

}  // namespace
}  // namespace lanternwick
