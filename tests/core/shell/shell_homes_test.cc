// Shell homes over real folders: the person's ".claude.json" of a home is merged, or left alone
// when it cannot be read or is a link that would need a write; the Codex home's failures; an
// activation with nothing to serve; and which account homes the key scrub touches.
#include "core/shell/shell_homes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

class ShellHomes : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "shell/claude-team"; }
  TempDir dir_;
  ShellHomeSources sources_{std::nullopt, std::nullopt, McpCommand{"/bin/lw", {"mcp"}}};
};

TEST_F(ShellHomes, ANewClaudeHomeIsWrittenOnceAndThenUnchanged) {
  const ShellHomeSources bare{};
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", bare), HomeResult::written);
  EXPECT_EQ(TempDir::read(home() / ".claude.json"), R"({"hasCompletedOnboarding":true})");
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", bare), HomeResult::unchanged);
  // Claude Code rewrote the file in its own layout and order: nothing to write.
  write_file(home() / ".claude.json", "{\n  \"tips\": 1,\n  \"hasCompletedOnboarding\": true\n}");
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", bare), HomeResult::unchanged);
}

TEST_F(ShellHomes, AClaudeStateThatCannotBeReadSafelyIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"array", [](const fs::path& p) { write_file(p, "[1]"); }},
      {"not JSON", [](const fs::path& p) { write_file(p, "{oops"); }},
      {"over 64 MiB", [](const fs::path& p) {
         write_file(p, "{}");
         fs::resize_file(p, kClaudeStateLimit + 1);
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(home());
    fs::create_directories(home());
    c.make(home() / ".claude.json");
    const auto size = fs::file_size(home() / ".claude.json");
    EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", sources_), HomeResult::written) << c.name;
    EXPECT_EQ(fs::file_size(home() / ".claude.json"), size) << c.name;
    EXPECT_TRUE(fs::exists(home() / "settings.json")) << c.name << ": the home still gets its settings";
  }

  fs::remove_all(home());
  write_file(home() / ".claude.json", R"({"mcpServers":"mine"})");
  make_claude_shell_home(dir_.path(), "team", sources_);
  EXPECT_EQ(TempDir::read(home() / ".claude.json"), R"({"hasCompletedOnboarding":true,"mcpServers":"mine"})");
}

// A ".claude.json" that links to the person's own file is read through the link; the link and
// the person's file are never replaced or written, so one that needs a change fails the home.
TEST_F(ShellHomes, AClaudeStateBehindALinkIsReadButNeverWrittenThrough) {
  const std::string complete =
      R"({"hasCompletedOnboarding":true,"mcpServers":{"orvane":{"args":["mcp"],"command":"/bin/lw","type":"stdio"}},)"
      R"("theme":"dark"})";
  const struct {
    const char* name;
    std::string person;
    HomeResult result;
  } cases[] = {
      {"holds what the home needs", complete, HomeResult::written},
      {"lacks the onboarding flag", R"({"theme":"dark"})", HomeResult::failed},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    fs::create_directories(home());
    const fs::path person = dir_.path() / "dotfiles/claude.json";
    write_file(person, c.person);
    fs::create_symlink(person, home() / ".claude.json");
    EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", sources_), c.result) << c.name;
    EXPECT_TRUE(fs::is_symlink(home() / ".claude.json")) << c.name;
    EXPECT_EQ(TempDir::read(person), c.person) << c.name;
    // A failed ".claude.json" leaves the settings for the next activation.
    EXPECT_EQ(fs::exists(home() / "settings.json"), c.result != HomeResult::failed) << c.name;
  }
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", sources_), HomeResult::failed);
  write_file(dir_.path() / "dotfiles/claude.json", complete);
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", sources_), HomeResult::written);
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", sources_), HomeResult::unchanged);
}

