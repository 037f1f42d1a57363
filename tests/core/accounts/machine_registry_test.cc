#include "core/accounts/machine_registry.h"

#include "core/accounts/account_edits.h"
#include "core/accounts/chain_lookup.h"
#include "core/accounts/kimi_accounts.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

TEST(GroupIds, MadeFromNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"  My Repo!  ", "my-repo"},
      {"Ünïcode Ärea", "n-code-rea"},
      {"---", "project"},
      {std::string(30, 'A'), std::string(24, 'a')},
      {std::string(23, 'a') + "-" + "bcdef", std::string(23, 'a') + "-"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(group_id_from_name(name), expected) << name;
}

TEST_F(StoreTest, PlacingAccountsOnMachines) {
  open();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(add("a" + std::to_string(n), "t" + std::to_string(n)).ok());
  auto ids = current().accounts;
  auto placed = add_machine(*store_, ids[0].id, {"me@studio", {"studio"}, std::nullopt}, 500);
  ASSERT_TRUE(placed.ok()) << placed.message();
  EXPECT_EQ(placed->name, "studio");
  EXPECT_EQ(placed->aliases, std::vector<std::string>{"me@studio"});
  EXPECT_EQ(placed->pool, "machine_studio");
  Snapshot s = current();
  EXPECT_FALSE(s.accounts[0].enabled);
  EXPECT_EQ(s.accounts[0].pool, "machine_studio");
  EXPECT_EQ(s.returns_to.at(ids[0].id), "default");
  EXPECT_EQ(s.elsewhere.at(ids[0].id), 500);
  EXPECT_EQ(s.events.back().action, "machine");

  auto second = add_machine(*store_, ids[1].id, {"studio.", {}, std::nullopt}, 600);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->pool, "machine_studio-2");
  auto same = add_machine(*store_, ids[2].id, {"STUDIO", {}, std::nullopt}, 700);
  EXPECT_EQ(same->pool, "machine_studio");
  EXPECT_EQ(same->aliases.size(), 1u);

  auto commits = store_->commit_count();
  ASSERT_TRUE(add_machine(*store_, ids[2].id, {"studio", {}, std::nullopt}, 800).ok());
  EXPECT_EQ(store_->commit_count(), commits) << "nothing changed";

  for (std::string bad : {std::string("-studio"), std::string("my studio")}) {
    EXPECT_EQ(add_machine(*store_, ids[0].id, {bad, {}, std::nullopt}, 1).message(),
              "Name the machine as ssh knows it: user@host or a Host from ~/.ssh/config.");
  }
  EXPECT_EQ(add_machine(*store_, id(99), {"x", {}, std::nullopt}, 1).message(), "Account not found");
  auto lone = add_machine(*store_, ids[0].id, {"@", {}, std::nullopt}, 1);
  EXPECT_EQ(lone->pool, "machine_project");
}

TEST_F(StoreTest, TheReturnPoolOfAnAccountOnAnotherMachine) {
  open();
  ASSERT_TRUE(add("a1", "t1").ok());
  ASSERT_TRUE(add("a2", "t2").ok());
  const std::string away = current().accounts[0].id, here = current().accounts[1].id;
  ASSERT_TRUE(add_machine(*store_, away, {"me@studio", {"studio"}, std::nullopt}, 500).ok());
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {group("team", "/t")}; }).ok());

  EXPECT_EQ(set_account_return_pool(*store_, id(99), "team").message(), "Account not found");
  EXPECT_EQ(set_account_return_pool(*store_, here, "team").message(), "This account is in no machine group.");
  EXPECT_EQ(set_account_return_pool(*store_, away, "gone").message(), "Project not found.");
  auto commits = store_->commit_count();
  ASSERT_TRUE(set_account_return_pool(*store_, away, "default").ok());
  EXPECT_EQ(store_->commit_count(), commits) << "the pool it already returns to";

  const size_t events = current().events.size();
  ASSERT_TRUE(set_account_return_pool(*store_, away, "team").ok());
  EXPECT_EQ(store_->commit_count(), commits + 1);
  EXPECT_EQ(current().returns_to.at(away), "team");
  EXPECT_EQ(current().accounts[0].pool, "machine_studio") << "it stays on the machine until called back";
  EXPECT_EQ(current().events.size(), events);

  ASSERT_TRUE(edit_account(*store_, away, std::nullopt, true).ok());
  EXPECT_EQ(current().accounts[0].pool, "team");
  EXPECT_FALSE(current().returns_to.count(away));
}

