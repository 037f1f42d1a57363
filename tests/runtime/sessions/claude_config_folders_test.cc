// Which Claude Code configuration folders the session readers look in: the home folder's
// ".claude" whatever CLAUDE_CONFIG_DIR says, every entry of "homes", "runtimes" and "shell" (links
// and any name included), and CLAUDE_CONFIG_DIR only as the last folder of a session's activity.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/json/json_writer.h"
#include "core/sessions/agent_transcripts.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/recovery.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kWorkFolder[] = "/work/w";

class ClaudeConfigFolders : public ::testing::Test {
 protected:
  ClaudeConfigFolders() {
    fs::create_directories(data());
    fs::create_directories(dir_ / "linked-home");
    fs::create_directories(data() / "homes");
    fs::create_directory_symlink(dir_ / "linked-home", data() / "homes" / "linked");
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path person_claude() const { return dir_ / "person" / ".claude"; }
  fs::path configured() const { return dir_ / "configured"; }

  // A status file of session `id` in `config`'s "sessions".
  void status_file(const fs::path& config, const std::string& id) {
    fs::create_directories(config / "sessions");
    dir_.write(config / "sessions" / (id + ".json"), R"({"sessionId":")" + id + R"("})");
  }
  // A transcript of session `id` of the work folder in `config`'s "projects".
  void transcript(const fs::path& config, const std::string& id) {
    const fs::path project = config / "projects" / project_folder_name(kWorkFolder);
    fs::create_directories(project);
    dir_.write(project / (id + ".jsonl"), "{}\n");
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_ / "person").string()};
  testing::ScopedEnv config_dir_{"CLAUDE_CONFIG_DIR", (dir_ / "configured").string()};
};

TEST_F(ClaudeConfigFolders, StatusFilesComeFromDotClaudeAndEveryAgentHome) {
  status_file(person_claude(), "person");
  status_file(configured(), "configured");
  status_file(dir_ / "linked-home", "linked");
  status_file(data() / "runtimes" / "claude-g", "runtime");
  status_file(data() / "shell" / "zsh-1", "shell");

  std::vector<std::string> read;
  for (const AgentStatusFile& file : read_agent_session_status(data())) {
    read.push_back(file.status.find("sessionId")->as_string() + "@" + file.config.filename().string());
  }
  EXPECT_EQ(read, (std::vector<std::string>{"person@.claude", "linked@linked", "runtime@claude-g", "shell@zsh-1"}));
}

TEST_F(ClaudeConfigFolders, ActivityReadsDotClaudeTheShellHomesAndThenTheConfiguredFolder) {
  transcript(person_claude(), "S");
  transcript(configured(), "T");
  transcript(data() / "shell" / "zsh-1", "U");
  transcript(dir_ / "linked-home", "V");

  const std::vector<std::optional<int64_t>> times =
      session_activity_times(data(), {{kWorkFolder, "S"}, {kWorkFolder, "T"}, {kWorkFolder, "U"},
                                      {kWorkFolder, "V"}, {kWorkFolder, "X"}});
  ASSERT_EQ(times.size(), 5u);
  EXPECT_TRUE(times[0].has_value());
  EXPECT_TRUE(times[1].has_value());
  EXPECT_TRUE(times[2].has_value());
  EXPECT_TRUE(times[3].has_value());
  EXPECT_FALSE(times[4].has_value());
}

// The machine sessions view finds a folder's last transcript write in "~/.claude/projects" while
// CLAUDE_CONFIG_DIR names another folder.
TEST_F(ClaudeConfigFolders, TheMachineViewReadsDotClaudeProjects) {
  transcript(person_claude(), "S");
  const json::Value process = json::Value::object({{"pid", json::Value::unsigned_integer(4'000'000)},
                                                   {"agent", json::Value::string("claude-code")},
                                                   {"folder", json::Value::string(kWorkFolder)},
                                                   {"started_at", json::Value::signed_integer(0)}});
  const json::Value view = collect_machine_sessions(data(), AgentScan{{process}}, 0);
  const json::Value& session = view.find("sessions")->items().at(0);
  EXPECT_TRUE(session.find("last_write_at")->is_integer()) << json::write_value(view);
}

}  // namespace
}  // namespace lanternwick
