#include "core/sessions/claude_agent_home.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/external/item_size.h"
#include "core/external/mcp_homes.h"
#include "core/external/sign_in_documents.h"
#include "core/sessions/person_files.h"
#include "tests/support/fixed_env.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::logged_count;
using testing::process_log_folder;
using testing::TempDir;

const std::vector<std::string> kClaudeItems(kClaudeHomeItems.begin(), kClaudeHomeItems.end());

bool is_link_to(const fs::path& link, const fs::path& source) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == source;
}

TEST(ClaudeAgentHome, LinksThePersonsItemsAndMovesOnlySkillsAndPluginsAside) {
  TempDir dir;
  const fs::path person = dir / "person";
  const fs::path home = dir / "home";
  for (const char* folder : {"skills", "commands", "agents", "hooks"}) fs::create_directories(person / folder);
  dir.write("person/CLAUDE.md", "mine");
  dir.write("person/plugins", "a file, not a folder");
  for (const char* folder : {"skills", "skills.before-lanternwick", "commands", "plugins", "elsewhere"}) {
    fs::create_directories(home / folder);
  }
  fs::create_symlink(dir / "elsewhere", home / "agents");
  fs::create_symlink(person / "hooks", home / "hooks");
  fs::create_symlink(dir / "stale", home / "output-styles");

  link_home_items(home, person, kClaudeItems);
  EXPECT_TRUE(is_link_to(home / "CLAUDE.md", person / "CLAUDE.md"));
  EXPECT_TRUE(is_link_to(home / "skills", person / "skills"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "skills.before-lanternwick-1")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "commands")));
  EXPECT_TRUE(is_link_to(home / "agents", person / "agents"));
  EXPECT_TRUE(is_link_to(home / "hooks", person / "hooks"));
  EXPECT_TRUE(is_link_to(home / "output-styles", dir / "stale"));  // the person has none: left as it was
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "plugins")));
}

TEST(ClaudeAgentHome, LinksNothingIntoThePersonsOwnFolderOrWithoutAFreeName) {
  TempDir dir;
  const fs::path person = dir / "person";
  fs::create_directories(person / "skills");
  fs::create_directory_symlink(person, dir / "same");
  link_home_items(dir / "same", person, kClaudeItems);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(person / "skills")));
  EXPECT_FALSE(fs::exists(person / "skills.before-lanternwick"));

  const fs::path home = dir / "home";
  fs::create_directories(home / "skills");
  fs::create_directories(home / "skills.before-lanternwick");
  for (int n = 1; n < 100; ++n) fs::create_directories(home / ("skills.before-lanternwick-" + std::to_string(n)));
  link_home_items(home, person, kClaudeItems);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "skills")));
}

TEST(ClaudeAgentHome, FolderTrustComesFromTheFirstReadableStateFile) {
  struct Case {
    const char* what;
    std::optional<std::string> inside;  // person/.claude.json
    std::optional<std::string> beside;  // the parent's .claude.json
    bool trusted;
  };
  const std::string trusts_parent = R"({"projects":{"/work":{"hasTrustDialogAccepted":true}}})";
  const Case cases[] = {
      {"a parent is trusted", std::nullopt, trusts_parent, true},
      {"the flag as a string", std::nullopt, R"({"projects":{"/work/repo":{"hasTrustDialogAccepted":"true"}}})", false},
      {"the first file decides", R"({"other":1})", trusts_parent, false},
      {"a broken first file is passed over", "{", trusts_parent, true},
      {"no file", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / ".claude");
    if (c.inside) dir.write(".claude/.claude.json", *c.inside);
    if (c.beside) dir.write(".claude.json", *c.beside);
    EXPECT_EQ(inherits_folder_trust("/work/repo/sub", dir / ".claude"), c.trusted) << c.what;
  }
}

TEST(ClaudeAgentHome, SettingsCarryNoSecretsAndFixTheHomesOwnSwitches) {
  TempDir dir;
  dir.write(
      "settings.json",
      R"({"apiKeyHelper":"x","primaryApiKey":"k","OAuthToken":"t","cookieJar":"c","Passwords":"p","env":{"A":"1"},)"
      R"("permissions":{"allow":["Bash"]},"hooks":{},"cleanupPeriodDays":30,"disableRemoteControl":false,)"
      R"("model":"sonnet"})");
  dir.write("claude-model.json", R"({"schema":"claude-model/1","model":"opus"})");
  json::Value settings = agent_settings_json(dir.path(), std::nullopt);
  add_claude_model_setting(dir.path().string(), settings);
  EXPECT_EQ(
      compact_json(settings),
      R"({"cleanupPeriodDays":30,"disableClaudeAiConnectors":true,"disableRemoteControl":true,"hooks":{},)"
      R"("model":"sonnet","permissions":{"allow":["Bash"]},"syncClaudeAiPlugins":false,"syncClaudeAiSkills":false})");

  json::Value fresh = agent_settings_json(std::nullopt, json::read_strict(R"({"B":"2"})").value());
  add_claude_model_setting(dir.path().string(), fresh);
  EXPECT_EQ(compact_json(fresh),
            R"({"cleanupPeriodDays":90,"disableClaudeAiConnectors":true,"disableRemoteControl":true,"env":{"B":"2"},)"
            R"("model":"opus","syncClaudeAiPlugins":false,"syncClaudeAiSkills":false})");

  std::string large = R"({"model":"x"})";
  large.resize(kPersonSettingsLimit + 1, ' ');
  dir.write("large.json", large);
  EXPECT_EQ(compact_json(read_filtered_settings(dir / "large.json", {})), "{}");
}

