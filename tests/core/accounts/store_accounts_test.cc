#include "core/accounts/store_accounts.h"

#include <atomic>
#include <filesystem>

#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/rules/group_table.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

const Event& last_event(const Snapshot& s) { return s.events.back(); }

TEST_F(StoreTest, SaveStoresTheRecordAndItsSecretApart) {
  open();
  auto saved = add("  Work  ", "token-1");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved->label, "Work");
  EXPECT_TRUE(saved->enabled);
  EXPECT_EQ(saved->created_at, 1'700'000'000);
  EXPECT_EQ(vault_->read_secret(saved->id)->access_token, "token-1");
  EXPECT_EQ(last_event(current()).action, "account_added");
  EXPECT_EQ(store_->change_counter(), 1u);
  auto text = TempDir::read(dir_ / "accounts.json");
  EXPECT_EQ(text.find("token-1"), std::string::npos) << "secrets never reach accounts.json";
}

TEST_F(StoreTest, SaveRefusesMalformedInput) {
  open();
  struct Case {
    std::string label, pool, message;
  };
  const std::string invalid = "Label, pool or identity is invalid";
  const Case cases[] = {
      {std::string(81, 'a'), "default", invalid},
      {"   ", "default", invalid},
      {"tab\there", "default", invalid},
      {"ok", "Default", invalid},
      {"ok", std::string(33, 'a'), invalid},
      {"ok", "", invalid},
      {"ok", "machine_studio", "A machine group takes accounts only by a move to that machine."},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.label, "t", c.pool).message(), c.message) << c.label << "/" << c.pool;
  EXPECT_TRUE(add(std::string(80, 'a'), "t", std::string(32, 'a')).ok());

  SaveAccountRequest mismatch;
  mismatch.label = "x";
  mismatch.credential = sign_in("t2");
  mismatch.credential.account_id = "one";
  mismatch.identity = ExternalIdentity{"two", std::nullopt, std::nullopt};
  EXPECT_EQ(save_account(*store_, mismatch).message(), "Credential identity does not match account identity");
  EXPECT_EQ(add("codex", "t3", "default", Provider::codex, AccountKind::setup_token).message(),
            "Codex does not support setup tokens");
}

TEST_F(StoreTest, PlainAddRefusesTheSameSignInInItsPoolOnly) {
  open();
  ASSERT_TRUE(add("a", "same").ok());
  EXPECT_EQ(add("b", "same").message(), "Account credential already exists in this pool");
  EXPECT_TRUE(add("c", "same", "other").ok());
  EXPECT_TRUE(add("d", "same", "default", Provider::codex).ok());
  EXPECT_EQ(current().accounts.size(), 3u);
}

TEST_F(StoreTest, RenewedSignInUpdatesTheAccountWithTheSameIdentity) {
  open();
  SaveAccountRequest first;
  first.label = "first";
  first.credential = sign_in("old", 1'800'000'000);
  first.credential.account_id = "acct-1";
  first.identity = ExternalIdentity{"acct-1", std::nullopt, std::nullopt};
  auto original = save_account(*store_, first);
  ASSERT_TRUE(original.ok()) << original.message();
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts[0].usage = Usage{{}, 40, 1'700'000'000, std::nullopt, "provider"};
              }).ok());

  SaveAccountRequest same_token = first;
  same_token.label = "renamed";
  same_token.reuse = true;
  auto kept = save_account(*store_, same_token);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(kept->id, original->id);
  EXPECT_EQ(kept->label, "renamed");
  EXPECT_TRUE(current().accounts[0].usage.has_value()) << "same token and expiry keep the reading";
  EXPECT_EQ(last_event(current()).action, "account_updated");

  SaveAccountRequest renewed = same_token;
  renewed.credential.access_token = "new";
  renewed.credential.account_id.reset();
  auto updated = save_account(*store_, renewed);
  ASSERT_TRUE(updated.ok()) << updated.message();
  EXPECT_EQ(updated->id, original->id);
  EXPECT_FALSE(current().accounts[0].usage.has_value()) << "a new token clears the reading";
  EXPECT_FALSE(current().accounts[0].identity.has_value());
  EXPECT_EQ(vault_->read_secret(original->id)->access_token, "new");
  EXPECT_EQ(current().accounts.size(), 1u);
}

