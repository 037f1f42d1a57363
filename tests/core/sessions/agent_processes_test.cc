#include "core/sessions/agent_processes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lanternwick {
namespace {

TEST(AgentProcesses, ProgramsThatAreAgents) {
  const struct {
    const char* path;
    std::optional<std::string_view> agent;
  } cases[] = {
      {"/usr/local/bin/claude", "claude-code"},
      {"/opt/tools/claude.exe", "claude-code"},
      {"/Users/x/.local/share/claude/versions/2.0.1/cli", "claude-code"},
      {"/lib/node_modules/@anthropic-ai/claude-code/cli.js", "claude-code"},
      {"/opt/homebrew/bin/codex", "codex"},
      {"/opt/homebrew/bin/codex-cli", std::nullopt},
      {"/Applications/Claude.app/Contents/MacOS/Claude", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_of_program(c.path), c.agent) << c.path;
}

}  // namespace
}  // namespace lanternwick
