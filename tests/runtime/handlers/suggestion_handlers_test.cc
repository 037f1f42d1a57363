// The suggestion operations and what group saves and removals remember in the suggestions file.
#include "runtime/handlers/suggestion_handlers.h"

#include <functional>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "runtime/handlers/group_handlers.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

std::string text_of(const json::Value& v) { return json::write_value(v); }

// The reader of the ordinary tools' sign-ins: Claude Code signed in to `account_id`.
std::function<Result<json::Value>()> claude_signed_in(const std::string& account_id) {
  return [account_id]() -> Result<json::Value> {
    return *json::read_strict(R"({"claude":{"account_ids":[")" + account_id + R"("]},"codex":{"account_ids":[]}})");
  };
}

class SuggestionHandlersTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    for (const char* name : {"app", "app2", "app3", "lib"}) std::filesystem::create_directories(work_ / name);
  }
  std::string folder(const std::string& name) const {
    return std::filesystem::canonical(work_.path()).string() + "/" + name;
  }
  std::vector<Suggestion> suggestions() { return read_project_suggestions(dir_.path()).value(); }
  void put(std::vector<Suggestion> list) { ASSERT_TRUE(write_project_suggestions(dir_.path(), list).ok()); }
  Suggestion pending(const std::string& f, const std::string& pool = "g", int64_t seen = 100) {
    return Suggestion{f, pool, SuggestionReason::same_repository, "github.com/acme/app", seen, SuggestionState::pending};
  }
  TempDir work_{outside_scratch_base()};
  ProjectWatchState watch_;
};

TEST_F(SuggestionHandlersTest, SaveRefusesTheOrdinaryToolsAccountUnlessTheGroupHasItAlready) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1), account(2, "g"), account(3)};
                s.projects = {group("g", folder("app"))};
                s.projects[0].shared_accounts = {id(3)};
              }).ok());
  const Snapshot s = current();
  // (account ids, pool): refused?
  const struct {
    std::vector<std::string> ids;
    std::optional<std::string> pool;
    bool refused;
  } cases[] = {{{id(1)}, "g", true},     {{id(1)}, std::nullopt, true}, {{id(2)}, "g", false},
               {{id(3)}, "g", false},    {{id(9)}, "g", false},         {{id(2), id(1)}, "g", true}};
  for (const auto& c : cases) {
    json::Value current = *json::read_strict(R"({"claude":{"account_ids":[")" + id(1) + R"(",")" + id(2) + R"(",")" +
                                             id(3) + R"(",")" + id(9) + R"("]}})");
    EXPECT_EQ(uses_native_account(c.ids, current, c.pool, s), c.refused) << c.ids.back();
  }

  op::SaveProject request;
  request.pool = "g";
  request.name = "G";
  request.folders = {folder("app"), folder("lib")};
  request.account_ids = {id(1)};
  auto refused = run_save_project(*store_, dir_.path(), request, {claude_signed_in(id(1)), &watch_});
  EXPECT_EQ(refused.message(), project_message::kNativeAccount);
  EXPECT_EQ(find_group(current(), "g")->folders, std::vector<std::string>{folder("app")});
  EXPECT_EQ(watch_.project_changes.load(), 0u);
}

TEST_F(SuggestionHandlersTest, SaveRemembersTakenOutFoldersAsDismissedAndDroppedOnesAsGone) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "g")};
                Project g = group("g", folder("app"));
                g.folders = {folder("app"), folder("app2"), folder("vanished")};
                s.projects = {g};
              }).ok());
  op::SaveProject request;
  request.pool = "g";
  request.name = "G";
  request.folders = {folder("app"), folder("vanished")};
  request.account_ids = {id(1)};
  auto saved = run_save_project(*store_, dir_.path(), request, {claude_signed_in(id(7)), &watch_});
  ASSERT_TRUE(saved.ok()) << saved.message();
  const auto list = suggestions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].folder, folder("app2"));
  EXPECT_EQ(list[0].state, SuggestionState::dismissed);
  EXPECT_EQ(list[1].folder, folder("vanished"));
  EXPECT_EQ(list[1].state, SuggestionState::gone);
  EXPECT_EQ(watch_.project_changes.load(), 1u);

  auto answer = run_project_suggestions_answer(*store_, dir_.path(), store_->clock().unix_now_secs());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->find("removed")->items().size(), 1u);
  EXPECT_EQ(*answer->find("removed")->items()[0].find("name"), json::Value::string("vanished"));

  ASSERT_TRUE(run_remove_project(*store_, dir_.path(), op::RemoveProject{.pool = "g"}, {nullptr, &watch_}).ok());
  auto after = suggestions();
  const Suggestion* app = find_suggestion(after, folder("app"));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->state, SuggestionState::dismissed);
  EXPECT_EQ(watch_.project_changes.load(), 2u);
}

