// The arms that bring sessions in line with folder rules and move accounts between groups, run
// through the executor against a real store, with Claude Code's own files under a home of their
// own for the native sessions.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/store_accounts.h"
#include "core/limits/limit_evidence.h"
#include "core/organizations/folder_rules.h"
#include "core/sessions/launch_records.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/project_apply.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/operations/operation_json.h"
#include "runtime/state/runtime_state.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/git_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1'700'000'000;

class ProjectArms : public testing::ProviderStoreTest {
 protected:
  ProjectArms() {
    clock_.set_unix_secs(kNow);
    work_ = fs::canonical(outside_.path()) / "w";
    home_ = fs::canonical(outside_.path()) / "home";
    fs::create_directories(work_);
    fs::create_directories(home_ / ".claude");
    clear_native_sign_in_cache();
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("g", work_.string())); }).ok());
    a_ = add_account("A", "g");
    b_ = add_account("B", "g");
    c_ = add_account("C", "default");
  }
  ~ProjectArms() override { clear_native_sign_in_cache(); }

  std::string add_account(const std::string& label, const std::string& pool,
                          AccountKind kind = AccountKind::oauth) {
    SaveAccountRequest request;
    request.label = label;
    request.pool = pool;
    request.kind = kind;
    if (kind == AccountKind::api_key) {
      request.credential = testing::sign_in("sk-ant-api03-" + label);
    } else {
      request.credential = testing::oauth("AT-" + label, "RT-" + label, kNow + 86400);
      request.identity = ExternalIdentity{"acct-" + label, "org-" + label, label + "@example.com"};
    }
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? saved->id : std::string();
  }

  Result<json::Value> run(const std::string& operation_json, std::shared_ptr<RuntimeState> state = nullptr) {
    auto operation = parse_operation(operation_json);
    EXPECT_TRUE(operation.ok()) << operation_json;
    if (!operation.ok()) return operation.error();
    return runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), std::move(state)));
  }
  Result<json::Value> apply(const std::string& session, bool global = false) {
    return run(R"({"operation":"apply_project","path":")" + work_.string() + R"(","session":)" + session +
               R"(,"global":)" + (global ? "true" : "false") + "}");
  }
  size_t applied_events() {
    size_t n = 0;
    for (const Event& e : current().events) n += e.action == "project_rule" && e.detail == "applied";
    return n;
  }
  std::string pool_of(const std::string& id) { return find_account(current(), id)->pool; }

  // Claude Code's own sign-in, read and changed in this test's home.
  ExternalSignInServices native() {
    ExternalSignInSettings settings;
    settings.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_.string();
      if (std::string_view(name) == "USER") return std::string("person");
      return std::nullopt;
    };
    settings.clock = &clock_;
    return working_external_sign_ins(std::move(settings));
  }
  void claude_code_holds(const std::string& who) {
    std::ofstream(home_ / ".claude.json", std::ios::trunc)
        << R"({"oauthAccount":{"accountUuid":"acct-)" << who << R"(","emailAddress":")" << who
        << R"(@example.com","organizationUuid":"org-)" << who << R"("}})";
    std::ofstream(credentials(), std::ios::trunc)
        << R"({"claudeAiOauth":{"accessToken":"AT-)" << who << R"(","refreshToken":"RT-)" << who
        << R"(","expiresAt":)" << (kNow + 86400) * 1000 << R"(,"scopes":["user:inference"]}})";
    fs::permissions(credentials(), fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path credentials() const { return home_ / ".claude/.credentials.json"; }

  static std::string field(const json::Value& result, const char* key) {
    const json::Value* v = result.find(key);
    return v && v->is_string() ? v->as_string() : (v && v->is_null() ? "null" : "?");
  }

  testing::TempDir outside_;  // the person's folders, outside the data folder
  fs::path work_, home_;
  std::string a_, b_, c_;
};

TEST_F(ProjectArms, AManagedSessionSelectsTheRuleAccountOnceAndThenFindsItInEffect) {
  ASSERT_TRUE(store_project_rule(*store_, work_.string(), b_, "managed", true, std::nullopt).ok());
  const std::string session = R"({"mode":"managed","provider":"claude","pool":"g"})";

  auto first = apply(session);
  ASSERT_TRUE(first.ok()) << first.message();
  const auto& results = first->find("results")->items();
  ASSERT_EQ(results.size(), 1u) << json::write_value(*first);
  EXPECT_EQ(field(results[0], "action"), "selected");
  EXPECT_EQ(field(results[0], "message"),
            "B handles the next request in group g. A response already streaming keeps its account.");
  EXPECT_EQ(field(*results[0].find("account"), "id"), b_);
  EXPECT_EQ(json::write_value(*first->find("session")), R"({"mode":"managed","pool":"g","provider":"claude"})");
  EXPECT_EQ(current().routes.at(route_key(Provider::claude, "g")), b_);
  EXPECT_EQ(applied_events(), 1u);

  auto second = apply(session);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(field(second->find("results")->items()[0], "action"), "already_in_effect");
  EXPECT_EQ(field(second->find("results")->items()[0], "message"), "B already handles the next request in group g.");
  EXPECT_EQ(applied_events(), 1u) << "a rule already in effect records nothing";
}

