// Which running programs count as an installed copy's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/programs/installed_copy.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(InstalledCopy, BothProgramsOfTheCopysFolderCount) {
  testing::TempDir home;
  const fs::path folder = home / ".local/lib/orvane-lanternwick";
  const fs::path elsewhere = home / "build";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  for (const char* name : {"orvane-lanternwick", "lanternwick", "helper"}) {
    home.write(".local/lib/orvane-lanternwick/" + std::string(name), "");
    home.write("build/" + std::string(name), "");
  }
  const auto env = testing::env_with({{"HOME", home.path().string()}});
  const fs::path canonical = fs::canonical(folder);

  EXPECT_EQ(installed_copy_folder(folder / "orvane-lanternwick", env), canonical);
  EXPECT_EQ(installed_copy_folder(folder / "lanternwick", env), canonical);
  EXPECT_EQ(installed_app_folder(folder / "lanternwick", env), std::nullopt);
  EXPECT_EQ(installed_copy_folder(folder / "helper", env), std::nullopt);
  EXPECT_EQ(installed_copy_folder(elsewhere / "lanternwick", env), std::nullopt);
  EXPECT_EQ(installed_copy_folder(std::nullopt, env), std::nullopt);
  // The tool's link in ~/.local/bin is the copy's program.
  fs::create_symlink(folder / "lanternwick", elsewhere / "linked");
  EXPECT_EQ(installed_copy_folder(elsewhere / "linked", env), canonical);
}

TEST(InstalledCopy, WithoutHomeNothingIsLinked) {
  // The tool beside the program is a link to a program of another name, refused once the home
  // folder is known; so a home taken from anywhere but HOME would answer that refusal instead.
  testing::TempDir top;
  const fs::path folder = top / "app";
  fs::create_directories(folder);
  top.write("app/orvane-lanternwick", "app");
  top.write("app/tool-build", "tool");
  fs::create_symlink("tool-build", folder / "lanternwick");
  for (const auto& vars : {std::map<std::string, std::string>{}, {{"HOME", ""}}}) {
    const auto env = testing::env_with(vars);
    EXPECT_EQ(user_bin_folder(env), std::nullopt);
    EXPECT_EQ(link_cli_command(folder / "orvane-lanternwick", env).message(), kHomeUnavailable);
  }
  const auto env = testing::env_with({{"HOME", top.path().string()}});
  EXPECT_EQ(user_bin_folder(env), top.path() / ".local/bin");
  EXPECT_EQ(link_cli_command(folder / "orvane-lanternwick", env).message(), kBundledToolUnavailable);
  EXPECT_FALSE(fs::exists(top / ".local"));
}

TEST(InstalledCopy, TheLinksPathIsAnsweredAsText) {
  // A home folder whose name is not valid UTF-8 still gives an answer of text.
  testing::TempDir top;
  const fs::path home = top / "h\xff";
  const fs::path folder = home / ".local/lib/orvane-lanternwick";
  fs::create_directories(folder);
  top.write("h\xff/.local/lib/orvane-lanternwick/orvane-lanternwick", "app");
  top.write("h\xff/.local/lib/orvane-lanternwick/lanternwick", "tool");
  const auto env = testing::env_with({{"HOME", home.string()}});
  Result<json::Value> linked = link_cli_command(folder / "orvane-lanternwick", env);
  ASSERT_TRUE(linked.ok()) << linked.message();
  EXPECT_TRUE(fs::is_symlink(home / ".local/bin/lanternwick"));
  const std::string answer = json::write_value(*linked);
  EXPECT_TRUE(is_valid_utf8(answer)) << answer;
  EXPECT_TRUE(answer.ends_with("/.local/bin/lanternwick\"}")) << answer;
}

}  // namespace
}  // namespace lanternwick
