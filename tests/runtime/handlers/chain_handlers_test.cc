#include "runtime/handlers/chain_handlers.h"

#include "base/json/json_writer.h"
#include "core/accounts/account_selection.h"
#include "core/agents/agent_catalog.h"
#include "core/limits/fallback_walk_records.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr char kWorkflow[] = "wf_0123456789abcdef";

std::string text_of(const json::Value& v) { return json::write_value(v); }

Executor agent(std::string name, std::optional<std::string> account = std::nullopt) {
  return Executor{.agent = std::move(name), .account_id = std::move(account)};
}

class ChainHandlersTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  s.accounts = {account(1, "team"), account(2, "team", Provider::codex),
                                account(3, "default", Provider::codex, AccountKind::api_key), account(4, "default")};
                  s.projects = {group("team", "/team"), group("calm", "/calm")};
                  s.subscriptions_only = {"calm"};
                }).ok());
  }

  ChainsInputs inputs() {
    ChainsInputs in;
    in.disabled_agents.emplace();
    in.agent_installed = [](std::string_view) { return true; };
    return in;
  }

  // The readiness rows of the label, as text, with `in`.
  std::string rows(const std::string& label, const ChainsInputs& in) {
    auto answer = run_chains(*store_, dir_.path(), op::Chains{}, in);
    if (!answer.ok()) return answer.message();
    const json::Value* found = answer->find("readiness")->find(label);
    return found ? text_of(*found) : "none";
  }

  std::string state_of(const std::string& label, const ChainsInputs& in, size_t index) {
    auto answer = run_chains(*store_, dir_.path(), op::Chains{}, in);
    if (!answer.ok()) return answer.message();
    const json::Value& row = answer->find("readiness")->find(label)->items().at(index);
    return row.find("state")->as_string() + " " + text_of(*row.find("reason"));
  }
};

TEST_F(ChainHandlersTest, SetChainChecksScopeExecutorsAndDuplicatesBeforeStoring) {
  struct Case {
    ChainScope scope;
    std::vector<Executor> executors;
    std::string message;
  };
  const Case cases[] = {
      {ChainScope::project("nope"), {agent("codex")}, "Project not found."},
      {ChainScope::workflow("wf_0123456789abcde"), {agent("codex")}, chain_message::kNotWorkflowId},
      {ChainScope::workflow("wf_0123456789ABCDEF"), {agent("codex")}, chain_message::kNotWorkflowId},
      {ChainScope::project("calm"), {agent("codex"), agent("hermes")}, kSubscriptionsOnlyRefusal},
      {ChainScope::machine(), {agent("claude-code", id(2))}, "Claude Code runs on a Claude account."},
      {ChainScope::machine(), {agent("codex", id(9))}, "Account not found"},
      {ChainScope::project("team"), {agent("claude-code", id(4))}, chain_message::kAccountNotInGroup},
      {ChainScope::machine(), {agent("codex"), agent("codex")}, chain_message::kTwice},
      {ChainScope::machine(), std::vector<Executor>(9, agent("codex")), chain_message::kTooMany},
  };
  const uint64_t commits = store_->commit_count();
  for (const Case& c : cases) {
    EXPECT_EQ(run_set_chain(*store_, c.scope, c.executors).message(), c.message) << c.message;
  }
  EXPECT_EQ(store_->commit_count(), commits);
  EXPECT_TRUE(current().chains.empty());

  // Eight executors, and one agent on two different accounts, are accepted.
  std::vector<Executor> eight = {agent("codex", id(2)), agent("codex", id(3)), agent("claude-code"), agent("hermes"),
                                 agent("opencode"),     agent("kimi-code"),   agent("goose"),       agent("amp")};
  ASSERT_TRUE(run_set_chain(*store_, ChainScope::workflow(kWorkflow), eight).ok());
  ASSERT_TRUE(run_set_chain(*store_, ChainScope::project("calm"), {agent("codex"), agent("claude-code")}).ok());
}

TEST_F(ChainHandlersTest, SettingReplacesTheScopesChainAtTheEndAndAnEmptyListClears) {
  ASSERT_TRUE(run_set_chain(*store_, ChainScope::machine(), {agent("codex")}).ok());
  ASSERT_TRUE(run_set_chain(*store_, ChainScope::project("team"), {agent("claude-code")}).ok());
  auto replaced = run_set_chain(*store_, ChainScope::machine(), {agent("claude-code"), agent("codex")});
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  EXPECT_EQ(text_of(*replaced),
            R"({"chain":{"executors":[{"agent":"claude-code"},{"agent":"codex"}],"scope":{"kind":"machine"},)"
            R"("updated_at":1700000000}})");
  const Snapshot s = current();
  ASSERT_EQ(s.chains.size(), 2u);
  EXPECT_EQ(s.chains[0].scope, ChainScope::project("team"));
  EXPECT_EQ(s.chains[1].scope, ChainScope::machine());
  EXPECT_EQ(s.events.back().detail, "set");

  auto cleared = run_set_chain(*store_, ChainScope::workflow(kWorkflow), {});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(text_of(*cleared), R"({"chain":null})");
  EXPECT_EQ(current().events.back().action, "fallback_chain");
  EXPECT_EQ(current().events.back().detail, "cleared");
  EXPECT_EQ(current().chains.size(), 2u);
}