// Selecting A, then B, then A again in a group: the answer names A as chosen by hand and B as
// the account it replaced, through references only.
TEST_F(ProjectArms, ProvenanceOfAGroupRouteAndOfALaunch) {
  for (const std::string& id : {a_, b_, a_}) {
    auto selected = run(R"({"operation":"select","provider":"claude","pool":"g","id":")" + id + R"("})");
    ASSERT_TRUE(selected.ok()) << selected.message();
  }
  auto answer = run(R"({"operation":"provenance","provider":"claude","pool":"g"})");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(field(*answer, "cause"), "manual");
  EXPECT_EQ(field(*answer, "account_ref"), uuid_from_text(a_));
  EXPECT_EQ(field(*answer->find("replaced"), "account_ref"), uuid_from_text(b_));
  EXPECT_EQ(json::write_value(*answer->find("replaced")->find("limit")), "null");
  EXPECT_EQ(field(*answer, "mode"), "managed");
  const std::string text = json::write_value(*answer);
  // Store ids are UUIDs and stand as their own references; labels, e-mails and the provider's
  // account ids never appear.
  for (const char* hidden : {"\"A\"", "\"B\"", "example.com", "acct-A", "org-A"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }

  // The service's limit evidence counts whether or not its monitor loop runs.
  auto state = std::make_shared<RuntimeState>(store_, dir_.path());
  ASSERT_FALSE(state->monitor_running());
  Limit limit;
  limit.event_id = "e1";
  limit.source = "managed";
  limit.observed_at = kNow;
  limit.kind = LimitKind::quota;
  limit.resets_at = kNow + 600;
  limit.until = kNow + 600;
  ASSERT_TRUE(record_limit(state->limit_evidence(), b_, limit));
  auto limited = run(R"({"operation":"provenance","provider":"claude","pool":"g"})", state);
  ASSERT_TRUE(limited.ok()) << limited.message();
  EXPECT_EQ(json::write_value(*limited->find("replaced")->find("limit")),
            R"({"confidence":"attributed","kind":"quota","resets_at":1700000600})");

  auto nothing = run(R"({"operation":"provenance","pool":"g"})");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.message(), "Name a provider (claude or codex) or a launch id.");
  auto unknown = run(R"({"operation":"provenance","launch_id":"no-such-launch"})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.message(), "No launch has that id. List them with lanternwick sessions --history.");

  ASSERT_TRUE(write_launch_record(dir_.path(), "L1",
                                  json::read_strict(R"({"launch_id":"L1","provider":"claude","pool":"g","account_id":")" +
                                                    b_ + R"("})")
                                      .value())
                  .ok());
  auto launched = run(R"({"operation":"provenance","launch_id":"L1"})");
  ASSERT_TRUE(launched.ok()) << launched.message();
  EXPECT_EQ(field(*launched, "account_ref"), uuid_from_text(b_));
  EXPECT_EQ(field(*launched, "mode"), "null");
  EXPECT_EQ(field(*launched->find("session"), "launch_id"), "L1");
  EXPECT_EQ(field(*launched->find("replaced"), "account_ref"), uuid_from_text(a_));
}

// A folder's rule outlives the folder: once it is deleted its path is taken as written, and only
// the named provider's rule goes.
TEST_F(ProjectArms, TheRuleOfADeletedFolderCanStillBeRemoved) {
  const fs::path gone = work_ / "gone";
  fs::create_directories(gone);
  const std::string path = fs::canonical(gone).string();
  auto saved = run(R"({"operation":"set_project_rule","path":")" + path + R"(","account_id":")" + c_ +
                   R"(","target":"managed","enabled":true})");
  ASSERT_TRUE(saved.ok()) << saved.message();
  fs::remove(gone);

  auto other = run(R"({"operation":"remove_project_rule","path":")" + path + R"(","provider":"codex"})");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "Project rule not found.");
  ASSERT_EQ(current().rules.size(), 1u);

  // Something else where the folder was is no deleted folder: the folder check answers.
  std::ofstream(path) << "x";
  auto file = run(R"({"operation":"remove_project_rule","path":")" + path + R"(","provider":"claude"})");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.message(), "Choose an existing project folder.");
  fs::remove(path);

  auto removed = run(R"({"operation":"remove_project_rule","path":")" + path + R"(","provider":"claude"})");
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(field(*removed, "path"), path);
  EXPECT_EQ(field(*removed, "provider"), "claude");
  EXPECT_TRUE(current().rules.empty());
}

