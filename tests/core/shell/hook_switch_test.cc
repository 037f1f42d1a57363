// The shell hook context an installed copy fills from its environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/files/data_folder.h"
#include "core/shell/hook_switch.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(InstalledShellHookContext, TheShellIsTheLastComponentOfShellWhenItIsAName) {
  testing::TempDir home;
  fs::create_directories(home / ".local/lib/orvane-lanternwick");
  home.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "");
  const fs::path app = home / ".local/lib/orvane-lanternwick/orvane-lanternwick";

  const struct {
    const char* shell;
    std::optional<std::string> name;
  } cases[] = {
      {"/usr/bin/zsh", "zsh"},      {"/usr/bin/zsh/", "zsh"}, {"/usr/bin//fish", "fish"},
      {"bash", "bash"},             {"/usr/bin/..", std::nullopt}, {"/", std::nullopt},
      {"", std::nullopt},           {"/bin/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = testing::env_with({{"HOME", home.path().string()}, {"SHELL", c.shell}});
    Result<fs::path> data = default_data_dir(env);
    ASSERT_TRUE(data.ok()) << data.message();
    const std::optional<ShellHookContext> context = installed_shell_hook_context(*data, app, env);
    ASSERT_TRUE(context) << c.shell;
    EXPECT_EQ(context->shell, c.name) << c.shell;
    EXPECT_EQ(context->home, home.path().string());
  }
}

// The application's own start fills the context for the installed application only; the tool of
// the same copy (`lanternwick serve`) and any copy on another data folder get none.
TEST(InstalledShellHookContext, TheApplicationsStartFillsItForTheInstalledApplicationAlone) {
  testing::TempDir home;
  const fs::path folder = home / ".local/lib/orvane-lanternwick";
  fs::create_directories(folder);
  home.write(".local/lib/orvane-lanternwick/orvane-lanternwick", "");
  home.write(".local/lib/orvane-lanternwick/lanternwick", "");
  const auto env = testing::env_with({{"HOME", home.path().string()}, {"SHELL", "/bin/bash"}});
  Result<fs::path> data = default_data_dir(env);
  ASSERT_TRUE(data.ok()) << data.message();

  const std::optional<ShellHookContext> app = installed_app_shell_hook_context(*data, folder / "orvane-lanternwick", env);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->home, home.path().string());
  EXPECT_EQ(app->shell, "bash");
  EXPECT_TRUE(installed_shell_hook_context(*data, folder / "lanternwick", env));
  EXPECT_FALSE(installed_app_shell_hook_context(*data, folder / "lanternwick", env));
  EXPECT_FALSE(installed_app_shell_hook_context(home / "other-data", folder / "orvane-lanternwick", env));
}

}  // namespace
}  // namespace lanternwick
