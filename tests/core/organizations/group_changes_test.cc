#include "core/organizations/group_changes.h"

#include <fstream>
#include <functional>

#include "core/rules/group_table.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

ExternalIdentity identity(std::string account_id) {
  ExternalIdentity e;
  e.account_id = std::move(account_id);
  return e;
}

Account signed_in(int n, std::string pool, std::string external_id) {
  Account a = account(n, std::move(pool));
  a.external_identity = identity(std::move(external_id));
  return a;
}

class GroupChangesTest : public StoreTest {
 protected:
  std::string file_bytes() {
    std::ifstream in(dir_.path() / "accounts.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Each refusal answers its text and leaves "accounts.json" byte for byte as it was.
  struct Refusal {
    const char* name;
    std::function<Status()> run;
    std::string message;
  };
  void expect_refusals(const std::vector<Refusal>& cases) {
    const std::string before = file_bytes();
    ASSERT_FALSE(before.empty());
    for (const auto& c : cases) {
      Status outcome = c.run();
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.message(), c.message) << c.name;
      EXPECT_EQ(file_bytes(), before) << c.name;
    }
  }
};

TEST_F(GroupChangesTest, SaveRefusalsChangeNothing) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {signed_in(1, "other", "x"), signed_in(2, "team", "x"), account(3, "machine_box"),
                              account(4, "tokens", Provider::claude, AccountKind::api_key), account(5, "team")};
                s.machines = {Machine{.pool = "machine_box", .name = "box", .created_at = 1}};
                s.elsewhere[id(3)] = 1;
                Project tokens = group("tokens", "/keys");
                tokens.tokens = true;
                tokens.folders.clear();
                s.projects = {group("other", "/work/other"), group("team", "/work/team"), tokens};
              }).ok());
  auto saving = [&](GroupSave request) { return [this, request] { return status_of(save_group_checked(*store_, request)); }; };
  std::vector<std::string> many_organizations(17, "x");
  std::vector<std::string> many_folders;
  for (int i = 0; i < 1024; ++i) many_folders.push_back("/many/" + std::to_string(i));
  expect_refusals({
      {"blank name", saving({.name = "  ", .folders = {"/n"}}), "Name the project."},
      {"long name", saving({.name = std::string(81, 'n'), .folders = {"/n"}}), "Name the project."},
      {"control in name", saving({.name = "a\tb", .folders = {"/n"}}), "Name the project."},
      {"no folder", saving({.name = "New"}), "Add at least one project folder."},
      {"relative folder", saving({.name = "New", .folders = {"rel"}}), "Choose absolute project folders."},
      {"ordinary group left without folders", saving({.pool = "team", .name = "Team"}),
       "Add at least one project folder."},
      {"unknown group", saving({.pool = "nope", .name = "N", .folders = {"/n"}}), "Project not found."},
      {"unknown group without folders", saving({.pool = "nope", .name = "N"}), "Add at least one project folder."},
      {"folder total", saving({.name = "N", .folders = many_folders}), "Projects hold at most 1024 folders in all."},
      {"folder inside another group's", saving({.name = "N", .folders = {"/work/team/sub"}}),
       "A folder sits inside a folder of another group. Add the repository itself to that group instead."},
      {"same components, other text", saving({.name = "N", .folders = {"/work/team/"}}),
       "A folder sits inside a folder of another group. Add the repository itself to that group instead."},
      {"unknown account", saving({.name = "N", .folders = {"/n"}, .account_ids = {id(99)}}), "Account not found"},
      {"machine account", saving({.name = "N", .folders = {"/n"}, .account_ids = {id(3)}}),
       "This account works on another machine. Call it back to use it in a group here."},
      {"shared copy beside a listed copy",
       saving({.pool = "other", .name = "Other", .folders = {"/work/other"}, .account_ids = {id(1), id(2)}}),
       "This account is already saved in that pool. Remove the other copy first."},
      {"moved copy beside a copy", saving({.pool = "team", .name = "Team", .folders = {"/work/team"},
                                           .account_ids = {id(1), id(2), id(5)}, .share_listed = false}),
       "This account is already saved in that pool. Remove the other copy first."},
      {"key left out of the pay-per-token group", saving({.pool = "tokens", .name = "Keys"}),
       group_message::kKeyStays},
      {"unknown organization", saving({.name = "N", .folders = {"/n"}, .organizations = std::vector<std::string>{"o"}}),
       "Organization not found."},
      {"a commit check", saving({.name = "N", .folders = {"/n"}, .account_ids = {id(4)}}),
       "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove "
       "the account to take it out."},
  });
  // Seventeen organizations need seventeen of them stored; one more than the limit is refused.
  ASSERT_TRUE(change([](Snapshot& s) {
                for (int i = 0; i < 17; ++i) s.organizations.push_back(Organization{.id = id(100 + i), .name = "O" + std::to_string(i), .created_at = 1});
              }).ok());
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(id(100 + i));
  expect_refusals({{"too many organizations", saving({.name = "N", .folders = {"/n"}, .organizations = seventeen}),
                    "A group can belong to at most 16 organizations."}});
  // Personal and blank entries are dropped, so sixteen real ones fit.
  seventeen.pop_back();
  seventeen.insert(seventeen.begin(), {"personal", " "});
  auto saved = save_group_checked(*store_, {.name = "Sixteen", .folders = {"/sixteen"}, .organizations = seventeen});
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved->organizations.size(), 16u);
}

