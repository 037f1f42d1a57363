// The `agent_connect` answer without the running service: where the proxy is taken from, the
// refusal of a group id that could carry shell text or names no group, Claude Code's own route,
// Codex's answer on the agents' key and the sorted answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/agents/catalog_launch.h"
#include "core/logins/sign_in_folders.h"
#include "proxy/proxy_record.h"
#include "runtime/handlers/connect_handlers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

TEST(AgentsProxyAddress, BoundAddressThenTheProxyRecord) {
  testing::TempDir dir;
  EXPECT_EQ(agents_proxy_address(std::nullopt, dir.path()), std::nullopt);
  EXPECT_EQ(agents_proxy_address("127.0.0.1:5000", dir.path()), "127.0.0.1:5000");

  ASSERT_TRUE(write_proxy_record(dir.path(), {4100, kToken}).ok());
  EXPECT_EQ(agents_proxy_address(std::nullopt, dir.path()), "127.0.0.1:4100");
  EXPECT_EQ(agents_proxy_address("127.0.0.1:5000", dir.path()), "127.0.0.1:5000");

  // A record others may read is not trusted, and counts as none.
  fs::permissions(dir / kProxyRecordFile, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(agents_proxy_address(std::nullopt, dir.path()), std::nullopt);
}

class AgentConnectAnswer : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    const std::vector<std::string> pools = {"work", "team_2-b", std::string(32, 'z'), "0"};
    ASSERT_TRUE(change([&](Snapshot& s) {
                  for (const std::string& pool : pools) s.projects.push_back(testing::group(pool, "/nowhere/" + pool));
                }).ok());
  }
  Result<json::Value> connect(const std::string& agent, const std::string& pool) {
    return agent_connect_answer(nullptr, *store_, dir_.path(), agent, pool);
  }
};

TEST_F(AgentConnectAnswer, RefusesAPoolOutsideTheGroupIdRuleOrOfNoGroup) {
  for (const std::string& pool :
       std::vector<std::string>{"x; rm -rf ~", "$(id)", "Work", "", std::string(33, 'a'), "a/b", "work\n", "w o"}) {
    auto answer = connect("claude-code", pool);
    ASSERT_FALSE(answer.ok()) << pool;
    EXPECT_EQ(answer.message(), login_message::kPool) << pool;
  }
  // The agent is looked up before the group is judged.
  for (const std::string& pool : std::vector<std::string>{"x;y", "work", "no-such-group"}) {
    EXPECT_EQ(connect("cursor-agent", pool).message(), agent_message::kUnknownAgent) << pool;
  }
  EXPECT_EQ(connect("claude-code", "no-such-group").message(),
            "No group has the id no-such-group here. Run lanternwick project list to see the groups, or name default.");
  for (const std::string& pool : std::vector<std::string>{"work", "team_2-b", std::string(32, 'z'), "0", "default"}) {
    EXPECT_TRUE(connect("claude-code", pool).ok()) << pool;
  }
}