// Outcomes that change nothing, each with the rules it needs on the folder or its parent.
TEST_F(ProjectArms, OutcomesThatChangeNothing) {
  const std::string parent = fs::canonical(outside_.path()).string();
  struct Case {
    const char* name;
    std::function<void()> rules;
    std::string session;
    std::vector<std::string> actions;  // provider:action, in answer order
  };
  const Case cases[] = {
      {"no rule, native without a provider: both providers", [] {}, R"({"mode":"native","provider":null})",
       {"claude:no_rule", "codex:no_rule"}},
      {"a codex session sees only codex", [&] { (void)store_project_rule(*store_, work_.string(), b_, "managed", true, std::nullopt); },
       R"({"mode":"managed","provider":"codex","pool":"g"})", {"codex:no_rule"}},
      {"paused here, parent in force", [&] {
         (void)store_project_rule(*store_, parent, b_, "managed", true, std::nullopt);
         (void)store_project_rule(*store_, work_.string(), a_, "managed", false, std::nullopt);
       }, R"({"mode":"managed","provider":"claude","pool":"other"})", {"claude:other_pool"}},
      {"paused", [&] { (void)store_project_rule(*store_, work_.string(), b_, "managed", false, std::nullopt); },
       R"({"mode":"managed","provider":"claude","pool":"g"})", {"claude:rule_paused"}},
      {"expiring now", [&] {
         (void)store_project_rule(*store_, work_.string(), b_, "managed", true, kNow + 10);
         clock_.set_unix_secs(kNow + 10);
       },
       R"({"mode":"managed","provider":"claude","pool":"g"})", {"claude:rule_expired"}},
      {"isolated", [&] { (void)store_project_rule(*store_, work_.string(), b_, "managed", true, std::nullopt); },
       R"({"mode":"isolated","provider":"claude","account_id":"x"})", {"claude:other_session"}},
      {"managed session, Claude Code rule", [&] { (void)store_project_rule(*store_, work_.string(), c_, "claude_cli", true, std::nullopt); },
       R"({"mode":"managed","provider":"claude","pool":"default"})", {"claude:other_session"}},
      {"native session, managed rule", [&] { (void)store_project_rule(*store_, work_.string(), b_, "managed", true, std::nullopt); },
       R"({"mode":"native","provider":"claude"})", {"claude:other_session"}},
  };
  for (const Case& c : cases) {
    clock_.set_unix_secs(kNow);
    ASSERT_TRUE(change([](Snapshot& s) { s.rules.clear(); }).ok());
    c.rules();
    const auto routes = current().routes;
    auto answer = apply(c.session);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.message();
    std::vector<std::string> actions;
    for (const auto& r : answer->find("results")->items()) actions.push_back(field(r, "provider") + ":" + field(r, "action"));
    EXPECT_EQ(actions, c.actions) << c.name;
    EXPECT_EQ(current().routes, routes) << c.name;
  }
  EXPECT_EQ(applied_events(), 0u);
}

TEST_F(ProjectArms, ANativeSessionChangesClaudeCodeOnlyWhenAllowedMachineWide) {
  // D is saved from Claude Code's own sign-in, which then moves on to A.
  claude_code_holds("D");
  op::CaptureCurrent capture;
  capture.provider = Provider::claude;
  capture.pool = "default";
  ASSERT_TRUE(begin_capture_current(*store_, native(), capture).ok());
  auto captured = finish_capture_current(*store_, native(), nullptr, capture);
  ASSERT_TRUE(captured.ok()) << captured.message();
  const std::string d = captured->find("id")->as_string();
  const std::string label = find_account(current(), d)->label;
  ASSERT_TRUE(store_project_rule(*store_, work_.string(), d, "claude_cli", true, std::nullopt).ok());
  claude_code_holds("A");
  clear_native_sign_in_cache();
  const std::string before = testing::TempDir::read(credentials());
  op::Session session{op::NativeSession{Provider::claude}};

  auto asked = run_apply_project(*store_, nullptr, native(), work_.string(), session, false);
  ASSERT_TRUE(asked.ok()) << asked.message();
  EXPECT_EQ(field(asked->find("results")->items()[0], "action"), "needs_global");
  EXPECT_EQ(testing::TempDir::read(credentials()), before);

  auto applied = run_apply_project(*store_, nullptr, native(), work_.string(), session, true);
  ASSERT_TRUE(applied.ok()) << applied.message();
  const auto& r = applied->find("results")->items()[0];
  EXPECT_EQ(field(r, "action"), "activated") << field(r, "message");
  EXPECT_EQ(field(r, "message"),
            "Claude Code now signs in as " + label +
                " for every ordinary claude session. Running sessions may keep their account until they reload "
                "credentials.");
  EXPECT_NE(testing::TempDir::read(credentials()).find("AT-D"), std::string::npos);
  EXPECT_EQ(applied_events(), 1u);

  clear_native_sign_in_cache();
  auto again = run_apply_project(*store_, nullptr, native(), work_.string(), session, true);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(field(again->find("results")->items()[0], "action"), "already_in_effect");
  EXPECT_EQ(applied_events(), 1u);
}