TEST_F(StoreTest, AddAccountRecordAsksForCredentialsAndHonoursTheLimit) {
  Snapshot s;
  s.accounts.push_back(account(1));
  NewAccount incoming;
  incoming.id = id(2);
  incoming.label = "n";
  incoming.pool = "default";
  incoming.credential = sign_in("x");
  incoming.created_at = 5;
  auto first = add_account_record(incoming, s, {}, clock_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->needs_credentials, std::vector<std::string>{id(1)});

  FetchedCredentials fetched{{id(1), {sign_in("y"), {}}}};
  auto second = add_account_record(incoming, s, fetched, clock_);
  ASSERT_TRUE(second.ok() && second->saved);
  EXPECT_EQ(second->saved->snapshot.accounts.size(), 2u);

  Snapshot full;
  for (int n = 1; n <= 256; ++n) full.accounts.push_back(account(n, "p" + std::to_string(n)));
  incoming.pool = "fresh";
  EXPECT_EQ(add_account_record(incoming, full, {}, clock_).message(), "Account limit reached");
  incoming.pool = "p7";
  incoming.update_existing = true;
  FetchedCredentials seven{{id(7), {sign_in("x"), {}}}};
  EXPECT_TRUE(add_account_record(incoming, full, seven, clock_).ok()) << "updates are not limited";

  Snapshot twins;
  twins.accounts = {account(1), account(2)};
  for (auto& a : twins.accounts) a.external_identity = ExternalIdentity{"same", std::nullopt, std::nullopt};
  incoming.pool = "default";
  incoming.external_identity = ExternalIdentity{"same", std::nullopt, std::nullopt};
  FetchedCredentials none{{id(1), {sign_in("a"), {}}}, {id(2), {sign_in("b"), {}}}};
  EXPECT_EQ(add_account_record(incoming, twins, none, clock_).message(), "Account identity is ambiguous in this pool");
}