TEST_F(SuggestionHandlersTest, SaveRemembersWhatItTakesFromTheGroupAsItStandsWhenSaved) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "g")};
                Project g = group("g", folder("app"));
                g.folders = {folder("app"), folder("gone1"), folder("gone2")};
                s.projects = {g};
              }).ok());
  // Another client adds a folder while this save reads the ordinary tools' sign-ins.
  auto signed_in = [&]() -> Result<json::Value> {
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects[0].folders.push_back(folder("lib")); }).ok());
    return claude_signed_in(id(7))();
  };
  op::SaveProject request;
  request.pool = "g";
  request.name = "G";
  request.folders = {folder("app"), folder("gone2"), folder("gone1")};
  request.account_ids = {id(1)};
  ASSERT_TRUE(run_save_project(*store_, dir_.path(), request, {signed_in, &watch_}).ok());
  EXPECT_EQ(find_group(current(), "g")->folders, std::vector<std::string>{folder("app")});
  // The folder the save took out is remembered as dismissed; the gone ones in the request's order.
  std::vector<std::pair<std::string, SuggestionState>> remembered;
  for (const Suggestion& s : suggestions()) remembered.emplace_back(s.folder, s.state);
  EXPECT_EQ(remembered, (std::vector<std::pair<std::string, SuggestionState>>{
                            {folder("lib"), SuggestionState::dismissed},
                            {folder("gone2"), SuggestionState::gone},
                            {folder("gone1"), SuggestionState::gone}}));
}

TEST_F(SuggestionHandlersTest, AnUnreadableSuggestionsFileNeverFailsTheSave) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "g")};
                Project g = group("g", folder("app"));
                g.folders.push_back(folder("app2"));
                s.projects = {g};
              }).ok());
  dir_.write(kProjectSuggestionsFile, "not json");
  const auto before = logged_count({R"("remember":"failed")"});
  op::SaveProject request;
  request.pool = "g";
  request.name = "G";
  request.folders = {folder("app")};
  request.account_ids = {id(1)};
  ASSERT_TRUE(run_save_project(*store_, dir_.path(), request, {claude_signed_in(id(7)), &watch_}).ok());
  EXPECT_EQ(find_group(current(), "g")->folders, std::vector<std::string>{folder("app")});
  EXPECT_EQ(logged_count({R"("remember":"failed")"}), before + 1);
  EXPECT_EQ(TempDir::read(dir_ / kProjectSuggestionsFile), "not json");
}

TEST_F(SuggestionHandlersTest, AcceptAddsAPendingFolderAndRefusesAnAnsweredOne) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "g"), account(2)};
                s.projects = {group("g", folder("app"))};
              }).ok());
  Suggestion dismissed = pending(folder("app3"));
  dismissed.state = SuggestionState::dismissed;
  put({pending(folder("app2")), dismissed});
  auto accepted = run_project_suggestion_accept(*store_, dir_.path(), folder("app2"), 5000, &watch_);
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  EXPECT_EQ(*accepted->find("added"), json::Value::string(folder("app2")));
  EXPECT_EQ(find_group(current(), "g")->folders, (std::vector<std::string>{folder("app"), folder("app2")}));
  EXPECT_EQ(find_account(current(), id(1))->pool, "g");
  EXPECT_EQ(suggestions()[0].state, SuggestionState::added);
  EXPECT_EQ(suggestions()[0].first_seen, 5000);
  EXPECT_EQ(watch_.project_changes.load(), 1u);

  for (const std::string& f : {folder("app3"), folder("app2"), folder("app2") + "/"}) {
    EXPECT_EQ(run_project_suggestion_accept(*store_, dir_.path(), f, 5000, &watch_).message(),
              suggestion_message::kNoSuchSuggestion)
        << f;
  }
  // A dismissal takes any state; an unknown folder is refused.
  ASSERT_TRUE(run_project_suggestion_dismiss(dir_.path(), folder("app2"), &watch_).ok());
  EXPECT_EQ(suggestions()[0].state, SuggestionState::dismissed);
  EXPECT_EQ(suggestions()[0].first_seen, 5000);
  EXPECT_EQ(watch_.project_changes.load(), 2u);
  EXPECT_EQ(run_project_suggestion_dismiss(dir_.path(), folder("lib"), &watch_).message(),
            suggestion_message::kNoSuchSuggestion);
}

