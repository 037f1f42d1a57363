// The agents overview and the answers of the settings changes, with programs installed in a
// search folder of the test's own and a real store for the saved OpenRouter model.
#include "runtime/handlers/agent_settings_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>

#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/accounts/agent_keys.h"
#include "core/agents/agent_settings.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class AgentsOverview : public testing::StoreTest {
 protected:
  AgentsOverview() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
  }
  platform::EnvLookup env() const {
    return testing::env_with({{"PATH", (dir_ / "bin").string()}, {"HOME", (dir_ / "home").string()}});
  }
  void install(std::initializer_list<const char*> programs) const {
    for (const char* name : programs) {
      fs::permissions(dir_.write("bin/" + std::string(name), "#!/bin/sh\n"), fs::perms::owner_all);
    }
  }
  std::string data() const { return dir_.path().string(); }
  json::Value overview(const std::optional<std::string>& model = std::nullopt) {
    Result<json::Value> report = agents_overview_report(data(), model, env());
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.message());
    return report.ok() ? *report : json::Value();
  }
};

const json::Value& agent(const json::Value& overview, std::string_view id) {
  for (const json::Value& entry : overview.find("agents")->items()) {
    if (entry.find("id")->as_string() == id) return entry;
  }
  static const json::Value missing;
  ADD_FAILURE() << "no entry " << id;
  return missing;
}

std::string text(const json::Value& value) { return json::write_value(value); }

TEST_F(AgentsOverview, NewInstallation) {
  install({"claude"});
  const json::Value o = overview();
  EXPECT_EQ(text(*o.find("schema")), "1");
  EXPECT_EQ(text(*o.find("updated_at")), "null");
  EXPECT_EQ(text(*o.find("default")), "null");
  EXPECT_EQ(text(*o.find("default_ready")), "false");
  EXPECT_EQ(text(*o.find("permissions")), R"("bypass")");
  EXPECT_EQ(text(*o.find("dispatch_agent")), R"("claude-code")");
  EXPECT_EQ(text(*o.find("installed")), "1");
  EXPECT_EQ(o.find("agents")->items().size(), 30u);
  EXPECT_EQ(o.find("recommended_models")->items().size(), 5u);
  EXPECT_EQ(o.find("revision")->as_string().size(), 16u);
  EXPECT_FALSE(fs::exists(dir_ / kAgentSettingsFileName));

  const std::string claude_path = fs::canonical(dir_ / "bin" / "claude").string();
  // Claude Code refuses its full-access flag under root.
  const std::string claude_standing = ::geteuid() == 0 ? "ask (running as root)" : "bypass";
  EXPECT_EQ(text(agent(o, "claude-code")),
            R"({"argv":["claude"],"command":"claude","contract_id":"claude-code","default":false,"disabled":false,)"
            R"("enabled":true,"id":"claude-code","install":"curl -fsSL https://claude.ai/install.sh | bash",)"
            R"("installed":true,"maker":"Anthropic","mcp":true,"name":"Claude Code","openrouter":false,"path":")" +
                claude_path + R"(","permissions":")" + claude_standing +
                R"(","switchable":true,"url":"https://docs.anthropic.com/en/docs/claude-code/setup"})");
  // How each agent's starts stand; an agent without a full-access preset has none.
  EXPECT_EQ(text(*agent(o, "codex").find("permissions")), R"("bypass")");
  EXPECT_EQ(text(*agent(o, "gemini-cli").find("permissions")), "null");
  // Runner names, and the switchable set: an installed agent outside it is never enabled.
  EXPECT_EQ(agent(o, "cursor-cli").find("contract_id")->as_string(), "cursor-agent");
  EXPECT_EQ(agent(o, "kiro-cli").find("contract_id")->as_string(), "kiro");
  install({"aider"});
  const json::Value with_aider = overview();
  EXPECT_EQ(text(*agent(with_aider, "aider").find("installed")), "true");
  EXPECT_EQ(text(*agent(with_aider, "aider").find("enabled")), "false");
  EXPECT_EQ(text(*agent(with_aider, "aider").find("switchable")), "false");
}

