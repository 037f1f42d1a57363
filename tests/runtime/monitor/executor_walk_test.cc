// The executor walk's outcome rules, with the operation runner replaced by a stand-in that answers
// each step as the test says and records the operation and scopes it was given.
#include "runtime/monitor/executor_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sessions/handover_records.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/state/paid_start_scope.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

// What the stand-in runner answers, step after step, and what it saw.
struct RunnerScript {
  std::vector<Result<json::Value>> answers;
  std::vector<op::Continue> seen;
  std::vector<std::string> surfaces;
  bool unpaid_scope = true;
};
RunnerScript script;

Task<Result<json::Value>> scripted_runner(Operation operation, std::shared_ptr<RuntimeState>, TaskContext context) {
  script.seen.push_back(*operation.get<op::Continue>());
  const LaunchScope* scope = launch_scope_of(context);
  script.surfaces.push_back(scope ? scope->launched_by.surface : "none");
  if (!in_paid_start_scope(context) || read_paid_start_scope(context)) script.unpaid_scope = false;
  Result<json::Value> answer = script.answers.at(script.seen.size() - 1);
  co_return answer;
}

ExecutorRoute route(std::string agent, std::string to) { return {std::move(agent), std::move(to), {}}; }
ExecutorRoute refusal(std::string agent, std::string reason) { return {std::move(agent), std::nullopt, std::move(reason)}; }

class ExecutorWalkTest : public testing::ProviderStoreTest {
 protected:
  ExecutorWalkTest() {
    without_disk_floor();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    state_->set_nested_runner(&scripted_runner);
    script = RunnerScript{};
  }
  ExecutorWalkResult walk(std::vector<ExecutorRoute> routes, bool handovers_open = false) {
    return walk_on(current(), std::move(routes), handovers_open);
  }
  // A walk whose routes were chosen on `chosen`, a copy of the store that may have aged since.
  ExecutorWalkResult walk_on(Snapshot chosen, std::vector<ExecutorRoute> routes, bool handovers_open = false) {
    TimeBudget budget(std::chrono::seconds(20));
    ExecutorWalk w{"wf_0123456789abcdef", dir_.path().string(), std::move(routes),
                   std::make_shared<Snapshot>(std::move(chosen)), handovers_open, 5};
    return runtime_->block_on(run_executor_walk(state_, std::move(w), budget));
  }
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(ExecutorWalkTest, DecidesTheOutcomeFromTheStepsThatRan) {
  const std::vector<WalkStep> none;
  ExecutorWalkResult empty = walk({});
  EXPECT_EQ(empty.outcome, "no_usable_executor");
  EXPECT_EQ(empty.passed_over, none);

  ExecutorWalkResult refused =
      walk({refusal("cursor-cli", "agent_not_automatic_yet"), refusal("codex", "not_installed")});
  const std::vector<WalkStep> both = {{"cursor-cli", "agent_not_automatic_yet"}, {"codex", "not_installed"}};
  EXPECT_EQ(refused.outcome, "no_usable_executor");
  EXPECT_EQ(refused.refused, both);
  EXPECT_EQ(refused.passed_over, both);
  EXPECT_TRUE(script.seen.empty());

  // "Offered " stops the walk; the same words in lower case are any other refusal.
  script.answers = {Error{"offered late"}, Error{"Offered to a session that did not start."}, Error{"never asked"}};
  ExecutorWalkResult failed = walk({route("claude-code", "a"), route("codex", "b"), route("claude-code", "c")});
  EXPECT_EQ(failed.outcome, "launch_failed");
  EXPECT_EQ(failed.refused, none);
  const std::vector<WalkStep> ran = {{"claude-code", "offer_refused"}, {"codex", "launch_failed"}};
  EXPECT_EQ(failed.passed_over, ran);
  EXPECT_EQ(script.seen.size(), 2u);
}

TEST_F(ExecutorWalkTest, HandsTheWorkToTheFirstStepThatTakesIt) {
  script.answers = {Error{"busy"}, json::Value::object()};
  ExecutorWalkResult result = walk({refusal("hermes", "no_usable_account"), route("codex", "b"), route("claude-code", "c")});
  EXPECT_EQ(result.outcome, "offered");
  EXPECT_EQ(result.selected, (WalkStep{"claude-code", "c"}));
  ASSERT_EQ(script.seen.size(), 2u);
  const op::Continue& step = script.seen[1];
  EXPECT_EQ(step.workflow_id, "wf_0123456789abcdef");
  EXPECT_EQ(step.id, "c");
  EXPECT_EQ(step.mode, "isolated");
  EXPECT_EQ(step.working_directory, dir_.path().string());
  EXPECT_FALSE(step.in_place);
  EXPECT_EQ(script.surfaces, (std::vector<std::string>{"fallback", "fallback"}));
  // Subscription steps run in a paid-start scope that holds no pass.
  EXPECT_TRUE(script.unpaid_scope);

  // Open hand-overs make the step run in place, and its session waits as an offer; an answer
  // without a session script offers nothing.
  script = RunnerScript{{json::Value::object()}};
  ExecutorWalkResult no_script = walk({route("codex", "b")}, true);
  EXPECT_TRUE(script.seen.at(0).in_place);
  EXPECT_TRUE(script.seen.at(0).for_offer);
  EXPECT_EQ(no_script.outcome, "every_step_refused");
  EXPECT_FALSE(no_script.selected);
  const std::string session = dir_.write("session.command", "#!/bin/sh\n").string();
  script = RunnerScript{{json::Value::object({{"script", json::Value::string(session)},
                                              {"offeredUntil", json::Value::string("2099-01-01T00:00:00Z")}})}};
  ExecutorWalkResult offered = walk({route("codex", "b")}, true);
  EXPECT_EQ(offered.outcome, "offered");
  const std::vector<HandoverOffer> waiting = list_handovers(dir_.path());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].account, "b");
  EXPECT_EQ(waiting[0].script, session);
  EXPECT_EQ(waiting[0].created_at, 5);
}

