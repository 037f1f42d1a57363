#include "proxy/client_recognition.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(ClientRecognition, NamesTheFirstClientWhoseMarkTheUserAgentHolds) {
  struct Case {
    std::optional<std::string_view> user_agent;
    std::string client;
  } cases[] = {
      {"claude-cli/2.0.14 (external, cli)", "claude-code"},
      {"Mozilla CODEX_cli_rs/0.40", "codex"},
      {"kimi-cli claude-code/1.0", "claude-code"},  // the earlier row wins
      {"kilo-code goose", "kilo"},
      {"my-qwen-tool", "qwen-code"},
      {"pi-coding-agent/1", "pi"},
      {"Anthropic/Python 0.40.0", "anthropic-sdk"},
      {"OpenAI/JS 4.0", "openai-sdk"},
      {"curl/8.0\twith tab", "other"},
      {"", "other"},
      {std::nullopt, "other"},
      {std::string_view("codex\x7f", 6), "other"},  // a byte outside visible ASCII
      {"codex\xc3\xa9", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_from_user_agent(c.user_agent), c.client) << c.user_agent.value_or("(none)");
  }
}

}  // namespace
}  // namespace lanternwick
