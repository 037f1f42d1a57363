// The terminal folder map as the hook and the status read it: its outcomes, its usable rows and
// the line a terminal gets for its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files/shell_map_file.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

std::string row(const std::string& folder, const std::string& pool, bool claude = true, bool codex = true) {
  return R"({"folder":")" + folder + R"(","pool":")" + pool + R"(","context":"org:o-)" + pool +
         R"(","claude":)" + (claude ? "true" : "false") + R"(,"codex":)" + (codex ? "true" : "false") + "}";
}

class ShellMapFile : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path map_path() const { return data() / "shell" / "map.json"; }
  void write_map(const std::string& text) {
    fs::create_directories(data() / "shell");
    std::ofstream(map_path(), std::ios::binary | std::ios::trunc) << text;
    fs::permissions(map_path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // A real folder under the test's folder, as its canonical path.
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return fs::canonical(dir_ / name).string();
  }

  testing::TempDir dir_;
};

TEST_F(ShellMapFile, OutcomesOfTheFile) {
  EXPECT_EQ(read_shell_map(data()).outcome, ShellMapOutcome::missing);
  EXPECT_FALSE(map_wants_hooks(data()));

  struct Case {
    std::string text;
    ShellMapOutcome outcome;
  } cases[] = {
      {R"({"version":2,"rows":[]})", ShellMapOutcome::unknown_version},
      {R"({"version":1.0,"rows":[]})", ShellMapOutcome::unknown_version},
      {R"({"version":-1,"rows":[]})", ShellMapOutcome::unknown_version},
      {R"({"version":"1","rows":[]})", ShellMapOutcome::unknown_version},
      {R"({"rows":[]})", ShellMapOutcome::unknown_version},
      {R"([1])", ShellMapOutcome::unknown_version},
      {R"("map")", ShellMapOutcome::unknown_version},
      {R"({"version":1})", ShellMapOutcome::unreadable},
      {R"({"version":1,"rows":[)", ShellMapOutcome::unreadable},
      {R"({"version":1,"rows":[)" + row("/a", "a") +
           R"(,{"folder":"/b","pool":"b","context":"c","claude":true}]})",
       ShellMapOutcome::unreadable},
      {R"({"version":1,"rows":[{"folder":"/b","pool":"b","context":"c","claude":true,"codex":"yes"}]})",
       ShellMapOutcome::unreadable},
      {R"({"version":1,"rows":[]})", ShellMapOutcome::ok},
      // A repeated key: the last occurrence counts.
      {R"({"version":2,"version":1,"rows":[],"extra":0})", ShellMapOutcome::ok},
  };
  for (const Case& c : cases) {
    write_map(c.text);
    EXPECT_EQ(read_shell_map(data()).outcome, c.outcome) << c.text;
    EXPECT_FALSE(map_wants_hooks(data())) << c.text;
  }
  write_map(std::string(kShellMapLimit + 1, ' '));
  EXPECT_EQ(read_shell_map(data()).outcome, ShellMapOutcome::unreadable);

  write_map(R"({"version":1,"rows":[)" + row("/a", "a") + "]}");
  fs::rename(map_path(), data() / "shell" / "real.json");
  fs::create_symlink("real.json", map_path());
  EXPECT_EQ(read_shell_map(data()).outcome, ShellMapOutcome::unreadable);
}

TEST_F(ShellMapFile, RowsAndWhatTheyWant) {
  write_map(R"({"version":1,"rows":[{"folder":"/x","pool":".hidden","context":"c","claude":true,"codex":true,"more":1},)" +
            row("/a b", "A", true, false) + "," + row("/c", "B", false, true) + "," + row("/d", "A") + "]}");
  const ShellMap map = read_shell_map(data());
  ASSERT_EQ(map.outcome, ShellMapOutcome::ok);
  ASSERT_EQ(map.rows.size(), 4u);
  EXPECT_EQ(map.rows[1], (shell_map::Row{"/a b", "A", "org:o-A", true, false}));
  EXPECT_TRUE(map_wants_hooks(data()));
  EXPECT_EQ(map_row_pools(data(), false), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(map_row_pools(data(), true), (std::vector<std::string>{"B", "A"}));

  write_map(R"({"version":1,"rows":[)" + row("relative", "A") + "]}");
  EXPECT_FALSE(map_wants_hooks(data()));
  EXPECT_TRUE(map_row_pools(data(), false).empty());
}

TEST_F(ShellMapFile, TheDeepestRowHoldingTheFolderGivesTheLine) {
  const std::string outer = folder("work");
  const std::string inner = folder("work/team");
  folder("work/team/sub");
  folder("workshop");
  fs::create_directory_symlink(dir_ / "work" / "team", dir_ / "via");
  write_map(R"({"version":1,"rows":[)" + row(inner, "inner", true, false) + "," + row(outer, "outer") + "]}");
  const std::string shell = (data() / "shell").string();

  EXPECT_EQ(shell_env_line(data(), outer), "outer\torg:o-outer\t" + shell + "/claude-outer\t" + shell + "/codex-outer");
  const std::string inner_line = "inner\torg:o-inner\t" + shell + "/claude-inner\t-";
  EXPECT_EQ(shell_env_line(data(), inner), inner_line);
  EXPECT_EQ(shell_env_line(data(), inner + "/sub"), inner_line);
  EXPECT_EQ(shell_env_line(data(), (dir_ / "via" / "sub").string()), inner_line);
  EXPECT_EQ(shell_env_line(data(), folder("workshop")), std::nullopt);
  EXPECT_EQ(shell_env_line(data(), (dir_ / "no-such").string()), std::nullopt);

  // One bad row makes the map unreadable: no folder gets a line.
  write_map(R"({"version":1,"rows":[)" + row(inner, "inner") +
            R"(,{"folder":"/b","pool":"b","context":"c","claude":true}]})");
  EXPECT_EQ(shell_env_line(data(), inner), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
