#include "core/programs/repository_folders.h"

#include <gtest/gtest.h>

#include "base/git_remote.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void git(const fs::path& folder, const std::string& args) {
  std::string command = "git -C '" + folder.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A real repository with one commit and an origin, made by git itself.
class RepositoryFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(repo_);
    git(repo_, "init -q -b main");
    git(repo_, "-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m first");
    git(repo_, "remote add upstream https://example.com/up/stream.git");
    git(repo_, "remote add origin git@GitHub.com:Owner/Repo.git");
  }
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path repo_ = root_ / "repo";
};

TEST_F(RepositoryFolders, OrdinaryClone) {
  auto location = resolve_git_dir(repo_);
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->git_dir, repo_ / ".git");
  EXPECT_EQ(location->common_dir, repo_ / ".git");
  EXPECT_EQ(location->work_folder, repo_);
  EXPECT_TRUE(location->dot_git_is_folder);
  EXPECT_EQ(location->origin_url, "git@GitHub.com:Owner/Repo.git");
  EXPECT_EQ(location->remote, "github.com/owner/repo");

  EXPECT_EQ(resolve_git_dir(repo_ / ".git"), std::nullopt);  // not the top of a working tree
  EXPECT_EQ(resolve_git_dir(root_), std::nullopt);
}

TEST_F(RepositoryFolders, LinkedWorktreeReadsCommonFolder) {
  git(repo_, "worktree add -q '" + (root_ / "wt").string() + "'");
  auto location = resolve_git_dir(root_ / "wt");
  ASSERT_TRUE(location.has_value());
  EXPECT_FALSE(location->dot_git_is_folder);
  EXPECT_EQ(location->git_dir, repo_ / ".git/worktrees/wt");
  EXPECT_EQ(location->common_dir, repo_ / ".git");
  EXPECT_EQ(location->remote, "github.com/owner/repo");
}

// The origin of the repository holding a folder is the first working tree's from the folder up,
// a local bare repository's file:// URL included (as a network remote: none); a tree without an
// origin ends the search.
TEST_F(RepositoryFolders, TheOriginOfTheRepositoryHoldingAFolder) {
  fs::create_directories(repo_ / "src/deep");
  EXPECT_EQ(repository_origin_of(repo_ / "src/deep/"), "github.com/owner/repo");
  EXPECT_EQ(repository_origin_of(repo_), "github.com/owner/repo");
  EXPECT_EQ(repository_remote_of(repo_ / "src/deep/"), "github.com/owner/repo");
  EXPECT_EQ(repository_origin_of(root_), std::nullopt);
  git(repo_, "remote set-url origin file:///srv/git/Repo.git/");
  EXPECT_EQ(repository_origin_of(repo_ / "src"), "file:///srv/git/Repo.git");
  EXPECT_EQ(repository_remote_of(repo_ / "src"), std::nullopt);
  fs::create_directory(repo_ / "inner");
  git(repo_ / "inner", "init -q");
  EXPECT_EQ(repository_origin_of(repo_ / "inner"), std::nullopt);
}

TEST_F(RepositoryFolders, RelativeGitdirIsKeptAsWritten) {
  fs::create_directory(root_ / "side");
  dir_.write("side/.git", "gitdir: ../repo/.git\nignored\n");
  auto location = resolve_git_dir(root_ / "side");
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->git_dir, root_ / "side/../repo/.git");
  EXPECT_EQ(location->common_dir, repo_ / ".git");
}

TEST_F(RepositoryFolders, UnusableDotGit) {
  struct Case {
    const char* why;
    std::string dot_git;
  } cases[] = {
      {"blank first line", "\ngitdir: " + (repo_ / ".git").string() + "\n"},
      {"upper-case key", "GITDIR: " + (repo_ / ".git").string() + "\n"},
      {"missing target", "gitdir: " + (root_ / "nowhere").string() + "\n"},
      {"too large", "gitdir: " + (repo_ / ".git").string() + "\n" + std::string(5000, '#')},
      {"not UTF-8", "gitdir: " + (repo_ / ".git").string() + "\xFF\n"},
  };
  for (const Case& c : cases) {
    TempDir other;
    other.write(".git", c.dot_git);
    EXPECT_EQ(resolve_git_dir(other.path()), std::nullopt) << c.why;
  }
  TempDir linked;
  fs::create_directory_symlink(repo_ / ".git", linked / ".git");
  EXPECT_EQ(resolve_git_dir(linked.path()), std::nullopt);
}

