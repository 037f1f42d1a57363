#include "core/sessions/home_credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TEST(HomeCredentials, SecretsLeaveTheSettingsOfHomesNotInUse) {
  TempDir dir;
  EXPECT_EQ(purge_home_credentials(dir.path()).purged, 0u);  // no "homes" nor "runtimes"
  const struct {
    const char* file;
    const char* before;
    const char* after;  // null: unchanged
  } cases[] = {
      {"homes/h/settings.json", R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t","X":"1"}})", R"({"env":{"X":"1"}})"},
      {"homes/both/settings.json", R"({"z":1,"env":{"ANTHROPIC_API_KEY":"k","CLAUDE_CODE_OAUTH_TOKEN":"t"},"a":{"y":1,"b":2}})",
       R"({"a":{"b":2,"y":1},"z":1})"},
      {"runtimes/r/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"k","B":"2","A":"1"}})", R"({"env":{"A":"1","B":"2"}})"},
      {"homes/empty/settings.json", R"({"env":{"ANTHROPIC_API_KEY":""}})", nullptr},
      {"homes/text/settings.json", R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":5}})", nullptr},
      {"homes/broken/settings.json", R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t"}} x)", nullptr},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories((dir.path() / c.file).parent_path());
    dir.write(c.file, c.before);
  }
  const HomePurge purge = purge_home_credentials(dir.path());
  EXPECT_EQ(purge.purged, 3u);
  EXPECT_EQ(purge.held, 0u);
  for (const auto& c : cases) EXPECT_EQ(TempDir::read(dir.path() / c.file), c.after ? c.after : c.before) << c.file;
}

// A home whose ".session-pid" names a running process keeps its secret and is counted held.
TEST(HomeCredentials, AHomeInUseIsHeld) {
  TempDir dir;
  const char* settings = R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t","X":"1"}})";
  std::filesystem::create_directories(dir.path() / "homes" / "h");
  dir.write("homes/h/settings.json", settings);
  dir.write("homes/h/.session-pid", std::to_string(::getpid()) + "\n");
  const HomePurge purge = purge_home_credentials(dir.path());
  EXPECT_EQ(purge.purged, 0u);
  EXPECT_EQ(purge.held, 1u);
  EXPECT_EQ(TempDir::read(dir.path() / "homes/h/settings.json"), settings);
}

}  // namespace
}  // namespace lanternwick
