#include "core/sessions/agent_command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/sessions/launch_environment.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AgentCommandLine, LaunchArguments) {
  const fs::path home = "/data/runtimes/claude-default";
  const std::string settings = "--settings=/data/runtimes/claude-default/lanternwick-route.json";
  EXPECT_EQ(interactive_agent_args(false, home / "lanternwick-mcp.json", {"--model", "opus", "--", "hi"}, home),
            (std::vector<std::string>{"--mcp-config=/data/runtimes/claude-default/lanternwick-mcp.json", "--model",
                                      "opus", settings, "--", "hi"}));
  EXPECT_EQ(interactive_agent_args(false, std::nullopt, {"--model", "opus"}, home),
            (std::vector<std::string>{"--model", "opus", settings}));
  EXPECT_EQ(interactive_agent_args(true, std::nullopt, {"--model", "o3"}, home),
            (std::vector<std::string>{"--model", "o3"}));

  PromptRecord prompt{"first", "second", "system", std::nullopt, true};
  EXPECT_EQ(dispatch_agent_args(false, "--mcp-config=/m.json", prompt),
            (std::vector<std::string>{"--mcp-config=/m.json", "-p", "--append-system-prompt", "system",
                                      "--dangerously-skip-permissions", "first\n\nsecond"}));
  prompt.mcp_profile = "coder";
  prompt.unattended = false;
  EXPECT_EQ(dispatch_agent_args(false, "--mcp-config=/m.json", prompt),
            (std::vector<std::string>{"--mcp-config=/m.json", "--strict-mcp-config", "-p", "--append-system-prompt",
                                      "system", "first\n\nsecond"}));
  prompt.unattended = true;
  EXPECT_EQ(
      dispatch_agent_args(true, std::nullopt, prompt),
      (std::vector<std::string>{"exec", "--dangerously-bypass-approvals-and-sandbox", "first\n\nsystem\n\nsecond"}));
}

TEST(AgentCommandLine, LaunchIdExportFollowsTheUnsetLine) {
  const struct {
    std::string script;
    std::string id;
    std::string out;
  } cases[] = {
      {"#!/bin/zsh\nunset A B\nexec agent\n", "L1", "#!/bin/zsh\nunset A B\nexport LANTERNWICK_LAUNCH_ID='L1'\nexec agent\n"},
      {"#!/bin/zsh\nunset A", "L1", "#!/bin/zsh\nunset A\nexport LANTERNWICK_LAUNCH_ID='L1'\n"},
      {"unset A\n", "L1", "unset A\nexport LANTERNWICK_LAUNCH_ID='L1'\n"},
      {"#!/bin/zsh\nexec agent\n", "it's", "#!/bin/zsh\nexec agent\nexport LANTERNWICK_LAUNCH_ID='it'\\''s'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_launch_id_export(c.script, c.id), c.out) << c.script;
}

TEST(AgentCommandLine, HandOverPromptNamesTheCleanedPreviousAgent) {
  const std::string plain = handover_prompt({"wf-1", "ho-2", std::nullopt});
  EXPECT_TRUE(
      plain.starts_with("Continue Brindlepost workflow wf-1, offered to this account because its previous "
                        "executor ran out of its limit. First call brindlepost_handoff_accept with handoffId "
                        "ho-2 and this session's own sessionId"));
  EXPECT_TRUE(plain.ends_with("If acceptance is refused, stop and say why."));
  EXPECT_NE(handover_prompt({"wf-1", "ho-2", "codex /gpt-5.1 (high)"})
                .find("limit. The work comes from another agent (codexgpt-5.1high); its transcript pointer does not "
                      "apply here, and the checkpoint is the whole context. First call"),
            std::string::npos);
  EXPECT_NE(handover_prompt({"w", "h", std::string(50, 'a')}).find("(" + std::string(40, 'a') + ")"),
            std::string::npos);
}

class ResumeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "data" / "runtimes" / "claude-default";
    fs::create_directories(home_);
    fs::create_directories(dir_ / "person" / ".claude");
    env_ = testing::env_with({{"HOME", (dir_ / "person").string()}, {"PATH", "/usr/bin"}});
  }
  void write_launch_script(const std::string& exec_line) {
    dir_.write("data/runtimes/claude-default/launch.command",
               "#!/bin/sh\nexport LANTERNWICK_LAUNCH_ID='old'\nexport LANTERNWICK_SESSION='s-1'\n"
               "export CLAUDE_CONFIG_DIR='/elsewhere'\nexport PATH='/old'\r\n" +
                   exec_line + "\n");
    fs::permissions(home_ / "launch.command", fs::perms::owner_all);
  }
  std::string resume(const fs::path& home, std::vector<std::string> extra = {}) {
    ResumeRequest request{home, "/work/repo", "sess-9", "/opt/bin/claude", std::move(extra), std::nullopt};
    return build_resume_script(request, std::nullopt, env_);
  }
  // The command line of a resume script.
  static std::string command_of(const std::string& script) {
    const size_t start = script.find("'/opt/bin/claude'");
    return script.substr(start, script.find('\n', start) - start);
  }

  TempDir dir_;
  fs::path home_;
  platform::EnvLookup env_;
};