// An update bound to one account touches only that one: a twin of its identity is no ambiguity,
// and an account gone from the pool is refused rather than added back.
TEST_F(StoreTest, ABoundUpdateChangesOnlyItsOwnAccount) {
  Snapshot twins;
  twins.accounts = {account(1), account(2)};
  for (auto& a : twins.accounts) a.external_identity = ExternalIdentity{"same", std::nullopt, std::nullopt};
  NewAccount incoming;
  incoming.id = id(9);
  incoming.label = "n";
  incoming.pool = "default";
  incoming.credential = sign_in("renewed");
  incoming.external_identity = ExternalIdentity{"same", std::nullopt, std::nullopt};
  incoming.update_existing = true;
  const FetchedCredentials both{{id(1), {sign_in("a"), {}}}, {id(2), {sign_in("b"), {}}}};

  incoming.update_id = id(2);
  auto asked = add_account_record(incoming, twins, {}, clock_);
  ASSERT_TRUE(asked.ok()) << asked.message();
  EXPECT_EQ(asked->needs_credentials, std::vector<std::string>{id(2)});
  auto second = add_account_record(incoming, twins, both, clock_);
  ASSERT_TRUE(second.ok() && second->saved) << second.message();
  EXPECT_EQ(second->saved->account.id, id(2));
  EXPECT_EQ(second->saved->previous_credential->access_token, "b");
  EXPECT_EQ(last_event(second->saved->snapshot).action, "account_updated");

  const struct {
    const char* what;
    std::string target;
    void (*meanwhile)(Snapshot&);
    std::string message;
  } refused[] = {
      {"removed meanwhile", id(1), [](Snapshot& s) { s.accounts.clear(); }, "Account not found"},
      {"moved to another pool", id(1), [](Snapshot& s) { s.accounts[0].pool = "other"; }, "Account not found"},
      {"of another identity now", id(2), [](Snapshot& s) { s.accounts[1].external_identity->account_id = "else"; },
       "Credential identity does not match account identity"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Snapshot s = clone_snapshot(twins);
    c.meanwhile(s);
    incoming.update_id = c.target;
    EXPECT_EQ(add_account_record(incoming, s, both, clock_).message(), c.message);
  }
}

TEST_F(StoreTest, ClaudeApiKeysArePlacedInThePayPerTokenGroup) {
  open();
  ASSERT_TRUE(add("squatter", "s", "tokens", Provider::codex).ok());
  auto key = add("key", "sk-1", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(key->pool, "tokens-2");
  Snapshot after = current();
  const Project* g = pay_per_token_group(after);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name, "Pay-per-token keys");
  EXPECT_TRUE(g->off);
  auto second = add("key2", "sk-2", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->pool, "tokens-2");
  EXPECT_EQ(current().projects.size(), 1u);
  auto codex_key = add("codex key", "ck", "default", Provider::codex, AccountKind::api_key);
  EXPECT_EQ(codex_key->pool, "default");
}

TEST_F(StoreTest, AGroupTakingTheChosenPayPerTokenPoolMeanwhileMakesTheSaveChooseAgain) {
  open();
  int writes = 0;
  vault_->before_write = [&] {
    if (++writes != 1) return;
    EXPECT_TRUE(change([](Snapshot& s) { s.projects.push_back(group("tokens", "/work/tokens")); }).ok());
  };
  auto key = add("key", "sk-1", "default", Provider::claude, AccountKind::api_key);
  vault_->before_write = nullptr;
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(writes, 2) << "the secret is written again after the new choice";
  EXPECT_EQ(key->pool, "tokens-2");
  Snapshot after = current();
  const Project* paid = pay_per_token_group(after);
  ASSERT_NE(paid, nullptr);
  EXPECT_EQ(paid->pool, "tokens-2");
  ASSERT_NE(find_group(after, "tokens"), nullptr);
  EXPECT_FALSE(find_group(after, "tokens")->tokens) << "the other writer's group stays as it made it";
  EXPECT_EQ(vault_->read_secret(key->id)->access_token, "sk-1");
}

TEST_F(StoreTest, FailedCommitOfASavePutsThePreviousSecretBack) {
  open();
  SaveAccountRequest request;
  request.label = "a";
  request.credential = sign_in("first");
  request.credential.account_id = "acct";
  request.identity = ExternalIdentity{"acct", std::nullopt, std::nullopt};
  auto saved = save_account(*store_, request);
  ASSERT_TRUE(saved.ok());
  fs::create_symlink(dir_ / "x", dir_ / "moved");
  fs::rename(dir_ / "accounts.json", dir_ / "kept.json");
  fs::rename(dir_ / "moved", dir_ / "accounts.json");
  request.reuse = true;
  request.credential.access_token = "second";
  EXPECT_EQ(save_account(*store_, request).message(), "Account metadata could not be saved");
  EXPECT_EQ(vault_->read_secret(saved->id)->access_token, "first");

  vault_->fail_writes = true;
  EXPECT_EQ(add("b", "other").message(), "Credential storage unavailable");
}

TEST_F(StoreTest, RemovalTakesEveryReferenceAndThenTheSecret) {
  open();
  auto a = add("a", "ta", "team");
  auto b = add("b", "tb", "other");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {group("other", "/o"), group("team", "/t")};
                s.projects[1].shared_accounts = {b->id};
                s.rules.push_back(ProjectRule{"/t", Provider::claude, a->id, "managed", true, 5, std::nullopt});
                s.memberships[a->id] = "personal";
                s.chains.push_back(Chain{ChainScope::machine(), {Executor{"claude-code", a->id, {}}}, 5});
                s.chains.push_back(Chain{ChainScope::project("team"),
                                         {Executor{"claude-code", a->id, {}}, Executor{"claude-code", b->id, {}}},
                                         5});
                s.routes["claude:team"] = a->id;
              }).ok());
  EXPECT_EQ(remove_account_record(*store_, a->id).message(),
            "Select another account or disable this account before removing it");
  EXPECT_EQ(remove_account_record(*store_, id(99)).message(), "Account not found");
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes.clear(); }).ok());

  ASSERT_TRUE(remove_account_record(*store_, b->id).ok());
  EXPECT_TRUE(current().projects[1].shared_accounts.empty());
  ASSERT_TRUE(remove_account_record(*store_, a->id).ok());
  Snapshot s = current();
  EXPECT_TRUE(s.accounts.empty());
  EXPECT_TRUE(s.rules.empty());
  EXPECT_TRUE(s.memberships.empty());
  EXPECT_TRUE(s.chains.empty()) << "chains whose executors all named removed accounts go";
  EXPECT_EQ(last_event(s).action, "account_removed");
  EXPECT_EQ(vault_->read_secret(a->id).message(), kCredentialUnavailable);
}

