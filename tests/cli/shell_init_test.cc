// `lanternwick shell init SHELL` through the real tool: the hook script for this tool and data
// folder, which a bash loads by hand exactly as the installer's block loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/shell/hook_installer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::Tool;

class ShellInitTool : public Tool {
 protected:
  std::string tool_path() const { return fs::canonical(testing::kToolPath).string(); }
};

TEST_F(ShellInitTool, PrintsTheScriptRenderedForThisToolAndDataFolder) {
  for (HookShell shell : {HookShell::zsh, HookShell::bash, HookShell::fish, HookShell::pwsh}) {
    auto printed = tool({"shell", "init", std::string(hook_shell_name(shell))});
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(printed.out, *render_hook_script(shell, tool_path(), data()));
  }
  json::Value json = answer(tool({"--json", "shell", "init", "fish"}));
  EXPECT_EQ(json.find("shell")->as_string(), "fish");
  EXPECT_EQ(json.find("script")->as_string(), *render_hook_script(HookShell::fish, tool_path(), data()));
  EXPECT_EQ(tool({"shell", "init", "tcsh"}).exit_code, 2);
}

TEST_F(ShellInitTool, EvalInBashHooksItAsTheBlockDoes) {
  const std::string home = (dir_ / "home").string();
  fs::create_directories(home);
  ShellHookContext context{.home = home, .shell = "bash", .cli = tool_path(), .uid = std::nullopt};
  ASSERT_EQ(install_shell_hooks(data(), context, true, false).written, 1u);

  // What a hooked bash holds: its functions, its prompt command, its private and exported values.
  const std::string show =
      "declare -f _lanternwick_prompt _lanternwick_apply _lanternwick_ask; "
      "echo \"$PROMPT_COMMAND|$LANTERNWICK_SHELL_HOOK|$_lanternwick_cli|$_lanternwick_data|$_lanternwick_shell\"";
  const std::string by_hand = "eval \"$(" + tool_path() + " --data-dir " + data() + " shell init bash)\"; " + show;
  const std::string by_block = ". " + home + "/.bashrc; " + show;
  auto hand = testing::run_child({"/bin/bash", "--norc", "--noprofile", "-c", by_hand}, env());
  auto block = testing::run_child({"/bin/bash", "--norc", "--noprofile", "-c", by_block}, env());
  EXPECT_EQ(hand.err, "");
  EXPECT_EQ(block.err, "");
  EXPECT_NE(hand.out.find("_lanternwick_prompt|1|" + tool_path() + "|" + data() + "|bash"), std::string::npos)
      << hand.out;
  EXPECT_EQ(hand.out, block.out);
}

}  // namespace
}  // namespace lanternwick
