#include "core/sessions/dispatched_session.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/private_storage.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// An agent that starts a child of its own, notes what it was given in the file RECORD names
// (after a line on each output stream), then stays until it is killed.
constexpr char kAgent[] = R"sh(#!/bin/sh
sleep 300 &
echo to-out
echo to-err >&2
{
  printf 'pid=%s\n' "$$"
  printf 'grandchild=%s\n' "$!"
  printf 'cwd=%s\n' "$(pwd)"
  printf 'stdin=%s\n' "$(readlink /proc/self/fd/0)"
  printf 'arg=%s\n' "$@"
  env | grep -E '^(PATH|CLAUDE_CODE_OAUTH_TOKEN|KEPT|SET_BY_LAUNCH)=' | sort
} > "$RECORD.new" && mv "$RECORD.new" "$RECORD"
wait
)sh";

// The value after "key=" on the record's line for `key`.
std::string field(const std::string& record, const std::string& key) {
  const size_t at = record.find(key + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 1;
  return record.substr(start, record.find('\n', start) - start);
}

class DispatchedSessionStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(launch_folder);
    fs::create_directories(work);
    fs::create_directories(dir.path() / "bin");
    const fs::path agent = dir.write("bin/agent", kAgent);
    fs::permissions(agent, fs::perms::owner_all);
    ASSERT_TRUE(write_private_file((launch_folder / ".launch-pending").string(), "{}").ok());
    start.data_folder = dir.path() / "data";
    start.launch_folder = launch_folder;
    start.program = agent.string();
    start.args = {"-p", "two words"};
    start.env.set("SET_BY_LAUNCH", "1");
    start.env.set("RECORD", record.string());
    start.work_folder = work;
    start.launch_id = "launch-1";
  }

  void TearDown() override {
    if (started > 0) {
      platform::signal_group(started, platform::ProcessSignal::kill);
      platform::reap_child(started, true);
    }
  }

  const std::vector<std::string> app_env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "KEPT=yes",
                                            "CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-app"};
  testing::TempDir dir;
  fs::path launch_folder = dir.path() / "data" / "runtimes" / "claude-default";
  fs::path work = dir.path() / "work";
  fs::path record = dir.path() / "record";
  fs::path log = dir.path() / "data" / "launches" / "logs" / "launch-1.log";
  DispatchedStart start;
  int32_t started = -1;
};

TEST_F(DispatchedSessionStart, RunsLoggedWithNullInputAndItsPidOnRecord) {
  Result<DispatchedSession> session = start_dispatched_session(start, app_env);
  ASSERT_TRUE(session.ok()) << session.message();
  started = session->pid;
  testing::wait_for_pid_file(record);
  const std::string noted = testing::TempDir::read(record);
  EXPECT_EQ(field(noted, "pid"), std::to_string(started));
  EXPECT_EQ(testing::TempDir::read(launch_folder / ".session-pid"), std::to_string(started));
  EXPECT_FALSE(fs::exists(launch_folder / ".launch-pending"));
  EXPECT_FALSE(fs::exists(launch_folder / "launch.command"));
  EXPECT_TRUE(platform::leads_own_group(started));
  EXPECT_EQ(field(noted, "cwd"), work.string());
  EXPECT_EQ(field(noted, "stdin"), "/dev/null");
  EXPECT_NE(noted.find("arg=-p\narg=two words\n"), std::string::npos) << noted;
  EXPECT_EQ(field(noted, "KEPT"), "yes");
  EXPECT_EQ(field(noted, "SET_BY_LAUNCH"), "1");
  EXPECT_EQ(noted.find("CLAUDE_CODE_OAUTH_TOKEN"), std::string::npos) << "a scrubbed variable reached the agent";
  EXPECT_TRUE(field(noted, "PATH").starts_with((dir.path() / "bin").string() + ":/usr/bin:/bin")) << noted;
  EXPECT_EQ(testing::TempDir::read(log), "to-out\nto-err\n");
  EXPECT_EQ(platform::file_status(log.string())->permissions(), 0600u);
  EXPECT_EQ(platform::file_status(log.parent_path().string())->permissions(), 0700u);

  // The log of a launch id is made once: a second start of it runs nothing.
  Result<DispatchedSession> again = start_dispatched_session(start, app_env);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), dispatch_message::kNotStarted);
}

TEST_F(DispatchedSessionStart, ProgramThatCannotRunLeavesItsEmptyLog) {
  start.program = (dir.path() / "bin" / "missing").string();
  Result<DispatchedSession> session = start_dispatched_session(start, app_env);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.message(), dispatch_message::kNotStarted);
  EXPECT_EQ(testing::TempDir::read(log), "");
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(launch_folder / ".session-pid"));
  EXPECT_TRUE(fs::exists(launch_folder / ".launch-pending"));
}

// Refuses to put ".session-pid" in place, once the agent has started a child of its own.
const fs::path* agent_record = nullptr;
int refuse_session_pid(const char* from, const char* to) {
  if (!std::string_view(to).ends_with("/.session-pid")) return ::rename(from, to);
  while (!fs::exists(*agent_record)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  errno = EACCES;
  return -1;
}

TEST_F(DispatchedSessionStart, UnrecordedSessionLeavesNoProcessOfItsGroup) {
  agent_record = &record;
  const RenameHook previous = set_rename_hook_for_testing(refuse_session_pid);
  Result<DispatchedSession> session = start_dispatched_session(start, app_env);
  set_rename_hook_for_testing(previous);
  ASSERT_FALSE(session.ok());
  EXPECT_NE(session.message(), dispatch_message::kNotStarted);
  const std::string noted = testing::TempDir::read(record);
  const int agent = std::stoi(field(noted, "pid"));
  const int grandchild = std::stoi(field(noted, "grandchild"));
  EXPECT_FALSE(platform::reap_child(agent, false)) << "the agent was left unreaped";
  testing::wait_until_ended(agent);
  testing::wait_until_ended(grandchild);  // the agent's own child ends with the failed start
  EXPECT_FALSE(fs::exists(launch_folder / ".session-pid"));
}

}  // namespace
}  // namespace lanternwick
