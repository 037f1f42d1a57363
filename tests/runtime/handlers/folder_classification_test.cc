// Folder classification on real repositories under a home folder of the test's own (outside every
// temporary folder): a stored group folder the attribution refuses is left out of the document
// instead of spoiling it, and both home variables stop the walk up to an enclosing repository.
#include "runtime/handlers/folder_classification.h"

#include <gtest/gtest.h>

#include "tests/support/git_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class FolderClassificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(work_.path()).string() + "/home";
    git_ = std::make_unique<testing::GitHome>(home_);
    home_env_.emplace("HOME", home_);
    profile_env_.emplace("USERPROFILE", std::nullopt);
    git_->repository(home_ + "/src/app", "git@github.com:acme/app.git");
    snapshot_.projects = {testing::group("g", home_ + "/src/app")};
  }

  testing::TempDir work_{testing::outside_scratch_base()};
  std::string home_;
  std::optional<testing::ScopedEnv> home_env_;
  std::optional<testing::ScopedEnv> profile_env_;
  std::unique_ptr<testing::GitHome> git_;
  Snapshot snapshot_;
};

TEST_F(FolderClassificationTest, AStoredFolderTheAttributionRefusesIsLeftOut) {
  ASSERT_TRUE(git_->git(home_ + "/src", "clone -q app app2"));
  ASSERT_TRUE(git_->git(home_ + "/src/app2", "remote set-url origin git@github.com:acme/app.git"));
  for (const char* odd : {"/odd//folder", "/odd/./folder", "/odd/../folder", "relative/folder"}) {
    SCOPED_TRACE(odd);
    Snapshot snapshot = snapshot_;
    snapshot.projects.push_back(testing::group("h", odd));
    FolderClassification got = classify_folder(snapshot, collect_group_repositories(snapshot), home_ + "/src/app2");
    ASSERT_EQ(got.outcome, SuggestionOutcome::suggested);
    EXPECT_EQ(got.claim->pool, "g");
  }
}

TEST_F(FolderClassificationTest, BothHomeVariablesStopTheWalkToAnEnclosingRepository) {
  const std::string profile = home_ + "/profile";
  git_->repository(profile + "/loose");
  fs::create_directories(profile + "/loose/sub");
  auto enclosing = [&](const std::string& folder) {
    return classify_enclosing_repository(work_.path(), snapshot_, collect_group_repositories(snapshot_), folder);
  };
  EXPECT_EQ(*enclosing(profile + "/loose/sub"), SuggestionOutcome::unassigned);
  testing::ScopedEnv userprofile("USERPROFILE", profile);
  EXPECT_EQ(*enclosing(profile + "/loose/sub"), SuggestionOutcome::not_ours);  // a repository directly in a home
  EXPECT_EQ(*enclosing(profile + "/loose"), SuggestionOutcome::unassigned);    // the repository itself is judged
}

}  // namespace
}  // namespace lanternwick
