#include "async/http/endpoints.h"

#include <gtest/gtest.h>

#include <map>

namespace lanternwick {
namespace {

TEST(Endpoints, TakesOnlyLoopbackOverridesWithoutCredentials) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::string fallback = "https://api.example.test";
  const Case cases[] = {
      {std::nullopt, fallback},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080@evil.test", fallback},
      {"http://user@127.0.0.1:8080", fallback},
      {"http://localhost:8080", fallback},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://127.0.0.1:8443@evil.test", fallback},
      {"https://localhost:8443", fallback},
      {"http://127.0.0.10:8080", fallback},
      {"http://127.0.0.1", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    EnvLookup environment = [&](const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(name, "LANTERNWICK_CLAUDE_BASE");
      return c.value;
    };
    EXPECT_EQ(endpoint_base(kClaudeEndpoint, fallback, environment), c.expected)
        << c.value.value_or("(unset)");
  }
}

TEST(Endpoints, VariableNamesFollowTheEndpointName) {
  EXPECT_EQ(endpoint_variable(kConsoleEndpoint), "LANTERNWICK_CONSOLE_BASE");
  EXPECT_EQ(endpoint_variable(kChatGptEndpoint), "LANTERNWICK_CHATGPT_BASE");
  EXPECT_EQ(endpoint_variable("release-feed"), "LANTERNWICK_RELEASE_FEED_BASE");
}

}  // namespace
}  // namespace lanternwick
