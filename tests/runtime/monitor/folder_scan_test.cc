// The folder scan on real repositories: what it returns is ordered component by component, so a
// folder comes right before what lies inside it, ahead of a sibling whose name merely extends it.
#include "runtime/monitor/folder_scan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/git_fixture.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(FolderScan, ReturnsItsFoldersInComponentOrder) {
  testing::TempDir work;
  const std::string home = fs::canonical(work.path()).string() + "/home";
  testing::GitHome git(home);
  git.repository(home + "/src/app", "git@github.com:acme/app.git");
  git.worktree(home + "/src/app", home + "/wt/f-x", "one");
  git.worktree(home + "/src/app", home + "/wt/f/x", "two");
  SuggestionScan scan;
  const std::vector<std::string> found =
      scan_recent_folders(scan, {testing::group("g", home + "/src/app")}, 1'700'000'000);
  EXPECT_EQ(found, (std::vector<std::string>{home + "/src/app", home + "/wt/f/x", home + "/wt/f-x"}));
}

bool holds(const std::vector<std::string>& found, const std::string& folder) {
  return std::find(found.begin(), found.end(), folder) != found.end();
}

// A group that holds only a linked worktree still sees the repository's other worktrees, which
// are registered in the repository's shared git folder, wherever they lie.
TEST(FolderScan, AWorktreeGroupFolderSeesTheRepositorysOtherWorktrees) {
  testing::TempDir work;
  const std::string home = fs::canonical(work.path()).string() + "/home";
  testing::GitHome git(home);
  git.repository(home + "/src/app", "git@github.com:acme/app.git");
  git.worktree(home + "/src/app", home + "/wt/one", "one");
  git.worktree(home + "/src/app", home + "/far/two", "two");
  SuggestionScan scan;
  const std::vector<std::string> found =
      scan_recent_folders(scan, {testing::group("g", home + "/wt/one")}, 1'700'000'000);
  EXPECT_TRUE(holds(found, home + "/far/two"));
}

// The worktree is the folder that holds the ".git" its link names, also when the link's text
// ends with a separator.
TEST(FolderScan, AWorktreeLinkEndingInASeparatorNamesItsFolder) {
  testing::TempDir work;
  const std::string home = fs::canonical(work.path()).string() + "/home";
  testing::GitHome git(home);
  git.repository(home + "/src/app", "git@github.com:acme/app.git");
  git.worktree(home + "/src/app", home + "/far/two", "two");
  work.write("home/src/app/.git/worktrees/two/gitdir", home + "/far/two/.git/\n");
  SuggestionScan scan;
  const std::vector<std::string> found =
      scan_recent_folders(scan, {testing::group("g", home + "/src/app")}, 1'700'000'000);
  EXPECT_TRUE(holds(found, home + "/far/two"));
  EXPECT_FALSE(holds(found, home + "/far/two/.git"));
}

// A source folder re-dated from one time past 2262 to another is listed again.
TEST(FolderScan, ASourceFolderReDatedFarAheadIsListedAgain) {
  testing::TempDir work;
  const std::string home = fs::canonical(work.path()).string() + "/home";
  testing::GitHome git(home);
  git.repository(home + "/src/app", "git@github.com:acme/app.git");
  auto date = [&](int64_t unix_secs) {
    const struct timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/src").c_str(), times, 0), 0);
  };
  constexpr int64_t k2300 = 10'413'792'000;  // 2300-01-01T00:00:00Z
  SuggestionScan scan;
  date(k2300);
  EXPECT_FALSE(holds(scan_recent_folders(scan, {testing::group("g", home + "/src/app")}, 1'700'000'000),
                     home + "/src/sibling"));
  fs::create_directories(home + "/src/sibling/.git");
  date(k2300 + 86'400);
  EXPECT_TRUE(holds(scan_recent_folders(scan, {testing::group("g", home + "/src/app")}, 1'700'000'000),
                    home + "/src/sibling"));
}

}  // namespace
}  // namespace lanternwick