// The folders of a carry: the data folder, the person's Claude folder and the launch's home.
struct CarryFolders {
  CarryFolders() {
    fs::create_directories(person);
    fs::create_directories(home);
  }
  // The person's own MCP sign-in, fresh until `expires_at_ms`.
  void own_sign_in(int64_t expires_at_ms) {
    dir.write("person/.claude/.credentials.json",
              R"({"mcpOAuth":{"orvane|1":{"serverName":"orvane","serverUrl":"https://mcp.example.test/o",)"
              R"("accessToken":"access-own","refreshToken":"refresh-own","expiresAt":)" +
                  std::to_string(expires_at_ms) + "}}}");
  }
  TempDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  const fs::path person = fs::canonical(dir.path()) / "person" / ".claude";
  const fs::path home = data / "runtimes" / "claude-default";
};

TEST(ClaudeAgentHome, CarriesThePersonsMcpSignInsIntoTheHome) {
  CarryFolders folders;
  TempDir& dir = folders.dir;
  const fs::path &data = folders.data, &person = folders.person, &home = folders.home;
  const int64_t now_ms = 1'800'000'000'000;
  folders.own_sign_in(now_ms + 3'600'000);
  const auto env = testing::env_with({{"HOME", dir.path().string()}, {"CLAUDE_CONFIG_DIR", person.string()}});

  McpCarryOutcome outcome = carry_mcp_sign_ins(data.string(), home, now_ms, "1.0", env);
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.carried, 1);
  const std::string carried = TempDir::read(home / ".credentials.json");
  EXPECT_NE(carried.find("access-own"), std::string::npos);
  EXPECT_EQ(carried.find("refresh-own"), std::string::npos);

  // The time counts in whole seconds: a sign-in fresh for the current second is carried even
  // when the milliseconds past it would put it inside the margin.
  fs::remove(home / ".credentials.json");
  const int64_t second = 1'800'000'000'000;
  folders.own_sign_in(second + kMcpFreshnessMarginMs + 100);
  EXPECT_EQ(carry_mcp_sign_ins(data.string(), home, second + 500, "1.0", env).carried, 1);

  dir.write("data/own-sign-in", "off\n");
  fs::remove(home / ".credentials.json");
  EXPECT_EQ(carry_mcp_sign_ins(data.string(), home, now_ms, "1.0", env).carried, 0);
}

// A home whose document one more carried sign-in takes past what its reader takes, with nothing
// to drop (every entry holds a credential), is remembered as a refused launch copy; the next carry
// that writes forgets it, and only it.
TEST(ClaudeAgentHome, AHomeTooLargeForTheCarryIsNoticedUntilACarrySucceeds) {
  process_log_folder();
  CarryFolders folders;
  TempDir& dir = folders.dir;
  const fs::path &data = folders.data, &person = folders.person, &home = folders.home;
  const int64_t now_ms = 1'800'000'000'750;
  folders.own_sign_in(now_ms + 3'600'000);
  std::string full = R"({"mcpOAuth":{)";
  for (int i = 100000; full.size() + 40 < kCredentialLimit - 60; ++i) {
    full += (i == 100000 ? "\"tok-" : ",\"tok-") + std::to_string(i) + R"(":{"accessToken":"t"})";
  }
  full += "}}";
  dir.write("data/runtimes/claude-default/.credentials.json", full);
  const std::string ordinary = R"({"item":"ordinary","during":"switch","at":5,"version":"1.0"})";
  dir.write(std::string("data/") + kKeychainTooLargeFile, R"({"items":[)" + ordinary + "]}");
  const auto env = testing::env_with({{"HOME", dir.path().string()}, {"CLAUDE_CONFIG_DIR", person.string()}});
  const size_t too_large = logged_count({R"("mcp_sign_ins")", R"("error":"too_large")"});
  const size_t noticed = logged_count({R"("keychain_too_large")", R"("item":"launch")", R"("during":"launch_copy")"});

  const McpCarryOutcome refused = carry_mcp_sign_ins(data.string(), home, now_ms, "1.0", env);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(TempDir::read(home / ".credentials.json"), full);
  const std::string launch = R"({"item":"launch","during":"launch_copy","at":1800000000,"version":"1.0"})";
  EXPECT_EQ(TempDir::read(data / kKeychainTooLargeFile), R"({"items":[)" + ordinary + "," + launch + "]}");
  EXPECT_EQ(logged_count({R"("mcp_sign_ins")", R"("error":"too_large")"}), too_large + 1);
  EXPECT_EQ(logged_count({R"("keychain_too_large")", R"("item":"launch")", R"("during":"launch_copy")"}),
            noticed + 1);

  // Any other failure is a failed write, and no notice.
  const size_t write = logged_count({R"("mcp_sign_ins")", R"("error":"write")"});
  fs::remove_all(home);
  EXPECT_TRUE(carry_mcp_sign_ins(data.string(), home, now_ms, "1.0", env).failed);
  EXPECT_EQ(logged_count({R"("mcp_sign_ins")", R"("error":"write")"}), write + 1);
  EXPECT_EQ(read_keychain_too_large(data).size(), 2u);

  fs::create_directories(home);
  EXPECT_EQ(carry_mcp_sign_ins(data.string(), home, now_ms, "1.0", env).carried, 1);
  EXPECT_EQ(TempDir::read(data / kKeychainTooLargeFile), R"({"items":[)" + ordinary + "]}");
}

}  // namespace
}  // namespace lanternwick
