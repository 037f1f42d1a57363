#include "core/files/abandoned_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
constexpr char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Dates `path` itself (a link is not followed) `seconds` before the clock's present.
void date(const fs::path& path, int64_t seconds) {
  const timespec times[2] = {{kNow - seconds, 0}, {kNow - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The temporaries of writes cut short go wherever the data folder holds them once they are older
// than a few minutes; a younger one (a write under way elsewhere), a file dated ahead, any other
// name, a link and a folder of such a name, and whatever a linked folder holds all stay.
TEST(AbandonedTemporaries, OnlyOldTemporariesOfTheDataFolderGo) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path outside = dir / "outside";
  const std::string temporary = std::string(".private-") + kUuid + ".tmp";
  fs::create_directories(data / "vault-files");
  fs::create_directories(data / "runtimes" / "claude-web");
  fs::create_directories(outside);
  const int64_t old = 11 * 60, young = 9 * 60;
  struct Case {
    fs::path path;
    int64_t age;
    bool gone;
  };
  const std::vector<Case> files = {
      {data / "vault-files" / temporary, old, true},
      {data / (std::string(".accounts-") + kUuid + ".tmp"), old, true},
      {data / "runtimes" / "claude-web" / temporary, old, true},
      {data / "runtimes" / temporary, young, false},
      {data / "homes-ahead" / temporary, -3600, false},
      {data / ".private-not-a-uuid.tmp", old, false},
      {data / ".private-0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", old, false},
      {data / (std::string(".private-") + kUuid + ".tmp.json"), old, false},
      {data / (std::string(".other-") + kUuid + ".tmp"), old, false},
      {data / "accounts.json", old, false},
      {outside / temporary, old, false},
  };
  for (const Case& c : files) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "sk-ant-api03-secret";
    date(c.path, c.age);
  }
  const fs::path linked_file = data / "launches" / temporary;
  fs::create_directories(linked_file.parent_path());
  fs::create_symlink(outside / temporary, linked_file);
  date(linked_file, old);
  const fs::path folder_named = data / "logins" / temporary;
  fs::create_directories(folder_named);
  date(folder_named, old);
  fs::create_directory_symlink(outside, data / "linked");

  ManualClock clock(kNow);
  EXPECT_EQ(remove_abandoned_temporaries(data, clock), 3u);
  for (const Case& c : files) EXPECT_EQ(fs::exists(c.path), !c.gone) << c.path;
  EXPECT_TRUE(fs::is_symlink(linked_file));
  EXPECT_TRUE(fs::is_directory(folder_named));
}

}  // namespace
}  // namespace lanternwick
