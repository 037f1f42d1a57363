#include "core/files/data_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "platform/user_folders.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::env_with;
using testing::TempDir;

TEST(DataFolder, DefaultFolderDerivesFromHome) {
  Result<fs::path> folder = default_data_dir(env_with({{"HOME", "/home/pat"}}));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, *platform::default_data_folder(env_with({{"HOME", "/home/pat"}})));
  EXPECT_TRUE(folder->string().starts_with("/home/pat/"));

  // An empty HOME falls back to the user database, never to the empty text.
  Result<fs::path> fallback = default_data_dir(env_with({{"HOME", ""}}));
  if (platform::user_database_home()) {
    ASSERT_TRUE(fallback.ok());
    EXPECT_TRUE(fallback->string().starts_with(platform::user_database_home()->string()));
  } else {
    EXPECT_EQ(fallback.message(), kDataDirUnavailable);
  }
}

TEST(DataFolder, DataDirMustBeAbsolute) {
  EXPECT_TRUE(check_data_dir_path("/srv/lanternwick").ok());
  EXPECT_EQ(check_data_dir_path("data").message(), "Account storage path must be absolute");
  EXPECT_FALSE(check_data_dir_path("").ok());
}

TEST(DataFolder, CodexRouteMarker) {
  struct Case {
    std::string content;
    bool on;
  } cases[] = {{"on", true},     {"on \t\r\n\n", true}, {" \non\n", true}, {"  on  ", true},
               {"ON", false},    {"o n", false},         {"off\n", false}, {"", false},
               {"yes", false},   {"on" + std::string(100, '\n'), true}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("codex-route", c.content);
    EXPECT_EQ(codex_route_on(dir.path().string()), c.on) << c.content;
  }

  TempDir written;
  EXPECT_FALSE(codex_route_on(written.path().string()));
  ASSERT_TRUE(write_codex_route_marker(written.path().string(), true).ok());
  EXPECT_EQ(TempDir::read(written / "codex-route"), "on\n");
  EXPECT_TRUE(codex_route_on(written.path().string()));
  ASSERT_TRUE(write_codex_route_marker(written.path().string(), false).ok());
  EXPECT_EQ(TempDir::read(written / "codex-route"), "off\n");
  EXPECT_FALSE(codex_route_on(written.path().string()));
}

TEST(DataFolder, OwnSignInSwitch) {
  struct Case {
    std::string content;
    bool off;
  } cases[] = {
      {"off\n", true},
      {"\xE3\x80\x80off ", true},
      {"Off", false},
      {"OFF", false},
      {"off!", false},
      {"on", false},
      {std::string(31, ' ') + "off" + std::string(31, ' '), false},  // 65 bytes: over the limit
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("own-sign-in", c.content);
    EXPECT_EQ(own_sign_in_off(dir.path().string()), c.off) << c.content;
  }

  TempDir missing;
  EXPECT_FALSE(own_sign_in_off(missing.path().string()));

  TempDir linked;
  fs::path target = linked.write("elsewhere", "off");
  fs::create_symlink(target, linked / "own-sign-in");
  EXPECT_FALSE(own_sign_in_off(linked.path().string()));

  TempDir loose;
  fs::path file = loose.write("own-sign-in", "off");
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(own_sign_in_off(loose.path().string()));
  struct stat st;
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DataFolder, IsDefaultDataDir) {
  TempDir home;
  auto env = env_with({{"HOME", home.path().string()}});
  fs::path folder = *default_data_dir(env);

  // Equal as written, before the folder exists.
  EXPECT_TRUE(is_default_data_dir(folder.string() + "/", env));
  EXPECT_TRUE(is_default_data_dir(home.path().string() + "//./" + fs::relative(folder, home.path()).string(), env));
  EXPECT_FALSE(is_default_data_dir((home / "other").string(), env));

  fs::path link = home / "link";
  fs::create_symlink(folder, link);
  EXPECT_FALSE(is_default_data_dir(link.string(), env));  // the default folder does not exist yet
  fs::create_directories(folder);
  EXPECT_TRUE(is_default_data_dir(link.string(), env));

  EXPECT_FALSE(is_default_data_dir(folder.string(), env_with({{"HOME", "/elsewhere"}})));
}

}  // namespace
}  // namespace lanternwick
