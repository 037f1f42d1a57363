// The tray item's icon file: the page's mark written where the item's host reads it.
#include "app/shell/tray_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(TrayIcon, ThePagesMarkIsWrittenPrivatelyAndReplacedAtEachStart) {
  const std::optional<std::string> mark = page_mark(packaged_page());
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, testing::TempDir::read(std::filesystem::path(testing::kFixturePageDir) / "assets" / "mark.svg"));

  testing::TempDir cache;
  const std::filesystem::path file = cache.path() / "icons" / "orvane-lanternwick.svg";
  cache.write("icons/orvane-lanternwick.svg", "an older mark");
  auto placed = place_tray_icon(cache.path(), *mark);
  ASSERT_TRUE(placed.ok()) << placed.message();
  EXPECT_EQ(*placed, file);
  EXPECT_EQ(testing::TempDir::read(file), *mark);
  struct stat facts {};
  ASSERT_EQ(::stat(file.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

TEST(TrayIcon, AnIconFolderThatIsAFileIsRefused) {
  testing::TempDir cache;
  cache.write("icons", "not a folder");
  EXPECT_FALSE(place_tray_icon(cache.path(), "<svg/>").ok());
}

}  // namespace
}  // namespace lanternwick
