// A Kimi Code home tells its region and credentials file from "config.toml", the "region" file or
// its layout; ids that are no canonical UUID name no folder; files are read only when regular and
// small; and a session may start only on an account that is here, signed in, with readable MCP
// settings and a free launch folder.
#include "core/kimi/kimi_homes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/accounts/kimi_accounts.h"
#include "tests/support/build_paths.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string config_with(const std::string& oauth) {
  return "[providers.\"managed:kimi-code\".oauth]\n" + oauth;
}

TEST(KimiHomes, RefusesIdsThatAreNoCanonicalUuid) {
  const fs::path data = "/data";
  for (const char* bad : {"00000000-0000-4000-8000-00000000000A", "00000000000040008000000000000001", "sessions",
                          "../00000000-0000-4000-8000-000000000001", ""}) {
    auto home = kimi_home_path(data, bad);
    ASSERT_FALSE(home.ok()) << bad;
    EXPECT_EQ(home.message(), kimi_message::kNotFound);
  }
  EXPECT_EQ(*kimi_home_path(data, id(1)), data / "kimi" / id(1));
  EXPECT_EQ(*kimi_session_folder(data, id(1)), data / "kimi" / "sessions" / id(1));
}

TEST(KimiHomes, ReadsOnlySmallRegularFilesWithoutFollowingLinks) {
  TempDir dir;
  put(dir / "small", "x");
  put(dir / "limit", std::string(65536, 'a'));
  put(dir / "over", std::string(65537, 'a'));
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(read_small_file(dir / "small"), "x");
  EXPECT_EQ(read_small_file(dir / "limit")->size(), 65536u);
  EXPECT_EQ(read_small_file(dir / "over"), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "link"), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "folder"), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "missing"), std::nullopt);
}

