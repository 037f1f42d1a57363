#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/fixed_env.h"

namespace lanternwick::platform {
namespace {

using lanternwick::testing::env_with;

TEST(UserFolders, DeriveFromHomeAlone) {
  const auto env = env_with({{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/elsewhere"}, {"XDG_STATE_HOME", "/x"}});
  EXPECT_EQ(home_folder(env), "/home/ada");
  EXPECT_EQ(default_data_folder(env), "/home/ada/.local/share/ai.kestrelmoor.orvane-lanternwick");
  EXPECT_EQ(log_folder(env), "/home/ada/.local/state/Orvane Lanternwick");
  EXPECT_EQ(backup_folder(env), "/home/ada/.local/share/Orvane Lanternwick Backups");
  EXPECT_EQ(window_data_folder(env), "/home/ada/.local/share/Orvane Lanternwick Window");
}

TEST(UserFolders, EmptyOrMissingHomeFallsBackToUserDatabase) {
  const auto database = user_database_home();
  EXPECT_EQ(home_folder(env_with({{"HOME", ""}})), database);
  EXPECT_EQ(home_folder(env_with({})), database);
}

TEST(UserFolders, OverridesTakeOnlyAbsolutePaths) {
  struct Case {
    const char* value;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {
      {"/srv/logs", "/srv/logs"},
      {"relative/logs", std::nullopt},  // set but not absolute: no folder, no fallback
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_folder(env_with({{"HOME", "/home/ada"}, {"LANTERNWICK_LOG_DIR", c.value}})), c.folder) << c.value;
    EXPECT_EQ(backup_folder(env_with({{"HOME", "/home/ada"}, {"LANTERNWICK_BACKUP_DIR", c.value}})), c.folder)
        << c.value;
  }
  // The override needs no home folder.
  EXPECT_EQ(log_folder(env_with({{"LANTERNWICK_LOG_DIR", "/srv/logs"}})), "/srv/logs");
}

}  // namespace
}  // namespace lanternwick::platform