TEST_F(StoreTest, RemovalDeletesTheSecretBeforeItCommits) {
  open();
  auto a = add("a", "ta");
  ASSERT_TRUE(a.ok());
  // A delete that fails changes nothing: the record still names the secret, and the failure is
  // the answer.
  vault_->fail_deletes = true;
  const size_t logged = logged_count({a->id});
  const Status refused = remove_account_record(*store_, a->id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Credential storage unavailable");
  EXPECT_EQ(current().accounts.size(), 1u);
  EXPECT_TRUE(vault_->read_secret(a->id).ok());
  EXPECT_EQ(logged_count({a->id}), logged) << "the answer says it; the log does not";
  vault_->fail_deletes = false;

  // A commit that fails after the delete leaves the record without its secret; the removal tried
  // again finishes.
  fs::rename(dir_ / "accounts.json", dir_ / "kept.json");
  fs::create_symlink(dir_ / "x", dir_ / "accounts.json");
  const Status uncommitted = remove_account_record(*store_, a->id);
  ASSERT_FALSE(uncommitted.ok());
  EXPECT_EQ(uncommitted.message(), "Unsafe account metadata file");
  EXPECT_EQ(current().accounts.size(), 1u);
  EXPECT_FALSE(vault_->read_secret(a->id).ok());
  fs::remove(dir_ / "accounts.json");
  ASSERT_TRUE(remove_account_record(*store_, a->id).ok());
  EXPECT_TRUE(current().accounts.empty());
}

TEST_F(StoreTest, DelegatedSeatsAreRemovedOnlyByTheirMachine) {
  open();
  const std::string key(43, 'A');
  SaveAccountRequest seat;
  seat.label = "seat";
  seat.pool = "team";
  seat.placement = false;
  seat.credential = sign_in("seat-token");
  seat.delegation = Delegation{key + "=", "studio", "team", 100, 200, std::nullopt, std::nullopt};
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/t")}; }).ok());
  auto saved = save_account(*store_, seat);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(last_event(current()).action, "delegation");

  EXPECT_NE(remove_account_guarded(*store_, saved->id).message().find("Ask that machine"), std::string::npos);
  EXPECT_EQ(remove_account_checked(*store_, saved->id, std::string(43, 'B') + "=").message(),
            "This computer holds no seat with that id that the calling machine delegated.");
  // A seat a group still selects stays, as any account does, until the selection moves.
  ASSERT_TRUE(select_account_for_transfer(*store_, Provider::claude, "team", saved->id).ok());
  const Status selected = remove_account_checked(*store_, saved->id, key + "=");
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.message(), "Select another account or disable this account before removing it");
  EXPECT_EQ(current().delegated.size(), 1u);
  EXPECT_TRUE(vault_->read_secret(saved->id).ok());
  ASSERT_TRUE(change([](Snapshot& s) { s.routes.clear(); }).ok());
  EXPECT_TRUE(remove_account_checked(*store_, saved->id, key + "=").ok());
  EXPECT_TRUE(current().delegated.empty());
  EXPECT_FALSE(vault_->read_secret(saved->id).ok());
}