TEST_F(ResumeScript, KeepsTheLastLaunchsExportsAndFlags) {
  const fs::path mcp = dir_.write("data/runtimes/claude-default/lanternwick-mcp.json", "{}");
  dir_.write("data/runtimes/claude-default/lanternwick-route.json", "{}");
  write_launch_script("exec '/opt/bin/claude' '--mcp-config=" + mcp.string() +
                      "' '--add-dir=/a b' '--model' 'opus' '--settings=/old' '--' 'do it'");
  const std::string route = "'--settings=" + (home_ / "lanternwick-route.json").string() + "'";
  const std::string script = resume(home_, {"--verbose"});
  EXPECT_EQ(script, render_script_head() + "export LANTERNWICK_SESSION='s-1'\nexport CLAUDE_CONFIG_DIR='" +
                        home_.string() + "'\n" + render_path_export("/opt/bin/claude", std::nullopt, env_) +
                        "cd '/work/repo' || exit 1\n'/opt/bin/claude' '--mcp-config=" + mcp.string() +
                        "' '--add-dir=/a b' '--verbose' " + route +
                        " --resume 'sess-9'\nstatus=$?\n[ \"$status\" -ge 128 ] && exit 0\nexit \"$status\"\n");

  fs::remove(mcp);
  EXPECT_EQ(command_of(resume(home_)), "'/opt/bin/claude' '--add-dir=/a b' " + route + " --resume 'sess-9'");
  fs::remove(home_ / "lanternwick-route.json");
  EXPECT_EQ(command_of(resume(home_)), "'/opt/bin/claude' '--add-dir=/a b' --resume 'sess-9'");
}

TEST_F(ResumeScript, ExecLineWords) {
  struct Case {
    const char* line;
    const char* command;
  };
  const Case cases[] = {
      {"exec /opt/bin/claude --add-dir=a\\ b --strict-mcp-config --resume x",
       "'/opt/bin/claude' '--add-dir=a b' '--strict-mcp-config' --resume 'sess-9'"},
      {"exec /opt/bin/claude '--add-dir=a b' '--allowedTools=x", "'/opt/bin/claude' --resume 'sess-9'"},
      {"exec /opt/bin/claude --add-dir=a \\", "'/opt/bin/claude' --resume 'sess-9'"},
      {"claude --add-dir=a", "'/opt/bin/claude' --resume 'sess-9'"},
  };
  for (const Case& c : cases) {
    write_launch_script(c.line);
    const std::string script = resume(home_);
    EXPECT_EQ(command_of(script), c.command) << c.line;
    EXPECT_NE(script.find("export LANTERNWICK_SESSION='s-1'\n"), std::string::npos) << c.line;
  }

  // A launch script over 1 MiB is not read at all.
  write_launch_script("exec /opt/bin/claude --add-dir=a\n#" + std::string(kLaunchScriptReadLimit, 'x'));
  const std::string script = resume(home_);
  EXPECT_EQ(command_of(script), "'/opt/bin/claude' --resume 'sess-9'");
  EXPECT_EQ(script.find("export LANTERNWICK_SESSION"), std::string::npos);
}

TEST_F(ResumeScript, ThePersonsOwnFolderGetsNoRouteOrHomeVariable) {
  const fs::path person = dir_ / "person" / ".claude";
  dir_.write("person/.claude/lanternwick-route.json", "{}");
  dir_.write("person/.claude/launch.command", "export LANTERNWICK_SESSION='s-1'\nexec claude --add-dir=/a\n");
  const std::string script = resume(person.string() + "/");
  EXPECT_EQ(script.find("CLAUDE_CONFIG_DIR="), std::string::npos);
  EXPECT_EQ(script.find("LANTERNWICK_SESSION"), script.find("LANTERNWICK_SESSION LANTERNWICK_CLAUDE"));
  EXPECT_EQ(command_of(script), "'/opt/bin/claude' --resume 'sess-9'");
}

// The script run by a real shell: an agent ended by a signal ends the script with 0, any other
// status passes on; the agent gets its arguments and the kept exports.
TEST_F(ResumeScript, ShellPassesOnTheAgentsStatusUnlessASignalEndedIt) {
  const fs::path agent = dir_.write("agent",
                                    "#!/bin/sh\nprintf '%s|' \"$LANTERNWICK_SESSION\" \"$@\" > \"$0.args\"\n"
                                    "[ \"$1\" = stop ] && kill -TERM $$\nexit 3\n");
  fs::permissions(agent, fs::perms::owner_all);
  write_launch_script("exec /opt/bin/claude");
  for (const auto& [word, status] : {std::pair{"stop", 0}, std::pair{"fail", 3}}) {
    ResumeRequest request{home_, dir_.path(), "sess-9", agent.string(), {word}, "go on"};
    const fs::path script =
        dir_.write("resume.command", build_resume_script(request, std::nullopt, env_));
    testing::ChildResult run = testing::run_child({"/bin/sh", script.string()}, {});
    EXPECT_EQ(run.exit_code, status) << word << run.err;
    EXPECT_EQ(TempDir::read(agent.string() + ".args"), std::string("s-1|") + word + "|--resume|sess-9|go on|");
  }
}

}  // namespace
}  // namespace lanternwick