TEST(KimiHomes, NamesCredentialsFilesFromKeys) {
  const struct {
    const char* key;
    std::optional<std::string> stem;
  } cases[] = {{"oauth/kimi-code", "kimi-code"}, {"plain", "plain"}, {"oauth/", std::nullopt},
               {"", std::nullopt},             {"oauth/.hidden", std::nullopt}, {"oauth/a/b", std::nullopt},
               {"oauth/a\\b", std::nullopt},   {"oauth/a\tb", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(oauth_key_file_stem(c.key), c.stem) << c.key;
  EXPECT_TRUE(kimi_env_credentials_name("kimi-code-env-.json"));
  EXPECT_FALSE(kimi_env_credentials_name("kimi-code-env.json"));
}

TEST(KimiHomes, TellsTheRegionFromConfigurationRegionFileOrLayout) {
  const KimiSettings settings;
  const struct {
    std::string config;  // empty: none
    std::string region_file;
    bool mainland_file;
    std::string region;
  } cases[] = {
      {config_with("key = \"oauth/kimi-code\"\n"), "", false, "mainland-cn"},
      {config_with("oauth_host = \"  " + settings.global_sign_in_host + "//  \"\nkey = \"oauth/kimi-code\"\n"), "",
       false, "global"},
      // A blank, a slash and more blanks after the host still name the host.
      {config_with("oauth_host = \"" + settings.global_sign_in_host + " /  \"\nkey = \"oauth/kimi-code\"\n"), "",
       false, "global"},
      {config_with("oauth_host = \"https://elsewhere\"\nkey = \"oauth/kimi-code\"\n"), "", false, "mainland-cn"},
      {config_with("oauth_host = \"https://elsewhere\"\nkey = \"oauth/x\"\n"), "", true, "mainland-cn"},  // layout
      {"[providers.\"managed:kimi-code\"]\noauth = \"text\"\n", "global\n", true, "global"},  // region file
      {"", "Global", false, "global"},                                                         // ignored: layout
      {"", "", true, "mainland-cn"},
      {config_with("key = \"oauth/kimi-code\"\n") + std::string(65537, '#'), "", false, "global"},  // too big
  };
  for (const auto& c : cases) {
    TempDir home;
    if (!c.config.empty()) put(home / "config.toml", c.config);
    if (!c.region_file.empty()) put(home / "region", c.region_file);
    if (c.mainland_file) put(home / "credentials" / "kimi-code.json", "{}");
    EXPECT_EQ(kimi_home_region(home.path(), settings), c.region) << c.config << c.region_file;
  }
}

TEST(KimiHomes, FindsTheCredentialsFileOfARegion) {
  const KimiSettings settings;
  TempDir home;
  put(home / "credentials" / "kimi-code.json", "{}");
  put(home / "credentials" / "kimi-code-env-1.json", "{}");
  put(home / "credentials" / "kimi-code-env-2.json", "{}");
  const auto old_time = fs::last_write_time(home / "credentials" / "kimi-code-env-2.json") - std::chrono::hours(1);
  fs::last_write_time(home / "credentials" / "kimi-code-env-2.json", old_time);
  EXPECT_EQ(kimi_credentials_file(home.path(), "global", settings), home / "credentials" / "kimi-code-env-1.json");
  EXPECT_EQ(kimi_credentials_file(home.path(), "mainland-cn", settings), home / "credentials" / "kimi-code.json");
  // A configuration that names a missing file: signed out, whatever the layout holds.
  put(home / "config.toml", config_with("key = \"oauth/gone\"\n"));
  EXPECT_EQ(kimi_credentials_file(home.path(), "mainland-cn", settings), std::nullopt);
}

TEST(KimiHomes, WritesTheBrindlepostServerKeepingTheRest) {
  TempDir home;
  ASSERT_TRUE(write_kimi_mcp_settings(home.path(), "lw", {"mcp"}).ok());
  EXPECT_EQ(TempDir::read(home / "mcp.json"),
            "{\n  \"mcpServers\": {\n    \"brindlepost\": {\n      \"command\": \"lw\",\n      \"args\": [\n"
            "        \"mcp\"\n      ]\n    }\n  }\n}\n");
  put(home / "mcp.json", R"({"theme": 1, "mcpServers": {"other": {"command": "x"}, "brindlepost": {}}})");
  ASSERT_TRUE(write_kimi_mcp_settings(home.path(), "lw", {}).ok());
  auto read = read_kimi_mcp_settings(home.path());
  ASSERT_TRUE(read.ok());
  EXPECT_NE(read->find("theme"), nullptr);
  const json::Value* servers = read->find("mcpServers");
  ASSERT_NE(servers, nullptr);
  EXPECT_NE(servers->find("other"), nullptr);
  EXPECT_EQ(servers->find("brindlepost")->find("command")->as_string(), "lw");
  for (const char* bad : {"[1]", R"({"mcpServers": "x"})"}) {
    put(home / "mcp.json", bad);
    EXPECT_EQ(write_kimi_mcp_settings(home.path(), "lw", {}).message(), kimi_message::kMcpUnreadable) << bad;
    EXPECT_EQ(TempDir::read(home / "mcp.json"), bad);
  }
  // A command or argument that is no UTF-8 cannot be written as JSON: refused, the file as it was.
  put(home / "mcp.json", R"({"a":1})");
  const std::pair<std::string, std::vector<std::string>> unwritable[] = {{"/usr/bin/python\xff", {"mcp"}},
                                                                         {"/usr/bin/python3", {"mcp", "\xff"}}};
  for (const auto& [command, args] : unwritable) {
    const Status written = write_kimi_mcp_settings(home.path(), command, args);
    ASSERT_FALSE(written.ok()) << command;
    EXPECT_EQ(written.message(), kimi_message::kMcpUnreadable) << command;
    EXPECT_EQ(TempDir::read(home / "mcp.json"), R"({"a":1})") << command;
  }
}

TEST_F(StoreTest, StartCheckRefusesInItsOrder) {
  open();
  const KimiSettings settings;
  const std::string kimi_path = std::string(kStandInsDir) + ":/usr/bin:/bin";
  const platform::EnvLookup with_kimi = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return kimi_path;
    return std::nullopt;
  };
  const platform::EnvLookup without_kimi = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return std::string("/nonexistent");
    return std::nullopt;
  };
  ASSERT_TRUE(add_kimi_account(*store_, id(1), "k", "global", std::nullopt, std::nullopt).ok());
  const fs::path home = dir_ / "kimi" / id(1);
  const auto check = [&](const platform::EnvLookup& env) {
    return kimi_start_check(dir_.path(), *store_, id(1), settings, clock_, env);
  };
  EXPECT_EQ(check(without_kimi), kimi_not_installed_message(settings));
  EXPECT_EQ(check(with_kimi), std::string(kimi_message::kSignedOut));
  put(home / "credentials" / "kimi-code-env-1.json", "{}");
  put(home / "mcp.json", "[]");
  EXPECT_EQ(check(with_kimi), std::string(kimi_message::kMcpUnreadable));
  fs::remove(home / "mcp.json");
  const fs::path sessions = dir_ / "kimi" / "sessions" / id(1);
  put(sessions / ".session-pid", "letters");
  EXPECT_EQ(check(with_kimi), std::nullopt);
  put(sessions / ".session-pid", std::to_string(::getpid()));
  EXPECT_EQ(check(with_kimi), std::string(kimi_message::kSessionRuns));

  ASSERT_TRUE(update_kimi_account(*store_, id(1), KimiMoved{"peer", std::nullopt, std::nullopt, std::nullopt, 1}).ok());
  EXPECT_EQ(check(without_kimi), std::string(kimi_message::kElsewhere));
}

