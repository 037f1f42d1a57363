// The Hermes home of a Hermes launch and the script's unset line, on real files.
#include "runtime/sessions/hermes_home.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "core/sessions/launch_environment.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

TEST(HermesHome, HoldsHermesToOneProviderAndEmptiesEveryOtherKey) {
  testing::TempDir dir;
  Result<std::filesystem::path> home = write_hermes_proxy_home(dir.path(), "http://127.0.0.1:1/claude/tokens", "claude-sonnet-5-5");
  ASSERT_TRUE(home.ok()) << home.message();
  EXPECT_EQ(*home, dir.path() / "agent-home");
  const std::string config = testing::TempDir::read(*home / "config.yaml");
  EXPECT_EQ(count(config, "    model: \"claude-sonnet-5-5\"\n"), 16u);
  EXPECT_EQ(count(config, "    provider: lanternwick\n"), 16u);
  EXPECT_EQ(count(config, "\n  lanternwick:\n"), 1u);
  EXPECT_NE(config.find("auxiliary:\n  free_only: true\n  vision:\n"), std::string::npos);
  const std::string env = testing::TempDir::read(*home / ".env");
  EXPECT_EQ(count(env, "=\n"), 53u);
  EXPECT_EQ(env.rfind("OPENROUTER_API_KEY=\n", 0), 0u);
  EXPECT_EQ(env.substr(env.size() - 32), "HERMES_CUSTOM_LMSTUDIO_API_KEY=\n");

  ASSERT_TRUE(write_hermes_key_home(dir.path(), "claude-sonnet-5-5").ok());
  const std::string key_config = testing::TempDir::read(*home / "config.yaml");
  EXPECT_EQ(count(key_config, "    provider: anthropic\n"), 16u);
  EXPECT_EQ(key_config.find("free_only"), std::string::npos);

  std::vector<std::string> names;
  add_hermes_unset_names(names);
  const std::string script = insert_unset_names(render_script_head(), names);
  const std::string line = script.substr(script.find("\nunset ") + 7);
  EXPECT_EQ(split_text(line.substr(0, line.find('\n')), ' ').size(), 53u + kLaunchScrubList.size());
  EXPECT_EQ(insert_unset_names("no unset here", names), "no unset here");
}

}  // namespace
}  // namespace lanternwick
