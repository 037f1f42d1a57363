// The person's changes to the agent settings and the default-agent check: the file each change
// leaves, the refusals in their order, and a damaged file that no change overwrites.
#include "core/agents/agent_settings_changes.h"

#include <gtest/gtest.h>

#include "tests/core/agents/agent_programs_fixture.h"

namespace lanternwick {
namespace {

namespace message = agent_settings_message;
using testing::AgentPrograms;

constexpr char kDamaged[] = R"({"default":"codex","default":"codex"})";

TEST(AgentSettingsChanges, HandoverAgents) {
  for (const char* agent : {"claude-code", "codex", "kimi-code", "hermes", "opencode"}) {
    EXPECT_TRUE(is_handover_agent(agent)) << agent;
  }
  for (const char* agent : {"Codex", "cursor-cli", "", "claude"}) EXPECT_FALSE(is_handover_agent(agent)) << agent;
}

TEST(AgentSettingsChanges, EnableAndDisable) {
  AgentPrograms place;
  place.write_settings(R"({"default":"codex","disabled":["opencode"]})");

  // Switching the default agent off clears the default in the same write.
  Result<AgentSettings> off = set_agent_enabled(place.data(), "codex", false);
  ASSERT_TRUE(off.ok()) << off.message();
  EXPECT_EQ(off->default_agent, std::nullopt);
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":["codex","opencode"]})");

  // Twice off keeps the id once; the list stays sorted.
  ASSERT_TRUE(set_agent_enabled(place.data(), "aider", false).ok());
  ASSERT_TRUE(set_agent_enabled(place.data(), "codex", false).ok());
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":["aider","codex","opencode"]})");

  // Switching on needs neither installation nor handover; one never switched off changes nothing.
  ASSERT_TRUE(set_agent_enabled(place.data(), "aider", true).ok());
  ASSERT_TRUE(set_agent_enabled(place.data(), "goose", true).ok());
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":["codex","opencode"]})");
}

TEST(AgentSettingsChanges, EnableRefusals) {
  AgentPrograms place;
  // The catalog is checked first, by exact id: runner names are not catalog ids.
  for (const char* id : {"cursor-agent", "Codex", ""}) {
    EXPECT_EQ(set_agent_enabled(place.data(), id, false).message(), message::kNotInCatalog) << id;
  }
  EXPECT_FALSE(place.settings_exist());

  place.write_settings(kDamaged);
  EXPECT_EQ(set_agent_enabled(place.data(), "nope", false).message(), message::kNotInCatalog);
  EXPECT_EQ(set_agent_enabled(place.data(), "codex", false).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(place.settings_text(), kDamaged);
}

TEST(AgentSettingsChanges, DefaultAgentCheckOrder) {
  const struct {
    const char* agent;
    const char* settings;  // null: no file
    std::initializer_list<const char*> installed;
    const char* message;   // null: accepted
  } cases[] = {
      {"codex", nullptr, {"codex"}, nullptr},
      {"kimi-code", nullptr, {"kimi"}, nullptr},
      {"nope", kDamaged, {}, message::kNotInCatalog},
      // Handing work is checked before the settings are read and before installation.
      {"aider", kDamaged, {}, message::kCannotHandOver},
      {"aider", nullptr, {"aider"}, message::kCannotHandOver},
      {"codex", kDamaged, {"codex"}, kAgentSettingsUnreadable},
      {"codex", R"({"disabled":["codex"]})", {"codex"}, message::kDisabled},
      {"codex", R"({"disabled":["codex"]})", {}, message::kDisabled},
      {"hermes", nullptr, {"codex"}, message::kNotInstalled},
  };
  for (const auto& c : cases) {
    AgentPrograms place;
    place.install(c.installed);
    if (c.settings) place.write_settings(c.settings);
    Status checked = check_default_agent(place.data(), c.agent, place.env());
    if (c.message) {
      EXPECT_EQ(checked.ok() ? "" : checked.message(), c.message) << c.agent;
    } else {
      EXPECT_TRUE(checked.ok()) << c.agent << ": " << checked.message();
    }
  }
}

TEST(AgentSettingsChanges, SetAndClearDefault) {
  AgentPrograms place;
  place.install({"claude"});
  Result<AgentSettings> set = set_default_agent(place.data(), "claude-code", place.env());
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(place.settings_text(), R"({"default":"claude-code","disabled":[]})");

  EXPECT_EQ(set_default_agent(place.data(), "aider", place.env()).message(), message::kCannotHandOver);
  EXPECT_EQ(set_default_agent(place.data(), "codex", place.env()).message(), message::kNotInstalled);
  EXPECT_EQ(place.settings_text(), R"({"default":"claude-code","disabled":[]})");

  // Clearing takes no check, even of a default the catalog no longer has.
  place.write_settings(R"({"default":"retired-agent","disabled":[],"permissions":"ask"})");
  ASSERT_TRUE(set_default_agent(place.data(), std::nullopt, place.env()).ok());
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":[],"permissions":"ask"})");

  // A damaged file answers before any check of the agent, unlike the default agent's own check
  // (continuing a session); the file stays as it is.
  place.write_settings(kDamaged);
  EXPECT_EQ(set_default_agent(place.data(), "nope", place.env()).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(set_default_agent(place.data(), "aider", place.env()).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(set_default_agent(place.data(), "codex", place.env()).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(set_default_agent(place.data(), std::nullopt, place.env()).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(place.settings_text(), kDamaged);
}

TEST(AgentSettingsChanges, Permissions) {
  AgentPrograms place;
  ASSERT_TRUE(set_agent_permissions(place.data(), "ask").ok());
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":[],"permissions":"ask"})");
  for (const char* mode : {"Ask", " ask", "bypass ", "BYPASS", "", "full"}) {
    EXPECT_EQ(set_agent_permissions(place.data(), mode).message(), message::kChooseMode) << mode;
  }
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":[],"permissions":"ask"})");
  ASSERT_TRUE(set_agent_permissions(place.data(), "bypass").ok());
  EXPECT_EQ(place.settings_text(), R"({"default":null,"disabled":[]})");

  place.write_settings(kDamaged);
  EXPECT_EQ(set_agent_permissions(place.data(), "Ask").message(), kAgentSettingsUnreadable);
  EXPECT_EQ(place.settings_text(), kDamaged);
}

}  // namespace
}  // namespace lanternwick