TEST_F(ProjectArms, MoveAccount) {
  auto nowhere = run(R"({"operation":"move_account","id":")" + c_ + R"(","pool":"tokens"})");
  EXPECT_EQ(nowhere.ok() ? "moved" : nowhere.message(), "No project uses that pool. Choose a project, or Default.");
  auto missing = run(R"({"operation":"move_account","id":"nobody","pool":"g"})");
  EXPECT_EQ(missing.ok() ? "moved" : missing.message(), "Account not found.");
  const std::string key = add_account("K", "default", AccountKind::api_key);
  auto refused = run(R"({"operation":"move_account","id":")" + key + R"(","pool":"g"})");
  EXPECT_EQ(refused.ok() ? "moved" : refused.message(),
            "A Claude API key is never moved or shared into another group: it belongs in the pay-per-token group, "
            "under its daily ceiling. Move it there, or remove the account.");

  auto out = run(R"({"operation":"move_account","id":")" + b_ + R"(","pool":"default"})");
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(json::write_value(*out), R"({"from":"g","id":")" + b_ + R"(","moved":true,"pool":"default"})");
  EXPECT_EQ(pool_of(b_), "default");
  const Project* g = find_group(current(), "g");
  ASSERT_NE(g, nullptr);

  auto in = run(R"({"operation":"move_account","id":")" + b_ + R"(","pool":"g"})");
  ASSERT_TRUE(in.ok()) << in.message();
  EXPECT_EQ(pool_of(b_), "g");
  auto same = run(R"({"operation":"move_account","id":")" + b_ + R"(","pool":"g"})");
  ASSERT_TRUE(same.ok()) << same.message();
  EXPECT_EQ(json::write_value(*same), R"({"from":"g","id":")" + b_ + R"(","moved":false,"pool":"g"})");


  auto placed = run(R"({"operation":"move_account","id":")" + key + R"(","pool":"tokens"})");
  ASSERT_TRUE(placed.ok()) << placed.message();
  EXPECT_EQ(pool_of(key), field(*placed, "pool"));
}

// A save that would be refused for its organization or a folder says so, even while the
// service cannot tell which accounts the ordinary tools are signed in to.
TEST_F(ProjectArms, AGroupSaveChecksOrganizationsAndFoldersBeforeTheSignIns) {
  auto service = std::make_shared<RuntimeState>(store_, dir_.path());
  try {
    auto held = service->current_accounts_cache().lock();
    throw std::runtime_error("failed while reading");
  } catch (const std::runtime_error&) {
  }
  const std::string folder = work_.string();
  const size_t groups = current().projects.size();
  const struct {
    std::string fields;
    std::string message;
  } cases[] = {
      {R"("folders":[")" + folder + R"("],"organization":"nowhere")", "Organization not found."},
      {R"("folders":["relative/w"])", "Choose an absolute project folder."},
      {R"("folders":[")" + folder + R"(/missing"])", "Choose an existing project folder."},
      {R"("folders":[")" + folder + R"("])", "Current account unavailable."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_operation(R"({"operation":"save_project","name":"N","account_ids":[],)" + c.fields + "}");
    ASSERT_TRUE(parsed.ok()) << c.fields;
    auto saved = runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), service));
    EXPECT_EQ(saved.ok() ? "saved" : saved.message(), c.message) << c.fields;
  }
  EXPECT_EQ(current().projects.size(), groups);
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