TEST_F(RepositoryFolders, OriginSectionRules) {
  struct Case {
    std::string config;
    std::optional<std::string> url;
  } cases[] = {
      {"[remote \"upstream\"]\n\turl = a\n[remote \"origin\"]\nurl=b\n", "b"},
      {"[remote \"origin\"]\r\n  urls = x\r\n  url = first\r\n  url = second\r\n", "first"},
      {"[remote \"origin\"]\nurl\f\u3000= c\n", "c"},
      {"[remote  \"origin\"]\nurl = a\n", std::nullopt},
      {"[remote \"origin\"]\nURL = a\n", std::nullopt},
      {"[remote \"origin\"]\n[core]\nurl = a\n", std::nullopt},
      {"[remote \"origin\"]\n" + std::string(70000, '#') + "\nurl = a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    dir_.write("repo/.git/config", c.config);
    auto location = resolve_git_dir(repo_);
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->origin_url, c.url) << c.config.substr(0, 60);
  }
}

TEST(DedupPaths, RemovesNeighbouringRepeatsOnly) {
  std::vector<fs::path> paths = {"/a", "/a/", "/b", "/a", "a/b", "a//b", "a/c/../b"};
  dedup_paths(paths);
  EXPECT_EQ(paths, (std::vector<fs::path>{"/a", "/b", "/a", "a/b", "a/c/../b"}));
}

TEST(GitRemote, WaysOfWritingOneRemoteAgree) {
  for (std::string remote : {"git@github.com:owner/repo.git", "https://user@GitHub.com:443/Owner/Repo.git?x=1#y",
                             "ssh://git@github.com/owner/repo", "  git+ssh://github.com/owner/repo/  ",
                             "GIT+HTTPS://github.com//owner/repo", "git://github.com/owner/repo.git",
                             "http://github.com:/owner/repo"}) {
    EXPECT_EQ(parse_git_remote(remote), "github.com/owner/repo") << remote;
  }
  EXPECT_EQ(parse_git_remote("gitlab.example.org:group/sub/project"), "gitlab.example.org/group/sub/project");
}

TEST(GitRemote, NotARemote) {
  for (std::string remote : std::vector<std::string>{"file:///srv/repo.git", "git@localhost:owner/repo", "https://github.com/repo", "/srv/git/repo.git",
        "./repo", "C:/repos/x", "https://github.com/owner//repo", "https://github.com/own er/repo",
        "ftp://github.com/owner/repo", "https://github.com", "", "git@github.com:",
        "https://github.com/owner/repo" + std::string(4097, 'x'), "us\u00a0er@github.com:owner/repo",
        "github.com:owner/repo?at\u2003noon"}) {
    EXPECT_EQ(parse_git_remote(remote), std::nullopt) << remote.substr(0, 80);
  }
  EXPECT_EQ(parse_git_remote("https://github.com/o/" + std::string(4070, 'r')).has_value(), true);
}

// Two machines match a repository by its origin's key: the normal form of a network remote, or a
// local bare repository's file:// URL as written (case kept, trailing "/" dropped).
TEST(GitRemote, OriginKeysKeepFileUrlsAndTheNormalForm) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git@github.com:Owner/Repo.git", "github.com/owner/repo"},
      {" file:///srv/it's here/Origin.git/ ", "file:///srv/it's here/Origin.git"},
      {"FILE:///srv/repo.git", "file:///srv/repo.git"},
      {"file:///", std::nullopt},
      {"file://host/srv/repo.git", std::nullopt},
      {"file:///srv/a\nb", std::nullopt},
      {"file:///srv/a\tb", std::nullopt},
      {"/srv/git/repo.git", std::nullopt},
      {"./repo", std::nullopt},
      {"ftp://github.com/owner/repo", std::nullopt},
      {"file:///" + std::string(4096, 'r'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repository_origin_key(c.first), c.second) << c.first.substr(0, 60);
}

}  // namespace
}  // namespace lanternwick
