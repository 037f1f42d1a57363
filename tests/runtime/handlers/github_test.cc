// The GitHub operations against a stand-in `gh` that logs its arguments, with real repositories
// under a home folder of the test's own.
#include "runtime/handlers/github.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/json/json_writer.h"
#include "platform/child_processes.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GithubTest : public ::testing::Test {
 protected:
  GithubTest() {
    fs::create_directories(home_);
    ::setenv("LANTERNWICK_TEST_GH_LOG", log_.c_str(), 1);
    ::setenv("LANTERNWICK_TEST_GH_PIDS", pids_.c_str(), 1);
    mode("");
  }
  ~GithubTest() override {
    for (const char* name : {"LANTERNWICK_TEST_GH", "LANTERNWICK_TEST_GH_LOG", "LANTERNWICK_TEST_GH_PIDS"}) ::unsetenv(name);
  }
  void mode(const char* m) { ::setenv("LANTERNWICK_TEST_GH", m, 1); }
  platform::EnvLookup env(bool with_gh = true) const {
    return testing::env_with({{"PATH", with_gh ? std::string(testing::kStandInsDir) : (root_ / "empty").string()},
                              {"HOME", home_.string()}});
  }
  std::string gh() const { return std::string(testing::kStandInsDir) + "/gh"; }
  std::string logged() const { return fs::exists(log_) ? testing::TempDir::read(log_) : ""; }
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }

  testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path home_ = root_ / "home";
  fs::path log_ = root_ / "gh.log";
  fs::path pids_ = root_ / "gh.pids";
  testing::GitHome git_{home_};
};

// What gh printed, read without a run: an organisation printed twice is one owner, two spellings
// of one are two, and one in the login's case is the login itself.
TEST(GithubOutput, OwnersPrintedTwiceAreListedOnceAndEachSpellingIsKept) {
  auto owners = read_gh_owners(" octo\n", "Kcto\nkcto\nOCTO\nbae\n-bad-\nbae\nKcto\n");
  ASSERT_TRUE(owners.ok()) << owners.message();
  EXPECT_EQ(json::write_value(*owners),
            R"({"available":true,"owners":[{"kind":"user","login":"octo"},{"kind":"organization","login":"bae"},)"
            R"({"kind":"organization","login":"Kcto"},{"kind":"organization","login":"kcto"}],"reason":null})");
  EXPECT_EQ(read_gh_owners("not a login\n", "acme\n").message(), github_message::kNoAnswer);
}

TEST_F(GithubTest, OwnersAreTheUserThenOrganizationsWithoutCase) {
  auto owners = list_github_owners(env());
  ASSERT_TRUE(owners.ok()) << owners.message();
  EXPECT_EQ(json::write_value(*owners),
            R"({"available":true,"owners":[{"kind":"user","login":"octo"},{"kind":"organization","login":"alpha"},)"
            R"({"kind":"organization","login":"Beta"}],"reason":null})");

  auto missing = list_github_owners(env(false));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(json::write_value(*missing), R"({"available":false,"owners":[],"reason":"missing"})");
  mode("signed_out");
  EXPECT_EQ(json::write_value(*list_github_owners(env())), R"({"available":false,"owners":[],"reason":"signed_out"})");
  mode("");
  ::setenv("LANTERNWICK_TEST_GH_LOGIN", "-octo", 1);
  auto invalid = list_github_owners(env());
  ::unsetenv("LANTERNWICK_TEST_GH_LOGIN");
  EXPECT_EQ(invalid.ok() ? "answered" : invalid.message(), "GitHub did not answer");
}

TEST_F(GithubTest, TheRunnerKeepsOnlyACleanBoundedAnswer) {
  const struct {
    const char* mode;
    std::optional<size_t> size;
  } cases[] = {{"exact", 8u << 20}, {"huge", std::nullopt}, {"not_utf8", std::nullopt}, {"failing", std::nullopt}};
  for (const auto& c : cases) {
    mode(c.mode);
    auto out = run_gh(gh(), {"api", "user"}, 30s);
    EXPECT_EQ(out ? std::optional<size_t>(out->size()) : std::nullopt, c.size) << c.mode;
  }
}

TEST_F(GithubTest, AHelperLeftHoldingTheOutputDoesNotHoldTheAnswer) {
  mode("daemon");
  EXPECT_EQ(run_gh(gh(), {"api", "user"}, 30s), "octo\n");
  const int helper = testing::wait_for_pid_file(pids_);
  ASSERT_GT(helper, 0);
  (void)platform::signal_process(helper, platform::ProcessSignal::kill);
}

