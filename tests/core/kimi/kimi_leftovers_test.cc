// The start's removal of ended Kimi Code sign-ins: a folder's age is its own modification time,
// never that of what a link in the sign-ins' folder points to.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/kimi/kimi_homes.h"
#include "core/kimi/kimi_sign_in.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

// An ended sign-in: its session's process is gone.
void ended_kimi_sign_in(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".kimi-login") << R"({"label":"","region":"global"})";
  std::ofstream(folder / ".session-pid") << "999999999";
}

bool set_own_times(const std::filesystem::path& path, time_t at) {
  const timespec times[2] = {{at, 0}, {at, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST_F(StoreTest, KimiLeftoversAreAgedByTheirOwnTimeNotALinksTarget) {
  const time_t now = ::time(nullptr);
  clock_.set_unix_secs(now);
  open();
  const std::filesystem::path kimi = kimi_folder(dir_.path());
  const std::filesystem::path old_one = kimi / "00000000-0000-4000-8000-000000000001";
  ended_kimi_sign_in(old_one);
  ASSERT_TRUE(set_own_times(old_one, now - 90));
  // A young link to an old ended sign-in elsewhere.
  const std::filesystem::path target = dir_.path() / "elsewhere";
  ended_kimi_sign_in(target);
  ASSERT_TRUE(set_own_times(target, now - 90));
  const std::filesystem::path linked = kimi / "00000000-0000-4000-8000-000000000002";
  std::filesystem::create_directory_symlink(target, linked);
  ASSERT_TRUE(set_own_times(linked, now - 5));

  EXPECT_EQ(remove_kimi_login_leftovers(dir_.path(), *store_), 1u);
  EXPECT_FALSE(std::filesystem::exists(old_one));
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
  EXPECT_TRUE(std::filesystem::exists(target / ".kimi-login"));
}

}  // namespace
}  // namespace lanternwick::testing
