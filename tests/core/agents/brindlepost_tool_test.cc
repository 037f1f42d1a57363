// The Brindlepost vault tool as this system runs it: the stand-in vault in a test folder of its
// own, and a saving command that is a real shell script recording what reached it.
#include "core/agents/brindlepost_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_writer.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::BrindlepostStandIn;
using testing::env_with;
using testing::TempDir;

TEST(BrindlepostKeyName, FollowsTheVaultsNameRule) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"  team-a/prod/ANTHROPIC_API_KEY \n", true},
      {"team-a/dev/ANTHROPIC_API_KEY", false},
      {"team-a/prod/anthropic_api_key", false},
      {"team-a/prod/1KEY", false},
      {"a/b/prod/KEY", false},
      {"_team/prod/KEY", false},
      {"team/stage/K" + std::string(63, 'E'), true},
      {"team/stage/K" + std::string(64, 'E'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_brindlepost_key_name(c.text).ok(), c.valid) << c.text;
  EXPECT_EQ(check_brindlepost_key_name(" team-a/prod/ANTHROPIC_API_KEY ")->slot(), "team-a/prod/ANTHROPIC_API_KEY");
}

TEST(BrindlepostListing, KeepsProviderKeysWithTheirDates) {
  const std::vector<VaultKey> keys = read_vault_listing(
      "team/prod/ANTHROPIC_API_KEY  (secret, expires 2026-01-31, rotated 2025-07-01)\r\n"
      "team/prod/OPENROUTER_MGMT_KEY  (secret)\n"
      "team/prod/OPENAI_API_KEY  (secret, note: not a credential)\n"
      "old/prod/OPENROUTER_TOKEN  (secret, EXPIRED 2025-01-01, expires 2026-1-1)\n"
      "team/prod/ANTHROPIC_API_KEY  (expires 2026-01-31)\n"
      "team/local/OPENAI_API_KEY\n"
      "team/prod/GITHUB_TOKEN\n"
      "team/prod/ANTHROPIC_KEYRING\n");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], (VaultKey{{"team", "prod", "ANTHROPIC_API_KEY"}, "2026-01-31", "2025-07-01", false,
                               VaultKeyKind::anthropic}));
  EXPECT_EQ(keys[1], (VaultKey{{"old", "prod", "OPENROUTER_TOKEN"}, "2025-01-01", std::nullopt, true,
                               VaultKeyKind::openrouter}));
  // The attribute right after the parenthesis is never read.
  EXPECT_EQ(keys[2].expires, std::nullopt);
  EXPECT_EQ(keys[3], (VaultKey{{"team", "local", "OPENAI_API_KEY"}, std::nullopt, std::nullopt, false,
                               VaultKeyKind::openai}));
}

TEST(BrindlepostTool, IsFoundOnlyWhereItsVariableSays) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  const auto on_path = [&](std::string given) {
    return env_with({{"PATH", vault.home().string() + ":/usr/bin:/bin"}, {"LANTERNWICK_BRINDLEPOST_BIN", std::move(given)}});
  };
  EXPECT_EQ(locate_brindlepost_binary(on_path(vault.program())).value(), vault.program());
  for (const std::string& given : {std::string(), vault.home().string(), std::string("brindlepost/project-brindlepost")}) {
    EXPECT_EQ(locate_brindlepost_binary(on_path(given)).message(), kBrindlepostBinaryMissing) << given;
  }
  EXPECT_TRUE(locate_brindlepost_binary(env_with({{"PATH", vault.home().string()}})).ok());

  const auto tool = find_brindlepost_home(on_path(vault.program()));
  ASSERT_TRUE(tool.ok()) << tool.message();
  EXPECT_EQ(tool->home, vault.home().string());
  auto keys = list_brindlepost_keys(*tool);
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_EQ(keys->size(), 4u);

  std::filesystem::remove(vault.home() / "tools" / "vault.py");
  EXPECT_EQ(find_brindlepost_home(on_path(vault.program())).message(), kBrindlepostNotInstalled);
}

