// The tool's terminal commands: the folder map's line for a terminal's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/cli/tool_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class ShellTool : public Tool {
 protected:
  void write_map(const std::string& rows) {
    fs::create_directories(fs::path(data()) / "shell");
    fs::permissions(data(), fs::perms::owner_all);
    const fs::path map = fs::path(data()) / "shell" / "map.json";
    std::ofstream(map, std::ios::trunc) << R"({"version":1,"rows":[)" << rows << "]}";
    fs::permissions(map, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string project() {
    fs::create_directories(dir_ / "project" / "sub");
    return fs::canonical(dir_ / "project").string();
  }
};

TEST_F(ShellTool, EnvAnswersTheRowOfTheFolderAndItsSubfolders) {
  const std::string folder = project();
  write_map(R"({"folder":")" + folder + R"(","pool":"team","context":"org:o1","claude":true,"codex":false})");
  const std::string shell = data() + "/shell";
  for (const std::string& dir : {folder, folder + "/sub"}) {
    auto r = tool({"shell", "env", "--shell", "zsh", "--dir", dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "team\torg:o1\t" + shell + "/claude-team\t-\n");
  }
  auto json = answer(tool({"--json", "shell", "env", "--shell", "fish", "--dir", folder}));
  EXPECT_EQ(json.find("claude")->as_string(), shell + "/claude-team");
  EXPECT_TRUE(json.find("codex")->is_null());

  auto outside = tool({"shell", "env", "--shell", "bash", "--dir", dir_.path().string()});
  EXPECT_NE(outside.exit_code, 0);
  EXPECT_EQ(outside.out, "");
}

TEST_F(ShellTool, EnvGivesNothingForAMapWithABadRow) {
  const std::string folder = project();
  write_map(R"({"folder":")" + folder + R"(","pool":"team","context":"org:o1","claude":true})");
  auto r = tool({"shell", "env", "--shell", "bash", "--dir", folder});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace lanternwick::testing
