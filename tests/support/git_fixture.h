// Real repositories made by git itself under a home folder of the test's own (no global or
// system git configuration is read), for the tests of repository discovery, walks and moves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace lanternwick::testing {

class GitHome {
 public:
  explicit GitHome(std::filesystem::path home) : home_(std::move(home)) { std::filesystem::create_directories(home_); }

  // Runs `git <args>` in `folder`; false when git failed.
  bool git(const std::filesystem::path& folder, const std::string& args) const {
    const std::string command = "cd '" + folder.string() + "' && HOME='" + home_.string() +
                                "' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com "
                                "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com git " +
                                args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // A repository at `folder` on branch `branch` with one commit and, when given, an origin.
  void repository(const std::filesystem::path& folder, const std::string& origin = "",
                  const std::string& branch = "main") const {
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(git(folder, "init -q -b " + branch));
    ASSERT_TRUE(git(folder, "commit -q --allow-empty -m first"));
    if (!origin.empty()) {
      ASSERT_TRUE(git(folder, "remote add origin " + origin));
    }
  }

  void worktree(const std::filesystem::path& repository, const std::filesystem::path& at,
                const std::string& branch) const {
    ASSERT_TRUE(git(repository, "worktree add -q -b " + branch + " '" + at.string() + "'"));
  }

  void submodule(const std::filesystem::path& repository, const std::filesystem::path& source,
                 const std::string& path) const {
    ASSERT_TRUE(git(repository, "-c protocol.file.allow=always submodule add -q '" + source.string() + "' " + path));
  }

  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
};

}  // namespace lanternwick::testing
