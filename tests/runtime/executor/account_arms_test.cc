// The executor's arms without the running service, against a real store and a real seat journal:
// the starts ask for the service, the operator's words that reach the dispatch open nothing, a
// usage check leaves the sign-ins the service saw refused alone, an account whose sign-in was
// granted to another machine is used here again, or given to an agent, only by the person's force
// while it is marked as in use elsewhere, and a delegated seat a group still selects is not
// removed by its machine.
#include <gtest/gtest.h>
#include <new>

#include "base/digest.h"
#include "core/agents/hermes_model.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/store_accounts.h"
#include "core/remote/machine_groups.h"
#include "core/remote/seat_journal.h"
#include "runtime/executor/executor.h"
#include "runtime/executor/executor_arms.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/operator_words.h"
#include "runtime/operations/served_sender.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

class AccountArms : public testing::ProviderStoreTest {
 protected:
  Result<json::Value> run(const std::string& operation_json) {
    auto operation = parse_operation(operation_json);
    EXPECT_TRUE(operation.ok()) << operation_json << ": " << operation.message();
    if (!operation.ok()) return operation.error();
    return runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), nullptr));
  }
  static std::string outcome(const Result<json::Value>& r) { return r.ok() ? "(ok)" : r.message(); }
};

// Nothing is started, offered or changed where no service runs.
TEST_F(AccountArms, StartsWithoutTheServiceAskForIt) {
  const std::string starts[] = {
      R"({"operation":"continue_to_console","workflow_id":"wf_0123456789abcdef","id":"a","working_directory":"/tmp"})",
      R"({"operation":"launch","id":"a","mode":"isolated","working_directory":"/tmp"})",
  };
  const uint64_t changes = store_->change_counter();
  for (const std::string& start : starts) EXPECT_EQ(outcome(run(start)), kNeedsRunningService) << start;
  EXPECT_EQ(store_->change_counter(), changes);
}

// The operator's words reach the dispatch only past the run that checks them: there they open
// nothing, and say so.
TEST_F(AccountArms, OperatorsWordsAtTheDispatchOpenNothing) {
  auto words = parse_operation(
      R"({"operation":"on_operators_word","decision":{"by":"operator","instruction":"raise it","at":)"
      R"("2026-01-01T00:00:00Z","source":"chat"},"inner":{"operation":"status"}})");
  ASSERT_TRUE(words.ok()) << words.message();
  executor_arms::Frame frame{store_, dir_.path(), nullptr, {}, nullptr};
  EXPECT_EQ(outcome(executor_arms::dispatch(frame, *words)), kWordsOpenOnly);
}

