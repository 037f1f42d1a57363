#include "core/programs/repository_roots.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/fixed_env.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::env_with;

void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

// One line per root: "folder name [kind:folder ...]", folders relative to the home folder.
std::string shape(const std::vector<RepositoryRoot>& roots, const fs::path& home) {
  auto rel = [&](const std::string& f) { return fs::path(f).lexically_relative(home).string(); };
  std::string out;
  for (const RepositoryRoot& r : roots) {
    out += rel(r.folder) + " " + r.name;
    for (const DerivedFolder& d : r.derived) out += " " + d.kind + ":" + rel(d.folder);
    out += "\n";
  }
  return out;
}

class RepositoryRoots : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path home_ = fs::canonical(dir_.path()) / "home";
  testing::GitHome git_{home_};
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }
};

TEST_F(RepositoryRoots, WorktreesClonesAndDataFoldersGoUnderTheirRoot) {
  git_.repository(home_ / "src/app", "git@github.com:acme/app.git");
  git_.worktree(home_ / "src/app", home_ / "src/app-fix", "fix");
  fs::create_directories(home_ / "src/app-data");
  git_.repository(home_ / "src/app2", "https://GitHub.com/acme/app", "feature");
  fs::create_directories(home_ / "notes");
  fs::create_directories(home_ / "src/app/docs");

  // The worktree first: the main checkout takes over, and the root keeps the first position.
  const auto roots = discover_repository_roots(
      {at("src/app-fix"), at("src/app2"), at("src/app"), at("src/app-data"), at("notes"), at("src/app/docs")});
  EXPECT_EQ(shape(roots, home_),
            "src/app app worktree:src/app-fix clone:src/app2 data:src/app-data\n"
            "notes notes\n"
            "src/app/docs docs\n");
  EXPECT_EQ(roots[0].branch, "main");
  EXPECT_EQ(roots[0].remote, "github.com/acme/app");
  EXPECT_EQ(roots[0].derived[0].branch, "fix");
  EXPECT_EQ(root_derived_folders({at("src/app"), at("src/app-fix"), at("notes")}, at("src/app")),
            std::vector<std::string>{at("src/app-fix")});
  EXPECT_TRUE(root_derived_folders({at("src/app"), at("src/app-fix")}, at("src/app-fix")).empty());

  // Worktrees alone are named after the folder that holds the repository's ".git".
  EXPECT_EQ(shape(discover_repository_roots({at("src/app-fix")}), home_), "src/app-fix app\n");
  EXPECT_TRUE(discover_repository_roots({}).empty());
}

TEST_F(RepositoryRoots, TheCloneOnTheTrunkOutsideAWorktreesFolderStandsForItsRemote) {
  git_.repository(home_ / "a", "git@github.com:acme/lib.git", "feature");
  git_.repository(home_ / "b", "git@github.com:acme/lib.git", "main");
  git_.repository(home_ / ".worktrees/c", "git@github.com:acme/lib.git", "main");
  EXPECT_EQ(shape(discover_repository_roots({at("a"), at(".worktrees/c"), at("b")}), home_),
            "b b clone:a clone:.worktrees/c\n");
  EXPECT_EQ(shape(discover_repository_roots({at(".worktrees/c"), at("a")}), home_), "a a clone:.worktrees/c\n");
}

TEST_F(RepositoryRoots, SubmodulesGoUnderTheirRepositoryOrStandAlone) {
  git_.repository(home_ / "core-src");
  git_.repository(home_ / "app");
  git_.submodule(home_ / "app", home_ / "core-src", "libs/core");
  EXPECT_EQ(shape(discover_repository_roots({at("app"), at("app/libs/core")}), home_), "app app module:app/libs/core\n");
  EXPECT_EQ(shape(discover_repository_roots({at("app/libs/core")}), home_), "app/libs/core core\n");
}

TEST_F(RepositoryRoots, DataFoldersNeedTheirSibling) {
  for (const char* f : {"tool-agent", "tool-data", "-data", "lone-data"}) fs::create_directories(home_ / f);
  EXPECT_EQ(shape(discover_repository_roots({at("tool-data"), at("-data"), at("lone-data"), at("tool-agent")}), home_),
            "-data -data\nlone-data lone-data\ntool-agent tool-agent data:tool-data\n");
}

TEST_F(RepositoryRoots, HeadFacts) {
  git_.repository(home_ / "app");
  EXPECT_EQ(read_git_head(at("app"))->branch, "main");
  put(home_ / "app/.git" / "HEAD", "ref: refs/heads/\n");
  EXPECT_EQ(read_git_head(at("app"))->branch, "") << "an empty branch is still a branch";
  put(home_ / "app/.git" / "HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(read_git_head(at("app"))->branch, std::nullopt);
  put(home_ / "app/.git" / "HEAD", "ref: refs/heads/" + std::string(5000, 'x'));
  EXPECT_EQ(read_git_head(at("app"))->branch, std::nullopt) << "HEAD is read only up to its limit";

  // A named pipe in HEAD's place is never opened for a blocking read.
  fs::remove(home_ / "app/.git/HEAD");
  ASSERT_EQ(::mkfifo((home_ / "app/.git/HEAD").c_str(), 0600), 0);
  auto head = read_git_head(at("app"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->branch, std::nullopt);
  EXPECT_EQ(read_git_head(at("missing")), std::nullopt);
}

TEST_F(RepositoryRoots, FolderFacts) {
  fs::create_directories(home_);
  const auto env = env_with({{"HOME", home_.string()}, {"TMPDIR", "/scratch/t"}});
  EXPECT_EQ(home_dir_from_env(env), home_.string());
  put(home_ / "DATA", "a file");
  EXPECT_EQ(home_dir_from_env(env), home_.string());
  fs::remove(home_ / "DATA");
  fs::create_directory(home_ / "DATA");
  EXPECT_EQ(home_dir_from_env(env), (home_ / "DATA").string());
  EXPECT_EQ(home_dir_from_env(env_with({})), std::nullopt);
  const auto profile = env_with({{"USERPROFILE", home_.string()}});  // HOME unset, or not valid UTF-8
  EXPECT_EQ(home_dir_from_env(profile), (home_ / "DATA").string());
  EXPECT_EQ(home_dir_from_env(env_with({{"HOME", "\xff"}, {"USERPROFILE", home_.string()}})), (home_ / "DATA").string());
  EXPECT_TRUE(is_scratch_location("/profile/.cache/x", env_with({{"USERPROFILE", "/profile"}})));

  for (const char* scratch : {"/tmp/x", "/var/tmp", "/scratch/t/y", "/private/var/folders/ab/x"}) {
    EXPECT_TRUE(is_scratch_location(scratch, env)) << scratch;
  }
  EXPECT_TRUE(is_scratch_location(at(".cache/x"), env));
  for (const char* kept : {"/tmpx", "/scratch/tx", "/home/p/src"}) EXPECT_FALSE(is_scratch_location(kept, env)) << kept;

  EXPECT_TRUE(is_hidden_home_folder(at(".config/x"), home_.string()));
  EXPECT_TRUE(is_hidden_home_folder(at("Library/x"), home_.string()));
  EXPECT_FALSE(is_hidden_home_folder(at("Projects/x"), home_.string()));
  EXPECT_FALSE(is_hidden_home_folder(home_.string(), home_.string()));
  EXPECT_FALSE(is_hidden_home_folder("/elsewhere/.x", home_.string()));
}

}  // namespace
}  // namespace lanternwick
