// Fallback chains through the real tool: `set_chain` with the preset, renamed and refused agents,
// and `chains` with its presets, the chain that applies and each executor's readiness on a PATH
// that holds only the stand-ins of Claude Code, Codex and Kimi Code (a program folder of the test's own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

constexpr char kWorkflow[] = "wf_0123456789abcdef";

class Chains : public testing::Tool {
 protected:
  Chains() { use_only_stand_ins({"claude", "codex", "kimi"}); }

  std::string text(const json::Value& v) { return json::write_value(v); }

  void write_spend_file(const std::string& content) {
    const auto path = std::filesystem::path(data()) / "spend.json";
    std::ofstream(path, std::ios::trunc) << content;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The readiness row of `agent` in the chain labelled `label`.
  json::Value row(const json::Value& chains, const std::string& label, const std::string& agent) {
    const json::Value* rows = chains.find("readiness")->find(label);
    if (!rows) return {};
    for (const auto& r : rows->items()) {
      if (r.find("agent")->as_string() == agent) return r;
    }
    return {};
  }
};

TEST_F(Chains, SetChainStoresThePresetAndRefusesWhatCannotTakeOver) {
  const json::Value stored = op(R"({"operation":"set_chain","scope":{"kind":"machine"},"preset":"subscriptions-first"})");
  const json::Value* chain = stored.find("chain");
  ASSERT_TRUE(chain && chain->is_object()) << text(stored);
  EXPECT_EQ(text(*chain->find("executors")),
            R"([{"agent":"claude-code"},{"agent":"codex"},{"agent":"kimi-code"},{"agent":"hermes"}])");
  EXPECT_EQ(text(*chain->find("scope")), R"({"kind":"machine"})");

  const json::Value renamed = op(std::string(R"({"operation":"set_chain","scope":{"kind":"workflow","id":")") +
                                 kWorkflow + R"("},"executors":[{"agent":"cursor-agent"},{"agent":"kiro"}]})");
  EXPECT_EQ(text(*renamed.find("chain")->find("executors")), R"([{"agent":"cursor-cli"},{"agent":"kiro-cli"}])");

  const std::string nine = R"({"agent":"codex"},{"agent":"claude-code"},{"agent":"hermes"},{"agent":"opencode"},)"
                           R"({"agent":"kimi-code"},{"agent":"goose"},{"agent":"amp"},{"agent":"crush"},)"
                           R"({"agent":"gemini-cli"})";
  const std::string long_agent(50, 'x');
  struct Case {
    std::string operation, message;
  };
  const Case cases[] = {
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[{"agent":"aider"}]})",
       "aider cannot take over a workflow: an agent in a chain loads MCP servers and takes a prompt without a person "
       "(lanternwick agents list)."},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[{"agent":"zed"}]})",
       "zed cannot take over a workflow: an agent in a chain loads MCP servers and takes a prompt without a person "
       "(lanternwick agents list)."},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[{"agent":")" + long_agent + R"("}]})",
       std::string(40, 'x') + " cannot take over a workflow: an agent in a chain loads MCP servers and takes a "
                              "prompt without a person (lanternwick agents list)."},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[)" + nine + "]}",
       "A chain holds at most 8 agents."},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"preset":"subscriptions-first",)"
       R"("executors":[{"agent":"codex"}]})",
       "Give a preset or a list of agents, not both."},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"preset":"everything"})", "Unknown preset."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.operation), c.message + "\n") << c.operation;

  // The refusals changed nothing: the machine chain is still the preset.
  const json::Value listed = op(R"({"operation":"chains"})");
  EXPECT_EQ(text(*listed.find("chains")->items()[0].find("executors")),
            R"([{"agent":"claude-code"},{"agent":"codex"},{"agent":"kimi-code"},{"agent":"hermes"}])");
}

TEST_F(Chains, ChainsShowsPresetsTheEffectiveChainAndReadiness) {
  const json::Value empty = op(R"({"operation":"chains"})");
  EXPECT_EQ(text(*empty.find("readiness")), "{}");
  EXPECT_EQ(text(*empty.find("presets")),
            R"([{"agents":[{"agent":"claude-code","name":"Claude Code"},{"agent":"codex","name":"Codex CLI"},)"
            R"({"agent":"kimi-code","name":"Kimi Code CLI"},{"agent":"hermes","name":"Hermes Agent"}],)"
            R"("id":"subscriptions-first"}])");
  EXPECT_TRUE(empty.find("effective")->is_null());

  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const json::Value added = answer(tool({"op", "-"}, testing::add_operation("Work", testing::kClaudeSignIn)));
  const std::string account = added.find("id")->as_string();
  op(R"({"operation":"set_chain","scope":{"kind":"machine"},"preset":"subscriptions-first"})");
  op(std::string(R"({"operation":"set_chain","scope":{"kind":"workflow","id":")") + kWorkflow +
     R"("},"executors":[{"agent":"hermes","key":"proj/env/OPENROUTER"},{"agent":"gemini-cli"}]})");

  const json::Value chains = op(R"({"operation":"chains","pool":"default"})");
  EXPECT_EQ(text(*chains.find("effective")), text(chains.find("chains")->items()[0]));
  EXPECT_FALSE(chains.find("limits_known")->as_bool());
  EXPECT_FALSE(chains.find("ceilings_unreadable")->as_bool());
  EXPECT_TRUE(chains.find("last_handover")->is_null());
  EXPECT_EQ(text(*chains.find("walks")), "[]");

  EXPECT_EQ(text(row(chains, "machine", "claude-code")),
            R"({"account_id":")" + account + R"(","account_label":"Work","agent":"claude-code",)"
            R"("containment":"asks","name":"Claude Code","paid":false,"reason":null,"runner_kind":"claude-code",)"
            R"("state":"ready"})");
  EXPECT_EQ(text(row(chains, "machine", "codex")),
            R"({"agent":"codex","containment":"asks","name":"Codex CLI","paid":false,)"
            R"("reason":"no_usable_account","runner_kind":"codex","state":"skipped"})");
  EXPECT_EQ(text(row(chains, "machine", "kimi-code")),
            R"({"agent":"kimi-code","containment":"none","name":"Kimi Code CLI","paid":false,)"
            R"("reason":"no_usable_account","runner_kind":"kimi-code","state":"skipped"})");
  EXPECT_EQ(text(row(chains, "machine", "hermes")),
            R"({"agent":"hermes","containment":"none","name":"Hermes Agent","paid":false,"reason":null,)"
            R"("runner_kind":"hermes","state":"not_installed"})");
  const std::string workflow = std::string("workflow:") + kWorkflow;
  EXPECT_EQ(text(row(chains, workflow, "hermes")),
            R"({"agent":"hermes","containment":"none","key":"proj/env/OPENROUTER","name":"Hermes Agent",)"
            R"("paid":false,"reason":"key_pinned","runner_kind":"hermes","state":"not_automatic"})");
  EXPECT_EQ(text(*row(chains, workflow, "gemini-cli").find("reason")), R"("agent_not_automatic_yet")");

  // The workflow's own chain applies to it.
  const json::Value for_workflow = op(std::string(R"({"operation":"chains","workflow":")") + kWorkflow + R"("})");
  EXPECT_EQ(text(*for_workflow.find("effective")), text(chains.find("chains")->items()[1]));
}

