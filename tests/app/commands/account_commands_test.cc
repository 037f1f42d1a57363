// The account commands: what each builds from the page's arguments, the argument errors, and the
// road through the real account service.
#include <gtest/gtest.h>

#include "app/commands/command_table.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation_json.h"
#include "tests/app/app_fixture.h"
#include "tests/app/commands/built_operation.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::AppFixture;

using testing::BuildCase;
using testing::built;

TEST(AccountCommands, BuildTheirOneOperationWithTheFieldsTheWindowNeverChooses) {
  const BuildCase cases[] = {
      {"snapshot", R"({"extra":1})", R"({"operation":"snapshot"})"},
      {"runtime_status", "{}", R"({"operation":"status"})"},
      {"select_account", R"({"provider":"codex","pool":"p","id":"a"})",
       R"({"operation":"select","provider":"codex","pool":"p","id":"a"})"},
      {"select_account", R"({"provider":"codex","pool":"p","id":"a","force":null})",
       R"({"operation":"select","provider":"codex","pool":"p","id":"a"})"},
      {"select_account", R"({"provider":"claude","pool":"p","id":"a","force":true})",
       R"({"operation":"select","provider":"claude","pool":"p","id":"a","force":true})"},
      {"activate_native", R"({"id":"a","force":false})", R"({"operation":"activate_native","id":"a"})"},
      {"assign_account", R"({"id":"a"})", R"({"operation":"assign","id":"a"})"},
      {"assign_account", R"({"id":"a","to":"m1"})", R"({"operation":"assign","id":"a","to":"m1"})"},
      {"mark_elsewhere", R"({"id":"a","on":false})", R"({"operation":"update","id":"a","elsewhere":false})"},
      {"mark_elsewhere", R"({"id":"a","on":true,"location":"laptop","label":"x"})",
       R"({"operation":"update","id":"a","elsewhere":true,"location":"laptop"})"},
      {"update_account", R"({"id":"a","label":"Work","enabled":true})",
       R"({"operation":"update","id":"a","label":"Work","enabled":true})"},
      {"remove_account", R"({"id":"a"})", R"({"operation":"remove","id":"a"})"},
      {"move_account", R"({"id":"a","pool":"g"})", R"({"operation":"move_account","id":"a","pool":"g"})"},
      {"session_continue", R"({"sessionId":"F","in_place":true,"hosted":true})",
       R"({"operation":"session_continue","session_id":"F"})"},
      {"launch_account", R"({"id":"a","mode":"terminal","workingDirectory":"rel/../dir"})",
       R"({"operation":"launch","id":"a","mode":"terminal","working_directory":"rel/../dir","in_place":false,"args":[]})"},
      {"capture_current", R"({"provider":"claude","pool":"p"})",
       R"({"operation":"capture_current","provider":"claude","label":null,"pool":"p"})"},
      {"import_claude_swap", R"({"pool":"p"})", R"({"operation":"import_claude_swap","pool":"p"})"},
      {"add_account", R"({"label":"L","provider":"claude","kind":"setup_token","pool":"p","secret":"s"})",
       R"({"operation":"add","label":"L","provider":"claude","kind":"setup_token","pool":"p","secret":"s"})"},
      {"add_account", R"({"label":"L","provider":"claude","kind":"oauth","pool":"p","secret":"s"})",
       R"({"operation":"add","label":"L","provider":"claude","kind":"oauth","pool":"p","secret":"s"})"},
      {"set_policy",
       R"({"policy":{"provider":"claude","pool":"p","target":"managed","threshold_percent":90,"hysteresis_percent":5.5,"cooldown_seconds":60,"max_age_seconds":3600}})",
       R"({"operation":"set_policy","policy":{"provider":"claude","pool":"p","target":"managed","enabled":false,"threshold_percent":90.0,"hysteresis_percent":5.5,"cooldown_seconds":60,"max_age_seconds":3600,"last_switched_at":null}})"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(AccountCommands, SendAccountArguments) {
  const BuildCase cases[] = {
      {"send_account", R"({"id":"a","to":"m","pool":"p"})",
       R"({"operation":"send_account","id":"a","to":"m","pool":"p","program":null,"remote_data_dir":null,"decision":null})"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","delegate":true,"leaseHours":48})",
       R"({"operation":"send_account","id":"a","to":"m","pool":"p","program":null,"remote_data_dir":null,"decision":null,"delegate":true,"lease_hours":48})"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","delegate":null,"leaseHours":null,"program":"x"})",
       R"({"operation":"send_account","id":"a","to":"m","pool":"p","program":null,"remote_data_dir":null,"decision":null})"},
      {"send_account", R"({"id":"a","to":"m"})",
       "invalid args `pool` for command `send_account`: command send_account missing required key pool"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","leaseHours":-1})",
       "invalid args `leaseHours` for command `send_account`: invalid value: integer `-1`, expected u32"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","leaseHours":1.5})",
       "invalid args `leaseHours` for command `send_account`: invalid type: floating point `1.5`, expected u32"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","leaseHours":4294967296})",
       "invalid args `leaseHours` for command `send_account`: invalid value: integer `4294967296`, expected u32"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","lease_hours":5})",
       R"({"operation":"send_account","id":"a","to":"m","pool":"p","program":null,"remote_data_dir":null,"decision":null})"},
      {"send_account", R"({"id":"a","to":7,"pool":"p"})",
       "invalid args `to` for command `send_account`: invalid type: integer `7`, expected a string"},
      {"send_account", R"({"id":"a","to":"m","pool":"p","delegate":"yes"})",
       R"(invalid args `delegate` for command `send_account`: invalid type: string "yes", expected a boolean)"},
  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.args;
}

TEST(AccountCommands, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  const BuildCase cases[] = {
      {"remove_account", "{}", "invalid args `id` for command `remove_account`: command remove_account missing required key id"},
      {"remove_account", R"(["a"])", "invalid args `id` for command `remove_account`: command remove_account missing required key id"},
      {"remove_account", R"({"id":null})", "invalid args `id` for command `remove_account`: invalid type: null, expected a string"},
      {"update_account", R"({"id":"a","enabled":true})",
       "invalid args `label` for command `update_account`: command update_account missing required key label"},
      {"select_account", R"({"provider":"gemini","pool":"p","id":"a"})",
       "invalid args `provider` for command `select_account`: unknown variant `gemini`, expected `claude` or `codex`"},
      {"select_account", R"({"pool":"p","id":"a"})",
       "invalid args `provider` for command `select_account`: command select_account missing required key provider"},
      {"add_account", R"({"label":"L","provider":"claude","kind":"password","pool":"p","secret":"s"})",
       "invalid args `kind` for command `add_account`: unknown variant `password`, expected one of `api_key`, `setup_token`, `oauth`"},
      {"launch_account", R"({"id":"a","mode":"m","working_directory":"/x"})",
       "invalid args `workingDirectory` for command `launch_account`: command launch_account missing required key workingDirectory"},
      {"set_policy", R"({"policy":{"provider":"claude","pool":"p","target":"managed","threshold_percent":90,"hysteresis_percent":5,"cooldown_seconds":60}})",
       "invalid args `policy` for command `set_policy`: missing field `max_age_seconds`"},
      {"set_policy", R"({"policy":{"provider":"claude","pool":"p","target":"managed","threshold_percent":90,"hysteresis_percent":5,"cooldown_seconds":60,"max_age_seconds":1,"colour":1}})",
       "invalid args `policy` for command `set_policy`: unknown field `colour`, expected one of `provider`, `pool`, `target`, `enabled`, `threshold_percent`, `hysteresis_percent`, `cooldown_seconds`, `max_age_seconds`, `last_switched_at`"},
      {"set_policy", R"({"policy":"p"})", "invalid args `policy` for command `set_policy`: invalid type: string \"p\", expected struct RotationPolicy"},
      // The record is an object of named fields; the store's sequence form is no window argument.
      {"set_policy", R"({"policy":["claude","p","managed",false,90,5,60,3600,null]})",
       "invalid args `policy` for command `set_policy`: invalid type: sequence, expected struct RotationPolicy"},
      // A provider and an account kind are their strings: an object naming the word is refused.
      {"select_account", R"({"provider":{"claude":null},"pool":"p","id":"a"})",
       "invalid args `provider` for command `select_account`: invalid type: map, expected a string"},
      {"add_account", R"({"label":"L","provider":{"codex":null},"kind":"api_key","pool":"p","secret":"s"})",
       "invalid args `provider` for command `add_account`: invalid type: map, expected a string"},
      {"add_account", R"({"label":"L","provider":"claude","kind":{"api_key":null},"pool":"p","secret":"s"})",
       "invalid args `kind` for command `add_account`: invalid type: map, expected a string"},
      {"set_policy", R"({"policy":{"provider":{"claude":null},"pool":"p","target":"managed","threshold_percent":90,"hysteresis_percent":5,"cooldown_seconds":60,"max_age_seconds":1}})",
       "invalid args `policy` for command `set_policy`: invalid type: map, expected a string"},
      {"capture_current", R"({"provider":null,"pool":"p"})",
       "invalid args `provider` for command `capture_current`: invalid type: null, expected a string"},

  };
  for (const BuildCase& c : cases) EXPECT_EQ(built(c.command, c.args), c.expected) << c.command << " " << c.args;
}

using AccountService = AppFixture;

TEST_F(AccountService, SelectAccountReachesTheStore) {
  auto added = call("add_account", R"({"label":"Work","provider":"claude","kind":"setup_token","pool":"default",)"
                                   R"("secret":"sk-ant-oat01-window-test-token"})");
  ASSERT_TRUE(added.answer.ok()) << added.text();
  auto snapshot = call("snapshot");
  ASSERT_TRUE(snapshot.answer.ok()) << snapshot.text();
  const json::Value* accounts = snapshot.answer->find("accounts");
  ASSERT_TRUE(accounts && accounts->is_array() && accounts->items().size() == 1) << snapshot.text();
  const std::string id = accounts->items()[0].find("id")->as_string();

  auto selected = call("select_account", R"({"provider":"claude","pool":"default","id":")" + id + R"("})");
  ASSERT_TRUE(selected.answer.ok()) << selected.text();
  // What the store now holds, read from its file by a second reader after the service stops.
  auto handle = runtime_->block_on(app_.slot->take_running_service());
  ASSERT_TRUE(handle);
  runtime_->block_on(stop_account_service(std::move(*handle)));
  const std::string stored = testing::TempDir::read(data_ / "accounts.json");
  EXPECT_NE(stored.find(R"("action":"account_selected","account_id":")" + id), std::string::npos) << stored;
  EXPECT_EQ(boots_.load(), 1);
}

TEST_F(AccountService, MoveAccountTakesAnAccountOutOfItsGroup) {
  testing::TempDir folders;
  std::string id;
  {
    auto store = open_account_store(data_, std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot s = clone_snapshot(guard->committed());
    s.projects.push_back(testing::group("g", std::filesystem::canonical(folders.path()).string()));
    Account b = testing::account(2, "g");
    id = b.id;
    s.accounts.push_back(b);
    Status committed = commit_snapshot(*guard, std::move(s));
    ASSERT_TRUE(committed.ok()) << committed.message();
  }
  auto moved = call("move_account", R"({"id":")" + id + R"(","pool":"default"})");
  ASSERT_TRUE(moved.answer.ok()) << moved.text();
  EXPECT_EQ(moved.text(), R"({"from":"g","id":")" + id + R"(","moved":true,"pool":"default"})");
}

// The ceiling dialog's "Turn the group on now": the pay-per-token group goes on once its ceiling
// is saved, and not before.
TEST_F(AccountService, ThePayPerTokenGroupTurnsOnOnceItsCeilingIsSaved) {
  auto added = call("add_account", R"({"label":"Key","provider":"claude","kind":"api_key","pool":"default",)"
                                   R"("secret":"sk-ant-api03-window-key"})");
  ASSERT_TRUE(added.answer.ok()) << added.text();
  const std::string switch_on = R"({"pool":"tokens","on":true})";
  EXPECT_EQ(call("project_switch", switch_on).text(),
            "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the "
            "ceiling is what stops them.");
  auto ceiling = call("set_ceiling", R"({"scope":{"kind":"project","pool":"tokens"},"usd":2})");
  ASSERT_TRUE(ceiling.answer.ok()) << ceiling.text();
  auto on = call("project_switch", switch_on);
  ASSERT_TRUE(on.answer.ok()) << on.text();
  EXPECT_NE(on.text().find(R"("tokens":true)"), std::string::npos) << on.text();
  EXPECT_EQ(on.text().find(R"("off")"), std::string::npos) << on.text();
}

TEST_F(AccountService, AnotherOwnerGivesTheInUseTextAndNoOperationRuns) {
  auto held = open_account_store(data_, std::make_shared<MemoryCredentialStorage>());
  ASSERT_TRUE(held.ok()) << held.message();
  for (const char* name : {"snapshot", "remove_account"}) {
    auto answer = call(name, R"({"id":"a"})");
    EXPECT_EQ(answer.text(), service_message::kInUse) << name;
  }
  EXPECT_FALSE(service_running());
}

TEST_F(AccountService, ABadArgumentStartsNoService) {
  auto answer = call("remove_account", "{}");
  EXPECT_EQ(answer.code(), kInvalidArgsCode);
  EXPECT_EQ(boots_.load(), 0);
  EXPECT_FALSE(service_running());
}

// The window's launch and send are the service's: their refusals come back as they are.
TEST_F(AccountService, LaunchAndSendReachTheServicesOperations) {
  EXPECT_EQ(call("launch_account", R"({"id":"a","mode":"terminal","workingDirectory":"/tmp"})").text(),
            "Choose isolated or managed launch.");
  EXPECT_EQ(call("send_account", R"({"id":"a","to":"m","pool":"p"})").text(), "Account not found");
}

TEST_F(AccountService, CurrentAccountsInASmokeTestAnswersMissingWithoutTheService) {
  make_app(/*smoke=*/true);
  EXPECT_EQ(call("current_accounts").text(),
            R"({"claude":{"status":"missing","identity":null,"account_id":null},)"
            R"("codex":{"status":"missing","identity":null,"account_id":null}})");
  EXPECT_EQ(boots_.load(), 0);
}

}  // namespace
}  // namespace lanternwick