TEST_F(ExecutorWalkTest, DecidesOnTheWalksCopyAndOffersFromTheStoreAsTheRunLeftIt) {
  // The walk's copy has the group's OpenRouter key, which the store no longer holds: the group's
  // ceiling covers the start on that copy, and with no reading its spend is unknown.
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects.push_back(testing::group("team", dir_.path().string()));
                s.accounts.push_back(testing::account(2, "team", Provider::codex));
              }).ok());
  Snapshot chosen = current();
  chosen.agent_keys.push_back(AgentKey{"openrouter", "key-team", 1, "team", std::nullopt});
  std::filesystem::permissions(
      dir_.write("spend.json", R"({"ceilings":[{"scope":{"kind":"project","pool":"team"},"cents":500,"set_at":1}]})"),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  script.answers = {Error{"ran"}};
  ExecutorWalkResult paid = walk_on(chosen, {route("hermes", "hermes")});
  EXPECT_EQ(paid.outcome, "spend_unknown");
  EXPECT_EQ(paid.refused, (std::vector<WalkStep>{{"hermes", "spend_unknown"}}));
  EXPECT_TRUE(script.seen.empty());

  // The account was renamed while its step ran: the offer names it as the store has it now, and
  // is made for the step's route whatever account the answer mentions.
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.back().label = "Renamed"; }).ok());
  const std::string session = dir_.write("session.command", "#!/bin/sh\n").string();
  script = RunnerScript{{json::Value::object({{"account", json::Value::string("other")},
                                              {"script", json::Value::string(session)},
                                              {"offeredUntil", json::Value::string("2099-01-01T00:00:00Z")}})}};
  ExecutorWalkResult offered = walk_on(chosen, {route("codex", testing::id(2))}, true);
  EXPECT_EQ(offered.outcome, "offered");
  const std::vector<HandoverOffer> waiting = list_handovers(dir_.path());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].account, testing::id(2));
  EXPECT_EQ(waiting[0].account_label, "Renamed");
}

}  // namespace
}  // namespace lanternwick