TEST_F(Chains, SpendFileGivesTheLastHandoverOrSaysItIsUnreadable) {
  op(R"({"operation":"chains"})");  // makes the data folder
  write_spend_file(std::string(R"({"version":1,"last_handover":{"at":5,"workflow":")") + kWorkflow +
                   R"(","outcome":"handed_over","skipped":[{"agent":"codex","reason":"no_usable_account"}]}})");
  const json::Value read = op(R"({"operation":"chains"})");
  EXPECT_FALSE(read.find("ceilings_unreadable")->as_bool());
  EXPECT_EQ(text(*read.find("last_handover")),
            std::string(R"({"at":5,"outcome":"handed_over","skipped":[{"agent":"codex","reason":"no_usable_account"}],)"
                        R"("workflow":")") + kWorkflow + R"("})");

  write_spend_file("{\"version\":1,");
  const json::Value unreadable = op(R"({"operation":"chains"})");
  EXPECT_TRUE(unreadable.find("ceilings_unreadable")->as_bool());
  EXPECT_TRUE(unreadable.find("last_handover")->is_null());
}

TEST_F(Chains, AgentSettingsAndSubscriptionsOnlyGroupsShapeTheChains) {
  op(R"({"operation":"set_chain","scope":{"kind":"machine"},"preset":"subscriptions-first"})");
  const auto settings = std::filesystem::path(data()) / "agents-settings.json";
  std::ofstream(settings, std::ios::trunc) << R"({"default":null,"disabled":["codex"]})";
  std::filesystem::permissions(settings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(text(*row(op(R"({"operation":"chains"})"), "machine", "codex").find("reason")), R"("agent_disabled")");
  std::ofstream(settings, std::ios::trunc) << "[";
  const json::Value unreadable = op(R"({"operation":"chains"})");
  for (const auto& r : unreadable.find("readiness")->find("machine")->items()) {
    EXPECT_EQ(text(*r.find("reason")), R"("agent_settings_unreadable")") << text(r);
  }

  // A group on subscriptions only refuses a chain step that spends tokens, and says so in the log.
  testing::TempDir work;
  std::filesystem::create_directories(work / "team");
  op(R"({"operation":"save_project","name":"Team","folders":[")" +
     std::filesystem::canonical(work / "team").string() + R"("],"account_ids":[]})");
  op(R"({"operation":"set_subscriptions_only","pool":"team","on":true})");
  EXPECT_EQ(refusal(R"({"operation":"set_chain","scope":{"kind":"project","pool":"team"},)"
                    R"("executors":[{"agent":"codex"},{"agent":"hermes"}]})"),
            "This group runs on subscriptions only, so a route that spends tokens (Hermes, OpenCode, another agent, a "
            "paid key or an API-key account) is refused. Choose a subscription, or turn the group's "
            "subscriptions-only setting off.\n");
  EXPECT_NE(log().find("chain_set"), std::string::npos) << log();
  const json::Value team = op(R"({"operation":"set_chain","scope":{"kind":"project","pool":"team"},)"
                              R"("executors":[{"agent":"codex"}]})");
  EXPECT_EQ(text(*team.find("chain")->find("scope")), R"({"kind":"project","pool":"team"})");
  // The folder's group picks the group's chain.
  const json::Value for_folder = op(R"({"operation":"chains","folder":")" +
                                    std::filesystem::canonical(work / "team").string() + R"("})");
  EXPECT_EQ(text(*for_folder.find("effective")->find("scope")), R"({"kind":"project","pool":"team"})");
  EXPECT_EQ(text(*for_folder.find("subscriptions_only")), R"(["team"])");
}

TEST_F(Chains, TheRunningServiceKnowsTheLimits) {
  op(R"({"operation":"set_chain","scope":{"kind":"machine"},"preset":"subscriptions-first"})");
  auto owner = serve();
  const json::Value served = op(R"({"operation":"chains"})");
  EXPECT_TRUE(served.find("limits_known")->as_bool());
  EXPECT_EQ(text(*row(served, "machine", "hermes").find("state")), R"("not_installed")");
}

}  // namespace
}  // namespace lanternwick
