#include "core/sessions/agent_processes.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(AgentProcesses, ProgramsThatAreAgents) {
  const struct {
    const char* path;
    std::optional<std::string_view> agent;
  } cases[] = {
      {"/usr/local/bin/claude", "claude-code"},
      {"/opt/tools/claude.exe", "claude-code"},
      {"/Users/x/.local/share/claude/versions/2.0.1/cli", "claude-code"},
      {"/lib/node_modules/@anthropic-ai/claude-code/cli.js", "claude-code"},
      {"/opt/homebrew/bin/codex", "codex"},
      {"/opt/homebrew/bin/codex-cli", std::nullopt},
      {"/Applications/Claude.app/Contents/MacOS/Claude", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_of_program(c.path), c.agent) << c.path;
}

bool listed(int pid) {
  for (const json::Value& session : live_agent_sessions().value_or(std::vector<json::Value>{})) {
    uint64_t number = 0;
    if (session.find("pid")->get_u64(number) && number == static_cast<uint64_t>(pid)) return true;
  }
  return false;
}

// Waits until `child` runs `program` (it has exec'd it); false when it ended first.
bool runs(testing::ChildProcess& child, const fs::path& program) {
  for (;;) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error) == program) return true;
    if (child.wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The folder an agent runs in, as the scan shows it: a name that is not UTF-8 with replacement
// characters, so the view stays JSON, and a folder removed under the agent by the path it had,
// without the mark Linux adds to it.
TEST(AgentProcesses, AnAgentsFolderIsShownByItsPath) {
  const struct {
    const char* name;
    bool removed;
    const char* shown;  // after the temporary folder's canonical path
  } cases[] = {
      {"w\xff", false, "/w\xef\xbf\xbd"},
      {"gone", true, "/gone"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    const fs::path codex = dir / "codex";
    fs::copy_file("/bin/sleep", codex);
    ::chmod(codex.c_str(), 0755);
    testing::ChildProcess agent(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" 600", "sh", folder.string(), codex.string()}, {});
    ASSERT_TRUE(runs(agent, codex)) << c.name;
    if (c.removed) fs::remove(folder);
    std::optional<std::string> shown;
    for (const json::Value& session : live_agent_sessions().value_or(std::vector<json::Value>{})) {
      uint64_t number = 0;
      if (session.find("pid")->get_u64(number) && number == static_cast<uint64_t>(agent.pid())) {
        shown = session.find("folder")->as_string();
      }
    }
    EXPECT_EQ(shown, fs::canonical(dir.path()).string() + c.shown) << c.name;
  }
}

// The scan looks at no more of the person's processes than its bound: with none to look at, even
// a running agent is not seen.
TEST(AgentProcesses, TheScanExaminesAtMostItsBoundOfThePersonsProcesses) {
  testing::TempDir dir;
  const fs::path claude = dir / "claude";
  fs::copy_file("/bin/sleep", claude);
  ::chmod(claude.c_str(), 0755);
  testing::ChildProcess agent({claude.string(), "600"}, {});
  ASSERT_TRUE(runs(agent, claude));
  EXPECT_TRUE(listed(agent.pid()));
  const std::optional<std::vector<json::Value>> none = live_agent_sessions(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// An update that replaces the program file of a running agent leaves the agent running and counted.
TEST(AgentProcesses, AnAgentWhoseProgramFileWasReplacedIsStillListed) {
  testing::TempDir dir;
  const fs::path codex = dir / "codex";
  fs::copy_file("/bin/sleep", codex);
  ::chmod(codex.c_str(), 0755);
  testing::ChildProcess agent({codex.string(), "600"}, {});
  ASSERT_TRUE(runs(agent, codex));
  fs::remove(codex);
  fs::copy_file("/bin/sleep", codex);
  std::optional<std::string> agent_name;
  for (const json::Value& session : live_agent_sessions().value_or(std::vector<json::Value>{})) {
    uint64_t number = 0;
    if (session.find("pid")->get_u64(number) && number == static_cast<uint64_t>(agent.pid())) {
      agent_name = session.find("agent")->as_string();
    }
  }
  EXPECT_EQ(agent_name, "codex");
}

// An agent of another user (readable here only because the tests run as root) is not the person's.
TEST(AgentProcesses, OnlyThePersonsOwnAgentsAreListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting another user's process needs root";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path claude = dir / "claude";
  fs::copy_file("/bin/sleep", claude);
  ::chmod(claude.c_str(), 0755);
  testing::ChildProcess own({claude.string(), "600"}, {});
  testing::ChildProcess other(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", claude.string(), "600"}, {});
  ASSERT_TRUE(runs(own, claude));
  ASSERT_TRUE(runs(other, claude));
  EXPECT_TRUE(listed(own.pid()));
  EXPECT_FALSE(listed(other.pid()));
}

// A program that runs set-group-id is undumpable: its "exe" link is closed to its own user, while
// its argument area still names the program. The scan, run as that user, still finds the agent.
TEST(AgentProcesses, AnAgentWhoseProgramLinkIsClosedIsNamedByItsArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting another user's process needs root";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path codex = dir / "codex";
  fs::copy_file("/bin/sleep", codex);
  ::chmod(codex.c_str(), 02755);
  testing::ChildProcess agent(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", codex.string(), "600"}, {});
  ASSERT_TRUE(runs(agent, codex));
  const int pid = agent.pid();
  // The child only scans and ends with what it found: 0 listed as "codex", 1 not listed, 2 no
  // change of user, 3 the link readable after all (a file system that ignores set-group-id).
  const pid_t scanner = ::fork();
  if (scanner == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::error_code error;
    if (!fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).empty()) ::_exit(3);
    for (const json::Value& session : live_agent_sessions().value_or(std::vector<json::Value>{})) {
      uint64_t number = 0;
      if (session.find("pid")->get_u64(number) && number == static_cast<uint64_t>(pid) &&
          session.find("agent")->as_string() == "codex") {
        ::_exit(0);
      }
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(scanner, &status, 0), scanner);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the program's link stays readable here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace lanternwick
