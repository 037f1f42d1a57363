#include "core/shell/hook_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TEST(ShellHookChoice, ReadsOnlyExactWordsBetweenWhiteSpace) {
  struct Case {
    std::string content;
    std::optional<bool> off;
  };
  const Case cases[] = {
      {"on\n", false},       {"off\n", true},          {"  on \r\n\t", false}, {"\n off", true},
      {"On", std::nullopt},  {"ON\n", std::nullopt},   {"yes", std::nullopt},  {"", std::nullopt},
      {"o\xffn", std::nullopt}, {"on off", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("shell-hook", c.content);
    EXPECT_EQ(shell_hook_off(dir.path().string()), c.off) << '"' << c.content << '"';
  }
}

TEST(ShellHookChoice, MissingFileIsNotSetAndALongOneIsReadWhole) {
  TempDir dir;
  EXPECT_EQ(shell_hook_off(dir.path().string()), std::nullopt);
  // The whole file is read, however much white space surrounds the word.
  dir.write("shell-hook", std::string(70000, '\n') + "off" + std::string(70000, ' '));
  EXPECT_EQ(shell_hook_off(dir.path().string()), true);
  dir.write("shell-hook", "on" + std::string(70000, ' ') + "x");
  EXPECT_EQ(shell_hook_off(dir.path().string()), std::nullopt);
}

TEST(ShellHookChoice, WritesExactBytesAndReadsThemBack) {
  TempDir dir;
  ASSERT_TRUE(write_shell_hook_flag(dir.path().string(), true).ok());
  EXPECT_EQ(TempDir::read(dir / "shell-hook"), "on\n");
  EXPECT_EQ(shell_hook_off(dir.path().string()), false);
  ASSERT_TRUE(write_shell_hook_flag(dir.path().string(), false).ok());
  EXPECT_EQ(TempDir::read(dir / "shell-hook"), "off\n");
  EXPECT_EQ(shell_hook_off(dir.path().string()), true);
}

TEST(ShellHookChoice, FailedWriteGivesTheFixedMessageAndKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(write_shell_hook_flag(dir.path().string(), true).ok());
  // A relative data folder cannot hold private files.
  Status status = write_shell_hook_flag("relative/folder", false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), kShellHookChoiceNotSaved);
  EXPECT_EQ(TempDir::read(dir / "shell-hook"), "on\n");
}

}  // namespace
}  // namespace lanternwick