// Claude Code's file grows to tens of MiB; one of 40 MiB is still merged.
TEST_F(ShellHomes, ALargeClaudeStateIsStillMerged) {
  write_file(home() / ".claude.json", "{\"history\":\"" + std::string(40u << 20, 'x') + "\"}");
  EXPECT_EQ(make_claude_shell_home(dir_.path(), "team", sources_), HomeResult::written);
  const std::string merged = TempDir::read(home() / ".claude.json");
  EXPECT_TRUE(merged.starts_with("{\"hasCompletedOnboarding\":true,\"history\":\"xxx")) << merged.substr(0, 80);
}

TEST_F(ShellHomes, ACodexHomeFailsOnTextThatIsNotUtf8OrAnotherProvider) {
  for (const std::string& text : {std::string("a = \"\xff\"\n"), std::string("model_provider = \"other\"\n")}) {
    write_file(dir_.path() / "shell/codex-team/config.toml", text);
    EXPECT_EQ(make_codex_shell_home(dir_.path(), "team", "127.0.0.1:1", "cap", sources_), HomeResult::failed);
    EXPECT_EQ(TempDir::read(dir_.path() / "shell/codex-team/config.toml"), text);
  }
}

TEST_F(ShellHomes, WithoutOrganizationGroupsNothingIsMadeUnlessAMapIsThereToEmpty) {
  Snapshot s;
  s.projects.push_back(testing::group("team", dir_.path().string()));
  s.projects.back().organizations = {"unknown-org"};
  ActivationOutcome none = activate_shell_homes(dir_.path(), s, {}, "127.0.0.1:1", "cap", sources_);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_FALSE(none.map_written);
  EXPECT_FALSE(fs::exists(dir_.path() / "shell"));

  write_file(dir_.path() / "shell/map.json", R"({"version":1,"rows":[]} )");
  ActivationOutcome emptied = activate_shell_homes(dir_.path(), s, {}, "127.0.0.1:1", "cap", sources_);
  EXPECT_TRUE(emptied.map_written);
  EXPECT_EQ(TempDir::read(dir_.path() / "shell/map.json"), R"({"version":1,"rows":[]})");
}

TEST_F(ShellHomes, TheKeyScrubTouchesOnlyApiKeyClaudeHomesItCanReadPrivately) {
  const Account key = testing::account(1, "team", Provider::claude, AccountKind::api_key);
  const Account oauth = testing::account(2, "team");
  const Account codex = testing::account(3, "team", Provider::codex, AccountKind::api_key);
  const Account linked = testing::account(4, "team", Provider::claude, AccountKind::api_key);
  const std::string text = R"({"env":{"ANTHROPIC_API_KEY":"k","B":"c"}})";
  for (const Account& a : {key, oauth, codex}) write_file(dir_.path() / "homes" / a.id / "settings.json", text);
  write_file(dir_.path() / "real.json", text);
  fs::create_directories(dir_.path() / "homes" / linked.id);
  fs::create_symlink(dir_.path() / "real.json", dir_.path() / "homes" / linked.id / "settings.json");

  EXPECT_EQ(scrub_home_api_keys(dir_.path(), {key, oauth, codex, linked}), 1u);
  EXPECT_EQ(TempDir::read(dir_.path() / "homes" / key.id / "settings.json"), R"({"env":{"B":"c"}})");
  for (const Account& a : {oauth, codex}) EXPECT_EQ(TempDir::read(dir_.path() / "homes" / a.id / "settings.json"), text);
  EXPECT_EQ(TempDir::read(dir_.path() / "real.json"), text);
  EXPECT_EQ(scrub_home_api_keys(dir_.path(), {key}), 0u);

  // Of an "env" given twice the last counts, as Claude Code and the rewrite read it.
  write_file(dir_.path() / "homes" / key.id / "settings.json", R"({"env":{"A":"1"},"env":{"ANTHROPIC_API_KEY":"k","B":"2"}})");
  EXPECT_EQ(scrub_home_api_keys(dir_.path(), {key}), 1u);
  EXPECT_EQ(TempDir::read(dir_.path() / "homes" / key.id / "settings.json"), R"({"env":{"B":"2"}})");
}

}  // namespace
}  // namespace lanternwick