// Removal looks for a running session only in a session folder that exists (a link to one
// counts), and never makes one; whatever stands in its place goes with the account.
TEST_F(StoreTest, KimiRemovalChecksOnlyAnExistingSessionFolderAndLeavesNoFolders) {
  const auto removal = [&](const std::string& name, bool stored, const std::function<void(const fs::path&)>& place) {
    folder_ = dir_ / name;
    fs::create_directories(folder_);
    open();
    if (stored) {
      EXPECT_TRUE(add_kimi_account(*store_, id(1), "k", "global", std::nullopt, std::nullopt).ok());
    }
    if (place) place(folder_ / "kimi" / "sessions" / id(1));
    return run_kimi_remove(folder_, *store_, id(1));
  };
  const auto session_kept = [&](const Result<bool>& removed, const std::string& name) {
    ASSERT_FALSE(removed.ok()) << name;
    EXPECT_EQ(removed.message(), kimi_message::kSessionRuns) << name;
    EXPECT_EQ(current().kimi_accounts.size(), 1u) << name;
    EXPECT_TRUE(fs::exists(folder_ / "kimi" / id(1))) << name;
  };

  // An unknown id on a fresh data folder: nothing to remove, and no folder is made.
  auto unknown = removal("fresh", false, nullptr);
  ASSERT_TRUE(unknown.ok()) << unknown.message();
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(fs::exists(folder_ / "kimi"));

  // A plain file, a link to a folder, a dangling link and a link to a folder where no one, not even
  // root, can write a marker ("/proc") in the session folder's place.
  const fs::path target = dir_ / "elsewhere";
  const std::pair<const char*, std::function<void(const fs::path&)>> places[] = {
      {"file", [](const fs::path& at) { put(at, "not a folder"); }},
      {"link", [&](const fs::path& at) {
         fs::create_directories(target);
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(target, at);
       }},
      {"dangling", [&](const fs::path& at) {
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(dir_ / "missing", at);
       }},
      {"unwritable", [](const fs::path& at) {
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink("/proc", at);
       }},
  };
  for (const auto& [name, make_place] : places) {
    const auto& place = make_place;
    auto removed = removal(name, true, [&](const fs::path& at) {
      put(folder_ / "kimi" / id(1) / "config.toml", "");
      place(at);
    });
    ASSERT_TRUE(removed.ok()) << name << ": " << removed.message();
    EXPECT_TRUE(*removed) << name;
    EXPECT_TRUE(current().kimi_accounts.empty()) << name;
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "kimi" / "sessions" / id(1), error))) << name;
    EXPECT_FALSE(fs::exists(folder_ / "kimi" / id(1))) << name;
  }
  EXPECT_TRUE(fs::is_empty(target)) << "the linked folder stays, without a reservation left in it";

  // A session that runs, and a session marker that cannot be read, keep the account.
  auto running = removal("running", true, [&](const fs::path& at) {
    put(folder_ / "kimi" / id(1) / "config.toml", "");
    put(at / ".session-pid", std::to_string(::getpid()));
  });
  session_kept(running, "running");
  auto unreadable = removal("unreadable", true, [&](const fs::path& at) {
    put(folder_ / "kimi" / id(1) / "config.toml", "");
    put(at / ".session-pid", "letters");
  });
  session_kept(unreadable, "unreadable");
}

}  // namespace
}  // namespace lanternwick::testing