TEST_F(GroupChangesTest, SavingCreatesMovesSharesAndRehomes) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1), account(2), account(3, "other"), account(4, "team"),
                              account(5, "team", Provider::claude, AccountKind::api_key), account(6, "default")};
                s.projects = {group("other", "/other"), group("team", "/team")};
                s.projects[1].shared_accounts = {id(6)};
                s.default_lent = {id(6)};
                s.routes["claude:team"] = id(4);
                RotationPolicy cli = default_rotation_policy(Provider::claude, "team");
                cli.target = "claude_cli";
                cli.enabled = true;
                s.policies = {cli};
              }).ok());

  // New groups never take "default", nor an id another group or a foreign account holds.
  auto first = save_group_checked(*store_, {.name = "Default", .folders = {"/d1"}});
  auto second = save_group_checked(*store_, {.name = "Default", .folders = {"/d2", "/d2"}});
  ASSERT_TRUE(first.ok() && second.ok()) << first.message();
  EXPECT_EQ(first->pool, "default-2");
  EXPECT_EQ(second->pool, "default-3");
  EXPECT_EQ(second->folders, std::vector<std::string>{"/d2"});
  EXPECT_EQ(current().events.back().detail, "created");

  // Listed: 1 (default, not lent: moves in), 3 (another group's: shared), 6 (lent before: stays
  // shared). Left out: 4 goes home to default, 5 (a Claude API key) to the pay-per-token group.
  const uint64_t counter = store_->change_counter();
  auto team = save_group_checked(*store_, {.pool = "team", .name = " Team ", .folders = {"/team"},
                                           .account_ids = {id(1), id(3), id(6)}});
  ASSERT_TRUE(team.ok()) << team.message();
  Snapshot s = current();
  EXPECT_EQ(team->name, "Team");
  EXPECT_EQ(team->shared_accounts, (std::vector<std::string>{id(3), id(6)}));
  EXPECT_EQ(find_account(s, id(1))->pool, "team");
  EXPECT_EQ(find_account(s, id(4))->pool, "default");
  const Project* tokens = pay_per_token_group(s);
  ASSERT_NE(tokens, nullptr);
  EXPECT_TRUE(tokens->off);
  EXPECT_EQ(find_account(s, id(5))->pool, tokens->pool);
  EXPECT_EQ(s.routes.count("claude:team"), 0u) << "the route of a leaving account goes";
  EXPECT_FALSE(s.policies.front().enabled) << "a saved group's claude_cli policies are switched off";
  EXPECT_EQ(s.events.back().detail, "updated");
  EXPECT_EQ(store_->change_counter(), counter + 1);

  // Moving instead of sharing takes the other group's account in.
  auto moved = save_group_checked(*store_, {.pool = "team", .name = "Team", .folders = {"/team"},
                                            .account_ids = {id(1), id(3)}, .share_listed = false});
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(find_account(current(), id(3))->pool, "team");
  EXPECT_TRUE(moved->shared_accounts.empty());
}

