#include "core/files/launch_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/files/private_storage.h"

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

const std::string kOld = "http://127.0.0.1:4100/";
const std::string kNew = "http://127.0.0.1:5200/";

// Fails the rename that would put a new "launch.command" in place.
int refuse_launch_command(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/launch.command")) {
    errno = EACCES;
    return -1;
  }
  return std::rename(from, to);
}

class LaunchFiles : public ::testing::Test {
 protected:
  fs::path put(const std::string& relative, const std::string& text, fs::perms mode = fs::perms(0600)) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    dir_.write(relative, text);
    fs::permissions(path, mode);
    return path;
  }
  static uint32_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }
  size_t repoint(const std::vector<std::pair<std::string, std::string>>& pairs = {}) {
    return repoint_launch_files(dir_.path(), 4100, 5200, pairs);
  }
  testing::TempDir dir_;
};

TEST_F(LaunchFiles, RewritesTheFourNamesInEveryEntryAndCarriesTheCapabilities) {
  const auto command = put("runtimes/r1/launch.command", "exec x --base " + kOld + "claude/old-pool old-token\n",
                           fs::perms(0700));
  const auto ps1 = put("runtimes/r1/launch.ps1", "$b='" + kOld + "'; $b2='" + kOld + "'", fs::perms(0700));
  const auto toml = put("homes/h1/config.toml", "base_url = \"" + kOld + "v1\"\ntoken = \"old-token\"\n");
  const auto route = put("shell/s1/lanternwick-route.json", R"({"base":")" + kOld + R"(","key":"old-token"})");
  const auto other_port = put("homes/h2/config.toml", "base_url = \"http://127.0.0.1:41000/\" old-token");
  const auto other_name = put("homes/h1/settings.json", kOld + " old-token");
  const auto no_entry = put("runtimes/launch.command", kOld);
  const auto elsewhere = put("agents/a1/config.toml", kOld);
  const auto unrelated = put("runtimes/r3/launch.command", "exec y\n", fs::perms(0700));

  EXPECT_EQ(repoint({{"old-token", "new-token"}, {"old-pool", "new-pool"}}), 4u);
  EXPECT_EQ(testing::TempDir::read(command), "exec x --base " + kNew + "claude/new-pool new-token\n");
  EXPECT_EQ(testing::TempDir::read(ps1), "$b='" + kNew + "'; $b2='" + kNew + "'");
  EXPECT_EQ(testing::TempDir::read(toml), "base_url = \"" + kNew + "v1\"\ntoken = \"new-token\"\n");
  EXPECT_EQ(testing::TempDir::read(route), R"({"base":")" + kNew + R"(","key":"new-token"})");
  EXPECT_EQ(mode_of(command), 0700u);
  EXPECT_EQ(mode_of(ps1), 0700u);
  EXPECT_EQ(mode_of(toml), 0600u);
  // Only files that name the old address, under the four names, one entry deep, are touched.
  EXPECT_EQ(testing::TempDir::read(other_port), "base_url = \"http://127.0.0.1:41000/\" old-token");
  EXPECT_EQ(testing::TempDir::read(other_name), kOld + " old-token");
  EXPECT_EQ(testing::TempDir::read(no_entry), kOld);
  EXPECT_EQ(testing::TempDir::read(elsewhere), kOld);
  // A launch file that is not rewritten keeps its mode: looking at it repairs nothing.
  EXPECT_EQ(mode_of(unrelated), 0700u);
}

TEST_F(LaunchFiles, LeavesAloneWhatIsNotTheUsersOwnPlainFile) {
  // Reached through links: a linked entry, a linked file, a linked launch folder.
  testing::TempDir outside;
  fs::create_directories(outside / "entry");
  outside.write("entry/launch.command", kOld);
  outside.write("target.toml", kOld);
  fs::create_directories(outside / "shell/s1");
  outside.write("shell/s1/config.toml", kOld);
  fs::create_directories(dir_ / "runtimes");
  fs::create_directory_symlink(outside / "entry", dir_ / "runtimes/linked");
  fs::create_directories(dir_ / "homes/h1");
  fs::create_symlink(outside / "target.toml", dir_ / "homes/h1/config.toml");
  fs::create_directory_symlink(outside / "shell", dir_ / "shell");
  // Not UTF-8, too large, a second link.
  const auto binary = put("homes/h2/config.toml", kOld + "\xff\xfe");
  const auto large = put("homes/h3/config.toml", kOld + std::string(kLaunchFileLimit, 'x'));
  const auto linked_twice = put("homes/h4/config.toml", kOld);
  fs::create_hard_link(linked_twice, dir_ / "second-name");
  // Readable and naming the old address, but the new text cannot be put in its place.
  const auto stuck = put("runtimes/r2/launch.command", kOld, fs::perms(0700));
  const RenameHook previous = set_rename_hook_for_testing(refuse_launch_command);

  EXPECT_EQ(repoint({{"x", "y"}}), 0u);
  set_rename_hook_for_testing(previous);
  EXPECT_EQ(testing::TempDir::read(outside / "entry/launch.command"), kOld);
  EXPECT_EQ(testing::TempDir::read(outside / "target.toml"), kOld);
  EXPECT_EQ(testing::TempDir::read(outside / "shell/s1/config.toml"), kOld);
  EXPECT_EQ(testing::TempDir::read(binary), kOld + "\xff\xfe");
  EXPECT_EQ(testing::TempDir::read(large).size(), kOld.size() + kLaunchFileLimit);
  EXPECT_EQ(testing::TempDir::read(linked_twice), kOld);
  EXPECT_EQ(testing::TempDir::read(stuck), kOld);
}

}  // namespace
}  // namespace lanternwick
