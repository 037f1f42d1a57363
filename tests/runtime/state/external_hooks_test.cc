#include "runtime/state/external_hooks.h"

#include <gtest/gtest.h>

#include "runtime/state/runtime_state.h"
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

}  // namespace
}  // namespace lanternwick
