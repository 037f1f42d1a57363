// The settling step end to end on real repositories under a home folder of the test's own
// (outside every temporary folder, which suggestions never offer): a new clone and a new linked
// worktree of a group's repository join the group; a clone without an origin is watched and joins
// once a remote is added; a dismissal written while the settling holds the file survives.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/json/json_writer.h"
#include "core/rules/group_table.h"
#include "runtime/handlers/suggestion_handlers.h"
#include "runtime/monitor/project_folders_step.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1'700'000'000;

class FolderSettlingTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    home_ = fs::canonical(work_.path()).string() + "/home";
    git_ = std::make_unique<testing::GitHome>(home_);
    home_env_.emplace("HOME", home_);
    git_->repository(home_ + "/src/app", "git@github.com:acme/app.git");
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.accounts = {testing::account(1, "g")};
                  s.projects = {testing::group("g", home_ + "/src/app")};
                }).ok());
  }

  void pass(int64_t now) {
    MonitorState monitor;
    MonitorStop stop(false);
    PassContext context{monitor, *state_, true, static_cast<uint64_t>(now), stop, nullptr, nullptr};
    runtime_->block_on(suggestions_and_settling(context));
  }
  std::vector<std::string> folders() { return find_group(current(), "g")->folders; }
  bool in_group(const std::string& f) {
    const auto list = folders();
    return std::find(list.begin(), list.end(), f) != list.end();
  }
  std::optional<SuggestionState> state_of(const std::string& f) {
    auto list = read_project_suggestions(dir_.path()).value();
    const Suggestion* s = find_suggestion(list, f);
    return s ? std::optional<SuggestionState>(s->state) : std::nullopt;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  testing::TempDir work_{testing::outside_scratch_base()};
  std::string home_;
  std::optional<testing::ScopedEnv> home_env_;
  std::unique_ptr<testing::GitHome> git_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(FolderSettlingTest, ACloneAndAWorktreeOfTheGroupsRepositoryJoinIt) {
  pass(kNow);  // the first scan sees only the group's own folder
  ASSERT_TRUE(git_->git(home_ + "/src", "clone -q app app2"));
  ASSERT_TRUE(git_->git(home_ + "/src/app2", "remote set-url origin https://github.com/Acme/app"));
  git_->worktree(home_ + "/src/app", home_ + "/wt/feature", "feature");
  const size_t logged = testing::logged_count({R"("found":2)", R"("added":2)"});

  pass(kNow + 30);
  EXPECT_TRUE(in_group(home_ + "/src/app2"));
  EXPECT_TRUE(in_group(home_ + "/wt/feature"));
  EXPECT_EQ(state_of(home_ + "/src/app2"), SuggestionState::added);
  EXPECT_EQ(state_of(home_ + "/wt/feature"), SuggestionState::added);
  EXPECT_EQ(testing::logged_count({R"("found":2)", R"("added":2)"}), logged + 1);
  EXPECT_GE(state_->project_changes(), 1u);
  auto answer = run_project_suggestions_answer(*store_, dir_.path(), kNow + 30);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->find("added")->items().size(), 2u);
}

TEST_F(FolderSettlingTest, ACloneWithoutAnOriginIsWatchedUntilItGetsOne) {
  ASSERT_TRUE(git_->git(home_ + "/src", "clone -q app bare"));
  ASSERT_TRUE(git_->git(home_ + "/src/bare", "remote remove origin"));
  pass(kNow);
  pass(kNow + 30);
  EXPECT_FALSE(in_group(home_ + "/src/bare"));
  EXPECT_EQ(state_of(home_ + "/src/bare"), std::nullopt);  // settled, not suggested
  ASSERT_TRUE(git_->git(home_ + "/src/bare", "remote add origin git@github.com:acme/app.git"));
  pass(kNow + 60);
  EXPECT_TRUE(in_group(home_ + "/src/bare"));
}

