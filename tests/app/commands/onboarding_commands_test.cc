// The set-up commands of the window: the onboarding checklist from the real account service, and
// how agents reach the application (the tool found, quoted as one shell word, and the MCP proof
// that only a running service's data folder gives).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/commands/onboarding_commands.h"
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
