#include "core/programs/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "base/json/json_reader.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::env_with;
using testing::TempDir;

// A folder tree for lookups: canonical root, helpers to place programs.
class ProgramLookup : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());

  fs::path place(const std::string& relative, mode_t mode = 0755) {
    fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fputs("#!/bin/sh\n", out);
    std::fclose(out);
    ::chmod(file.c_str(), mode);
    return file;
  }
};

TEST_F(ProgramLookup, SearchesPathThenHomeAndSystemFolders) {
  fs::path in_path = place("bin/tool");
  place("home/.local/bin/tool");
  auto env = env_with({{"PATH", (root_ / "empty").string() + ":" + (root_ / "bin").string()},
                       {"HOME", (root_ / "home").string()}});
  EXPECT_EQ(find_program("tool", env), in_path);

  fs::path home_tool = place("home/.yarn/bin/other");
  EXPECT_EQ(find_program("other", env), home_tool);
  EXPECT_EQ(find_program("missing-program-name", env), std::nullopt);
}

TEST_F(ProgramLookup, SkipsFoldersAndEmptyOrRelativeEntriesButNotFilesWithoutExecuteBit) {
  fs::create_directories(root_ / "home/.local/bin/claude");  // a folder with the program's name
  fs::path real = place("home/.cargo/bin/claude");
  fs::path plain = place("home/.local/bin/plain", 0644);
  place("home/.bun/bin/plain");
  auto env = env_with({{"PATH", ""}, {"HOME", (root_ / "home").string()}});
  EXPECT_EQ(find_program("claude", env), real);
  EXPECT_EQ(find_program("plain", env), plain);

  // A program under the current folder is not found through an empty or relative PATH entry,
  // nor below an empty or relative HOME.
  fs::path cwd = fs::current_path();
  place("work/local-tool");
  place("work/bin/local-tool");
  place("work/.local/bin/local-tool");
  place("work/home/.local/bin/local-tool");
  fs::current_path(root_ / "work");
  auto empty_entry = find_program("local-tool", env_with({{"PATH", "/usr/bin::/bin"}}));
  auto relative_entries = find_program("local-tool", env_with({{"PATH", "bin:.:./bin"}}));
  auto empty_home = find_program("local-tool", env_with({{"HOME", ""}}));
  auto relative_home = find_program("local-tool", env_with({{"HOME", "home"}}));
  fs::current_path(cwd);
  EXPECT_EQ(empty_entry, std::nullopt);
  EXPECT_EQ(relative_entries, std::nullopt);
  EXPECT_EQ(empty_home, std::nullopt);
  EXPECT_EQ(relative_home, std::nullopt);
}

TEST_F(ProgramLookup, FollowsLinksToTheirTarget) {
  fs::path target = place("versions/1.0/claude");
  fs::create_directories(root_ / "bin");
  fs::create_symlink(target, root_ / "bin/claude");
  fs::create_symlink(root_ / "nowhere", root_ / "bin/dangling");
  fs::path fallback = place("home/.local/bin/dangling");
  auto env = env_with({{"PATH", (root_ / "bin").string()}, {"HOME", (root_ / "home").string()}});
  EXPECT_EQ(find_program("claude", env), target);
  EXPECT_EQ(find_program("dangling", env), fallback);
  EXPECT_EQ(find_program(target.string(), env_with({})), target);
  EXPECT_EQ(find_program((root_ / "versions").string(), env_with({})), std::nullopt);
}

TEST_F(ProgramLookup, LocatesCliBinary) {
  fs::path self_tool = place("app/lanternwick");
  EXPECT_EQ(locate_cli_binary(env_with({}), self_tool), self_tool);

  fs::path app = place("app/Lanternwick");
  EXPECT_EQ(locate_cli_binary(env_with({}), app), self_tool);  // the tool beside the program

  // Beside a translocated program the tool is skipped; relative PATH entries never count.
  fs::path moved = place("AppTranslocation/x/Lanternwick");
  place("AppTranslocation/x/lanternwick");
  fs::path in_path = place("bin/lanternwick");
  fs::path in_home = place("home/.local/bin/lanternwick");
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  auto found = locate_cli_binary(env_with({{"PATH", "bin:" + (root_ / "bin").string()}}), moved);
  auto home_only = locate_cli_binary(env_with({{"PATH", "bin"}, {"HOME", (root_ / "home").string()}}), moved);
  fs::current_path(cwd);
  EXPECT_EQ(found, in_path);
  EXPECT_EQ(home_only, in_home);
  EXPECT_EQ(locate_cli_binary(env_with({}), std::nullopt), std::nullopt);
}

TEST(TransientLocation, TranslocationAndAppImage) {
  auto appimage = [](std::string value) {
    return [value](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "APPDIR") return value;
      return std::nullopt;
    };
  };
  EXPECT_TRUE(in_transient_location("/private/var/folders/x/AppTranslocation/y/lanternwick", appimage("")));
  EXPECT_FALSE(in_transient_location("/private/var/MyAppTranslocation/lanternwick", appimage("")));
  EXPECT_TRUE(in_transient_location("/tmp/.mount_abc/usr/bin/lanternwick", appimage("/tmp/.mount_abc")));
  EXPECT_TRUE(in_transient_location("/tmp/.mount_abc", appimage("/tmp/.mount_abc")));
  EXPECT_FALSE(in_transient_location("/tmp/.mount_abcd/usr/bin/lanternwick", appimage("/tmp/.mount_abc")));
  EXPECT_FALSE(in_transient_location("/tmp/.mount_abc/x", appimage("")));
}

TEST(CliAnswer, ReadsDataOfFirstLineOnly) {
  EXPECT_EQ(read_cli_answer("{\"ok\":true}\nmore lines"), json::Value::null());
  auto array = read_cli_answer("  {\"ok\": true, \"data\": [1, 2]} \r\n");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, *json::read_strict("[1,2]"));
  for (std::string refused : {"{\"ok\":\"true\",\"data\":1}", "{\"ok\":false,\"data\":1}", "{\"ok\":1}",
                              "{\"data\":1}", "", "[true]", "not json\n{\"ok\":true,\"data\":1}",
                              "{\"ok\":true,\"data\":\"caf\xE9\"}"}) {
    EXPECT_EQ(read_cli_answer(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace lanternwick