TEST_F(GithubTest, AToolPastItsDeadlineIsKilledWithItsGroup) {
  mode("hanging");
  EXPECT_EQ(run_gh(gh(), {"api", "user"}, 1s), std::nullopt);
  std::ifstream in(pids_);
  int tool = 0, sleeper = 0;
  in >> tool >> sleeper;
  ASSERT_GT(sleeper, 0);
  testing::wait_until_ended(tool);
  testing::wait_until_ended(sleeper);  // the sleeper in the tool's group is killed too
}

TEST_F(GithubTest, PublicRepositoriesAreFullNamesInLowerCase) {
  const auto answer = [](const Result<std::set<std::string>>& listed) {
    return listed.ok() ? std::vector<std::string>(listed->begin(), listed->end())
                       : std::vector<std::string>{listed.message()};
  };
  ::setenv("LANTERNWICK_TEST_GH_PUBLIC", " Kestrelmoor/Tool \nkestrelmoor/a/b\n-bad/x\nkestrelmoor/..\n\nKestrelmoor/app\n", 1);
  const std::vector<std::string> listed{"kestrelmoor/app", "kestrelmoor/tool"};
  EXPECT_EQ(answer(list_public_repositories("Kestrelmoor", env())), listed);
  EXPECT_EQ(logged().find("users/"), std::string::npos) << "an organisation needs no second listing";

  // A personal account: the organisation's listing fails, the account's own answers.
  EXPECT_EQ(answer(list_public_repositories("solo", env())), listed);
  EXPECT_NE(logged().find("api users/solo/repos?type=owner&per_page=100"), std::string::npos) << logged();

  // An organisation with no public repository is an empty answer.
  ::setenv("LANTERNWICK_TEST_GH_PUBLIC", "", 1);
  EXPECT_EQ(answer(list_public_repositories("acme", env())), std::vector<std::string>{});
  ::unsetenv("LANTERNWICK_TEST_GH_PUBLIC");

  // An owner name that is not one never reaches `gh`; without `gh` that is not asked at all.
  const std::string before = logged();
  EXPECT_EQ(answer(list_public_repositories("acme/../x", env())), std::vector<std::string>{"GitHub owner invalid"});
  EXPECT_EQ(logged(), before);
  EXPECT_EQ(answer(list_public_repositories("acme/../x", env(false))), std::vector<std::string>{"GitHub did not answer"});
  mode("failing");
  EXPECT_EQ(answer(list_public_repositories("acme", env())), std::vector<std::string>{"GitHub did not answer"});
}

TEST_F(GithubTest, RepositoriesWithTheirClonesAndTheFolderWithMostOfThem) {
  git_.repository(home_ / "zeta/app", "git@github.com:ACME/App.git");
  git_.repository(home_ / "zeta/tool", "https://github.com/acme/tool");
  git_.repository(home_ / "alpha/app-other", "git@github.com:other/app.git");
  auto listed = list_github_repositories("acme", Snapshot{}, env());
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(json::write_value(*listed),
            R"({"clone_into":")" + at("zeta") + R"(","owner":"acme","repositories":[)"
            R"({"archived":false,"folder":")" + at("zeta/app") + R"(","fork":false,"name":"app","url":"https://github.com/acme/app"},)"
            R"({"archived":false,"folder":")" + at("zeta/tool") + R"(","fork":true,"name":"tool","url":null}]})");

  fs::remove(log_);
  auto invalid = list_github_repositories(std::string(40, 'a'), Snapshot{}, env());
  EXPECT_EQ(invalid.ok() ? "answered" : invalid.message(), "GitHub owner invalid");
  EXPECT_EQ(logged(), "");
  ::setenv("LANTERNWICK_TEST_GH_REPOS", "[]", 1);
  auto none = list_github_repositories("nobody", Snapshot{}, env());
  ::unsetenv("LANTERNWICK_TEST_GH_REPOS");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->find("clone_into")->as_string(), home_.string());
}