TEST_F(FolderSettlingTest, SuggestingOneFolder) {
  const std::string group_folder = home_ + "/src/app";
  auto checked = precheck_project_suggest(*store_, dir_.path(), group_folder);
  ASSERT_TRUE(checked.ok()) << checked.message();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ(json::write_value(**checked),
            R"({"message":"This folder is already part of a project.","reason":"in_project","suggested":false})");
  EXPECT_FALSE(fs::exists(dir_ / kProjectSuggestionsFile));

  for (const char* name : {"app2", "app3", "app4"}) {
    ASSERT_TRUE(git_->git(home_ + "/src", std::string("clone -q app ") + name));
    ASSERT_TRUE(git_->git(home_ + "/src/" + name, "remote set-url origin git@github.com:acme/app.git"));
  }
  // A claimed folder passes the check; the executor records it and adds it at once.
  checked = precheck_project_suggest(*store_, dir_.path(), home_ + "/src/app2");
  ASSERT_TRUE(checked.ok() && !checked->has_value());
  ProjectWatchState watch;
  auto added = run_project_suggest(*store_, dir_.path(), home_ + "/src/app2", kNow, &watch);
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_EQ(*added->find("added"), json::Value::boolean(true));
  EXPECT_TRUE(in_group(home_ + "/src/app2"));
  EXPECT_EQ(state_of(home_ + "/src/app2"), SuggestionState::added);
  EXPECT_EQ(watch.project_changes.load(), 1u);

  std::vector<Suggestion> list = read_project_suggestions(dir_.path()).value();
  list.push_back(Suggestion{home_ + "/src/app3", "g", SuggestionReason::same_repository, "", kNow, SuggestionState::dismissed});
  ASSERT_TRUE(write_project_suggestions(dir_.path(), list).ok());
  auto declined = run_project_suggest(*store_, dir_.path(), home_ + "/src/app3", kNow, &watch);
  ASSERT_TRUE(declined.ok()) << declined.message();
  EXPECT_EQ(*declined->find("reason"), json::Value::string("declined"));

  for (int i = 0; i < 256; ++i) {
    list.push_back(Suggestion{home_ + "/elsewhere/" + std::to_string(i), "g", SuggestionReason::worktree, "", kNow,
                              SuggestionState::pending});
  }
  ASSERT_TRUE(write_project_suggestions(dir_.path(), list).ok());
  const std::string before = testing::TempDir::read(dir_ / kProjectSuggestionsFile);
  auto full = run_project_suggest(*store_, dir_.path(), home_ + "/src/app4", kNow, &watch);
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(*full->find("reason"), json::Value::string("full"));
  EXPECT_EQ(testing::TempDir::read(dir_ / kProjectSuggestionsFile), before);
  EXPECT_FALSE(in_group(home_ + "/src/app4"));
}

// The dismissal waits for the settling's hold on the suggestions file and is applied after its
// write: it survives, and the retry of waiting suggestions never adds the folder.
std::atomic<bool> g_armed{false};
std::thread* g_dismisser = nullptr;
fs::path g_data;
std::string g_folder;
void dismiss_while_settling() {
  if (!g_armed.exchange(false)) return;
  static std::atomic<bool> done{false};
  done = false;
  g_dismisser = new std::thread([] {
    (void)run_project_suggestion_dismiss(g_data, g_folder, nullptr);
    done = true;
  });
  while (suggestions_lock_waiters_for_testing() == 0 && !done) std::this_thread::yield();
}

TEST_F(FolderSettlingTest, ADismissalDuringTheSettlingSurvives) {
  fs::create_directories(home_ + "/src/notes");
  ASSERT_TRUE(write_project_suggestions(dir_.path(), {Suggestion{home_ + "/src/notes", "g", SuggestionReason::worktree,
                                                                 "", kNow - 10, SuggestionState::pending}})
                  .ok());
  state_->project_watch().suggest_next_at = kNow + 100;  // the retry stays shut until reopened below
  pass(kNow - 1000);                                    // lists the sources
  ASSERT_TRUE(git_->git(home_ + "/src", "clone -q app app2"));
  ASSERT_TRUE(git_->git(home_ + "/src/app2", "remote set-url origin git@github.com:acme/app.git"));
  g_data = dir_.path();
  g_folder = home_ + "/src/notes";
  auto previous = set_suggestions_read_hook_for_testing(dismiss_while_settling);
  g_armed = true;
  pass(kNow);
  set_suggestions_read_hook_for_testing(previous);
  ASSERT_NE(g_dismisser, nullptr);
  g_dismisser->join();
  delete g_dismisser;
  g_dismisser = nullptr;
  EXPECT_TRUE(in_group(home_ + "/src/app2"));
  EXPECT_EQ(state_of(home_ + "/src/notes"), SuggestionState::dismissed);
  state_->project_watch().suggest_next_at = 0;
  pass(kNow + 30);
  EXPECT_FALSE(in_group(home_ + "/src/notes"));
}

}  // namespace
}  // namespace lanternwick