TEST_F(AgentsOverview, SavedModelFillsOpenRouterCommandLines) {
  const json::Value without = overview();
  EXPECT_EQ(text(*agent(without, "hermes").find("argv")), R"(["hermes"])");
  EXPECT_EQ(text(*agent(without, "hermes").find("openrouter")), "true");

  const json::Value with = overview("z-ai/glm-5.3");
  EXPECT_EQ(text(*agent(with, "hermes").find("argv")), R"(["hermes","--provider","openrouter","-m","z-ai/glm-5.3"])");
  EXPECT_EQ(agent(with, "hermes").find("command")->as_string(), "hermes --provider openrouter -m z-ai/glm-5.3");
  // An agent without an OpenRouter launch keeps its program alone.
  EXPECT_EQ(text(*agent(with, "codex").find("argv")), R"(["codex"])");
  EXPECT_EQ(text(*agent(with, "codex").find("openrouter")), "false");
  EXPECT_NE(with.find("revision")->as_string(), without.find("revision")->as_string());

  // Only the key that belongs to no group gives the model.
  open();
  EXPECT_EQ(saved_openrouter_model(*store_), std::nullopt);
  ASSERT_TRUE(change([](Snapshot& s) { s.projects.push_back(testing::group("work", "/tmp/work")); }).ok());
  auto grouped = save_agent_key(*store_, "openrouter", "work", "sk-or-v1-group", "anthropic/claude-sonnet-5.5");
  ASSERT_TRUE(grouped.ok()) << grouped.message();
  EXPECT_EQ(saved_openrouter_model(*store_), std::nullopt);
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-all", "z-ai/glm-5.3").ok());
  EXPECT_EQ(saved_openrouter_model(*store_), "z-ai/glm-5.3");
}

TEST_F(AgentsOverview, RevisionFollowsWhatIsShown) {
  install({"claude"});
  const std::string first = overview().find("revision")->as_string();
  EXPECT_EQ(overview().find("revision")->as_string(), first);

  // Installing a program changes what the entries show.
  install({"opencode"});
  const std::string installed = overview().find("revision")->as_string();
  EXPECT_NE(installed, first);

  // A settings file that changes nothing shown leaves the revision; its time is not hashed.
  ASSERT_TRUE(write_agent_settings(data(), AgentSettings{}).ok());
  const json::Value written = overview();
  EXPECT_EQ(written.find("revision")->as_string(), installed);
  EXPECT_TRUE(written.find("updated_at")->is_integer());

  // An installed, enabled default is ready; dispatched work does not go to it.
  ASSERT_TRUE(write_agent_settings(data(), AgentSettings{"opencode", {}, std::nullopt}).ok());
  const json::Value with_default = overview();
  EXPECT_EQ(text(*with_default.find("default_ready")), "true");
  EXPECT_EQ(text(*with_default.find("dispatch_agent")), "null");
  EXPECT_NE(with_default.find("revision")->as_string(), installed);
}

TEST_F(AgentsOverview, ProgramPathIsText) {
  // A program found in a folder whose name is not valid UTF-8 still gives an answer of text.
  const fs::path odd = dir_ / "b\xff";
  fs::create_directories(odd);
  fs::permissions(dir_.write("b\xff/aider", "#!/bin/sh\n"), fs::perms::owner_all);
  Result<json::Value> report =
      agents_overview_report(data(), std::nullopt, testing::env_with({{"PATH", odd.string()}}));
  ASSERT_TRUE(report.ok()) << report.message();
  const json::Value& path = *agent(*report, "aider").find("path");
  ASSERT_TRUE(path.is_string());
  EXPECT_TRUE(is_valid_utf8(path.as_string()));
  EXPECT_TRUE(path.as_string().ends_with("/aider"));
  EXPECT_TRUE(is_valid_utf8(json::write_value(*report)));
}

TEST_F(AgentsOverview, DamagedSettingsFailEveryOperation) {
  dir_.write(kAgentSettingsFileName, "[1]");
  EXPECT_EQ(agents_overview_report(data(), std::nullopt, env()).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(agent_enable_answer(data(), "codex", true).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(agent_default_answer(data(), std::nullopt).message(), kAgentSettingsUnreadable);
  EXPECT_EQ(agent_permissions_answer(data(), "ask").message(), kAgentSettingsUnreadable);
  EXPECT_EQ(testing::TempDir::read(dir_ / kAgentSettingsFileName), "[1]");
}

TEST_F(AgentsOverview, ChangeAnswers) {
  ASSERT_TRUE(write_agent_settings(data(), AgentSettings{"codex", {}, std::nullopt}).ok());
  Result<json::Value> off = agent_enable_answer(data(), "codex", false);
  ASSERT_TRUE(off.ok()) << off.message();
  EXPECT_EQ(text(*off), R"({"agent":"codex","default":null,"enabled":false})");
  Result<json::Value> cleared = agent_default_answer(data(), std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(text(*cleared), R"({"default":null})");
  Result<json::Value> bypass = agent_permissions_answer(data(), "bypass");
  ASSERT_TRUE(bypass.ok());
  EXPECT_EQ(text(*bypass), R"({"permissions":"bypass"})");
  EXPECT_EQ(testing::TempDir::read(dir_ / kAgentSettingsFileName), R"({"default":null,"disabled":["codex"]})");
}

}  // namespace
}  // namespace lanternwick
