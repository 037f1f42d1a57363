// The suggestions file: its strict reading, its compact writing within the limits, the decision
// for a claimed folder, the bulk updates after saves, and the leaf lock around every change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/rules/project_suggestions.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

Suggestion record(std::string folder, SuggestionState state, int64_t seen = 100, std::string pool = "g") {
  return Suggestion{std::move(folder), std::move(pool), SuggestionReason::worktree, "github.com/acme/app", seen, state};
}

std::string file_text(const TempDir& dir) { return TempDir::read(dir / kProjectSuggestionsFile); }

TEST(ProjectSuggestions, WritesCompactRecordsAndReadsThemBack) {
  TempDir dir;
  EXPECT_TRUE(read_project_suggestions(dir.path())->empty());  // no file yet
  const std::vector<Suggestion> list = {record("/w/a\"b", SuggestionState::pending),
                                        record("/w/c", SuggestionState::gone, -5)};
  ASSERT_TRUE(write_project_suggestions(dir.path(), list).ok());
  const std::string first =
      "[{\"folder\":\"/w/a\\\"b\",\"pool\":\"g\",\"reason\":\"worktree\",\"repository\":\"github.com/acme/app\","
      "\"first_seen\":100,\"state\":\"pending\"},{";
  EXPECT_EQ(file_text(dir).substr(0, first.size()), first);
  EXPECT_EQ(*read_project_suggestions(dir.path()), list);
  ASSERT_TRUE(write_project_suggestions(dir.path(), {}).ok());
  EXPECT_EQ(file_text(dir), "[]");
}

TEST(ProjectSuggestions, RefusesEveryMalformedFile) {
  const std::string good = R"({"folder":"/a","pool":"g","reason":"worked","repository":"","first_seen":1,"state":"shared"})";
  const std::vector<std::string> broken = {
      "{}",
      "[" + good + "] x",
      R"([{"folder":"/a","pool":"g","reason":"worked","repository":"","first_seen":1}])",
      R"([{"folder":"/a","folder":"/b","pool":"g","reason":"worked","repository":"","first_seen":1,"state":"shared"}])",
      R"([{"folder":"/a","pool":"g","reason":"worked","repository":"","first_seen":1,"state":"shared","x":1}])",
      R"([{"folder":"/a","pool":"g","reason":"other","repository":"","first_seen":1,"state":"shared"}])",
      R"([{"folder":"/a","pool":"g","reason":"worked","repository":"","first_seen":1.5,"state":"shared"}])",
      R"([{"folder":"/a","pool":"g","reason":"worked","repository":"","first_seen":9223372036854775808,"state":"shared"}])",
  };
  for (const std::string& text : broken) {
    TempDir dir;
    dir.write(kProjectSuggestionsFile, text);
    std::filesystem::permissions(dir / kProjectSuggestionsFile, std::filesystem::perms(0600));
    auto read = read_project_suggestions(dir.path());
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.message(), suggestion_message::kUnreadable);
  }
  TempDir dir;
  dir.write(kProjectSuggestionsFile, " [ " + good + " ] ");
  std::filesystem::permissions(dir / kProjectSuggestionsFile, std::filesystem::perms(0600));
  EXPECT_EQ(read_project_suggestions(dir.path())->size(), 1u);
}

TEST(ProjectSuggestions, DecisionAgainstTheList) {
  std::vector<Suggestion> list = {record("/w/p", SuggestionState::pending), record("/w/d", SuggestionState::dismissed),
                                  record("/w/s", SuggestionState::shared), record("/w/g", SuggestionState::gone)};
  auto claim = [](std::string folder) {
    return ClaimedFolder{std::move(folder), "g", std::string(301, 'r'), SuggestionReason::same_repository};
  };
  EXPECT_EQ(decide_suggestion(list, claim("/w/p"), 500), SuggestionDecision::waiting);
  EXPECT_EQ(decide_suggestion(list, claim("/w/d"), 500), SuggestionDecision::declined);
  EXPECT_EQ(decide_suggestion(list, claim("/w/s"), 500), SuggestionDecision::declined);
  Suggestion made;
  EXPECT_EQ(decide_suggestion(list, claim("/w/g"), 500, &made), SuggestionDecision::suggested);
  EXPECT_EQ(list.size(), 4u);  // the gone record gave way to the new one
  EXPECT_EQ(list.back(), made);
  EXPECT_EQ(made.repository.size(), 300u);
  EXPECT_EQ(made.state, SuggestionState::pending);

  std::vector<Suggestion> full;
  for (int i = 0; i < 256; ++i) full.push_back(record("/p/" + std::to_string(i), SuggestionState::pending));
  EXPECT_EQ(decide_suggestion(full, claim("/w/new"), 500), SuggestionDecision::full);

  std::vector<Suggestion> answered;
  for (int i = 0; i < 2048; ++i) answered.push_back(record("/a/" + std::to_string(i), SuggestionState::added, 200 - (i == 7 || i == 9)));
  EXPECT_EQ(decide_suggestion(answered, claim("/w/new"), 500), SuggestionDecision::suggested);
  EXPECT_EQ(answered.size(), 2049u - 1);
  EXPECT_EQ(find_suggestion(answered, "/a/7"), nullptr);  // the oldest, earliest in the list
  EXPECT_NE(find_suggestion(answered, "/a/9"), nullptr);
}

