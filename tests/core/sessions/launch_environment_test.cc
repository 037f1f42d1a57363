#include "core/sessions/launch_environment.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using Folders = std::optional<std::vector<std::string>>;

TEST(LaunchEnvironment, KeepsOneValuePerNameInNameOrder) {
  LaunchEnvironment same = set_launch_env({"LANTERNWICK_SESSION", "a"}, {"LANTERNWICK_SESSION", "b"});
  EXPECT_EQ(same.entries().size(), 1u);
  EXPECT_EQ(same.find("LANTERNWICK_SESSION"), "b");

  LaunchEnvironment env = set_launch_env({"B", "it's"}, {"A", ""});
  env.set("C", "$HOME \"x\"\nnext");
  env.set("B", "again's");
  EXPECT_EQ(render_env_exports(env),
            "export A=''\n"
            "export B='again'\\''s'\n"
            "export C='$HOME \"x\"\nnext'\n");
}

TEST(LaunchEnvironment, ScriptHeadUnsetsTheScrubListInOrder) {
  const std::string head = render_script_head();
  EXPECT_EQ(head.substr(0, head.find("unset")), "#!/bin/sh\nset +x\n");
  const std::string unset_line = head.substr(head.find("unset"));
  EXPECT_EQ(unset_line,
            "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_BASE_URL ANTHROPIC_CUSTOM_HEADERS "
            "CLAUDE_CODE_OAUTH_TOKEN CLAUDE_CODE_USE_BEDROCK CLAUDE_CODE_USE_VERTEX CLAUDE_CODE_USE_FOUNDRY "
            "ANTHROPIC_FOUNDRY_API_KEY ANTHROPIC_FOUNDRY_BASE_URL ANTHROPIC_FOUNDRY_RESOURCE OPENAI_API_KEY "
            "OPENAI_BASE_URL CODEX_API_KEY CODEX_HOME CLAUDE_CONFIG_DIR CLAUDE_CONFIG_PATH "
            "CLAUDE_SECURESTORAGE_CONFIG_DIR CLAUDE_CODE_SUBPROCESS_ENV_SCRUB LANTERNWICK_LOCAL_TOKEN "
            "LANTERNWICK_SESSION LANTERNWICK_CLAUDE_SOURCE_DIR LANTERNWICK_CONTEXT LANTERNWICK_LAUNCH_ID "
            "ORVANE_DISPATCH_WORKFLOW ORVANE_DISPATCH_HANDOFF ORVANE_DISPATCH_REQUEST ORVANE_DISPATCH_ID\n");
  EXPECT_TRUE(is_scrubbed_launch_variable("CODEX_API_KEY"));
  EXPECT_FALSE(is_scrubbed_launch_variable("HOME"));
}

TEST(LaunchEnvironment, PathEntriesAndLine) {
  struct Case {
    const char* what;
    std::string program;
    Folders login;
    std::map<std::string, std::string> env;
    std::string entries;
    std::string line;
  };
  const Case cases[] = {
      {"own folder first, each folder once compared as paths",
       "/opt/agent/bin/claude",
       Folders({"/usr/bin", "/opt/agent/bin"}),
       {{"PATH", "/usr/bin/"}, {"HOME", "/home/p"}},
       "/opt/agent/bin:/usr/bin:/home/p/.local/bin:/opt/homebrew/bin:/usr/local/bin",
       "export PATH='/opt/agent/bin'\"${PATH:+:$PATH}\"':/usr/bin:/home/p/.local/bin:/opt/homebrew/bin:/usr/local/bin'\n"},
      {"bare program name",
       "claude",
       std::nullopt,
       {{"PATH", "/opt//x/:/opt/x::/usr/local/bin/"}},
       "/opt//x/:/usr/local/bin/:/opt/homebrew/bin",
       "export PATH=\"${PATH:+$PATH:}\"'/opt//x/:/usr/local/bin/:/opt/homebrew/bin'\n"},
      {"a colon in HOME empties the computed list",
       "/opt/agent/bin/claude",
       std::nullopt,
       {{"HOME", "/home/a:b"}},
       "",
       "export PATH='/opt/agent/bin'\"${PATH:+:$PATH}\"\n"},
      {"nothing known",
       "claude",
       std::nullopt,
       {},
       "/opt/homebrew/bin:/usr/local/bin",
       "export PATH=\"${PATH:+$PATH:}\"'/opt/homebrew/bin:/usr/local/bin'\n"},
      {"bare name and a colon in HOME", "claude", std::nullopt, {{"HOME", "/h:x"}}, "", "export PATH=\"${PATH:-}\"\n"},
  };
  for (const Case& c : cases) {
    const auto env = testing::env_with(c.env);
    EXPECT_EQ(launch_path_entries(c.program, c.login, env), c.entries) << c.what;
    EXPECT_EQ(render_path_export(c.program, c.login, env), c.line) << c.what;
  }
  EXPECT_EQ(join_path_list({"/a", "/b:c"}).code(), "path_entry_colon");
}

// The head, PATH line and exports run by a real shell: the scrubbed variables are gone, the
// launch's own are set byte for byte, and PATH is the agent's folder, the inherited PATH, the rest.
TEST(LaunchEnvironment, ShellRunsTheScriptWithTheLaunchEnvironmentOnly) {
  testing::TempDir dir;
  LaunchEnvironment env = set_launch_env({"LANTERNWICK_SESSION", "s'1 $x"}, {"LANTERNWICK_CONTEXT", "line\nnext"});
  const std::string script =
      render_script_head() +
      render_path_export("/opt/agent/bin/claude", std::nullopt, testing::env_with({{"PATH", "/usr/bin"}})) +
      render_env_exports(env) +
      "printf '%s|%s|%s|%s|%s' \"${ANTHROPIC_API_KEY-unset}\" \"${CODEX_HOME-unset}\" "
      "\"$LANTERNWICK_SESSION\" \"$LANTERNWICK_CONTEXT\" \"$PATH\"\n";
  const auto file = dir.write("launch.command", script);
  testing::ChildResult run = testing::run_child({"/bin/sh", file.string()}, {{"ANTHROPIC_API_KEY", "sk-leak"},
                                                                             {"CODEX_HOME", "/elsewhere"},
                                                                             {"LANTERNWICK_SESSION", "old"},
                                                                             {"PATH", "/bin"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "unset|unset|s'1 $x|line\nnext|/opt/agent/bin:/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin");
}

}  // namespace
}  // namespace lanternwick
