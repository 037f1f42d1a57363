// The start's removal of abandoned sign-in folders, on real folders under "logins" whose times are
// set against the store's manual clock.
#include "core/logins/sign_in_leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files/private_storage.h"
#include "core/logins/sign_in_folders.h"
#include "tests/support/fixed_env.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class SignInLeftovers : public testing::StoreTest {
 protected:
  // A folder under "logins" holding `markers` (name, content), last modified `age` seconds ago.
  fs::path folder(const std::string& name, int64_t age, std::vector<std::pair<std::string, std::string>> markers) {
    const fs::path f = dir_.path() / kLoginsFolder / name;
    fs::create_directories(f);
    for (const auto& [marker, content] : markers) {
      EXPECT_TRUE(write_private_file((f / marker).string(), content).ok());
      age_of(f / marker, 10);
    }
    age_of(f, age);
    return f;
  }
  void age_of(const fs::path& path, int64_t age) {
    const timespec at{static_cast<time_t>(clock_.unix_now_secs() - age), 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  LoginLeftovers run() {
    return remove_login_leftovers(dir_.path(), clock_, testing::env_with({{"USER", "tester"}}));
  }
};

TEST_F(SignInLeftovers, AbandonedFoldersGoAndTheRestAreCounted) {
  const std::string record = login_record_text({Provider::claude, "", "default", 1});
  const fs::path abandoned = folder(testing::id(1), 120, {{".credentials.json", "{}"}});
  const fs::path capitals = folder("0000000A-0000-4000-8000-00000000ABCD", 120, {});
  const fs::path reserved = folder(testing::id(2), 120, {{".launch-pending", "caller"}});
  const fs::path complete = folder(testing::id(3), 120, {{".login.json", record}, {".completed", "complete"}});
  const fs::path unreadable = folder(testing::id(4), 120, {{".session-pid", "not a pid"}});
  const fs::path young = folder(testing::id(5), 30, {});
  const fs::path not_an_id = folder("tmp", 120, {});
  const size_t logged = testing::logged_count({R"("login_leftovers")"});

  const LoginLeftovers counts = run();
  EXPECT_EQ(counts.removed, 2u);
  EXPECT_EQ(counts.running, 1u);
  EXPECT_EQ(counts.finishable, 1u);
  EXPECT_EQ(counts.kept, 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(capitals));
  for (const fs::path& stays : {reserved, complete, unreadable, young, not_an_id}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }
  EXPECT_EQ(testing::logged_count({R"("login_leftovers")", R"("removed":2)", R"("running":1)",
                                   R"("finishable":1)", R"("kept":1)"}),
            logged + 1);

  // Nothing left to look at: nothing logged.
  fs::remove_all(dir_.path() / kLoginsFolder);
  EXPECT_EQ(run().removed, 0u);
  EXPECT_EQ(testing::logged_count({R"("login_leftovers")"}), logged + 1);
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

// A "logins" that is a link to another folder: the sweep follows it nowhere, and the abandoned
// looking folders over there stay.
TEST_F(SignInLeftovers, ALinkedLoginsFolderDeletesNothingOutside) {
  testing::TempDir outside;
  std::vector<fs::path> there;
  for (int n = 1; n <= 3; ++n) {
    there.push_back(outside.path() / testing::id(n));
    fs::create_directories(there.back());
    age_of(there.back(), 120);
  }
  fs::create_directory_symlink(outside.path(), dir_.path() / kLoginsFolder);
  const size_t logged = testing::logged_count({R"("login_leftovers")"});

  const LoginLeftovers counts = run();
  EXPECT_EQ(counts.removed + counts.running + counts.finishable + counts.kept, 0u);
  for (const fs::path& stays : there) EXPECT_TRUE(fs::exists(stays)) << stays;
  EXPECT_EQ(testing::logged_count({R"("login_leftovers")"}), logged);
}

}  // namespace
}  // namespace lanternwick