// A call-back is judged by its sender alone, under the write lock, before the removal takes its
// locks: a machine with the wrong key hears that there is no such seat even while the credential
// lock is out of order.
TEST_F(StoreTest, ACallBackWithAnotherKeyIsRefusedBeforeTheRemovalTakesItsLocks) {
  open();
  const std::string key = std::string(43, 'A') + "=";
  SaveAccountRequest seat;
  seat.label = "seat";
  seat.pool = "team";
  seat.placement = false;
  seat.credential = sign_in("seat-token");
  seat.delegation = Delegation{key, "studio", "team", 100, 200, std::nullopt, std::nullopt};
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/t")}; }).ok());
  auto saved = save_account(*store_, seat);
  ASSERT_TRUE(saved.ok()) << saved.message();
  try {
    auto held = lock_credential_writes(*store_);
    throw std::runtime_error("failed while holding the credential lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(remove_account_checked(*store_, saved->id, std::string(43, 'B') + "=").message(),
            "This computer holds no seat with that id that the calling machine delegated.");
  EXPECT_EQ(remove_account_checked(*store_, saved->id, key).message(), kStoreUnavailable);
  EXPECT_EQ(current().delegated.size(), 1u);
}

// The check for a delegated seat and the removal share one hold of the write lock, so a seat
// delegated in between cannot be removed.
TEST_F(StoreTest, AGuardedRemovalJudgesTheSeatUnderTheHoldThatRemovesIt) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts = {account(1)}; }).ok());
  auto holds = std::make_shared<std::atomic<int>>(0);
  set_lock_observer(*store_, [holds](std::chrono::nanoseconds) { holds->fetch_add(1); });
  ASSERT_TRUE(remove_account_guarded(*store_, id(1)).ok());
  EXPECT_EQ(holds->load(), 1);
  EXPECT_TRUE(current().accounts.empty());
}

TEST_F(StoreTest, EditAccountLabelAndEnabledState) {
  open();
  auto a = add("a", "ta");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(edit_account(*store_, a->id, std::nullopt, std::nullopt).message(),
            "Give a new label, an enabled state, or both.");
  for (std::string bad : {std::string(81, 'x'), std::string("   "), std::string("a\tb"), std::string("ends\n")}) {
    EXPECT_EQ(edit_account(*store_, a->id, bad, std::nullopt).message(), "Label is invalid") << bad;
  }
  EXPECT_EQ(edit_account(*store_, id(99), "x", std::nullopt).message(), "Account not found");
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "default", a->id, std::nullopt, std::nullopt, false).ok());
  ASSERT_TRUE(edit_account(*store_, a->id, "  Renamed ", false).ok());
  EXPECT_EQ(current().accounts[0].label, "Renamed");
  EXPECT_TRUE(current().routes.empty()) << "disabling drops the selection";

  ASSERT_TRUE(set_account_elsewhere(*store_, a->id, true, 500, "studio").ok());
  ASSERT_TRUE(set_account_elsewhere(*store_, a->id, true, 900, std::nullopt).ok());
  EXPECT_EQ(current().elsewhere.at(a->id), 500) << "the first time stays";
  EXPECT_EQ(current().locations.at(a->id), "studio");
  ASSERT_TRUE(set_account_elsewhere(*store_, a->id, true, 900, "").ok());
  EXPECT_FALSE(current().locations.count(a->id));
  EXPECT_EQ(set_account_elsewhere(*store_, a->id, true, 1, std::string(81, 'x')).message(),
            "Say where it works in at most 80 characters, on one line.");
  ASSERT_TRUE(edit_account(*store_, a->id, std::nullopt, true).ok());
  EXPECT_FALSE(current().elsewhere.count(a->id));
}

TEST_F(StoreTest, IdentityIsLearnedOnceAndFoundAgain) {
  open();
  auto a = add("a", "ta");
  auto b = add("b", "tb");
  auto key = add("k", "tk", "default", Provider::codex, AccountKind::api_key);
  ASSERT_TRUE(a.ok() && b.ok() && key.ok());
  ExternalIdentity identity{"acct-1", "org-1", std::nullopt};
  EXPECT_EQ(set_account_identity(*store_, a->id, ExternalIdentity{}).message(), "Label, pool or identity is invalid");
  EXPECT_EQ(*set_account_identity(*store_, key->id, identity), false);
  EXPECT_EQ(*set_account_identity(*store_, a->id, identity), true);
  EXPECT_EQ(*set_account_identity(*store_, a->id, ExternalIdentity{"acct-2", std::nullopt, std::nullopt}), false);
  EXPECT_EQ(*set_account_identity(*store_, b->id, identity), false) << "another account of the pool holds it";

  auto found = find_account_by_identity(*store_, Provider::claude, "default", identity);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->id, a->id);
  EXPECT_FALSE(find_account_by_identity(*store_, Provider::claude, "default",
                                        ExternalIdentity{"acct-1", std::nullopt, std::nullopt})
                   ->has_value());
  EXPECT_EQ(find_account_by_identity(*store_, Provider::claude, "Default", identity).message(),
            "Pool or identity is invalid");
}

