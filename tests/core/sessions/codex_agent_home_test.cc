#include "core/sessions/codex_agent_home.h"

#include <gtest/gtest.h>

#include "base/toml_text.h"
#include "core/files/data_folder.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CodexAgentHome, HookTrustIsRepeatedForTheHomesLinkOnly) {
  TempDir dir;
  const fs::path person = dir / "codex";
  const fs::path home = dir / "home";
  fs::create_directories(person);
  fs::create_directories(home);
  dir.write("codex/hooks.json", "{}");
  const std::string source = (person / "hooks.json").string();
  dir.write("codex/config.toml", "[hooks.state.\"" + source +
                                     ":pre:0\"]\nenabled = true\ntrusted_hash = \"h1\"\nother = 1\n"
                                     "[hooks.state.\"" +
                                     source +
                                     ":post:0\"]\nenabled = \"true\"\ntrusted_hash = \"h2\"\n"
                                     "[hooks.state.\"" +
                                     source +
                                     ":stop:0\"]\nenabled = true\ntrusted_content_hash = \"c3\"\n"
                                     "[hooks.state.\"/elsewhere/hooks.json:pre:0\"]\ntrusted_hash = \"h4\"\n");

  EXPECT_EQ(codex_hook_trust(home, person), "");  // no link in the home yet
  dir.write("home/hooks.json", "{}");
  EXPECT_EQ(codex_hook_trust(home, person), "");  // a real file
  fs::remove(home / "hooks.json");
  fs::create_symlink(person / "hooks.json", home / "hooks.json");

  std::optional<toml::table> carried = parse_toml(codex_hook_trust(home, person));
  ASSERT_TRUE(carried);
  const toml::table* state = (*carried)["hooks"]["state"].as_table();
  ASSERT_NE(state, nullptr);
  const std::string target = (home / "hooks.json").string();
  ASSERT_EQ(state->size(), 2u);
  const toml::table* pre = (*state)[target + ":pre:0"].as_table();
  const toml::table* post = (*state)[target + ":post:0"].as_table();
  ASSERT_TRUE(pre && post);
  EXPECT_EQ(pre->size(), 2u);  // "other" left out
  EXPECT_EQ((*pre)["enabled"].value<bool>(), true);
  EXPECT_EQ((*pre)["trusted_hash"].value<std::string>(), "h1");
  EXPECT_FALSE(post->contains("enabled"));
  EXPECT_EQ((*post)["trusted_hash"].value<std::string>(), "h2");
}

TEST(CodexAgentHome, OwnOrvaneServerIsALocalProgramOnly) {
  struct Case {
    const char* what;
    Provider agent;
    std::string file;
    std::optional<OwnMcpCommand> own;
  };
  const Case cases[] = {
      {"codex entry", Provider::codex,
       "[mcp_servers.orvane]\ncommand = \"/opt/orvane/mcp\"\nargs = [\"serve\", \"--quiet\"]\n",
       OwnMcpCommand{"/opt/orvane/mcp", {"serve", "--quiet"}}},
      {"codex entry with url", Provider::codex,
       "[mcp_servers.orvane]\ncommand = \"/opt/orvane/mcp\"\nurl = \"https://x.test\"\n", std::nullopt},
      {"codex entry disabled", Provider::codex, "[mcp_servers.orvane]\ncommand = \"/o\"\nenabled = false\n",
       std::nullopt},
      {"codex arguments not texts", Provider::codex, "[mcp_servers.orvane]\ncommand = \"/o\"\nargs = [1]\n",
       std::nullopt},
      {"claude entry without type or args", Provider::claude, R"({"mcpServers":{"orvane":{"command":"/o"}}})",
       OwnMcpCommand{"/o", {}}},
      {"claude sse entry", Provider::claude, R"({"mcpServers":{"orvane":{"type":"sse","command":"/o","args":[]}}})",
       std::nullopt},
      {"claude number argument", Provider::claude, R"({"mcpServers":{"orvane":{"command":"/o","args":[2]}}})",
       std::nullopt},
      {"claude bare program name", Provider::claude, R"({"mcpServers":{"orvane":{"command":"orvane"}}})", std::nullopt},
      {"claude state that is no object", Provider::claude, R"("")", std::nullopt},
      {"claude state that is a list", Provider::claude, "[]", std::nullopt},
      {"claude servers that are no object", Provider::claude, R"({"mcpServers":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir home;
    fs::create_directories(home / ".codex");
    home.write(c.agent == Provider::codex ? ".codex/config.toml" : ".claude.json", c.file);
    const auto env = testing::env_with({{"HOME", home.path().string()}});
    EXPECT_EQ(own_mcp_command(c.agent, env), c.own) << c.what;
  }

  // A configured folder outside the default data folder is read instead of HOME.
  TempDir home;
  fs::create_directories(home / "config");
  home.write(".claude.json", R"({"mcpServers":{"orvane":{"command":"/from/home"}}})");
  home.write("config/.claude.json", R"({"mcpServers":{"orvane":{"command":"/from/config"}}})");
  const auto env =
      testing::env_with({{"HOME", home.path().string()}, {"CLAUDE_CONFIG_DIR", (home / "config").string()}});
  EXPECT_EQ(own_mcp_command(Provider::claude, env), (OwnMcpCommand{"/from/config", {}}));
  // One inside the default data folder is one of this program's own homes, whichever data folder
  // the launch uses.
  const fs::path own_home =
      *default_data_dir(testing::env_with({{"HOME", home.path().string()}})) / "homes" / "a1";
  fs::create_directories(own_home);
  home.write((own_home.lexically_relative(home.path()) / ".claude.json").string(),
             R"({"mcpServers":{"orvane":{"command":"/from/own-home"}}})");
  const auto inside = testing::env_with({{"HOME", home.path().string()}, {"CLAUDE_CONFIG_DIR", own_home.string()}});
  EXPECT_EQ(own_mcp_command(Provider::claude, inside), (OwnMcpCommand{"/from/home", {}}));
  EXPECT_EQ(own_mcp_command(Provider::claude, testing::env_with({})), std::nullopt);

  // An empty HOME still lets a configured folder be read; without one there is no folder.
  home.write("config/config.toml", "[mcp_servers.orvane]\ncommand = \"/from/codex-home\"\n");
  const auto empty_home = testing::env_with(
      {{"HOME", ""}, {"CODEX_HOME", (home / "config").string()}, {"CLAUDE_CONFIG_DIR", (home / "config").string()}});
  EXPECT_EQ(own_mcp_command(Provider::codex, empty_home), (OwnMcpCommand{"/from/codex-home", {}}));
  EXPECT_EQ(own_mcp_command(Provider::claude, empty_home), (OwnMcpCommand{"/from/config", {}}));
  EXPECT_EQ(own_mcp_command(Provider::claude, testing::env_with({{"HOME", ""}})), std::nullopt);

  // A HOME that is not valid UTF-8 names no folder of the person's.
  const fs::path odd = home / "odd\xff";
  fs::create_directories(odd);
  home.write("odd\xff/.claude.json", R"({"mcpServers":{"orvane":{"command":"/from/odd"}}})");
  EXPECT_EQ(own_mcp_command(Provider::claude, testing::env_with({{"HOME", odd.string()}})),
            std::nullopt);
}

}  // namespace
}  // namespace lanternwick
