#include "core/sessions/launch_home_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(LaunchHomeFiles, RouteFilesHoldOnlyTheRouteEnvironment) {
  TempDir home;
  const std::string url = account_route_base_url("127.0.0.1:4100", "claude", "default", "acct-1");
  EXPECT_EQ(url, "http://127.0.0.1:4100/claude/default/account/acct-1");
  home.write(kRouteFileName, R"({"env":{"OTHER":"x"},"model":"old"})");
  ASSERT_TRUE(write_route_file(home.path(), url, "cap-1").ok());
  EXPECT_EQ(TempDir::read(home / kRouteFileName),
            R"({"env":{"ANTHROPIC_API_KEY":"","ANTHROPIC_AUTH_TOKEN":"cap-1",)"
            R"("ANTHROPIC_BASE_URL":"http://127.0.0.1:4100/claude/default/account/acct-1"}})");
  EXPECT_EQ(mode_of(home / kRouteFileName), 0600u);

  ASSERT_TRUE(write_group_route_file(home.path(), "http://127.0.0.1:4100/claude/default", "cap-2", "default").ok());
  EXPECT_EQ(TempDir::read(home / kRouteFileName),
            R"({"env":{"ANTHROPIC_API_KEY":"","ANTHROPIC_AUTH_TOKEN":"cap-2",)"
            R"("ANTHROPIC_BASE_URL":"http://127.0.0.1:4100/claude/default",)"
            R"("ANTHROPIC_CUSTOM_HEADERS":"X-Lanternwick-Launch-Group: default"}})");
}

TEST(LaunchHomeFiles, ClaudeStateSkipsOnboardingAndTrustsTheFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> folder;
    std::string after;
    ClaudeStateWrite result;
  };
  const Case cases[] = {
      {"no file, no folder", std::nullopt, std::nullopt, R"({"hasCompletedOnboarding":true})",
       ClaudeStateWrite::written},
      {"no file, a folder", std::nullopt, "/work/repo",
       R"({"hasCompletedOnboarding":true,"projects":{"/work/repo":{"hasTrustDialogAccepted":true}}})",
       ClaudeStateWrite::written},
      {"other members stay, a second folder joins",
       R"({"zeta":[1],"hasCompletedOnboarding":false,"projects":{"/a":{"hasTrustDialogAccepted":true,"x":1}}})", "/b",
       R"({"hasCompletedOnboarding":true,"projects":{"/a":{"hasTrustDialogAccepted":true,"x":1},)"
       R"("/b":{"hasTrustDialogAccepted":true}},"zeta":[1]})",
       ClaudeStateWrite::written},
      {"projects not an object", R"({"projects":"text"})", "/a", R"({"hasCompletedOnboarding":true,"projects":"text"})",
       ClaudeStateWrite::written},
      {"folder member not an object", R"({"projects":{"/a":7}})", "/a",
       R"({"hasCompletedOnboarding":true,"projects":{"/a":7}})", ClaudeStateWrite::written},
      // A repeated key keeps its last value, as Claude Code reads it: the trust goes there.
      {"projects given twice", R"({"projects":{"/a":{"x":1}},"projects":{"/b":{"y":2}}})", "/b",
       R"({"hasCompletedOnboarding":true,"projects":{"/b":{"hasTrustDialogAccepted":true,"y":2}}})",
       ClaudeStateWrite::written},
      {"a folder given twice", R"({"projects":{"/a":{"x":1},"/a":{"y":2}}})", "/a",
       R"({"hasCompletedOnboarding":true,"projects":{"/a":{"hasTrustDialogAccepted":true,"y":2}}})",
       ClaudeStateWrite::written},
      {"an array", "[1,2]", "/a", "[1,2]", ClaudeStateWrite::left_alone},
      {"broken JSON", "{\"a\":", "/a", "{\"a\":", ClaudeStateWrite::left_alone},
  };
  for (const Case& c : cases) {
    TempDir home;
    // Claude Code leaves its file readable by others; a file left alone keeps that mode.
    if (c.before) fs::permissions(home.write(kClaudeStateFileName, *c.before), fs::perms(0644));
    Result<ClaudeStateWrite> written = write_claude_json(home.path(), c.folder);
    ASSERT_TRUE(written.ok()) << c.what;
    EXPECT_EQ(*written, c.result) << c.what;
    EXPECT_EQ(TempDir::read(home / kClaudeStateFileName), c.after) << c.what;
    if (c.result == ClaudeStateWrite::left_alone) {
      EXPECT_EQ(fs::status(home / kClaudeStateFileName).permissions(), fs::perms(0644)) << c.what;
    }
  }
}