TEST_F(StoreTest, AccountEditsAtTheirEdges) {
  open();
  auto a = add("a", "ta");
  auto b = add("b", "tb", "other");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  ASSERT_TRUE(set_account_elsewhere(*store_, a->id, true, 7, eighty).ok()) << "80 characters in 160 bytes";
  for (std::string bad : {eighty + "x", std::string("desk\nstudio")}) {
    EXPECT_EQ(set_account_elsewhere(*store_, a->id, true, 7, bad).message(),
              "Say where it works in at most 80 characters, on one line.");
  }
  // A label edit alone also ends the work elsewhere of an account that is on.
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts[0].enabled = true; }).ok());
  ASSERT_TRUE(edit_account(*store_, a->id, "A", std::nullopt).ok());
  EXPECT_FALSE(current().elsewhere.count(a->id));
  EXPECT_FALSE(current().locations.count(a->id));

  const ExternalIdentity with_org{"acct-1", "org-1", std::nullopt}, without_org{"acct-1", std::nullopt, std::nullopt};
  ASSERT_TRUE(*set_account_identity(*store_, a->id, without_org));
  EXPECT_TRUE(*set_account_identity(*store_, b->id, without_org)) << "another pool";
  EXPECT_FALSE(find_account_by_identity(*store_, Provider::claude, "default", with_org)->has_value());
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts[1].pool = "default"; }).ok());
  EXPECT_EQ(find_account_by_identity(*store_, Provider::claude, "default", without_org).message(),
            "Account identity is ambiguous in this pool");
  EXPECT_EQ(find_account_by_identity(*store_, Provider::claude, std::string(33, 'p'), without_org).message(),
            "Pool or identity is invalid");
}

TEST_F(StoreTest, MoveToHomePool) {
  open();
  auto codex = add("c", "tc", "gone", Provider::codex);
  auto team = add("t", "tt", "team");
  ASSERT_TRUE(codex.ok() && team.ok());
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/t")}; }).ok());
  ASSERT_TRUE(select_pool_account(*store_, Provider::codex, "gone", codex->id, std::nullopt, std::nullopt, false).ok());
  ASSERT_TRUE(move_account_to_home_pool(*store_, codex->id).ok());
  EXPECT_EQ(find_account(current(), codex->id)->pool, "default");
  EXPECT_FALSE(current().routes.count("codex:gone"));
  auto commits = store_->commit_count();
  ASSERT_TRUE(move_account_to_home_pool(*store_, codex->id).ok());
  EXPECT_EQ(store_->commit_count(), commits) << "already home: nothing written";
  EXPECT_EQ(move_account_to_home_pool(*store_, team->id).message(),
            "This account is in a project. Take it out of the project instead.");
  EXPECT_EQ(move_account_to_home_pool(*store_, id(99)).message(), "Account not found");
}

TEST_F(StoreTest, RestoresPutAccountsBackIntoPoolsAndGroups) {
  open();
  auto a = add("a", "ta");
  auto b = add("b", "tb", "team");
  auto c = add("c", "tc", "team");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {group("paid", "/p"), group("team", "/t")};
                s.projects[0].tokens = true;
                s.accounts[0].external_identity = ExternalIdentity{"acct-1", std::nullopt, std::nullopt};
                s.accounts[1].external_identity = s.accounts[0].external_identity;
              }).ok());
  EXPECT_FALSE(*restore_account_pool(*store_, a->id, "paid")) << "the pay-per-token group";
  EXPECT_FALSE(*restore_account_pool(*store_, a->id, "team")) << "the same sign-in sits there";
  EXPECT_FALSE(*restore_account_pool(*store_, id(99), "team"));
  ASSERT_TRUE(*restore_account_pool(*store_, c->id, "default"));
  EXPECT_EQ(find_account(current(), c->id)->pool, "default");

  EXPECT_EQ(restore_group_shared_accounts(*store_, "gone", {a->id}).message(), "Project not found.");
  EXPECT_EQ(restore_group_shared_accounts(*store_, "team", {b->id}).message(), "Nothing to restore.")
      << "an account of the group itself";
  ASSERT_TRUE(restore_group_shared_accounts(*store_, "team", {b->id, id(99), a->id}).ok());
  EXPECT_EQ(find_group(current(), "team")->shared_accounts, std::vector<std::string>{a->id});
  auto commits = store_->commit_count();
  EXPECT_EQ(restore_group_shared_accounts(*store_, "team", {c->id}).message(), "Nothing to restore.");
  EXPECT_EQ(store_->commit_count(), commits);
}

