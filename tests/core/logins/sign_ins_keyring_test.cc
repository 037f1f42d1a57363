// The Claude program's Secret Service item of a sign-in folder goes with the cancelled sign-in; a
// locked keyring keeps the sign-in pending.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/logins/headless_programs.h"
#include "core/logins/sign_ins.h"
#include "core/programs/processes.h"
#include "platform/child_processes.h"
#include "tests/support/fixed_env.h"
#include "tests/support/keyring.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

class SignInKeyring : public testing::StoreTest {
 protected:
  void SetUp() override {
    platform::ignore_broken_pipes();
    open();
    dir_.write("stand-in-mode", "hang\n");
    context_.store = store_.get();
    context_.data_dir = dir_.path();
    context_.tables = &tables_;
    context_.env = testing::env_with({{"PATH", std::string(LANTERNWICK_STAND_INS) + ":/usr/bin:/bin"},
                                      {"HOME", (dir_.path() / "home").string()},
                                      {"USER", "tester"}});
  }
  void TearDown() override {
    for (const auto& [id, sign_in] : tables_.pending.copy()) stop_headless_program(sign_in.folder, 0ms);
  }
  // A headless sign-in with an item of the Claude program's name for its folder.
  std::string begin_with_item() {
    auto begun = begin_login(context_, Provider::claude, "", "default", true);
    EXPECT_TRUE(begun.ok());
    service_ = claude_credentials_service((dir_.path() / "logins" / begun->login_id).string());
    auto stored = testing::run_child({"/usr/bin/secret-tool", "store", "--label=item", "service", service_, "account",
                                      "tester"},
                                     {}, "{}");
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    return begun->login_id;
  }
  bool item_exists() {
    return testing::run_child({"/usr/bin/secret-tool", "lookup", "service", service_, "account", "tester"}, {}).exit_code == 0;
  }
  SignInTables tables_;
  SignInContext context_;
  std::string service_;
};

TEST_F(SignInKeyring, CancelDeletesTheProgramsItemAndALockedKeyringKeepsTheSignIn) {
  const std::string id = begin_with_item();
  ASSERT_TRUE(item_exists());
  ASSERT_TRUE(cancel_login(context_, id).ok());
  EXPECT_FALSE(item_exists());

  const std::string locked = begin_with_item();
  testing::lock_keyring();
  Status cancelled = cancel_login(context_, locked);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.message(), login_message::kKeychainCleanup);
  EXPECT_EQ(pending_logins(context_).size(), 1u);
}

}  // namespace
}  // namespace lanternwick