TEST_F(SuggestionHandlersTest, AcceptOfAFolderThatWentAwayOrWhoseGroupWentAway) {
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {group("g", folder("app"))}; }).ok());
  put({pending(folder("deleted")), pending(folder("app2"), "removed")});
  EXPECT_EQ(run_project_suggestion_accept(*store_, dir_.path(), folder("deleted"), 1, nullptr).message(),
            suggestion_message::kFolderGone);
  EXPECT_EQ(run_project_suggestion_accept(*store_, dir_.path(), folder("app2"), 1, nullptr).message(),
            "Project not found.");
  EXPECT_EQ(suggestions()[1].state, SuggestionState::pending);
}

// The folder joins the group also when its suggestion cannot be marked as added any more (here
// the file no longer holds it): that is logged, and the answer is the saved group.
TEST_F(SuggestionHandlersTest, AnAcceptedFolderStaysAddedWhenItsSuggestionCannotBeMarked) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "g")};
                s.projects = {group("g", folder("app"))};
              }).ok());
  const auto before = logged_count({R"("event":"project_suggestion")", R"("remember":"failed")"});
  auto applied = apply_project_suggestion(*store_, dir_.path(), pending(folder("app2")), 5000);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(applied->find("pool")->as_string(), "g");
  EXPECT_EQ(find_group(current(), "g")->folders, (std::vector<std::string>{folder("app"), folder("app2")}));
  EXPECT_EQ(logged_count({R"("event":"project_suggestion")", R"("remember":"failed")"}), before + 1);
}

TEST_F(SuggestionHandlersTest, ListsOnlyWhatCanStillBeOfferedAndTheLastDaysAnswers) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project g = group("g", folder("app"));
                g.folders.push_back(folder("lib"));
                s.projects = {g};
              }).ok());
  const int64_t now = 1'000'000;
  Suggestion worked = pending(folder("app3"));
  worked.reason = SuggestionReason::worked;
  Suggestion added_now = pending(folder("x1"), "g", now - 86400);
  added_now.state = SuggestionState::added;
  Suggestion added_before = pending(folder("x2"), "g", now - 86401);
  added_before.state = SuggestionState::added;
  put({pending(folder("app2")), worked, pending(folder("app2"), "removed"), pending(folder("missing")),
       pending(folder("lib")), pending("/tmp/x"), added_now, added_before});
  const std::string before = TempDir::read(dir_ / kProjectSuggestionsFile);
  auto answer = run_project_suggestions_answer(*store_, dir_.path(), now);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const auto& offered = answer->find("suggestions")->items();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(text_of(offered[0]), text_of(*json::read_strict(
                                     R"({"first_seen":100,"folder":")" + folder("app2") +
                                     R"(","name":"app2","pool":"g","project":"Group g","reason":"same_repository",)"
                                     R"("repository":"github.com/acme/app"})")));
  ASSERT_EQ(answer->find("added")->items().size(), 1u);
  EXPECT_EQ(*answer->find("added")->items()[0].find("folder"), json::Value::string(folder("x1")));
  EXPECT_EQ(TempDir::read(dir_ / kProjectSuggestionsFile), before);
}

TEST_F(SuggestionHandlersTest, ASuggestionShowsItsFolderNameAndItsGroupWhileItExists) {
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {group("g", folder("app"))}; }).ok());
  const Snapshot s = current();
  const struct {
    std::string folder;
    std::string name;
  } cases[] = {{"/", "/"},          {"/work/app", "app"}, {"/work/app//", "app"},
               {"/work/app/.", "app"}, {"/work/..", "/work/.."}, {"app", "app"}};
  for (const auto& c : cases) {
    EXPECT_EQ(*folder_suggestion_values(s, pending(c.folder)).find("name"), json::Value::string(c.name)) << c.folder;
  }
  EXPECT_EQ(*folder_suggestion_values(s, pending("/work/app")).find("project"), json::Value::string("Group g"));
  EXPECT_TRUE(folder_suggestion_values(s, pending("/work/app", "deleted")).find("project")->is_null());
}

TEST_F(SuggestionHandlersTest, SourcesAreNormalizedAndBounded) {
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {group("g", folder("app"))}; }).ok());
  op::ProjectSources request{.pool = "g", .sources = {" GitHub.com/Acme/ ", "github.com/acme"}};
  auto answer = run_project_sources(*store_, request, &watch_);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(find_group(current(), "g")->sources, std::vector<std::string>{"github.com/acme"});
  EXPECT_EQ(watch_.project_changes.load(), 1u);
  request.sources.clear();
  for (int i = 0; i < 17; ++i) request.sources.push_back("github.com/owner" + std::to_string(i));
  EXPECT_EQ(run_project_sources(*store_, request, &watch_).message(), "A project watches at most 16 sources.");
  EXPECT_EQ(watch_.project_changes.load(), 1u);
}

}  // namespace
}  // namespace lanternwick::testing