// The one-organization save: none given keeps the group's list, an empty one clears it, an id
// makes it the only one; listed accounts of another group are shared, not moved.
TEST_F(GroupChangesTest, AGroupSavedWithOneOrganizationKeepsClearsOrSetsItsList) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "other")};
                s.organizations = {Organization{.id = id(100), .name = "A", .created_at = 1},
                                   Organization{.id = id(101), .name = "B", .created_at = 1}};
                s.projects = {group("other", "/other"), group("team", "/team")};
                s.projects[1].organizations = {id(100), id(101)};
              }).ok());
  const struct {
    std::optional<std::string> organization;
    std::vector<std::string> after;
  } cases[] = {
      {std::nullopt, {id(100), id(101)}},
      {id(101), {id(101)}},
      {std::nullopt, {id(101)}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.organization ? "\"" + *c.organization + "\"" : "none");
    auto saved = save_group(*store_, "team", "Team", {"/team"}, {id(1)}, c.organization);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(saved->organizations, c.after);
    EXPECT_EQ(find_group(current(), "team")->organizations, c.after);
    EXPECT_EQ(find_group(current(), "team")->shared_accounts, std::vector<std::string>{id(1)});
    EXPECT_EQ(find_account(current(), id(1))->pool, "other");
  }
}

TEST_F(GroupChangesTest, RemovalRefusalsChangeNothing) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "seats"), account(2, "tokens", Provider::claude, AccountKind::api_key)};
                s.delegated[id(1)] = Delegation{.sender_key = std::string(43, 'A') + "=", .pool = "seats",
                                                .granted_at = 1, .lease_until = 2};
                Project tokens = group("tokens", "/keys");
                tokens.tokens = true;
                s.projects = {group("seats", "/seats"), tokens, group("chained", "/chained")};
                s.chains = {Chain{.scope = ChainScope::project("chained"), .executors = {Executor{.agent = "codex"}}, .updated_at = 1}};
              }).ok());
  auto removing = [&](std::string pool) { return [this, pool] { return status_of(remove_group(*store_, pool)); }; };
  auto sourcing = [&](std::string pool, std::vector<std::string> sources) {
    return [this, pool, sources] { return status_of(set_group_sources(*store_, pool, sources)); };
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("github.com/o" + std::to_string(i));
  expect_refusals({
      {"unknown", removing("nope"), "Project not found."},
      {"delegated seat", removing("seats"),
       "This group holds a seat another machine delegated to this computer. Ask that machine to call the seat back "
       "before deleting the group."},
      {"key in the pay-per-token group", removing("tokens"), group_message::kKeyStays},
      {"a chain is scoped to it", removing("chained"), "Invalid fallback chain metadata"},
      {"switch unknown", [this] { return status_of(switch_group(*store_, "nope", true)); }, "Project not found."},
      {"bad source", sourcing("seats", {"not a source"}),
       "Name a source as host/owner or host/group/subgroup, for example github.com/lanternwick."},
      {"seventeen sources", sourcing("seats", seventeen), "A project watches at most 16 sources."},
      {"sources of the pay-per-token group", sourcing("tokens", {"github.com/o"}),
       "Folders join the pay-per-token group only one by one, by hand. Add the folder to it yourself."},
      {"restore over a group", [this] { return restore_group(*store_, group("seats", "/elsewhere")); },
       "Project already here."},
  });
}