// Without the service, a sign-in whose refresh the service's renewal saw refused is not sent to
// the provider again: the check answers that the sign-in ended.
TEST_F(AccountArms, AUsageCheckWithoutTheServiceKnowsTheRefusedSignIns) {
  testing::ScopedEnv claude("LANTERNWICK_CLAUDE_BASE", fake_->base_url());
  fake_->set_fallback("GET", "/api/oauth/usage", testing::FakeAnswer::json(200, R"({"five_hour":{"utilization":5}})"));
  SaveAccountRequest request;
  request.label = "Work";
  request.credential = testing::oauth("sk-ant-oat01-dead", "sk-ant-ort01-dead", clock_.unix_now_secs() + 86'400);
  const std::string id = save_account(*store_, request).value().id;
  dir_.write("renewal-state.json", R"({")" + id + R"(":")" + sha256_hex("sk-ant-ort01-dead") + R"("})");

  EXPECT_EQ(outcome(run(R"({"operation":"usage","id":")" + id + R"("})")),
            "This account's sign-in has ended. Sign in to it again.");
  EXPECT_TRUE(fake_->requests().empty()) << fake_->requests().front().target;
}

TEST_F(AccountArms, AGrantedAccountIsRefusedOnlyWhileMarkedInUseElsewhere) {
  const std::string id = add("Work", "token-work").value().id;
  append_seat_record(dir_.path(), Seat{.at = 100, .event = "granted", .account = id, .machine = "studio",
                                       .pool = "default", .ordered_by = "operator"});
  const std::string assign = R"({"operation":"assign","id":")" + id + R"(","to":"reviewer"})";
  const std::string use_here = R"({"operation":"update","id":")" + id + R"(","elsewhere":false})";

  // A place alone marks the account as in use elsewhere.
  ASSERT_EQ(outcome(run(R"({"operation":"update","id":")" + id + R"(","location":"studio"})")), "(ok)");
  EXPECT_TRUE(current().elsewhere.contains(id));

  // Marked as in use on the other machine: both need the force; taking it back from no agent
  // (a blank name) does not.
  EXPECT_EQ(outcome(run(assign)), kMovedElsewhere);
  EXPECT_EQ(outcome(run(use_here)), kMovedElsewhere);
  EXPECT_EQ(outcome(run(R"({"operation":"assign","id":")" + id + R"(","to":"   "})")), "(ok)");
  EXPECT_TRUE(current().elsewhere.contains(id));
  EXPECT_FALSE(current().assigned_to.contains(id));

  // Taken back into use here by force, it is given to an agent without a second force.
  ASSERT_EQ(outcome(run(R"({"operation":"update","id":")" + id + R"(","elsewhere":false,"force":true})")), "(ok)");
  ASSERT_FALSE(current().elsewhere.contains(id));
  EXPECT_EQ(outcome(run(assign)), "(ok)");
  EXPECT_TRUE(current().assigned_to.contains(id));
}

// The machine that delegated a seat removes it through the restricted entry only once no group
// here selects it: its call back lets the groups go first.
TEST_F(AccountArms, ASeatAGroupStillSelectsStaysWhenItsMachineRemovesIt) {
  const std::string key = std::string(43, 'A') + "=";
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {testing::group("team", "/t")}; }).ok());
  SaveAccountRequest seat;
  seat.label = "seat";
  seat.pool = "team";
  seat.placement = false;
  seat.credential = testing::sign_in("seat-token");
  seat.delegation = Delegation{key, "studio", "team", 100, 200, std::nullopt, std::nullopt};
  const std::string id = save_account(*store_, seat).value().id;
  ASSERT_TRUE(select_account_for_transfer(*store_, Provider::claude, "team", id).ok());
  auto remove = [&] {
    TaskContext context;
    context.put(std::make_shared<ServedSender>(ServedSender{key, "team"}));
    auto operation =
        parse_operation(R"({"operation":"remove_delegated","id":")" + id + R"(","sender_key":")" + key + R"("})");
    EXPECT_TRUE(operation.ok()) << operation.message();
    return outcome(runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), nullptr, context)));
  };
  EXPECT_EQ(remove(), "Select another account before removing this one.");
  EXPECT_TRUE(current().delegated.contains(id));
  EXPECT_FALSE(current().routes.empty());

  ASSERT_TRUE(change([](Snapshot& s) { s.routes.clear(); }).ok());
  EXPECT_EQ(remove(), "(ok)");
  EXPECT_FALSE(current().delegated.contains(id));
}

// Hermes's work runs on the bridge: whatever escapes it still answers that Hermes did not.
TEST(HermesArms, AFailureThatEscapesTheWorkIsHermesNotAnswering) {
  const executor_arms::Answer failed = executor_arms::hermes_work_answer([]() -> executor_arms::Answer {
    throw std::bad_alloc();
  });
  EXPECT_EQ(failed.ok() ? "" : failed.message(), kHermesDidNotAnswer);
  const executor_arms::Answer refused =
      executor_arms::hermes_work_answer([]() -> executor_arms::Answer { return Error{"Name a provider, a model or both."}; });
  EXPECT_EQ(refused.ok() ? "" : refused.message(), "Name a provider, a model or both.");
}

}  // namespace
}  // namespace lanternwick
