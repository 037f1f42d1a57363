// The set-up commands of the window: the onboarding checklist from the real account service, and
// how agents reach the application (the tool found, quoted as one shell word, and the MCP proof
// that only a running service's data folder gives).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/commands/onboarding_commands.h"
#include "core/external/mcp_connection.h"
#include "core/files/data_folder.h"
#include "core/programs/installed_copy.h"
#include "tests/app/app_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using OnboardingCommands = testing::AppFixture;

TEST_F(OnboardingCommands, OnboardAnswersTheChecklistOfTheRunningService) {
  auto answer = call("onboard");
  ASSERT_TRUE(answer.answer.ok()) << answer.text();
  EXPECT_EQ(json::write_value(*answer.answer->find("degraded")), "[]") << answer.text();
  EXPECT_TRUE(answer.answer->find("folder")->is_null());
  EXPECT_TRUE(answer.answer->find("host")->is_null());
  const json::Value& first = answer.answer->find("steps")->items().front();
  EXPECT_EQ(first.find("id")->as_string(), "owner");
  EXPECT_EQ(first.find("state")->as_string(), "done");
  EXPECT_EQ(boots_.load(), 1);
}

TEST_F(OnboardingCommands, AgentSetupQuotesTheToolAndTellsTheProofOnlyFromARunningService) {
  // The application and its tool in a folder whose name a shell would split.
  const fs::path folder = dir_.path() / "a b'c";
  fs::create_directories(folder);
  dir_.write("a b'c/orvane-lanternwick", "app");
  dir_.write("a b'c/lanternwick", "#!/bin/sh\n");
  fs::permissions(folder / "lanternwick", fs::perms(0755));
  std::map<std::string, std::string> vars = {{"HOME", (dir_.path() / "home").string()}, {"PATH", ""}};
  const auto env = [&](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    return found == vars.end() ? std::nullopt : std::optional(found->second);
  };
  json::Value found = agent_setup_answer(folder / "orvane-lanternwick", env);
  const std::string word = "'" + fs::canonical(folder).string().replace(fs::canonical(folder).string().find('\''), 1,
                                                                        "'\\''") +
                           "/lanternwick'";
  EXPECT_EQ(found.find("commands")->find("codex")->as_string(), "codex mcp add lanternwick -- " + word + " mcp");
  EXPECT_EQ(found.find("bundled_cli")->as_string(), (fs::canonical(folder) / "lanternwick").string());
  EXPECT_TRUE(found.find("can_link")->as_bool());
  EXPECT_EQ(found.find("proved"), nullptr);

  // Nothing found anywhere: the bare word; a dangling link in ~/.local/bin is not a linked tool.
  fs::create_directories(dir_.path() / "home" / ".local" / "bin");
  fs::create_symlink(dir_.path() / "gone", dir_.path() / "home" / ".local" / "bin" / "lanternwick");
  json::Value none = agent_setup_answer(std::nullopt, env);
  EXPECT_TRUE(none.find("cli_path")->is_null());
  EXPECT_TRUE(none.find("linked_cli")->is_null());
  EXPECT_FALSE(none.find("can_link")->as_bool());
  EXPECT_EQ(none.find("commands")->find("codex")->as_string(), "codex mcp add lanternwick -- lanternwick mcp");

  // Through the window: the proof file when it is an object of at most 4096 bytes.
  fs::create_directories(data_);
  const std::pair<std::string, std::string> proofs[] = {
      {R"({"client":"claude-code"})", R"({"client":"claude-code"})"},
      {"[1]", "null"},
      {R"({"client":")" + std::string(5000, 'x') + R"("})", "null"},
  };
  for (const auto& [stored, told] : proofs) {
    dir_.write("data/mcp-proof.json", stored);
    auto answer = call("agent_setup");
    ASSERT_TRUE(answer.answer.ok()) << answer.text();
    ASSERT_NE(answer.answer->find("proved"), nullptr) << answer.text();
    EXPECT_EQ(json::write_value(*answer.answer->find("proved")), told);
  }
}

