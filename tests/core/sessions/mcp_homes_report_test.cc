// The MCP sign-in report over real home folders and their credential documents: homes, servers
// and the three findings, the readable and unknown counts, and no token text in the answer.
#include "core/sessions/mcp_homes_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kUrl[] = "https://mcp.example.test/a";

class McpHomesReport : public ::testing::Test {
 protected:
  ClaudeHome home(const std::string& folder, std::optional<std::string> id, std::string kind,
                  std::optional<std::string> document) {
    const fs::path path = dir_.path() / folder;
    fs::create_directories(path);
    if (document) {
      std::ofstream(path / ".credentials.json") << *document;
      fs::permissions(path / ".credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    return ClaudeHome{path.string(), std::move(id), std::move(kind)};
  }
  TempDir dir_;
};

TEST_F(McpHomesReport, AnswersHomesServersAndFindingsWithoutTokens) {
  const std::vector<ClaudeHome> homes = {
      home("own", std::nullopt, "ordinary",
           std::string(R"({"claudeAiOauth":{"accessToken":"claude-secret"},"mcpOAuth":{)") +
               R"("orvane|1":{"serverName":"orvane","serverUrl":")" + kUrl +
               R"(","accessToken":"acc-own","refreshToken":"ref-own","expiresAt":1700000000000},)" +
               R"("old|2":{"serverName":"","serverUrl":")" + kUrl + R"("},)" +
               R"("bare":{"accessToken":"acc-bare","expiresAt":1.5},"junk":"text"}})"),
      home("homes/acct-1", "acct-1", "account",
           std::string(R"({"mcpOAuth":{"orvane|1":{"serverName":"orvane","serverUrl":")") + kUrl +
               R"(","accessToken":"acc-carried"}}})"),
      home("homes/acct-2", "acct-2", "account", std::nullopt),
      home("shell/claude-team", "team", "shell", "not json"),
  };
  const std::string answer = json::write_value(mcp_homes_report(homes));
  const std::string own = (dir_.path() / "own").string(), a1 = (dir_.path() / "homes/acct-1").string(),
                    a2 = (dir_.path() / "homes/acct-2").string(), sh = (dir_.path() / "shell/claude-team").string();
  const std::string url = kUrl;
  EXPECT_EQ(answer,
            R"({"findings":[)"
            R"({"home":"ordinary","kind":"stale_key","url":")" + url + R"("},)"
            R"({"home":"ordinary","kind":"same_url","names":["old","orvane"],"url":")" + url + R"("},)"
            R"({"kind":"partial","names":["old","orvane"],"not_signed_in":1,"signed_in":["ordinary","account:acct-1"],"url":")" +
                url + R"("}],)"
            R"("homes":[)"
            R"({"folder":")" + own + R"(","id":null,"item":"present","kind":"ordinary","servers":[)"
            R"({"expires_at":null,"name":"bare","own":false,"signed_in":true,"url":""},)"
            R"({"expires_at":null,"name":"old","own":false,"signed_in":false,"url":")" + url + R"("},)"
            R"({"expires_at":1700000000000,"name":"orvane","own":true,"signed_in":true,"url":")" + url + R"("}]},)"
            R"({"folder":")" + a1 + R"(","id":"acct-1","item":"present","kind":"account","servers":[)"
            R"({"expires_at":null,"name":"orvane","own":false,"signed_in":true,"url":")" + url + R"("}]},)"
            R"({"folder":")" + a2 + R"(","id":"acct-2","item":"absent","kind":"account","servers":[]},)"
            R"({"folder":")" + sh + R"(","id":"team","item":"unknown","kind":"shell","servers":[]}],)"
            R"("read":3,)"
            R"("servers":[{"names":["old","orvane"],"signed_in_homes":2,"url":")" + url + R"("}],)"
            R"("unknown":1})");
  for (const char* secret : {"acc-own", "ref-own", "acc-carried", "acc-bare", "claude-secret"}) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
  }
}

TEST_F(McpHomesReport, NoHomesGiveEmptyListsAndAServerEverywhereIsNoFinding) {
  EXPECT_EQ(json::write_value(mcp_homes_report({})), R"({"findings":[],"homes":[],"read":0,"servers":[],"unknown":0})");
  const std::string doc = std::string(R"({"mcpOAuth":{"s":{"serverUrl":")") + kUrl + R"(","accessToken":"x"}}})";
  const json::Value both = mcp_homes_report({home("a", "a", "group", doc), home("b", "b", "group", doc)});
  EXPECT_EQ(json::write_value(*both.find("findings")), "[]");
}

}  // namespace
}  // namespace lanternwick
