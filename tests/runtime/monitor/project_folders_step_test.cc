// The settling step's jobs on a real store and real folders: adding accepted folders to their
// groups, the vanished-folder watch with its 300 s wait (the pass clock moved, never waited), and
// taking gone folders out of their groups.
#include "runtime/monitor/project_folders_step.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/rules/group_table.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/suggestion_handlers.h"
#include "runtime/monitor/vanished_folders.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::TempDir;
constexpr int64_t kNow = 1'700'000'000;

class ProjectFoldersStepTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    for (const char* name : {"a", "b", "c", "d", "other", "other/inner"}) std::filesystem::create_directories(work_ / name);
  }
  std::string folder(const std::string& name) const {
    return std::filesystem::canonical(work_.path()).string() + "/" + name;
  }
  Suggestion pending(const std::string& f, const std::string& pool = "g") {
    return Suggestion{f, pool, SuggestionReason::worktree, "github.com/acme/app", kNow - 5, SuggestionState::pending};
  }
  std::vector<std::string> folders_of(const std::string& pool) { return find_group(current(), pool)->folders; }
  SuggestionState state_of(const std::string& f) {
    auto list = read_project_suggestions(dir_.path()).value();
    return find_suggestion(list, f)->state;
  }
  uint64_t changes() { return state_->project_watch().project_changes.load(); }

  TempDir work_{testing::outside_scratch_base()};
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(ProjectFoldersStepTest, AcceptedFoldersJoinTheirGroupAndEachRefusalIsLoggedOnce) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {testing::account(1, "g")};
                s.projects = {testing::group("g", folder("a")), testing::group("o", folder("other"))};
              }).ok());
  const std::vector<Suggestion> list = {pending(folder("b")), pending(folder("gone")), pending(folder("c")),
                                        pending(folder("d"), "removed")};
  ASSERT_TRUE(write_project_suggestions(dir_.path(), list).ok());
  const size_t gone_before = testing::logged_count({R"("add":"refused")", R"("reason":"gone")"});
  const size_t removed_before = testing::logged_count({R"("add":"refused")", R"("reason":"group_removed")"});
  const size_t found_before = testing::logged_count({R"("found":4)", R"("added":2)"});

  settle_accepted_folders(*state_, list, kNow);
  EXPECT_EQ(folders_of("g"), (std::vector<std::string>{folder("a"), folder("b"), folder("c")}));
  EXPECT_EQ(state_of(folder("b")), SuggestionState::added);
  EXPECT_EQ(state_of(folder("c")), SuggestionState::added);
  EXPECT_EQ(state_of(folder("gone")), SuggestionState::pending);
  EXPECT_EQ(testing::logged_count({R"("found":4)", R"("added":2)"}), found_before + 1);
  EXPECT_EQ(testing::logged_count({R"("add":"refused")", R"("reason":"gone")"}), gone_before + 1);
  EXPECT_EQ(testing::logged_count({R"("add":"refused")", R"("reason":"group_removed")"}), removed_before + 1);
  EXPECT_EQ(changes(), 1u);

  // The same refusals on a later pass are not logged again, and nothing moves the counter.
  settle_accepted_folders(*state_, {list[1], list[3]}, kNow + 30);
  EXPECT_EQ(testing::logged_count({R"("add":"refused")", R"("reason":"gone")"}), gone_before + 1);
  EXPECT_EQ(testing::logged_count({R"("add":"refused")", R"("reason":"group_removed")"}), removed_before + 1);
  EXPECT_EQ(changes(), 1u);
}

TEST_F(ProjectFoldersStepTest, ANestedFolderFailsTheBatchAndTheOthersJoinOneByOne) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", folder("a")), testing::group("o", folder("other"))};
              }).ok());
  const std::vector<Suggestion> list = {pending(folder("other/inner")), pending(folder("b"))};
  ASSERT_TRUE(write_project_suggestions(dir_.path(), list).ok());
  const size_t nested_before = testing::logged_count({R"("add":"refused")", R"("reason":"nested")"});
  settle_accepted_folders(*state_, list, kNow);
  EXPECT_EQ(folders_of("g"), (std::vector<std::string>{folder("a"), folder("b")}));
  EXPECT_EQ(state_of(folder("other/inner")), SuggestionState::pending);
  EXPECT_EQ(testing::logged_count({R"("add":"refused")", R"("reason":"nested")"}), nested_before + 1);
}

TEST_F(ProjectFoldersStepTest, RefusalReasonWords) {
  const struct {
    std::string message;
    std::string reason;
  } cases[] = {
      {"A folder sits inside a folder of another group. Add the repository itself to that group instead.", "nested"},
      {suggestion_message::kFolderGone, "gone"},
      {"Choose an existing project folder.", "gone"},
      {"Project not found.", "group_removed"},
      {"Projects hold at most 1024 folders in all.", "too_many_folders"},
      {project_message::kNativeAccount, "account_in_cli"},
      {"Choose an absolute project folder.", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_refusal_reason(c.message), c.reason) << c.message;
}

TEST_F(ProjectFoldersStepTest, AGroupWhoseFoldersAreAllGoneKeepsTheLastReported) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {testing::account(1, "g")};
                Project g = testing::group("g", "/gone/A");
                g.folders = {"/gone/A", "/gone/B", "/gone/C"};
                Project h = testing::group("h", folder("a"));
                h.folders.push_back("/gone/D");
                s.projects = {g, h};
              }).ok());
  const size_t kept_before = testing::logged_count({R"("outcome":"kept_last")"});
  const size_t removed_before = testing::logged_count({R"("removed":3)"});
  const std::vector<std::pair<std::string, std::string>> gone = {
      {"g", "/gone/C"}, {"g", "/gone/A"}, {"g", "/gone/B"}, {"h", "/gone/D"}, {"h", "/gone/X"}, {"nobody", "/gone/A"}};
  remove_gone_folders(*state_, current(), gone, kNow);
  EXPECT_EQ(folders_of("g"), std::vector<std::string>{"/gone/B"});
  EXPECT_EQ(folders_of("h"), std::vector<std::string>{folder("a")});
  EXPECT_EQ(find_account(current(), testing::id(1))->pool, "g");
  EXPECT_EQ(testing::logged_count({R"("outcome":"kept_last")"}), kept_before + 1);
  EXPECT_EQ(testing::logged_count({R"("removed":3)"}), removed_before + 1);
  EXPECT_EQ(changes(), 1u);
  for (const char* f : {"/gone/A", "/gone/C", "/gone/D"}) EXPECT_EQ(state_of(f), SuggestionState::gone) << f;

  // The kept folder is reported again: nothing to save, and "kept_last" is not logged twice.
  remove_gone_folders(*state_, current(), {{"g", "/gone/B"}}, kNow + 300);
  EXPECT_EQ(folders_of("g"), std::vector<std::string>{"/gone/B"});
  EXPECT_EQ(testing::logged_count({R"("outcome":"kept_last")"}), kept_before + 1);
  EXPECT_EQ(changes(), 1u);
}

