#include "core/agents/full_access_preset.h"

#include <gtest/gtest.h>

#include "core/agents/agent_settings.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr uint32_t kPerson = 1000;
constexpr uint32_t kRoot = 0;

TEST(FullAccessPreset, OwnPermissionArgumentsTakePrecedence) {
  TempDir dir;
  struct Case {
    const char* agent;
    std::vector<std::string> own;
    bool applies;
  };
  const Case cases[] = {
      {"claude-code", {}, true},
      {"claude-code", {"--model", "opus"}, true},
      {"claude-code", {"--permission-mode=plan"}, false},
      {"claude-code", {"--permission-mode", "plan"}, false},
      {"codex", {"-s"}, false},
      {"codex", {"-sx"}, true},
      {"codex", {"--sandbox=read-only"}, false},
      {"gemini-cli", {}, false},
      {"no-such-agent", {}, false},
  };
  for (const Case& c : cases) {
    std::optional<FullAccess> preset = full_access_preset(dir.path().string(), c.agent, c.own, kPerson);
    EXPECT_EQ(preset.has_value(), c.applies) << c.agent << " " << (c.own.empty() ? "" : c.own.front());
    if (preset) {
      EXPECT_EQ(*preset, *find_full_access(c.agent));
    }
  }
  EXPECT_EQ(claude_full_access_args(dir.path().string(), kPerson),
            std::vector<std::string>{"--dangerously-skip-permissions"});
}

// Claude Code refuses its flag under root, so started by root it asks; the other agents keep
// their presets.
TEST(FullAccessPreset, ClaudeCodeAsksWhenRootStartsIt) {
  TempDir dir;
  EXPECT_FALSE(full_access_preset(dir.path().string(), "claude-code", {}, kRoot));
  EXPECT_TRUE(claude_full_access_args(dir.path().string(), kRoot).empty());
  for (const char* agent : {"codex", "hermes", "goose"}) {
    EXPECT_EQ(full_access_preset(dir.path().string(), agent, {}, kRoot), *find_full_access(agent)) << agent;
  }

  struct Case {
    const char* permissions;
    const char* agent;
    uint32_t user;
    std::optional<std::string> standing;
  };
  const Case cases[] = {
      {"bypass", "claude-code", kPerson, "bypass"},
      {"bypass", "claude-code", kRoot, "ask (running as root)"},
      {"ask", "claude-code", kRoot, "ask"},
      {"bypass", "codex", kRoot, "bypass"},
      {"bypass", "gemini-cli", kPerson, std::nullopt},
  };
  for (const Case& c : cases) {
    AgentSettings settings;
    settings.permissions = c.permissions;
    EXPECT_EQ(full_access_standing(settings, c.agent, c.user), c.standing) << c.agent << " " << c.user;
  }
}

// One choice for every agent: "ask" exactly removes every preset; other texts and unreadable
// settings leave them in force.
TEST(FullAccessPreset, PersonsAskChoiceRemovesEveryPreset) {
  struct Case {
    const char* file;
    bool applies;
  };
  const Case cases[] = {
      {R"({"permissions":"ask"})", false},
      {R"({"permissions":"Ask"})", true},
      {R"({})", true},
      {"{", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(kAgentSettingsFileName, c.file);
    for (const char* agent : {"claude-code", "codex", "goose"}) {
      EXPECT_EQ(full_access_preset(dir.path().string(), agent, {}, kPerson).has_value(), c.applies)
          << c.file << " " << agent;
    }
  }
  TempDir asking;
  asking.write(kAgentSettingsFileName, R"({"permissions":"ask"})");
  EXPECT_TRUE(claude_full_access_args(asking.path().string(), kPerson).empty());
}

}  // namespace
}  // namespace lanternwick
