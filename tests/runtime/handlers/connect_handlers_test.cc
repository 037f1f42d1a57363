// The `agent_connect` answer without the running service: where the proxy is taken from, the
// refusal of a group id that could carry shell text, and the sorted answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "core/agents/catalog_launch.h"
#include "core/logins/sign_in_folders.h"
#include "proxy/proxy_record.h"
#include "runtime/handlers/connect_handlers.h"
#include "tests/support/temp_dir.h"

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

TEST(AgentConnectAnswer, RefusesAPoolOutsideTheGroupIdRule) {
  testing::TempDir dir;
  for (const std::string& pool : std::vector<std::string>{"x; rm -rf ~", "$(id)", "Work", "", std::string(33, 'a'), "a/b", "work\n", "w o"}) {
    auto answer = agent_connect_answer(nullptr, dir.path(), "claude-code", pool);
    ASSERT_FALSE(answer.ok()) << pool;
    EXPECT_EQ(answer.message(), login_message::kPool) << pool;
  }
  // The group is checked before the agent.
  EXPECT_EQ(agent_connect_answer(nullptr, dir.path(), "cursor-agent", "x;y").message(), login_message::kPool);
  EXPECT_EQ(agent_connect_answer(nullptr, dir.path(), "cursor-agent", "work").message(), agent_message::kUnknownAgent);
  for (const std::string& pool : std::vector<std::string>{"work", "team_2-b", std::string(32, 'z'), "0"}) {
    EXPECT_TRUE(agent_connect_answer(nullptr, dir.path(), "claude-code", pool).ok()) << pool;
  }
}

TEST(AgentConnectAnswer, TakesThePortOfTheProxyRecordAndSortsEveryObject) {
  testing::TempDir dir;
  ASSERT_TRUE(write_proxy_record(dir.path(), {4100, kToken}).ok());
  auto answer = agent_connect_answer(nullptr, dir.path(), "claude-code", "work");
  ASSERT_TRUE(answer.ok()) << answer.message();
  const json::Value& anthropic = *answer->find("anthropic");
  EXPECT_EQ(anthropic.find("base_url")->as_string(), "http://127.0.0.1:4100/claude/work");
  const std::string env = json::write_value(*anthropic.find("env"));
  EXPECT_EQ(env.find("ANTHROPIC_API_KEY"), 2u) << env;  // sorted before ANTHROPIC_BASE_URL
  std::string previous;
  for (const auto& member : answer->members()) {
    EXPECT_LT(previous, member.key);
    previous = member.key;
  }
}

}  // namespace
}  // namespace lanternwick
