#include "runtime/sessions/agent_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_writer.h"
#include "platform/process_facts.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/recovery.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

AgentSessionRow copy(uint32_t pid, std::string status, int64_t since, uint64_t commands, bool tree_read = true) {
  AgentSessionRow row;
  row.pid = pid;
  row.session_id = "S1";
  row.status = std::move(status);
  row.status_since = since;
  row.started_at = 100;
  row.commands = commands;
  row.tree_read = tree_read;
  if (commands > 0) row.command_age = 40;
  return row;
}

TEST(CopyToClose, Choices) {
  struct Case {
    std::vector<AgentSessionRow> rows;
    std::string choice;
  };
  const std::vector<Case> cases = {
      {{copy(10, "busy", 5, 0), copy(11, "busy", 6, 0), copy(12, "idle", 9, 0)}, R"({"pid":12,"why":"quiet"})"},
      {{copy(10, "busy", 5, 0), copy(11, "busy", 6, 0)}, "null"},
      // One idle copy runs a command: the other is the quiet one.
      {{copy(10, "idle", 5, 1), copy(11, "idle", 9, 0)}, R"({"pid":11,"why":"quiet"})"},
      // Both run commands: the one with the older status, as "older".
      {{copy(10, "idle", 9, 1), copy(11, "idle", 5, 1)},
       R"({"command_age":40,"pid":11,"status_since":5,"why":"older"})"},
      // Commands not known (no process listing) is not quiet.
      {{copy(10, "idle", 5, 0, false), copy(11, "idle", 6, 0, false)},
       R"({"command_age":null,"pid":10,"status_since":5,"why":"older"})"},
      // Equal status times: the lower pid.
      {{copy(21, "idle", 5, 0), copy(20, "idle", 5, 0)}, R"({"pid":20,"why":"quiet"})"},
      {{copy(10, "idle", 5, 0)}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_value(pick_copy_to_close(c.rows, "S1")), c.choice);
  EXPECT_EQ(two_copies_text({copy(10, "idle", 5, 0)}, "S1").message(), copy_message::kNotTwo);
  EXPECT_EQ(two_copies_text({copy(10, "busy", 5, 0), copy(11, "busy", 5, 0)}, "S1").message(),
            copy_message::kBothWorking);
}

TEST(AgentSessionRegistry, JoinsStatusFilesWithRunningClaude) {
  testing::TempDir dir;
  const std::filesystem::path data = dir / "data";
  const std::filesystem::path home = data / "homes" / "acct1";
  std::filesystem::create_directories(home / "sessions");
  const std::filesystem::path claude = dir / "claude";
  const std::filesystem::path other = dir / "codex";
  std::filesystem::copy_file("/bin/sleep", claude);
  std::filesystem::copy_file("/bin/sleep", other);
  testing::ChildProcess agent({claude.string(), "300"}, {});
  testing::ChildProcess not_claude({other.string(), "300"}, {});
  ASSERT_TRUE(testing::wait_until_running(agent.pid(), "claude"));
  ASSERT_TRUE(testing::wait_until_running(not_claude.pid(), "codex"));
  dir.write("data/homes/acct1/sessions/a.json", R"({"pid":)" + std::to_string(agent.pid()) +
                                                    R"(,"sessionId":"S1","cwd":"/w","statusUpdatedAt":-1500})");
  dir.write("data/homes/acct1/sessions/b.json",
            R"({"pid":)" + std::to_string(not_claude.pid()) + R"(,"sessionId":"S2","cwd":"/w"})");
  dir.write("data/homes/acct1/sessions/c.json", R"({"pid":1,"sessionId":"S3","cwd":"/w"})");
  // Only the rows of this test's home: the person's own Claude Code may run beside the tests.
  std::vector<AgentSessionRow> rows = read_agent_session_registry(data, system_clock());
  std::erase_if(rows, [&](const AgentSessionRow& row) { return row.config != home.string(); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, "S1");
  EXPECT_EQ(rows[0].status, "unknown");
  EXPECT_EQ(rows[0].status_since, -1);
  EXPECT_EQ(rows[0].config, home.string());
  EXPECT_TRUE(rows[0].tree_read);
  EXPECT_EQ(rows[0].commands, 0u);
}

// Claude Code installed from npm runs as ".../@anthropic-ai/claude-code/bin/claude.exe", by its
// own installer from a version folder: both are Claude Code, and their sessions are live.
TEST(AgentSessionRegistry, ClaudeCodeOfEveryInstallIsLive) {
  testing::TempDir dir;
  const std::filesystem::path data = dir / "data";
  const std::filesystem::path npm = dir / "lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe";
  const std::filesystem::path native = dir / ".local/share/claude/versions/2.1.0";
  for (const std::filesystem::path& program : {npm, native}) {
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/sleep", program);
  }
  testing::ChildProcess from_npm({npm.string(), "300"}, {});
  testing::ChildProcess installed({native.string(), "300"}, {});
  ASSERT_TRUE(testing::wait_until_running(from_npm.pid(), "claude.exe"));
  ASSERT_TRUE(testing::wait_until_running(installed.pid(), "2.1.0"));
  const std::string npm_pid = std::to_string(from_npm.pid());
  const std::string native_pid = std::to_string(installed.pid());
  // The status file without "cwd" still names a live session; two files of one session leave
  // the one of the home listed later (the homes are read in the order the file system lists them).
  for (const char* home : {"a1", "a2"}) std::filesystem::create_directories(data / "homes" / home / "sessions");
  dir.write("data/homes/a1/sessions/x.json", R"({"pid":)" + npm_pid + R"(,"sessionId":"S1","status":"idle"})");
  dir.write("data/homes/a1/sessions/y.json", R"({"pid":)" + native_pid + R"(,"sessionId":"S2","cwd":"/w"})");
  dir.write("data/homes/a2/sessions/z.json", R"({"pid":)" + native_pid + R"(,"sessionId":"S1","status":"busy"})");
  const std::set<uint32_t> pids = claude_code_pids();
  EXPECT_TRUE(pids.contains(static_cast<uint32_t>(from_npm.pid())));
  EXPECT_TRUE(pids.contains(static_cast<uint32_t>(installed.pid())));
  std::string live;  // of this test's sessions: the person's own Claude Code may run beside the tests
  for (const auto& [session, process] : list_agent_processes(data)) {
    if (session == "S1" || session == "S2") {
      live += session + "=" + std::to_string(process.pid) + ":" + process.status + " ";
    }
  }
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(data / "homes")) {
    listed.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(listed.size(), 2u);
  const std::string s1 = listed.back() == "a2" ? native_pid + ":busy" : npm_pid + ":idle";
  EXPECT_EQ(live, "S1=" + s1 + " S2=" + native_pid + ":unknown ");
}

// The live sessions judge a status file left behind by the start the scan gave its process, not by
// a second look at the process; a status file that is a link to one is read.
TEST(AgentSessionRegistry, LiveSessionsJudgeLeftoversByTheScansStartAndFollowLinks) {
  testing::TempDir dir;
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directories(data / "homes" / "a1" / "sessions");
  const uint32_t me = static_cast<uint32_t>(::getpid());
  const std::optional<uint64_t> started_us = platform::process_start_time(me);
  ASSERT_TRUE(started_us.has_value());
  // Written 100 s before this process started, by the system's account.
  const int64_t written = static_cast<int64_t>(*started_us / 1'000'000) - 100;
  const std::string pid = std::to_string(me);
  dir.write("data/homes/a1/sessions/old.json", R"({"pid":)" + pid + R"(,"sessionId":"S-old","status":"busy"})");
  std::filesystem::last_write_time(data / "homes/a1/sessions/old.json",
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::system_clock::time_point(std::chrono::seconds(written))));
  dir.write("data/elsewhere/status", R"({"pid":)" + pid + R"(,"sessionId":"S-link"})");
  std::filesystem::create_symlink(data / "elsewhere/status", data / "homes/a1/sessions/abc.json");
  auto live = [&](int64_t scanned_start) {
    const AgentScan scan = std::vector<json::Value>{json::Value::object(
        {{"pid", json::Value::unsigned_integer(me)},
         {"parent", json::Value::unsigned_integer(1)},
         {"agent", json::Value::string("claude-code")},
         {"started_at", json::Value::signed_integer(scanned_start)},
         {"folder", json::Value()}})};
    std::set<std::string> seen;  // the folder lists its files in no set order
    for (const LiveClaudeSession& s : live_claude_sessions(data, scan)) {
      if (s.session_id.starts_with("S-")) seen.insert(s.session_id + ":" + s.status);
    }
    return seen;
  };
  EXPECT_EQ(live(written + 60), (std::set<std::string>{"S-link:unknown", "S-old:busy"}));
  EXPECT_EQ(live(written + 61), (std::set<std::string>{"S-link:unknown"}));
}

}  // namespace
}  // namespace lanternwick
