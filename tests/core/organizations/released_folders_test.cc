#include "core/organizations/released_folders.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(ReleasedFolders, KeepsRecentReleasesOfFoldersThatDidNotComeBack) {
  const int64_t now = 1'000'000;
  const std::vector<ReleasedFolder> records = {
      {"/kept", "a", now - 604'799},   {"/old", "a", now - 604'800}, {"/ahead", "a", now + 60},
      {"/too-far", "a", now + 61},     {"/back", "a", now},          {"/elsewhere", "a", now},
  };
  const std::vector<FolderRoute> routes = {{"/back", "a"}, {"/elsewhere", "b"}};
  std::vector<std::string> kept;
  for (const ReleasedFolder& r : recent_releases(records, routes, now)) kept.push_back(r.folder);
  EXPECT_EQ(kept, (std::vector<std::string>{"/kept", "/ahead", "/elsewhere"}));
}

TEST(ReleasedFolders, ARepeatedReleaseMovesToTheEndAndAnUnchangedListIsNotWritten) {
  testing::TempDir tmp;
  const std::vector<FolderRoute> none;
  auto first = released_folders(tmp.path(), {{"/f", "a"}, {"/g", "a"}}, none, "t", {}, 100);
  EXPECT_EQ(first.at("a").size(), 2u);
  EXPECT_EQ(first.at("a")[0].current_group, "default");
  released_folders(tmp.path(), {{"/f", "a"}}, none, "t", {}, 200);
  EXPECT_EQ(testing::TempDir::read(tmp / "released-folders.json"),
            R"([{"folder":"/g","pool":"a","at":100},{"folder":"/f","pool":"a","at":200}])");
  const auto stamp = std::filesystem::last_write_time(tmp / "released-folders.json");
  released_folders(tmp.path(), {}, none, "t", {}, 300);
  EXPECT_EQ(std::filesystem::last_write_time(tmp / "released-folders.json"), stamp);
  // A record with a key too many makes the whole file empty.
  tmp.write("released-folders.json", R"([{"folder":"/f","pool":"a","at":1,"x":2}])");
  EXPECT_TRUE(released_folders(tmp.path(), {}, none, "t", {}, 300).empty());
}

}  // namespace
}  // namespace lanternwick
