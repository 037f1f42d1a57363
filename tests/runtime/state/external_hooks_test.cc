#include "runtime/state/external_hooks.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "runtime/state/runtime_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class ExternalHooksTest : public testing::StoreTest {
 protected:
  ExternalHooksTest() {
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(ExternalHooksTest, WithoutNativeAccessEveryHookIsInertWhateverTheOwnSignInSwitch) {
  state_->set_native_access(false);
  ExternalSignInServices hooks = runtime_external_sign_ins(state_.get(), dir_.path());
  for (Provider provider : {Provider::claude, Provider::codex}) {
    EXPECT_EQ(hooks.read_current_sign_in(provider).message(), external_message::kUnavailable);
  }
  EXPECT_EQ(hooks.read_claude_swap_backup().message(), external_message::kSwapProfilesNotFound);
  EXPECT_FALSE(hooks.read_current_sign_in_fresh);

  // Own sign-in off: the own sign-ins answer the switch's refusal, the other readers stay inert.
  state_->set_own_sign_in_off(true);
  hooks = runtime_external_sign_ins(state_.get(), dir_.path());
  EXPECT_EQ(hooks.read_current_sign_in(Provider::claude).message(), external_message::kOwnSignInOff);
  EXPECT_FALSE(hooks.tool_home_folder(Provider::claude).has_value());
  EXPECT_TRUE(hooks.recent_claude_transcripts(0).empty());
  EXPECT_FALSE(hooks.claude_sign_in_absent());
}

// The service's own folder is not the default one here: a Claude Code folder configured inside it
// is the person's, as agent launches take it, and the sign-in is read from there.
TEST_F(ExternalHooksTest, TheConfiguredFolderIsJudgedAgainstTheDefaultDataFolder) {
  namespace fs = std::filesystem;
  testing::TempDir person;
  const fs::path home = fs::canonical(person.path());
  const fs::path configured = fs::canonical(dir_.path()) / "homes" / "b";
  auto signed_in = [](const fs::path& folder, const fs::path& settings, const std::string& token) {
    fs::create_directories(folder);
    std::ofstream(folder / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":")" << token << R"("}})";
    std::ofstream(settings) << R"({"oauthAccount":{"accountUuid":"u","emailAddress":"e@x"}})";
  };
  signed_in(home / ".claude", home / ".claude.json", "tok-home");
  signed_in(configured, configured / ".claude.json", "tok-configured");
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv config_env("CLAUDE_CONFIG_DIR", configured.string());
  testing::ScopedEnv secure_env("CLAUDE_SECURESTORAGE_CONFIG_DIR", std::nullopt);
  clear_native_sign_in_cache();
  ExternalSignInServices hooks = runtime_external_sign_ins(nullptr, dir_.path());
  SignInReading read = hooks.read_current_sign_in_fresh(Provider::claude);
  clear_native_sign_in_cache();
  EXPECT_EQ(read.ok() ? read->credential.access_token : read.message(), "tok-configured");
  EXPECT_EQ(hooks.tool_home_folder(Provider::claude), configured.string());
}

}  // namespace
}  // namespace lanternwick
