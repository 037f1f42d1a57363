#include "core/external/sign_in_locations.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SignInLocations, ClaudeFolderSettingsAndVariables) {
  TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  const std::string named = home + "/named";
  fs::create_directories(named);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string folder;    // empty: refused
    std::string settings;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"unset", {}, home + "/.claude", home + "/.claude.json", ""},
      {"empty", {{"CLAUDE_CONFIG_DIR", ""}}, home + "/.claude", home + "/.claude.json", ""},
      {"named", {{"CLAUDE_CONFIG_DIR", named}}, named, named + "/.claude.json", ""},
      {"relative", {{"CLAUDE_CONFIG_DIR", "named"}}, "", "", location_message::kNotAbsolute},
      {"secure storage alone", {{"CLAUDE_SECURESTORAGE_CONFIG_DIR", named}}, "", "", location_message::kSecureStorageElsewhere},
      {"secure storage the same", {{"CLAUDE_CONFIG_DIR", named}, {"CLAUDE_SECURESTORAGE_CONFIG_DIR", named}}, named,
       named + "/.claude.json", ""},
      {"secure storage with a slash",
       {{"CLAUDE_CONFIG_DIR", named}, {"CLAUDE_SECURESTORAGE_CONFIG_DIR", named + "/"}}, "", "",
       location_message::kSecureStorageElsewhere},
  };
  for (const Case& c : cases) {
    auto location = resolve_source_location(Provider::claude, std::nullopt, env_of(c.env), home, "person");
    if (c.folder.empty()) {
      EXPECT_EQ(location.message(), c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(location.ok()) << c.name << ": " << location.message();
    EXPECT_EQ(location->tool_folder, c.folder) << c.name;
    EXPECT_EQ(location->settings_path, c.settings) << c.name;
    EXPECT_FALSE(location->keychain_backed) << c.name;
  }
  // ".config.json" in the folder is the settings document when it exists, within its limit.
  std::ofstream(named + "/.config.json") << "{}";
  auto found = resolve_source_location(Provider::claude, std::nullopt, env_of({{"CLAUDE_CONFIG_DIR", named}}), home, "p");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->settings_path, named + "/.config.json");
  std::ofstream(named + "/.config.json") << std::string(1048577, ' ');
  EXPECT_EQ(resolve_source_location(Provider::claude, std::nullopt, env_of({{"CLAUDE_CONFIG_DIR", named}}), home, "p")
                .message(),
            "External sign-in unavailable or its files are unsafe.");
}

TEST(SignInLocations, CodexStoreModes) {
  TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  fs::create_directories(home + "/.codex");
  auto location = resolve_source_location(Provider::codex, std::nullopt, env_of({}), home, "person");
  ASSERT_TRUE(location.ok());
  EXPECT_EQ(location->settings_path, home + "/.codex/config.toml");
  struct Case {
    const char* config;
    std::string outcome;  // "absent", "bytes" or the failure
  };
  std::ofstream(home + "/.codex/auth.json") << R"({"tokens":{}})";
  for (const Case& c : {Case{"", "bytes"}, Case{"cli_auth_credentials_store = \"file\"", "bytes"},
                        Case{"cli_auth_credentials_store = 3", "bytes"},
                        Case{"cli_auth_credentials_store = [", location_message::kCodexConfigInvalid},
                        Case{"[.profiles]", location_message::kCodexConfigInvalid},
                        Case{"cli_auth_credentials_store = \"vault\"", location_message::kCodexStoreUnsupported},
                        Case{"cli_auth_credentials_store = \"keyring\"\n[features]\nsecret_auth_storage = true",
                             location_message::kCodexKeyringUnsupported}}) {
    std::ofstream(home + "/.codex/config.toml", std::ios::trunc) << c.config;
    auto read = read_codex_sign_in_document(*location);
    if (c.outcome == "bytes") {
      ASSERT_TRUE(read.ok()) << c.config << ": " << read.message();
      EXPECT_EQ(read->value_or(""), R"({"tokens":{}})") << c.config;
    } else {
      EXPECT_EQ(read.message(), c.outcome) << c.config;
    }
  }

  // Without any Secret Service, "auto" is Codex keeping its file; "keyring" cannot be read.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> kept_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  std::ofstream(home + "/.codex/config.toml", std::ios::trunc) << "cli_auth_credentials_store = \"auto\"";
  auto automatic = read_codex_sign_in_document(*location);
  std::ofstream(home + "/.codex/config.toml", std::ios::trunc) << "cli_auth_credentials_store = \"keyring\"";
  auto keyring = read_codex_sign_in_document(*location);
  if (kept_bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept_bus->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(automatic.ok()) << automatic.message();
  EXPECT_EQ(automatic->value_or(""), R"({"tokens":{}})");
  EXPECT_EQ(keyring.message(), "Keychain unavailable. Unlock it, then retry.");
}

TEST(SignInLocations, ClaudeSignInNeedsBothDocuments) {
  TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  fs::create_directories(home + "/.claude");
  auto location = resolve_source_location(Provider::claude, std::nullopt, env_of({}), home, "person");
  ASSERT_TRUE(location.ok());
  EXPECT_EQ(read_tool_sign_in(Provider::claude, *location).message(), location_message::kNoClaude);
  std::ofstream(home + "/.claude.json") << R"({"oauthAccount":{"accountUuid":"u","emailAddress":"e@x"}})";
  EXPECT_EQ(read_tool_sign_in(Provider::claude, *location).message(), location_message::kNoClaude);
  std::ofstream(home + "/.claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"t","refreshToken":"r"}})";
  auto read = read_tool_sign_in(Provider::claude, *location);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->identity.account_id, "u");
  EXPECT_EQ(read->label, "e@x");
}

}  // namespace
}  // namespace lanternwick