// Repository moves between groups a and b of real checkouts: ~/src/app with its worktree
// ~/src/app-fix and its data folder ~/src/app-data.
class RootMoves : public ProjectArms {
 protected:
  RootMoves() {
    git_.repository(home_ / "src/app", "git@github.com:acme/app.git");
    git_.worktree(home_ / "src/app", home_ / "src/app-fix", "fix");
    fs::create_directories(home_ / "src/app-data");
    fs::create_directories(home_ / "notes");
    fs::create_directories(home_ / "other");
  }
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }
  void groups(std::vector<std::string> a) {
    Status changed = change([&](Snapshot& s) {
                  Project ga = testing::group("a", "");
                  ga.folders = a;
                  Project gb = testing::group("b", at("other"));
                  s.projects.push_back(ga);
                  s.projects.push_back(gb);
                });
    ASSERT_TRUE(changed.ok()) << changed.message();
  }
  std::vector<std::string> folders_of(const std::string& pool) { return find_group(current(), pool)->folders; }
  Result<json::Value> move(const std::string& folder, const std::string& pool, const std::string& extra = "") {
    return run(R"({"operation":"move_root","folder":")" + folder + R"(","pool":")" + pool + R"(")" + extra + "}");
  }
  testing::GitHome git_{home_};
};

TEST_F(RootMoves, ARootMovesWithItsDerivedFolders) {
  groups({at("src/app"), at("src/app-fix"), at("src/app-data"), at("notes")});
  auto moved = move(at("src/app"), "b");
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(json::write_value(*moved),
            R"({"folder":")" + at("src/app") + R"(","folders":3,"from":"a","moved":true,"pool":"b"})");
  EXPECT_EQ(folders_of("a"), std::vector<std::string>{at("notes")});
  EXPECT_EQ(folders_of("b"), (std::vector<std::string>{at("other"), at("src/app"), at("src/app-fix"), at("src/app-data")}));

  auto same = move(at("src/app"), "b");
  ASSERT_TRUE(same.ok()) << same.message();
  EXPECT_EQ(json::write_value(*same), R"({"folder":")" + at("src/app") + R"(","folders":0,"from":"b","moved":false,"pool":"b"})");
  auto not_there = move(at("src/app"), "a", R"(,"from":"a")");
  EXPECT_EQ(not_there.ok() ? "moved" : not_there.message(),
            "That group does not hold this repository. Choose one of the groups it is in.");
  auto inside = move(at("src/app/sub"), "a");
  EXPECT_EQ(inside.ok() ? "moved" : inside.message(),
            "This repository is inside a folder of a project. Move that folder instead.");
}

TEST_F(RootMoves, TheOnlyRepositoryOfAGroupStaysUnlessCopied) {
  groups({at("src/app"), at("src/app-fix"), at("src/app-data")});
  const std::string before = testing::TempDir::read(dir_ / "accounts.json");
  auto refused = move(at("src/app"), "b");
  EXPECT_EQ(refused.ok() ? "moved" : refused.message(),
            "This is the project's only repository. Add another folder to the project first, or delete the project.");
  EXPECT_EQ(testing::TempDir::read(dir_ / "accounts.json"), before);

  auto copied = move(at("src/app"), "b", R"(,"also":true)");
  ASSERT_TRUE(copied.ok()) << copied.message();
  EXPECT_EQ(json::write_value(*copied),
            R"({"also":true,"folder":")" + at("src/app") + R"(","folders":3,"from":null,"moved":true,"pool":"b"})");
  EXPECT_EQ(folders_of("a").size(), 3u);
}

TEST_F(RootMoves, ATargetThatRefusesTheFoldersLeavesThemInTheSource) {
  // A folder inside the worktree stays in a, and b may not take a folder that holds it.
  fs::create_directories(home_ / "src/app-fix/sub");
  groups({at("src/app"), at("src/app-fix"), at("src/app-data"), at("notes"), at("src/app-fix/sub")});
  auto refused = move(at("src/app"), "b");
  EXPECT_EQ(refused.ok() ? "moved" : refused.message(),
            "A folder sits inside a folder of another group. Add the repository itself to that group instead.");
  EXPECT_EQ(folders_of("a"), (std::vector<std::string>{at("notes"), at("src/app-fix/sub"), at("src/app"),
                                                       at("src/app-fix"), at("src/app-data")}));
  EXPECT_EQ(folders_of("b"), std::vector<std::string>{at("other")});
}

TEST_F(RootMoves, RemovingARepositoryFromAGroupTakesItsWorktreesAlong) {
  groups({at("src/app"), at("src/app-fix"), at("notes")});
  auto edited = run(R"({"operation":"project_edit","pool":"a","remove_folders":[")" + at("src/app") + R"("]})");
  ASSERT_TRUE(edited.ok()) << edited.message();
  EXPECT_EQ(folders_of("a"), std::vector<std::string>{at("notes")});
}

}  // namespace
}  // namespace lanternwick