// The removal saves a delta on the group as committed: a folder an operation added after the
// step read its snapshot stays.
TEST_F(ProjectFoldersStepTest, AFolderAddedMeanwhileSurvivesTheRemoval) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = testing::group("g", folder("a"));
                g.folders.push_back("/gone/B");
                s.projects = {g};
              }).ok());
  const Snapshot read_before = current();
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects[0].folders.push_back(folder("c")); }).ok());
  remove_gone_folders(*state_, read_before, {{"g", "/gone/B"}}, kNow);
  EXPECT_EQ(folders_of("g"), (std::vector<std::string>{folder("a"), folder("c")}));
}

TEST_F(ProjectFoldersStepTest, FoldersThatVanishedForFiveMinutesLeaveTheirGroup) {
  std::filesystem::create_directories(work_ / "hollow/.claude");
  std::ofstream(work_ / "hollow/.claude/settings.local.json") << "{}";
  std::ofstream(work_ / "hollow/README") << "work";
  std::filesystem::create_directories(work_ / "empty");
  std::filesystem::create_directories(work_ / "busy/.claude/commands");
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = testing::group("g", folder("a"));
                g.folders = {folder("a"), folder("b"), folder("hollow"), folder("empty"), folder("busy"),
                             "/Volumes/disk/x"};
                s.projects = {g};
              }).ok());
  Poisonable<VanishedWatch>& watch = state_->project_watch().vanished;
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow).empty());  // b's device is seen here
  std::filesystem::remove_all(work_ / "b");
  std::filesystem::remove(work_ / "hollow/README");
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow + 10).empty());
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow + 309).empty());
  const auto gone = find_vanished_folders(watch, current(), kNow + 310);
  const std::vector<std::pair<std::string, std::string>> expected = {{"g", folder("b")}, {"g", folder("hollow")}};
  EXPECT_EQ(gone, expected);

  remove_gone_folders(*state_, current(), gone, kNow + 310);
  EXPECT_EQ(folders_of("g"), (std::vector<std::string>{folder("a"), folder("empty"), folder("busy"), "/Volumes/disk/x"}));
  auto answer = run_project_suggestions_answer(*store_, dir_.path(), kNow + 310);
  ASSERT_TRUE(answer.ok()) << answer.message();
  ASSERT_EQ(answer->find("removed")->items().size(), 2u);
  EXPECT_EQ(*answer->find("removed")->items()[1].find("folder"), json::Value::string(folder("hollow")));
}

TEST_F(ProjectFoldersStepTest, AFolderThatComesBackStartsItsWaitOver) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = testing::group("g", folder("a"));
                g.folders.push_back(folder("b"));
                s.projects = {g};
              }).ok());
  Poisonable<VanishedWatch>& watch = state_->project_watch().vanished;
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow).empty());
  std::filesystem::remove_all(work_ / "b");
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow + 10).empty());
  std::filesystem::create_directories(work_ / "b");
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow + 200).empty());
  std::filesystem::remove_all(work_ / "b");
  EXPECT_TRUE(find_vanished_folders(watch, current(), kNow + 400).empty());
  EXPECT_EQ(find_vanished_folders(watch, current(), kNow + 700).size(), 1u);
}

TEST_F(ProjectFoldersStepTest, FirstSightingsAreBounded) {
  ProjectWatchState& watch = state_->project_watch();
  EXPECT_TRUE(first_sighting(watch, "add:/x"));
  EXPECT_FALSE(first_sighting(watch, "add:/x"));
  for (size_t i = 1; i < kFirstSightingsLimit; ++i) EXPECT_TRUE(first_sighting(watch, "t" + std::to_string(i)));
  EXPECT_FALSE(first_sighting(watch, "add:/y"));  // full: nothing new is taken, so nothing is logged
  EXPECT_FALSE(first_sighting(watch, "add:/y"));
}

TEST_F(ProjectFoldersStepTest, TimeGates) {
  std::atomic<int64_t> next{0};
  EXPECT_TRUE(open_time_gate(next, kNow, 600, 1200));  // the first pass
  EXPECT_EQ(next.load(), kNow + 600);
  EXPECT_FALSE(open_time_gate(next, kNow + 400, 600, 1200));
  EXPECT_TRUE(open_time_gate(next, kNow + 600, 600, 1200));
  next = kNow + 1300;  // the clock set back by more than the tolerance
  EXPECT_TRUE(open_time_gate(next, kNow, 600, 1200));
}

}  // namespace
}  // namespace lanternwick