TEST(ProjectSuggestions, BulkUpdatesAfterSaves) {
  TempDir dir;
  const int64_t now = 1'000'000;
  ASSERT_TRUE(write_project_suggestions(dir.path(), {record("/w/d", SuggestionState::dismissed, 5),
                                                      record("/w/p", SuggestionState::pending, 5, "other"),
                                                      record("/w/old", SuggestionState::gone, now - 172801),
                                                      record("/w/young", SuggestionState::gone, now - 172800)})
                  .ok());
  ASSERT_TRUE(update_suggestions_on_save(dir.path(), "g", {"/w/d", "/w/p", "/w/n"}, now).ok());
  auto list = *read_project_suggestions(dir.path());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], record("/w/d", SuggestionState::dismissed, 5));
  EXPECT_EQ(list[1], record("/w/p", SuggestionState::gone, now, "g"));
  EXPECT_EQ(list[2].folder, "/w/young");
  EXPECT_EQ(list[3], (Suggestion{"/w/n", "g", SuggestionReason::same_repository, "", now, SuggestionState::gone}));

  ASSERT_TRUE(save_project_suggestion_events(dir.path(), "g", {"/w/p", "/w/x"}, now + 1).ok());
  list = *read_project_suggestions(dir.path());
  EXPECT_EQ(list[1].state, SuggestionState::dismissed);
  EXPECT_EQ(list[1].first_seen, now + 1);
  EXPECT_EQ(list.back(), (Suggestion{"/w/x", "g", SuggestionReason::same_repository, "", now + 1, SuggestionState::dismissed}));
}

TEST(ProjectSuggestions, BulkUpdateTrimsAnsweredRecordsOrRefusesWhenAllWait) {
  TempDir waiting;
  std::vector<Suggestion> pending;
  for (size_t i = 0; i < kSuggestionRecordLimit; ++i) pending.push_back(record("/p/" + std::to_string(i), SuggestionState::pending));
  ASSERT_TRUE(write_project_suggestions(waiting.path(), pending).ok());
  auto refused = save_project_suggestion_events(waiting.path(), "g", {"/w/new"}, 900);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), suggestion_message::kFull);
  EXPECT_EQ(read_project_suggestions(waiting.path())->size(), kSuggestionRecordLimit);

  TempDir mixed;
  pending.back() = record("/a/last", SuggestionState::added, 50);
  pending[10] = record("/a/first", SuggestionState::added, 50);
  ASSERT_TRUE(write_project_suggestions(mixed.path(), pending).ok());
  ASSERT_TRUE(save_project_suggestion_events(mixed.path(), "g", {"/w/new"}, 900).ok());
  auto list = *read_project_suggestions(mixed.path());
  EXPECT_EQ(list.size(), kSuggestionRecordLimit);
  EXPECT_EQ(find_suggestion(list, "/a/first"), nullptr);
  EXPECT_NE(find_suggestion(list, "/a/last"), nullptr);
}

// A change that waits for the lock while another holds it between read and write is applied on
// top of the other's write, never overwritten by it.
std::thread* g_other = nullptr;
std::filesystem::path g_dir;
void dismiss_meanwhile() {
  static bool once = false;
  if (once) return;
  once = true;
  static std::atomic<bool> done{false};
  g_other = new std::thread([] {
    (void)save_project_suggestion_events(g_dir, "g", {"/w/f"}, 700);
    done = true;
  });
  while (suggestions_lock_waiters_for_testing() == 0 && !done) std::this_thread::yield();
}

TEST(ProjectSuggestions, ChangeBetweenReadAndWriteSurvives) {
  TempDir dir;
  g_dir = dir.path();
  ASSERT_TRUE(write_project_suggestions(dir.path(), {record("/w/f", SuggestionState::pending)}).ok());
  auto previous = set_suggestions_read_hook_for_testing(dismiss_meanwhile);
  ASSERT_TRUE(edit_project_suggestions(dir.path(), [](std::vector<Suggestion>& list) -> Result<bool> {
                list.push_back(record("/w/g", SuggestionState::pending, 650));
                return true;
              }).ok());
  set_suggestions_read_hook_for_testing(previous);
  g_other->join();
  delete g_other;
  auto list = *read_project_suggestions(dir.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].state, SuggestionState::dismissed);
  EXPECT_EQ(list[1].folder, "/w/g");
}

}  // namespace
}  // namespace lanternwick
