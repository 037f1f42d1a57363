#include "core/organizations/root_index.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

Project group(std::string pool, std::vector<std::string> folders) {
  Project g;
  g.pool = std::move(pool);
  g.folders = std::move(folders);
  return g;
}

class RootIndexTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }
  std::map<std::string, std::string> names(const RootIndex& index) const {
    return {index.root_names.begin(), index.root_names.end()};
  }

  testing::TempDir dir_;
  fs::path home_ = fs::canonical(dir_.path()) / "home";
  testing::GitHome git_{home_};
};

TEST_F(RootIndexTest, GroupsShareKeysByRemoteAndNamesThatClashGetTheirOwner) {
  git_.repository(home_ / "acme/widget", "https://github.com/acme/widget.git");
  git_.repository(home_ / "acme/widget2", "git@github.com:acme/widget.git", "feature");
  git_.repository(home_ / "alice/widget", "git@github.com:alice/widget.git");
  fs::create_directories(home_ / "plain/app");
  fs::create_directories(home_ / "other/app");
  const RootIndex index = collect_project_roots(
      {group("one", {at("acme/widget"), at("plain/app")}),
       group("two", {at("alice/widget"), at("other/app"), at("acme/widget2")})});

  EXPECT_EQ(lookup_folder_alias(index, at("acme/widget")), "github.com/acme/widget");
  EXPECT_EQ(lookup_folder_alias(index, at("acme/widget2")), "github.com/acme/widget");
  EXPECT_EQ(lookup_folder_alias(index, at("alice/widget")), "github.com/alice/widget");
  EXPECT_EQ(lookup_folder_alias(index, at("plain/app")), at("plain/app"));
  EXPECT_EQ(names(index), (std::map<std::string, std::string>{{"github.com/acme/widget", "widget (acme)"},
                                                              {"github.com/alice/widget", "widget (alice)"},
                                                              {at("plain/app"), "app (plain)"},
                                                              {at("other/app"), "app (other)"}}));
}

TEST_F(RootIndexTest, TheWalkGivesFoldersTheKeyOfTheirNearestRepository) {
  git_.repository(home_ / "src/app", "git@github.com:acme/app.git");
  git_.worktree(home_ / "src/app", home_ / "src/app-fix", "fix");
  git_.repository(home_ / "src/local");          // in the group, no remote
  git_.repository(home_ / "src/tool", "https://example.com/me/tool");  // in no group
  git_.repository(home_ / "src/scratch");        // in no group, no remote
  std::string deep = at("src/tool");
  for (int i = 0; i < 40; ++i) deep += "/d";
  fs::create_directories(deep);
  fs::create_directories(home_ / "src/local/sub");
  fs::create_directories(home_ / "src/tool/lib");
  fs::create_directories(home_ / "src/scratch/x");

  RootIndex index = collect_project_roots({group("g", {at("src/app"), at("src/local")})});
  walk_project_roots(index, {at("src/app/sub"), at("src/app-fix"), at("src/local/sub"), at("src/tool/lib/"),
                             at("src/scratch/x"), "relative/src/app", deep, ""});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {at("src/app/sub"), "github.com/acme/app"},      // below a group's repository
      {at("src/app-fix"), "github.com/acme/app"},      // a worktree in no group, by its remote
      {at("src/local/sub"), at("src/local")},           // below a group folder without a remote
      {at("src/tool/lib/"), "example.com/me/tool"},     // in a repository of no group
      {at("src/scratch/x"), at("src/scratch/x")},       // no remote, no group: its own key
      {"relative/src/app", "relative/src/app"},         // never looked up on disk
      {deep, deep},                                     // more than 32 folders below its ".git"
      {"", ""},
  };
  for (const auto& [folder, key] : cases) EXPECT_EQ(lookup_folder_alias(index, folder), key) << folder;
  EXPECT_EQ(statistics_lookup_name(index, "example.com/me/tool"), "tool");
  EXPECT_EQ(statistics_lookup_name(index, "github.com/acme/app"), "app");  // the group's root keeps its name
}

TEST(FolderDisplayName, AGivenNameThenTheRecordedNameThenTheLastComponent) {
  RootIndex index;
  index.root_names = {{"github.com/acme/app", "app (acme)"}};
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::optional<std::string>>> cases = {
      {"Mine", "github.com/acme/app", "Mine"},
      {std::nullopt, "github.com/acme/app", "app (acme)"},
      {std::nullopt, "/home/dev/code/api/", "api"},
      {std::nullopt, "C:\\work\\proj", "proj"},
      {std::nullopt, "proj", "proj"},
      {std::nullopt, "/", ""},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& [given, key, expected] : cases) EXPECT_EQ(folder_display_name(given, index, key), expected) << key;
}

}  // namespace
}  // namespace lanternwick