// Either stream of a run is kept up to 4 MiB; a program that says more on its error stream than
// that fails the run as one that says it on its output would.
TEST(BrindlepostTool, ARunThatFloodsItsErrorStreamFails) {
  TempDir dir;
  BrindlepostStandIn vault(dir.path());
  constexpr size_t kStream = size_t{4} << 20;
  // `target` run after `bytes` bytes written to standard error.
  const auto noisy = [&](const std::string& name, size_t bytes, const std::string& target) {
    const std::filesystem::path program = dir.write(
        name, "#!/bin/sh\nhead -c " + std::to_string(bytes) + " /dev/zero >&2\nexec " + target + " \"$@\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program.string();
  };
  const auto home_with = [&](const std::string& program) {
    return find_brindlepost_home(env_with({{"LANTERNWICK_BRINDLEPOST_BIN", program}, {"PATH", "/usr/bin:/bin"}}));
  };
  const auto outcome = [](const auto& result) { return result.ok() ? std::string("ok") : result.message(); };
  EXPECT_EQ(outcome(home_with(noisy("at-the-cap", kStream, vault.program()))), "ok");
  EXPECT_EQ(outcome(home_with(noisy("past-the-cap", kStream + 1, vault.program()))), kBrindlepostNotInstalled);

  const BrindlepostTool at_cap{vault.home().string(), noisy("python-at-the-cap", kStream, "python3")};
  EXPECT_EQ(outcome(list_brindlepost_keys(at_cap)), "ok");
  const BrindlepostTool past_cap{vault.home().string(), noisy("python-past-the-cap", kStream + 1, "python3")};
  EXPECT_EQ(outcome(list_brindlepost_keys(past_cap)), kBrindlepostNotListed);
}

// The saving command: records its arguments and standard input, then answers as `mode` says.
class SecretRuns : public ::testing::Test {
 protected:
  SecretRuns() : vault_(dir_.path()) {
    saver_ = dir_.write("saver", R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/saver-argv"
cat > "$(dirname "$0")/saver-stdin"
env > "$(dirname "$0")/saver-env"
. "$(dirname "$0")/saver-answer"
)");
    std::filesystem::permissions(saver_, std::filesystem::perms::owner_all);
  }
  Result<json::Value> run(const std::string& answer) {
    dir_.write("saver-answer", answer);
    const auto tool = find_brindlepost_home(env_with({{"LANTERNWICK_BRINDLEPOST_BIN", vault_.program()},
                                                      {"PATH", "/usr/bin:/bin"}}));
    EXPECT_TRUE(tool.ok());
    return run_brindlepost_secret(
        {*tool, {"team-a", "prod", "ANTHROPIC_API_KEY"}, saver_.string(), "/data", {"agents", "anthropic", "set", "team-a", "--key-stdin"}});
  }
  TempDir dir_;
  BrindlepostStandIn vault_;
  std::filesystem::path saver_;
};

TEST_F(SecretRuns, HandsTheSecretOnStandardInputOnly) {
  auto answer = run("echo 'not json'; echo '{\"ok\":true,\"data\":{\"id\":\"a1\"}}'; echo '{\"second\":1}'");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer), R"({"id":"a1"})");
  EXPECT_EQ(TempDir::read(dir_ / "saver-stdin"), "sk-ant-api03-standin-team-a-prod");
  EXPECT_EQ(TempDir::read(dir_ / "saver-argv"), "--data-dir\n/data\n--json\nagents\nanthropic\nset\nteam-a\n--key-stdin\n");
  const std::string env = TempDir::read(dir_ / "saver-env");
  EXPECT_EQ(env.find("ANTHROPIC_API_KEY="), std::string::npos);
  EXPECT_EQ(env.find("sk-ant"), std::string::npos);
  EXPECT_EQ(vault_.recorded_argv().find("sk-ant"), std::string::npos);
  const std::string script = json::write_value(json::Value::string(brindlepost_secret_script("ANTHROPIC_API_KEY")));
  EXPECT_NE(vault_.recorded_argv().find(script), std::string::npos) << vault_.recorded_argv();

  EXPECT_EQ(json::write_value(run("echo '[1,2]'").value()), "[1,2]");
  EXPECT_EQ(run("echo done").message(), kBrindlepostNotSaved);
}

TEST_F(SecretRuns, ShowsOnlyRefusalsThatHoldNoSecret) {
  const struct {
    std::string answer;
    std::string message;
  } cases[] = {
      // The tool's --json refusal goes to standard output.
      {R"(echo '{"ok":false,"error":"That group id names no group."}'; exit 1)", "That group id names no group."},
      {R"(echo '{"error":"from the error stream"}' >&2; exit 1)", "from the error stream"},
      {R"(echo '{"ok":false,"error":"bad key sk-ant-api03-xyz"}'; exit 1)", kBrindlepostNotSaved},
      {R"(echo '{"ok":false,"error":"No slot for task-runner."}'; exit 1)", kBrindlepostNotSaved},  // "sk-" in a word
      {R"(echo '{"ok":false,"error":"No slot for the runner."}'; exit 1)", "No slot for the runner."},
      {"exit 3", kBrindlepostNotSaved},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.answer).message(), c.message) << c.answer;

  vault_.set("use-secret-mode", "locked");
  EXPECT_EQ(run("exit 0").message(), "Project Brindlepost refused the key: slot is locked");
}

TEST_F(SecretRuns, CutsAndCleansTheVaultsReason) {
  const auto reason_of = [&](const std::string& printed) {
    dir_.write("brindlepost/tools/use_secret.py", "import sys\nsys.stderr.write(" + printed + ")\nsys.exit(1)\n");
    return run("exit 0").message();
  };
  EXPECT_EQ(reason_of("'use_secret: a\\tb\\n'"), "Project Brindlepost refused the key: ab");
  std::string words;
  for (int i = 0; i < 60; ++i) words += i == 0 ? "word" : " word";
  EXPECT_EQ(reason_of("'use_secret: ' + 'word ' * 100"), "Project Brindlepost refused the key: " + words);
  EXPECT_EQ(reason_of("'use_secret: token Ab3' + 'x' * 30"), kBrindlepostNotSaved);
}

TEST_F(SecretRuns, StopsAVaultThatHangs) {
  dir_.write("brindlepost/tools/use_secret.py", "import time\ntime.sleep(600)\n");
  const auto tool = find_brindlepost_home(env_with({{"LANTERNWICK_BRINDLEPOST_BIN", vault_.program()}, {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(tool.ok());
  auto answer = run_brindlepost_secret({*tool, {"team-a", "prod", "ANTHROPIC_API_KEY"}, saver_.string(), "/data", {}},
                                       std::chrono::milliseconds(300));
  EXPECT_EQ(answer.message(), kBrindlepostTooSlow);

  // A vault that says more than the cap on its standard error is read on, not cut off with a
  // broken pipe, so it is stopped at the limit like one that hangs.
  dir_.write("brindlepost/tools/use_secret.py",
             "import sys\nchunk = b'x' * 65536\nwhile True:\n    sys.stderr.buffer.write(chunk)\n");
  answer = run_brindlepost_secret({*tool, {"team-a", "prod", "ANTHROPIC_API_KEY"}, saver_.string(), "/data", {}},
                                  std::chrono::milliseconds(1500));
  EXPECT_EQ(answer.message(), kBrindlepostTooSlow);
}

}  // namespace
}  // namespace lanternwick