TEST_F(StoreTest, SelectionRefusals) {
  open();
  auto a = add("a", "ta");
  auto other = add("o", "to", "default", Provider::codex);
  auto off = add("off", "toff");
  ASSERT_TRUE(a.ok() && other.ok() && off.ok());
  ASSERT_TRUE(edit_account(*store_, off->id, std::nullopt, false).ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.elsewhere[a->id] = 5;
                s.assigned_to[off->id] = "helper";
              }).ok());
  auto select = [&](const std::string& account, bool anyway = false) {
    return select_pool_account(*store_, Provider::claude, "default", account, clock_.unix_now_secs(), std::nullopt,
                               anyway);
  };
  EXPECT_NE(select(a->id).message().find("in use on another machine"), std::string::npos);
  EXPECT_NE(select(off->id).message().find("given to an agent"), std::string::npos);
  EXPECT_EQ(select(off->id, true).message(), "Account is unavailable in this provider and pool");
  EXPECT_EQ(select(other->id).message(), "Account is unavailable in this provider and pool");
  ASSERT_TRUE(change([&](Snapshot& s) { s.elsewhere.clear(); }).ok());
  ASSERT_TRUE(edit_account(*store_, a->id, std::nullopt, true).ok());

  auto changed = select(a->id);
  ASSERT_TRUE(changed.ok()) << changed.message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(last_event(current()).action, "account_selected");
  auto events = current().events.size();
  auto stale = select_pool_account(*store_, Provider::claude, "default", a->id, std::nullopt,
                                   ExpectedSelection{id(77)}, false);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(current().events.size(), events);

  vault_->fail_reads = true;
  EXPECT_EQ(select(a->id).message(), "Credential storage unavailable; reauthenticate this account");
}

TEST_F(StoreTest, SwitchMomentsMoveForwardUnlessTheRecordedOneIsFarAhead) {
  open();
  auto a = add("a", "ta");
  ASSERT_TRUE(a.ok());
  RotationPolicy policy{Provider::claude, "default", "managed", true, 90, 10, 0, 300, 1'700'000'000};
  ASSERT_TRUE(change([&](Snapshot& s) { s.policies = {policy}; }).ok());
  EXPECT_EQ(select_pool_account(*store_, Provider::claude, "default", a->id, 1'699'999'999, std::nullopt, false)
                .message(),
            "Rotation time precedes the last switch");
  ASSERT_TRUE(change([&](Snapshot& s) { s.policies[0].last_switched_at = 1'700'000'120; }).ok());
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "default", a->id, 1'699'999'999, std::nullopt, false).ok());
  EXPECT_EQ(current().policies[0].last_switched_at, 1'699'999'999);
}

TEST_F(StoreTest, SelectedAccountReadersFollowTheGroupRules) {
  open();
  auto a = add("a", "ta", "other");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {group("other", "/o"), group("team", "/t")};
                s.projects[1].shared_accounts = {a->id};
              }).ok());
  EXPECT_EQ(selected_account_with_credential(*store_, Provider::claude, "team").message(),
            "No account selected for this provider and pool");
  ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "team", a->id, std::nullopt, std::nullopt, false).ok());
  auto selected = selected_account_with_credential(*store_, Provider::claude, "team");
  ASSERT_TRUE(selected.ok()) << selected.message();
  EXPECT_EQ(selected->credential.access_token, "ta");
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects[1].shared_accounts.clear();
                s.routes.clear();
              }).ok());
  EXPECT_FALSE(selected_account(*store_, Provider::claude, "team").has_value());
  EXPECT_TRUE(account_with_credential(*store_, Provider::claude, a->id).ok());
}

}  // namespace
}  // namespace lanternwick::testing
