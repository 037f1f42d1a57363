// The agent a dispatched session starts with, from the settings file and the installed programs.
#include "core/agents/dispatch_agent.h"

#include <gtest/gtest.h>

#include "tests/core/agents/agent_programs_fixture.h"

namespace lanternwick {
namespace {

DispatchChoice chosen(const char* agent) { return DispatchChoice{agent, ""}; }
DispatchChoice refused(std::optional<std::string> agent, const char* reason) {
  return DispatchChoice{std::move(agent), reason};
}

TEST(DispatchAgent, ChoosesFromSettingsAndPrograms) {
  const struct {
    const char* settings;  // null: no file
    std::initializer_list<const char*> installed;
    DispatchChoice expected;
  } cases[] = {
      {nullptr, {"claude", "codex"}, chosen("claude-code")},
      {nullptr, {"codex"}, chosen("codex")},
      {nullptr, {}, refused(std::nullopt, "no_agent")},
      {R"({"default":null,"disabled":["claude-code"]})", {"claude", "codex"}, chosen("codex")},
      {R"({"default":null,"disabled":["claude-code","codex"]})", {"claude", "codex"}, refused(std::nullopt, "no_agent")},
      // A stored default is not looked for here: the dispatch refuses a missing program later.
      {R"({"default":"codex","disabled":[]})", {}, chosen("codex")},
      {R"({"default":"claude-code","disabled":[]})", {"codex"}, chosen("claude-code")},
      {R"({"default":"kimi-code","disabled":[]})", {"claude", "codex"}, refused("kimi-code", "permission_mode")},
      {R"({"default":"hermes","disabled":[]})", {"claude"}, refused("hermes", "permission_mode")},
      {R"({"default":"claude-code","disabled":["claude-code"]})", {"claude"}, refused("claude-code", "no_agent")},
      {"not json", {"claude", "codex"}, refused(std::nullopt, "no_agent")},
  };
  for (const auto& c : cases) {
    testing::AgentPrograms place;
    place.install(c.installed);
    if (c.settings) place.write_settings(c.settings);
    const DispatchChoice choice = choose_dispatch_agent(place.data(), place.env());
    const char* label = c.settings ? c.settings : "no file";
    EXPECT_EQ(choice.agent, c.expected.agent) << label;
    EXPECT_EQ(choice.refusal, c.expected.refusal) << label;
  }
}

TEST(DispatchAgent, CodexFlagOnlyForChosenCodex) {
  EXPECT_TRUE(chosen("codex").codex());
  EXPECT_FALSE(chosen("claude-code").codex());
  EXPECT_FALSE(refused("codex", "no_agent").codex());
}

}  // namespace
}  // namespace lanternwick