TEST_F(ChainHandlersTest, PreparationExpandsThePresetAndRenamesRunners) {
  const json::Value catalog = parse_agent_catalog();
  op::SetChain request;
  request.preset = "subscriptions-first";
  auto preset = prepare_chain_executors(request, catalog);
  ASSERT_TRUE(preset.ok());
  EXPECT_EQ(*preset, (std::vector<Executor>{agent("claude-code"), agent("codex"), agent("kimi-code"), agent("hermes")}));
  request = {};
  request.executors = {agent("kiro"), agent("cursor-agent", id(3))};
  auto renamed = prepare_chain_executors(request, catalog);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(*renamed, (std::vector<Executor>{agent("kiro-cli"), agent("cursor-cli", id(3))}));

  // Refusals: a preset beside agents, an unknown preset, and an agent no chain may hold, named by
  // its first 40 characters (whole characters, however many bytes each takes).
  std::string accented;
  for (int i = 0; i < 45; ++i) accented += "\u00e9";
  const struct {
    std::optional<std::string> preset;
    std::vector<Executor> executors;
    std::string message;
  } refusals[] = {
      {"subscriptions-first", {agent("codex")}, chain_message::kPresetAndAgents},
      {"fastest", {}, chain_message::kUnknownPreset},
      {std::nullopt, {agent("codex"), agent(std::string(50, 'x'))}, std::string(40, 'x') + chain_message::kNotInChain},
      {std::nullopt, {agent(accented)}, accented.substr(0, 80) + chain_message::kNotInChain},
  };
  for (const auto& r : refusals) {
    request = {};
    request.preset = r.preset;
    request.executors = r.executors;
    EXPECT_EQ(prepare_chain_executors(request, catalog).message(), r.message);
  }
}

TEST_F(ChainHandlersTest, ReadinessRulesInOrder) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.chains = {Chain{.scope = ChainScope::machine(),
                                  .executors = {agent("claude-code", id(1)), agent("codex"), agent("hermes"),
                                                Executor{.agent = "opencode", .key = "a/b/C"}, agent("gemini-cli")},
                                  .updated_at = 1}};
              }).ok());
  ChainsInputs in = inputs();
  EXPECT_EQ(state_of("machine", in, 0), R"(ready null)");
  EXPECT_EQ(state_of("machine", in, 1), R"(ready null)");
  EXPECT_EQ(state_of("machine", in, 2), R"(skipped "no_usable_account")") << "no OpenRouter key: Hermes is not ready";
  EXPECT_EQ(state_of("machine", in, 3), R"(not_automatic "key_pinned")");
  EXPECT_EQ(state_of("machine", in, 4), R"(not_automatic "agent_not_automatic_yet")");

  // A limited account is passed over; pinned to one whose sign-in a provider refused, the step
  // needs a new sign-in.
  in.limited_accounts = {id(1), id(2), id(3)};
  EXPECT_EQ(state_of("machine", in, 0), R"(skipped "no_usable_account")");
  in.sign_in_required = {id(1)};
  EXPECT_EQ(state_of("machine", in, 0), R"(skipped "sign_in_required")");
  EXPECT_EQ(state_of("machine", in, 1), R"(skipped "no_usable_account")");

  in = inputs();
  in.agent_installed = [](std::string_view agent) { return agent != "codex"; };
  EXPECT_EQ(state_of("machine", in, 1), R"(not_installed null)");
  in.disabled_agents = std::set<std::string>{"codex"};
  EXPECT_EQ(state_of("machine", in, 1), R"(skipped "agent_disabled")");
  in.disabled_agents.reset();
  EXPECT_EQ(state_of("machine", in, 3), R"(skipped "agent_settings_unreadable")");
}

TEST_F(ChainHandlersTest, AReadyRowNamesItsAccountAndWhetherItIsPaid) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.chains = {Chain{.scope = ChainScope::project("team"),
                                  .executors = {agent("claude-code"), agent("codex", id(3))},
                                  .updated_at = 1},
                            Chain{.scope = ChainScope::project("calm"), .executors = {agent("codex")}, .updated_at = 2}};
              }).ok());
  EXPECT_EQ(rows("project:team", inputs()),
            "[" R"({"account_id":")" + id(1) + R"(","account_label":"Account 1","agent":"claude-code",)"
            R"("containment":"asks","name":"Claude Code","paid":false,"reason":null,"runner_kind":"claude-code",)"
            R"("state":"ready"},)"
            R"({"account_id":")" + id(3) + R"(","account_label":"Account 3","agent":"codex","containment":"asks",)"
            R"("name":"Codex CLI","paid":true,"reason":null,"runner_kind":"codex","state":"ready"}])");
  // In a subscriptions-only group the API-key account never serves.
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.erase(s.accounts.begin() + 1); }).ok());
  EXPECT_EQ(state_of("project:calm", inputs(), 0), R"(skipped "no_usable_account")");
}

// The listing's walks are the journal's records with their members sorted, as in any answer.
TEST_F(ChainHandlersTest, TheWalksComeWithTheirMembersSorted) {
  ASSERT_TRUE(record_fallback_walk(dir_.path(), build_fallback_walk(-7, kWorkflow, {{"codex", "not-installed"}},
                                                                    std::pair{std::string("hermes"), id(2)}))
                  .ok());
  ASSERT_TRUE(record_fallback_walk(dir_.path(), build_fallback_walk(9, kWorkflow, {}, std::nullopt)).ok());
  auto answer = run_chains(*store_, dir_.path(), op::Chains{}, inputs());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(text_of(*answer->find("walks")),
            R"([{"at":-7,"basis":"host-order","event":"runner-selected","passed_over":[{"agent":"codex",)"
            R"("detail":"not-installed","probe":"refused","runner_kind":"codex"}],"selected":{"account_id":")" + id(2) +
                R"(","agent":"hermes","runner_kind":"hermes","spawned":true},"unattended":true,"workflow":")" +
                kWorkflow + R"("},)"
            R"({"at":9,"basis":"host-order","event":"runner-exhausted","passed_over":[],"unattended":true,"workflow":")" +
                kWorkflow + R"("}])");
}

}  // namespace
}  // namespace lanternwick::testing
