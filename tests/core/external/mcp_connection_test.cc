// Whether the agents' own configuration registers the lanternwick MCP server, read from their
// files with their size limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/external/mcp_connection.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(McpConnection, ClaudeJsonThenSettingsPlugins) {
  const struct {
    std::string claude_json;  // empty: no file
    std::string settings;     // empty: no file
    bool connected;
  } cases[] = {
      {R"({"mcpServers":{"lanternwick":{"command":"lanternwick","args":["mcp"]}}})", "", true},
      {R"({"mcpServers":{"lanternwick":"lanternwick mcp"}})", "", false},
      {R"({"mcpServers":{"lanternwick":"lanternwick mcp"}})", R"({"enabledPlugins":{"lanternwick@market":true}})", true},
      {"", R"({"enabledPlugins":{"lanternwick@market":false}})", false},
      {"", R"({"enabledPlugins":{"lanternwick":true}})", false},
      {"{not json", "", false},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    if (!c.claude_json.empty()) home.write(".claude.json", c.claude_json);
    if (!c.settings.empty()) {
      fs::create_directories(home / ".claude");
      home.write(".claude/settings.json", c.settings);
    }
    EXPECT_EQ(is_mcp_connected(McpAgent::claude, home.path(), std::nullopt), c.connected) << c.claude_json << c.settings;
  }
}

TEST(McpConnection, ClaudeJsonPastItsLimitIsNotRead) {
  testing::TempDir home;
  const std::string entry = R"({"mcpServers":{"lanternwick":{}},"pad":")";
  const auto write_of_size = [&](size_t size) {
    std::ofstream out(home / ".claude.json", std::ios::trunc);
    out << entry << std::string(size - entry.size() - 2, 'x') << "\"}";
  };
  write_of_size(size_t{32} << 20);
  EXPECT_TRUE(is_mcp_connected(McpAgent::claude, home.path(), std::nullopt));
  write_of_size((size_t{32} << 20) + 1);
  EXPECT_FALSE(is_mcp_connected(McpAgent::claude, home.path(), std::nullopt));
  EXPECT_FALSE(read_json_capped(home / ".claude.json", size_t{32} << 20));
}

TEST(McpConnection, CodexConfigInItsHome) {
  testing::TempDir home;
  fs::create_directories(home / ".codex");
  home.write(".codex/config.toml", "[mcp_servers.lanternwick]\ncommand = \"lanternwick\"\n");
  EXPECT_TRUE(is_mcp_connected(McpAgent::codex, home.path(), std::nullopt));
  // CODEX_HOME names the home even when it has no configuration.
  fs::create_directories(home / "elsewhere");
  EXPECT_FALSE(is_mcp_connected(McpAgent::codex, home.path(), home / "elsewhere"));
  home.write("elsewhere/config.toml", "mcp_servers = { lanternwick = \"x\" }\n");
  EXPECT_FALSE(is_mcp_connected(McpAgent::codex, home.path(), home / "elsewhere"));
  home.write("elsewhere/config.toml", "not = [toml\n");
  EXPECT_FALSE(is_mcp_connected(McpAgent::codex, home.path(), home / "elsewhere"));
}

}  // namespace
}  // namespace lanternwick