TEST(LaunchHomeFiles, OversizedOrUnsafeClaudeStateIsLeftAlone) {
  TempDir home;
  const fs::path state = home / kClaudeStateFileName;
  // A JSON object one byte over the limit, padded with white space.
  std::string padded = "{}";
  padded.resize(kClaudeStateFileLimit + 1, ' ');
  home.write(kClaudeStateFileName, padded);
  EXPECT_EQ(*write_claude_json(home.path(), "/a"), ClaudeStateWrite::left_alone);
  EXPECT_EQ(fs::file_size(state), kClaudeStateFileLimit + 1);

  TempDir elsewhere;
  const fs::path target = elsewhere.write("state.json", "{}");
  fs::remove(state);
  fs::create_symlink(target, state);
  EXPECT_EQ(*write_claude_json(home.path(), "/a"), ClaudeStateWrite::left_alone);
  EXPECT_EQ(TempDir::read(target), "{}");

  // A file that cannot even be looked at is not taken for a missing one.
  const fs::path loop = home / "loop";
  fs::create_symlink(loop, loop);
  Result<ClaudeStateWrite> looped = write_claude_json(loop, "/a");
  ASSERT_TRUE(looped.ok()) << looped.error().message;
  EXPECT_EQ(*looped, ClaudeStateWrite::left_alone);
}

TEST(LaunchHomeFiles, CodexSignInFileNeverCarriesTheRefreshToken) {
  const int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  Credential oauth;
  oauth.access_token = "at";
  oauth.refresh_token = "rt-secret";
  oauth.id_token = "idt";
  TempDir home;
  ASSERT_TRUE(write_codex_auth_file(home.path(), AccountKind::oauth, oauth, now).ok());
  EXPECT_EQ(TempDir::read(home / kCodexAuthFileName),
            R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","last_refresh":"2026-01-01T00:00:00Z",)"
            R"("tokens":{"access_token":"at","account_id":null,"id_token":"idt","refresh_token":""}})");
  EXPECT_EQ(mode_of(home / kCodexAuthFileName), 0600u);

  Credential key;
  key.access_token = "sk-1";
  EXPECT_EQ(json::write_value(*codex_auth_value(AccountKind::api_key, key, now)),
            R"({"OPENAI_API_KEY":"sk-1","auth_mode":"apikey"})");

  struct Failure {
    AccountKind kind;
    Credential credential;
    int64_t now;
    const char* message;
  };
  Credential no_id = oauth;
  no_id.id_token.reset();
  const Failure failures[] = {
      {AccountKind::setup_token, key, now, launch_file_message::kCodexSetupToken},
      {AccountKind::oauth, no_id, now, launch_file_message::kCodexNoIdToken},
      {AccountKind::oauth, oauth, 400000000000, launch_file_message::kNoTimestamp},
  };
  for (const Failure& f : failures) {
    TempDir empty;
    Status written = write_codex_auth_file(empty.path(), f.kind, f.credential, f.now);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), f.message);
    EXPECT_FALSE(fs::exists(empty / kCodexAuthFileName));
  }
}

}  // namespace
}  // namespace lanternwick
