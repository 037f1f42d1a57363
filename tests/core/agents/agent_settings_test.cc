// The agent settings file: what each written form reads as, which files are refused, and the
// exact bytes the writer leaves.
#include "core/agents/agent_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

AgentSettings settings(std::optional<std::string> default_agent, std::vector<std::string> disabled,
                       std::optional<std::string> permissions = std::nullopt) {
  return AgentSettings{std::move(default_agent), std::move(disabled), std::move(permissions)};
}

TEST(AgentSettings, MissingFileReadsAsDefaultsAndStaysMissing) {
  TempDir dir;
  Result<AgentSettings> read = read_agent_settings(dir.path().string());
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, AgentSettings{});
  EXPECT_FALSE(fs::exists(dir / kAgentSettingsFileName));
}

TEST(AgentSettings, ReadsWhatTheFileHolds) {
  const struct {
    const char* text;
    AgentSettings expected;
  } cases[] = {
      {"{}", AgentSettings{}},
      {R"({"default":null})", AgentSettings{}},
      {R"({"disabled":["codex"],"extra":[1,2,3]})", settings(std::nullopt, {"codex"})},
      {R"({"permissions":"ask","disabled":["opencode","kimi-code"],"default":"codex"})",
       settings("codex", {"opencode", "kimi-code"}, "ask")},
      {R"({"default":"codex","disabled":[],"permissions":null})", settings("codex", {})},
      // The reader keeps a hand-written value as it is; only "ask" asks.
      {R"({"permissions":"bypass"})", settings(std::nullopt, {}, "bypass")},
      {R"(["codex",["hermes"],"ask"])", settings("codex", {"hermes"}, "ask")},
      {R"(["codex"])", settings("codex", {})},
      {"[]", AgentSettings{}},
      {" \t\r\n{\"default\":\"aider\"}\n ", settings("aider", {})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(kAgentSettingsFileName, c.text);
    Result<AgentSettings> read = read_agent_settings(dir.path().string());
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(AgentSettings, RefusesMalformedFiles) {
  const char* cases[] = {
      R"({"default":"codex","default":"claude-code"})",
      R"({"disabled":[],"disabled":[]})",
      R"({"x":1,"default":null,"x":2})",
      R"({"disabled":null})",
      R"({"disabled":["codex",1]})",
      R"({"default":3})",
      R"({"permissions":true})",
      R"(["codex",[],"ask",null])",
      R"([null,"codex"])",
      R"("codex")",
      R"({} x)",
      "{",
      "",
  };
  for (const char* text : cases) {
    TempDir dir;
    dir.write(kAgentSettingsFileName, text);
    Result<AgentSettings> read = read_agent_settings(dir.path().string());
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.message(), kAgentSettingsUnreadable) << text;
    EXPECT_EQ(read.code(), "agent_settings_unreadable");
  }
}

TEST(AgentSettings, ReadsAtMost4096Bytes) {
  const std::string object = R"({"default":"codex"})";
  TempDir dir;
  dir.write(kAgentSettingsFileName, object + std::string(4096 - object.size(), ' '));
  ASSERT_TRUE(read_agent_settings(dir.path().string()).ok());
  dir.write(kAgentSettingsFileName, object + std::string(4097 - object.size(), ' '));
  EXPECT_EQ(read_agent_settings(dir.path().string()).message(), kAgentSettingsUnreadable);
}

TEST(AgentSettings, RefusesLinkAndRepairsMode) {
  TempDir dir;
  const fs::path target = dir.write("elsewhere.json", R"({"default":"codex"})");
  fs::create_symlink(target, dir / kAgentSettingsFileName);
  EXPECT_EQ(read_agent_settings(dir.path().string()).message(), kAgentSettingsUnreadable);

  TempDir loose;
  const fs::path file = loose.write(kAgentSettingsFileName, R"({"default":"codex"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Result<AgentSettings> read = read_agent_settings(loose.path().string());
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->default_agent, "codex");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AgentSettings, OnlyExactAskAsksFirst) {
  EXPECT_TRUE(agents_ask_first(settings(std::nullopt, {}, "ask")));
  EXPECT_FALSE(agents_ask_first(settings(std::nullopt, {}, "bypass")));
  EXPECT_FALSE(agents_ask_first(settings(std::nullopt, {}, "Ask")));
  EXPECT_FALSE(agents_ask_first(AgentSettings{}));
}

TEST(AgentSettings, WritesCompactFormAndReadsItBack) {
  const struct {
    AgentSettings record;
    const char* bytes;
  } cases[] = {
      {AgentSettings{}, R"({"default":null,"disabled":[]})"},
      {settings("codex", {"kimi-code", "opencode"}, "ask"),
       R"({"default":"codex","disabled":["kimi-code","opencode"],"permissions":"ask"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_agent_settings(dir.path().string(), c.record).ok());
    EXPECT_EQ(TempDir::read(dir / kAgentSettingsFileName), c.bytes);
    EXPECT_EQ(fs::status(dir / kAgentSettingsFileName).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    Result<AgentSettings> read = read_agent_settings(dir.path().string());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, c.record);
  }
}

}  // namespace
}  // namespace lanternwick