TEST_F(GroupChangesTest, RemovalRehomesAccountsAndDeletesKeySecretsAfterTheCommit) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                Account key = account(2, "team", Provider::claude, AccountKind::api_key);
                key.external_identity = identity("k");
                Account copy = account(3, "tokens", Provider::claude, AccountKind::api_key);
                copy.external_identity = identity("k");
                s.accounts = {account(1, "team"), key, copy};
                Project tokens = group("tokens", "/keys");
                tokens.tokens = true;
                s.projects = {group("team", "/team"), tokens};
                s.routes["claude:team"] = id(1);
                s.policies = {default_rotation_policy(Provider::claude, "team")};
                s.agent_keys = {AgentKey{.service = "openrouter", .id = id(50), .saved_at = 1, .pool = "team"},
                                AgentKey{.service = "zai", .id = id(51), .saved_at = 1, .pool = "team"}};
              }).ok());
  ASSERT_TRUE(vault_->write_secret(id(50), sign_in("sk-or-1")).ok());  // id(51) has no secret: counts as deleted

  auto removed = remove_group(*store_, "team");
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(removed->pool, "team");
  Snapshot s = current();
  EXPECT_EQ(find_account(s, id(1))->pool, "default");
  EXPECT_EQ(find_account(s, id(2))->pool, "team") << "a copy of its sign-in already sits in the pay-per-token group";
  EXPECT_TRUE(s.routes.empty());
  EXPECT_TRUE(s.policies.empty());
  EXPECT_TRUE(s.agent_keys.empty());
  EXPECT_EQ(s.events.back().detail, "removed");
  EXPECT_FALSE(vault_->read_secret(id(50)).ok());
}

TEST_F(GroupChangesTest, AFailedSecretDeleteLeavesTheRemovalStanding) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.projects = {group("team", "/team")};
                s.agent_keys = {AgentKey{.service = "openrouter", .id = id(50), .saved_at = 1, .pool = "team"}};
              }).ok());
  vault_->fail_deletes = true;
  ASSERT_TRUE(remove_group(*store_, "team").ok());
  EXPECT_TRUE(current().projects.empty());
  EXPECT_TRUE(current().agent_keys.empty());
}

TEST_F(GroupChangesTest, SwitchingOffRepointsRoutesThatNoLongerServe) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "lender"), account(2, "team"), account(3, "team", Provider::codex)};
                s.projects = {group("lender", "/lender"), group("team", "/team")};
                s.projects[1].shared_accounts = {id(1)};
                s.routes["claude:team"] = id(1);
                s.routes["codex:team"] = id(3);
              }).ok());
  auto off = switch_group(*store_, "lender", true);
  ASSERT_TRUE(off.ok()) << off.message();
  EXPECT_TRUE(off->off);
  EXPECT_EQ(current().routes.at("claude:team"), id(2)) << "another fitting account of the same provider and kind";
  EXPECT_EQ(current().routes.at("codex:team"), id(3));
  ASSERT_TRUE(switch_group(*store_, "lender", false).ok());
  ASSERT_TRUE(change([](Snapshot& s) {
                s.routes["claude:team"] = id(1);
                s.accounts[1].enabled = false;
              }).ok());
  ASSERT_TRUE(switch_group(*store_, "lender", true).ok());
  EXPECT_EQ(current().routes.count("claude:team"), 0u) << "no candidate: the route goes";
}

TEST_F(GroupChangesTest, SourcesAndRestores) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/team")}; }).ok());
  auto sourced = set_group_sources(*store_, "team", {"  GitHub.com/Acme/ ", "github.com/acme"});
  ASSERT_TRUE(sourced.ok()) << sourced.message();
  EXPECT_EQ(sourced->sources, std::vector<std::string>{"github.com/acme"});

  Project restored = group("back", "/back");
  restored.organizations = {id(70)};
  ASSERT_TRUE(restore_group(*store_, restored).ok());
  const Snapshot s = current();
  const Project* back = find_group(s, "back");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->organizations.empty()) << "organizations the store does not hold are dropped";
}