// The agents' own files are read in the home folder the tool reads and in CODEX_HOME as it is set.
TEST_F(OnboardingCommands, AgentSetupReadsTheAgentsFilesWhereTheAgentsKeepThem) {
  const fs::path home = dir_.path() / "home";
  const std::string claude_entry = R"({"mcpServers":{"lanternwick":{}}})";
  const std::string codex_entry = "[mcp_servers.lanternwick]\ncommand = \"lanternwick\"\n";
  dir_.write("home/.claude.json", claude_entry);
  dir_.write("home/.codex/config.toml", codex_entry);
  std::map<std::string, std::string> vars = {{"HOME", home.string()}, {"PATH", ""}};
  const auto env = [&](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    return found == vars.end() ? std::nullopt : std::optional(found->second);
  };
  const auto connected = [&](const char* agent) {
    return agent_setup_answer(std::nullopt, env).find("connected")->find(agent)->as_bool();
  };
  EXPECT_TRUE(connected("claude_code"));
  EXPECT_TRUE(connected("codex"));

  // A CODEX_HOME without config.toml is not connected, wherever it lies (the default data folder
  // too); an empty one is no CODEX_HOME.
  Result<fs::path> data = default_data_dir(env);
  ASSERT_TRUE(data.ok()) << data.message();
  for (const fs::path& codex_home : {dir_.path() / "codex-elsewhere", *data / "codex-x"}) {
    fs::create_directories(codex_home);
    vars["CODEX_HOME"] = codex_home.string();
    EXPECT_FALSE(connected("codex")) << codex_home;
  }
  vars["CODEX_HOME"] = "";
  EXPECT_TRUE(connected("codex"));

  // Without HOME the home folder is the user database's, never the current folder.
  vars.erase("HOME");
  vars.erase("CODEX_HOME");
  const fs::path was = fs::current_path();
  fs::current_path(home);
  const std::optional<fs::path> real_home = platform::home_folder(env);
  const bool claude = connected("claude_code");
  const bool codex = connected("codex");
  fs::current_path(was);
  EXPECT_EQ(claude, real_home && is_mcp_connected(McpAgent::claude, *real_home, std::nullopt));
  EXPECT_EQ(codex, real_home && is_mcp_connected(McpAgent::codex, *real_home, std::nullopt));
}

// The window offers the link exactly when the link command finds the tool to link: beside the
// running program wherever it lies, unless that is the program itself or a transient copy.
TEST_F(OnboardingCommands, TheLinkIsOfferedExactlyWhenItCanBeMade) {
  const struct {
    const char* name;
    const char* program;  // the running program, in the case's folder
    const char* tool;     // what stands beside it as "lanternwick": "file", "folder" or nothing
    bool transient;       // APPDIR names the case's folder
    bool links;
  } cases[] = {
      {"plain", "orvane-lanternwick", "file", false, true},
      {"installed", ".local/lib/orvane-lanternwick/orvane-lanternwick", "file", false, true},
      {"no-tool", "orvane-lanternwick", "", false, false},
      {"tool-folder", "orvane-lanternwick", "folder", false, false},
      {"the-tool-itself", "lanternwick", "file", false, false},
      {"appimage", "orvane-lanternwick", "file", true, false},
  };
  for (const auto& c : cases) {
    const fs::path root = dir_.path() / "cases" / c.name;
    const fs::path program = root / c.program;
    fs::create_directories(program.parent_path());
    dir_.write(fs::relative(program, dir_.path()).string(), "app");
    const fs::path beside = program.parent_path() / "lanternwick";
    if (std::string_view(c.tool) == "file" && !fs::exists(beside)) dir_.write(fs::relative(beside, dir_.path()).string(), "tool");
    if (std::string_view(c.tool) == "folder") fs::create_directories(beside);
    std::map<std::string, std::string> vars = {{"HOME", root.string()}, {"PATH", ""}};
    if (c.transient) vars["APPDIR"] = root.string();
    const auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = vars.find(name);
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(agent_setup_answer(program, env).find("can_link")->as_bool(), c.links) << c.name;
    Result<json::Value> linked = link_cli_command(program, env);
    EXPECT_EQ(linked.ok(), c.links) << c.name << ": " << (linked.ok() ? "linked" : linked.message());
    if (!c.links && !linked.ok()) EXPECT_EQ(linked.message(), kNoBundledTool) << c.name;
    std::error_code ec;
    if (c.links) EXPECT_EQ(fs::read_symlink(root / ".local/bin/lanternwick", ec), fs::canonical(beside)) << c.name;
  }
}

TEST_F(OnboardingCommands, AgentSetupLeavesTheProofOutWhenTheServiceCannotStart) {
  auto handle = runtime_->block_on(app_.slot->take_running_service());
  ServiceSlot::Options options;
  options.data_folder = data_;
  options.starter = [](fs::path) -> Task<Result<ServiceHandle>> { co_return Error{"another owner has the store"}; };
  app_.slot = std::make_shared<ServiceSlot>(std::move(options));
  auto answer = call("agent_setup");
  ASSERT_TRUE(answer.answer.ok()) << answer.text();
  EXPECT_EQ(answer.answer->find("proved"), nullptr) << answer.text();
  EXPECT_NE(answer.answer->find("agent_prompt"), nullptr);
  EXPECT_EQ(call("onboard").answer.ok(), false);
}

}  // namespace
}  // namespace lanternwick
