#include "core/organizations/repository_walk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/json/json_writer.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class RepositoryWalkTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }
  const WalkEntry* entry(const RepositoryWalk& walk, const std::string& rel) const {
    for (const WalkEntry& e : walk.repositories) {
      if (e.folder == at(rel)) return &e;
    }
    return nullptr;
  }
  testing::TempDir dir_;
  fs::path home_ = fs::canonical(dir_.path()) / "home";
  testing::GitHome git_{home_};
};

TEST_F(RepositoryWalkTest, FindsShallowRepositoriesOnlyAndTheirSubmodules) {
  git_.repository(home_ / "d1", "git@github.com:acme/app.git");
  git_.repository(home_ / "a/d2");
  git_.repository(home_ / "a/b/d3");
  git_.repository(home_ / "a/b/c/d4");
  git_.repository(home_ / "node_modules/x");
  git_.repository(home_ / ".hidden/x");
  git_.repository(home_ / "elsewhere/linked");
  fs::create_directory_symlink(home_ / "elsewhere/linked", home_ / "a/link");
  git_.repository(home_ / "d1/packages/inner");  // inside a repository at depth 1: not entered

  git_.repository(home_ / "lib-src");
  git_.repository(home_ / "mono");
  git_.submodule(home_ / "mono", home_ / "lib-src", "libs/core");
  std::ofstream(home_ / "mono/.gitmodules", std::ios::app)
      << "[submodule \"up\"]\n\tpath = ../shared\n[submodule \"abs\"]\n\tpath = /opt/x\n"
      << "[submodule \"again\"]\n\tpath=libs/core\n";
  fs::create_directories(home_ / "shared");
  std::ofstream(home_ / "shared/.git") << "gitdir: /nowhere\n";

  Snapshot s;
  Project g;
  g.pool = "g";
  g.name = "G";
  g.folders = {at("d1"), at("a")};
  s.projects.push_back(g);

  const RepositoryWalk walk = walk_repository_folders({at(""), at("a"), at("missing")}, s);
  EXPECT_EQ(walk.under, std::vector<std::string>{home_.string()});
  std::vector<std::string> found;
  for (const WalkEntry& e : walk.repositories) found.push_back(fs::path(e.folder).lexically_relative(home_).string());
  EXPECT_EQ(found, (std::vector<std::string>{"a/b/d3", "a/d2", "d1", "elsewhere/linked", "lib-src", "mono",
                                             "mono/libs/core"}));
  EXPECT_FALSE(walk.truncated);

  const WalkEntry* core = entry(walk, "mono/libs/core");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->module_of, at("mono"));
  EXPECT_EQ(entry(walk, "d1")->place, "folder");
  EXPECT_EQ(entry(walk, "d1")->remote, "github.com/acme/app");
  EXPECT_EQ(entry(walk, "d1")->branch, "main");
  EXPECT_EQ(entry(walk, "a/d2")->place, "inside");
  EXPECT_EQ(entry(walk, "a/d2")->pool, "g");
  EXPECT_EQ(entry(walk, "mono")->place, std::nullopt);
  EXPECT_TRUE(entry(walk, "mono")->groups.empty());

  const std::string text = json::write_value(repository_walk_json(walk));
  EXPECT_NE(text.find(R"({"branch":"main","folder":")" + at("a/d2") +
                      R"(","groups":[{"name":"G","pool":"g"}],"place":"inside","pool":"g","project":"G","remote":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("module_of":")" + at("mono") + R"(","place":null)"), std::string::npos) << text;
}

TEST_F(RepositoryWalkTest, SearchFoldersInsideAnotherAreDroppedAndTheRestAreKept) {
  for (const char* folder : {"a", "a/b", "c", "d", "e"}) fs::create_directories(home_ / folder);
  const RepositoryWalk walk = walk_repository_folders({at("a"), at("a/b"), at("c"), at("d"), at("e")}, Snapshot{});
  EXPECT_EQ(walk.under, (std::vector<std::string>{at("a"), at("c"), at("d"), at("e")}));
}

// A folder the walk cannot list makes the whole walk unreadable, not a shorter answer. Root
// lists every folder, so there the walk runs as nobody in a child process.
TEST_F(RepositoryWalkTest, AFolderThatCannotBeListedMakesTheWalkUnreadable) {
  git_.repository(home_ / "a/r");
  fs::create_directories(home_ / "locked/inner");
  EXPECT_FALSE(walk_repository_folders({home_.string()}, Snapshot{}).unreadable);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(home_ / "locked", fs::perms::none);
  const auto unreadable = [&] { return walk_repository_folders({home_.string()}, Snapshot{}).unreadable; };
  if (::geteuid() == 0) {
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
          std::_Exit(unreadable() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_TRUE(unreadable());
  }
  fs::permissions(home_ / "locked", fs::perms::owner_all);
}

TEST_F(RepositoryWalkTest, StopsAfterTwoThousandRepositories) {
  for (int i = 0; i < 2001; ++i) fs::create_directories(home_ / ("r" + std::to_string(i)) / ".git");
  const RepositoryWalk walk = walk_repository_folders({home_.string()}, Snapshot{});
  EXPECT_TRUE(walk.truncated);
  EXPECT_EQ(walk.repositories.size(), 2000u);

  fs::remove_all(home_ / "r2000");
  EXPECT_FALSE(walk_repository_folders({home_.string()}, Snapshot{}).truncated)
      << "exactly 2000 with the queue run empty is the whole walk";
}

}  // namespace
}  // namespace lanternwick