TEST_F(StoreTest, ForgettingAMachineGroup) {
  open();
  ASSERT_TRUE(add("a1", "t1").ok());
  const std::string account = current().accounts[0].id;
  ASSERT_TRUE(add_machine(*store_, account, {"Studio", {"Me@Studio.Local"}, std::nullopt}, 500).ok());
  const Status changed = change([](Snapshot& s) {
    s.machines.push_back(Machine{.pool = "machine_other", .name = "other", .created_at = 1});
  });
  ASSERT_TRUE(changed.ok()) << changed.message();
  const auto commits = store_->commit_count();
  const auto changes = store_->change_counter();
  EXPECT_EQ(remove_machine_group(*store_, "studio").message(), kMachineGroupHoldsAccounts);
  EXPECT_EQ(remove_machine_group(*store_, "MACHINE_studio").message(), kNoMachineGroup);
  EXPECT_EQ(remove_machine_group(*store_, "nowhere").message(), kNoMachineGroup);
  EXPECT_EQ(store_->commit_count(), commits);
  EXPECT_EQ(store_->change_counter(), changes);

  const Status left = change([&](Snapshot& s) {
    s.accounts[0].pool = "default";
    s.returns_to.erase(account);
  });
  ASSERT_TRUE(left.ok()) << left.message();
  const auto before_forgetting = store_->change_counter();
  auto forgotten = remove_machine_group(*store_, "me@studio.local");
  ASSERT_TRUE(forgotten.ok()) << forgotten.message();
  EXPECT_EQ(store_->change_counter(), before_forgetting + 1) << "the backup job sees the change";
  EXPECT_EQ(forgotten->name, "Studio");
  const Snapshot s = current();
  ASSERT_EQ(s.machines.size(), 1u);
  EXPECT_EQ(s.machines[0].name, "other");
  EXPECT_TRUE(remove_machine_group(*store_, "machine_other").ok());
}

TEST_F(StoreTest, KimiCodeAccountRecords) {
  open();
  EXPECT_EQ(add_kimi_account(*store_, id(1), "k", "Global", std::nullopt, std::nullopt).message(),
            "Region is mainland-cn (kimi.moonshot.cn) or global (kimi.com).");
  EXPECT_EQ(add_kimi_account(*store_, id(1), std::string(81, 'a'), "global", std::nullopt, std::nullopt).message(),
            "Enter a label of up to 80 characters.");
  EXPECT_EQ(add_kimi_account(*store_, id(1), std::string(41, 'a') + "\xC3\xA9\xC3\xA9" + std::string(37, 'a'), "global",
                             std::nullopt, std::nullopt)
                .message(),
            "Enter a label of up to 80 characters.");
  auto added = add_kimi_account(*store_, id(1), "  Kimi  ", "global", "ni\nck", std::string(100, 't'));
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_EQ(added->label, "Kimi");
  EXPECT_EQ(added->nickname, "nick");
  EXPECT_EQ(added->tier, std::string(80, 't'));
  EXPECT_EQ(add_kimi_account(*store_, id(1), "k", "global", std::nullopt, std::nullopt).message(),
            "This Kimi Code account is already saved.");

  auto commits = store_->commit_count();
  auto same = edit_kimi_account(*store_, id(1), "Kimi", "   ", std::nullopt);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->nickname, "nick");
  EXPECT_EQ(store_->commit_count(), commits) << "an edit that changes nothing writes nothing";
  EXPECT_EQ(update_kimi_account(*store_, id(1), KimiMoved{"studio", {}, {}, {}, 5})->moved->to, "studio");
  EXPECT_FALSE(update_kimi_account(*store_, id(1), std::nullopt)->moved.has_value());
  EXPECT_EQ(find_kimi_account(*store_, id(2)).message(),
            "Kimi Code account not found. Refresh the list and choose another.");
}

TEST_F(StoreTest, ChainForAStart) {
  open();
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {group("team", "/t")};
                push_chain(s, new_chain({Executor{"codex", {}, {}}}, ChainScope::project("team"), clock_));
              }).ok());
  const std::string workflow = "wf_0123456789abcdef";
  auto chain = find_chain_for_start(*store_, workflow, std::string("team"));
  ASSERT_TRUE(chain.ok() && chain->has_value());
  EXPECT_EQ((*chain)->scope, ChainScope::project("team"));
  EXPECT_FALSE(find_chain_for_start(*store_, std::nullopt, std::nullopt)->has_value());
  ASSERT_TRUE(change([&](Snapshot& s) {
                push_chain(s, new_chain({Executor{"codex", {}, {}}}, ChainScope::machine(), clock_));
              }).ok());
  EXPECT_EQ((*find_chain_for_start(*store_, std::nullopt, std::nullopt))->scope, ChainScope::machine());
  EXPECT_EQ((*find_chain_for_start(*store_, workflow, std::string("other")))->scope, ChainScope::machine());
}

}  // namespace
}  // namespace lanternwick::testing