TEST_F(GroupChangesTest, RepeatedSavesTheEmptyPayPerTokenGroupAndRepeatedSources) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                Project tokens = group("tokens", "/keys");
                tokens.tokens = true;
                tokens.off = true;
                tokens.folders.clear();
                s.projects = {group("team", "/team"), tokens};
              }).ok());
  // The same save twice still commits twice, each time with an "updated" event.
  for (int round = 0; round < 2; ++round) {
    const uint64_t counter = store_->change_counter();
    const size_t events = current().events.size();
    ASSERT_TRUE(save_group_checked(*store_, {.pool = "team", .name = "Team", .folders = {"/team"}}).ok());
    EXPECT_EQ(store_->change_counter(), counter + 1);
    ASSERT_EQ(current().events.size(), events + 1);
    EXPECT_EQ(current().events.back().detail, "updated");
  }
  auto keys = save_group_checked(*store_, {.pool = "tokens", .name = "Keys"});
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_TRUE(keys->folders.empty());
  EXPECT_TRUE(keys->tokens && keys->off) << "the flags survive the save";

  std::vector<std::string> sources;
  for (int i = 0; i < 16; ++i) sources.push_back("github.com/o" + std::to_string(i));
  sources.push_back("GitHub.com/o3/");
  auto sixteen = set_group_sources(*store_, "team", sources);
  ASSERT_TRUE(sixteen.ok()) << sixteen.message();
  EXPECT_EQ(sixteen->sources.size(), 16u);

  auto removed = remove_group(*store_, "tokens");
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(pay_per_token_group(current()), nullptr);
}

TEST_F(GroupChangesTest, KeysGoIntoThePayPerTokenGroup) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "default", Provider::claude, AccountKind::api_key), account(2, "tokens"),
                              account(3, "default", Provider::codex, AccountKind::api_key),
                              account(4, "a", Provider::claude, AccountKind::api_key)};
                s.projects = {group("a", "/a"), group("b", "/b")};
                s.projects[1].shared_accounts = {id(4)};
                s.routes["claude:a"] = id(4);
              }).ok());
  EXPECT_EQ(put_key_in_pay_per_token_group(*store_, id(99)).message(), "Account not found.");
  EXPECT_EQ(put_key_in_pay_per_token_group(*store_, id(3)).message(),
            "Only a Claude API key can be in the pay-per-token group. Put this account in another group.");

  auto placed = put_key_in_pay_per_token_group(*store_, id(4));
  ASSERT_TRUE(placed.ok()) << placed.message();
  EXPECT_EQ(placed->pool, "tokens-2") << "an account already uses \"tokens\"";
  EXPECT_TRUE(placed->changed);
  Snapshot s = current();
  EXPECT_EQ(find_account(s, id(4))->pool, "tokens-2");
  EXPECT_TRUE(find_group(s, "b")->shared_accounts.empty());
  EXPECT_TRUE(s.routes.empty());

  const size_t events = s.events.size();
  auto again = put_key_in_pay_per_token_group(*store_, id(4));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(current().events.size(), events);
}

TEST_F(GroupChangesTest, TheStartMakesThePayPerTokenGroupOnlyForAStoredKey) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1), account(2, "default", Provider::codex, AccountKind::api_key)};
                s.projects = {group("b", "/b")};
              }).ok());
  const uint64_t changes = store_->change_counter();
  ASSERT_EQ(ensure_pay_per_token_group_at_start(*store_).value(), false) << "no Claude API key";

  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts.push_back(account(3, "default", Provider::claude, AccountKind::api_key));
              }).ok());
  const size_t events = current().events.size();
  ASSERT_EQ(ensure_pay_per_token_group_at_start(*store_).value(), true);
  Snapshot s = current();
  ASSERT_EQ(s.projects.size(), 2u);
  EXPECT_EQ(s.projects[0].name, "Group b") << "groups sorted by name";
  const Project* tokens = pay_per_token_group(s);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->pool, "tokens");
  EXPECT_TRUE(tokens->off);
  ASSERT_EQ(s.events.size(), events + 1);
  EXPECT_EQ(s.events.back().action, "project");
  EXPECT_EQ(s.events.back().detail, "created");
  EXPECT_EQ(store_->change_counter(), changes + 1);

  EXPECT_EQ(ensure_pay_per_token_group_at_start(*store_).value(), false) << "the group is there now";
  EXPECT_EQ(current().events.size(), events + 1);
}

}  // namespace
}  // namespace lanternwick::testing