TEST_F(AgentConnectAnswer, ClaudeCodeGetsTheGroupsRouteWithoutItsCapability) {
  ASSERT_TRUE(write_proxy_record(dir_.path(), {4100, kToken}).ok());
  auto answer = connect("claude-code", "work");
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value& anthropic = *answer->find("anthropic");
  EXPECT_EQ(anthropic.find("base_url")->as_string(), "http://127.0.0.1:4100/claude/work");
  const json::Value& env = *anthropic.find("env");
  ASSERT_EQ(env.members().size(), 3u) << json::write_value(env);
  EXPECT_EQ(env.members()[0].key, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(env.members()[1].key, "ANTHROPIC_BASE_URL");
  EXPECT_EQ(env.find("ANTHROPIC_AUTH_TOKEN")->as_string(), "lanternwick-shell");
  // The data folder is not the default one, so the key command names it.
  const std::string command = answer->find("key_command")->as_string();
  EXPECT_NE(command.find(" --data-dir " + dir_.path().string() + " agents key --pool work --to-pipe"), std::string::npos)
      << command;
  EXPECT_EQ(env.find("ANTHROPIC_CUSTOM_HEADERS")->as_string(), "X-Lanternwick-Capability: $(" + command + ")");
  EXPECT_EQ(json::write_value(*answer).find(kToken), std::string::npos);
  std::string previous;
  for (const auto& member : answer->members()) {
    EXPECT_LT(previous, member.key);
    previous = member.key;
  }
}

// The pay-per-token group holds Claude API keys, which the agents' key reaches: Claude Code gets
// the agents' key until a folder routes to the group, and then the group's own route.
TEST_F(AgentConnectAnswer, ClaudeCodeOnThePayPerTokenGroupTakesTheAgentsKeyUntilAFolderRoutesToIt) {
  ASSERT_TRUE(write_proxy_record(dir_.path(), {4100, kToken}).ok());
  ASSERT_TRUE(change([](Snapshot& s) {
                Project paid = testing::group("paid", "");
                paid.folders.clear();
                paid.tokens = true;
                s.projects.push_back(std::move(paid));
                s.accounts = {testing::account(1, "paid", Provider::claude, AccountKind::api_key)};
              }).ok());
  auto answer = connect("claude-code", "paid");
  ASSERT_TRUE(answer.ok()) << answer.message();
  const std::string command = answer->find("key_command")->as_string();
  EXPECT_TRUE(command.ends_with(" agents key")) << command;
  EXPECT_EQ(json::write_value(*answer->find("anthropic")->find("env")),
            R"j({"ANTHROPIC_API_KEY":"$()j" + command + R"j()","ANTHROPIC_BASE_URL":"http://127.0.0.1:4100/claude/paid"})j");
  EXPECT_EQ(answer->find("requires")->as_string(),
            "An API-key account selected in the pool paid: the proxy refuses subscription sign-ins for third-party "
            "agents.");

  const fs::path folder = dir_.path() / "paid-folder";
  fs::create_directories(folder);
  ASSERT_TRUE(change([&](Snapshot& s) {
                for (Project& g : s.projects) {
                  if (g.pool == "paid") g.folders = {folder.string()};
                }
              }).ok());
  answer = connect("claude-code", "paid");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_TRUE(answer->find("key_command")->as_string().ends_with(" agents key --pool paid --to-pipe"))
      << answer->find("key_command")->as_string();
}

// The tool's path is written into the agent's command lines as text: bytes of the path that are
// not valid text are replaced.
TEST_F(AgentConnectAnswer, TheToolsPathIsNamedAsText) {
  const fs::path bin = dir_.path() / "bin-\xff";
  fs::create_directories(bin);
  dir_.write("bin-\xff/lanternwick", "#!/bin/sh\n");
  testing::ScopedEnv path("PATH", bin.string());
  auto answer = connect("claude-code", "work");
  ASSERT_TRUE(answer.ok()) << answer.message();
  const std::string command = answer->find("key_command")->as_string();
  EXPECT_TRUE(is_valid_utf8(command)) << command;
  EXPECT_NE(command.find("bin-\xef\xbf\xbd/lanternwick"), std::string::npos) << command;
}

// Codex is answered with the OpenAI route and the agents' key, also once a folder routes Codex to
// the group.
TEST_F(AgentConnectAnswer, CodexKeepsTheAgentsKeyWhenAFolderRoutesToTheGroup) {
  ASSERT_TRUE(write_proxy_record(dir_.path(), {4100, kToken}).ok());
  const fs::path folder = dir_.path() / "work-folder";
  fs::create_directories(folder);
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {testing::account(1, "work", Provider::codex)};
                for (Project& g : s.projects) {
                  if (g.pool == "work") g.folders = {folder.string()};
                }
              }).ok());
  auto answer = connect("codex", "work");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer->find("openai")),
            R"({"base_url":"http://127.0.0.1:4100/codex/work/v1","chat_completions":false,"responses":true})");
  const std::string command = answer->find("key_command")->as_string();
  EXPECT_TRUE(command.ends_with(" agents key")) << command;
  EXPECT_EQ(answer->find("requires")->as_string(),
            "An API-key account selected in the pool work: the proxy refuses subscription sign-ins for third-party "
            "agents.");
}

}  // namespace
}  // namespace lanternwick