TEST_F(GithubTest, ClonesAreRenamedIntoPlaceAndNeverReplaceAnything) {
  fs::create_directories(home_ / "into");
  auto cloned = clone_github_repository("acme", "x", at("into"), env());
  ASSERT_TRUE(cloned.ok()) << cloned.message();
  EXPECT_EQ(json::write_value(*cloned), R"({"folder":")" + at("into/x") + R"("})");
  EXPECT_TRUE(fs::is_directory(home_ / "into/x/.git"));
  EXPECT_FALSE(fs::exists(home_ / "into/.x.lanternwick-partial"));

  // An existing target, or a dangling link in its place: refused before any run.
  fs::create_directory_symlink(home_ / "nowhere", home_ / "into/dangling");
  fs::remove(log_);
  for (const char* name : {"x", "dangling"}) {
    auto refused = clone_github_repository("acme", name, at("into"), env());
    EXPECT_EQ(refused.ok() ? "cloned" : refused.message(), "Clone folder exists") << name;
  }
  EXPECT_EQ(logged(), "");

  // A staging entry that is a link is taken away itself; what it points at stays.
  fs::create_directories(home_ / "keep");
  std::ofstream(home_ / "keep/file") << "kept";
  fs::create_directory_symlink(home_ / "keep", home_ / "into/.y.lanternwick-partial");
  ASSERT_TRUE(clone_github_repository("acme", "y", at("into"), env()).ok());
  EXPECT_EQ(testing::TempDir::read(home_ / "keep/file"), "kept");

  mode("no_git");
  auto empty = clone_github_repository("acme", "z", at("into"), env());
  EXPECT_EQ(empty.ok() ? "cloned" : empty.message(), "Clone failed");
  EXPECT_FALSE(fs::exists(home_ / "into/.z.lanternwick-partial"));

  const struct {
    std::string owner, name, into, message;
  } refusals[] = {{"acme", "..", at("into"), "GitHub owner invalid"},
                  {"acme", "a/b", at("into"), "GitHub owner invalid"},
                  {"acme", "w", "into", "Clone folder invalid"},
                  {"acme", "w", at("keep/file"), "Clone folder invalid"}};
  for (const auto& r : refusals) {
    auto refused = clone_github_repository(r.owner, r.name, r.into, env());
    EXPECT_EQ(refused.ok() ? "cloned" : refused.message(), r.message) << r.name << " " << r.into;
  }
  auto no_gh = clone_github_repository("acme", "w", at("into"), env(false));
  EXPECT_EQ(no_gh.ok() ? "cloned" : no_gh.message(), "GitHub did not answer");
}

// The clone's last move: a target that appears just before it fails the clone and keeps the
// staging folder for the next attempt to remove; a file system that refuses the no-replace rename
// gets the plain one while the target is still free, and never over what appeared there.
TEST_F(GithubTest, TheLastMoveOfACloneNeverReplacesWhatAppearedAtTheTarget) {
  fs::create_directories(home_ / "into");
  const fs::path target = home_ / "into/x", staging = home_ / "into/.x.lanternwick-partial";
  const struct {
    int error;
    bool appears;
    const char* answer;
  } cases[] = {{EEXIST, true, "Clone failed"}, {EINVAL, false, "cloned"}, {EINVAL, true, "Clone failed"}};
  for (const auto& c : cases) {
    fs::remove_all(target);
    auto refused = [&c](const std::string&, const std::string& to) -> platform::OsStatus {
      if (c.appears) fs::create_directory(to);
      return platform::OsError{c.error};
    };
    auto cloned = clone_github_repository_folder("acme", "x", at("into"), env(), refused);
    EXPECT_EQ(cloned.ok() ? "cloned" : cloned.message(), c.answer) << c.error << " " << c.appears;
    if (c.appears) {
      EXPECT_TRUE(fs::is_empty(target));
      EXPECT_TRUE(fs::exists(staging / ".git"));
    } else {
      EXPECT_TRUE(fs::exists(target / ".git"));
      EXPECT_FALSE(fs::exists(staging));
    }
  }
}

TEST_F(GithubTest, ASecondCloneOfTheSameTargetWaitsForNone) {
  fs::create_directories(home_ / "into");
  mode("hanging");
  std::string first;
  std::thread running([&] {
    auto done = clone_github_repository("acme", "x", at("into"), env());
    first = done.ok() ? "cloned" : done.message();
  });
  const int tool = testing::wait_for_pid_file(pids_);
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(fs::exists(home_ / "into/.x.lanternwick-partial"));
  auto second = clone_github_repository("acme", "x", at("into"), env());
  EXPECT_EQ(second.ok() ? "cloned" : second.message(), "Clone folder exists");
  EXPECT_TRUE(fs::exists(home_ / "into/.x.lanternwick-partial")) << "the running clone keeps its staging folder";
  (void)platform::signal_group(tool, platform::ProcessSignal::kill);
  running.join();
  EXPECT_EQ(first, "Clone failed");
  EXPECT_FALSE(fs::exists(home_ / "into/.x.lanternwick-partial"));
}

}  // namespace
}  // namespace lanternwick
