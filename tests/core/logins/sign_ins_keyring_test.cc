// The Claude program's Secret Service item of a sign-in folder goes with the cancelled sign-in; a
// locked keyring keeps the sign-in pending.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/programs/processes.h"
#include "tests/core/logins/sign_in_fixture.h"
#include "tests/support/keyring.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

class SignInKeyring : public testing::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    mode("hang");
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
  std::string service_;
};

TEST_F(SignInKeyring, CancelDeletesTheProgramsItemAndALockedKeyringKeepsTheSignIn) {
  const std::string id = begin_with_item();
  ASSERT_TRUE(item_exists());
  ASSERT_TRUE(cancel_login(context_, id).ok());
  EXPECT_FALSE(item_exists());

  // The item outlives a folder someone else removed.
  const std::string removed = begin_with_item();
  std::filesystem::remove_all(dir_.path() / "logins" / removed);
  ASSERT_TRUE(cancel_login(context_, removed).ok());
  EXPECT_FALSE(item_exists());

  const std::string locked = begin_with_item();
  testing::lock_keyring();
  Status cancelled = cancel_login(context_, locked);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.message(), login_message::kKeychainCleanup);
  EXPECT_EQ(pending_logins(context_).size(), 1u);
}

TEST_F(SignInKeyring, FinishedSignInWhoseFolderIsGoneStillLosesItsItem) {
  const std::filesystem::path folder = dir_.path() / "logins" / "aaaaaaaa-2222-4222-8222-aaaaaaaaaaaa";
  service_ = claude_credentials_service(folder.string());
  ASSERT_EQ(testing::run_child({"/usr/bin/secret-tool", "store", "--label=item", "service", service_, "account", "tester"},
                               {}, "{}")
                .exit_code,
            0);
  tables_.leftover.with([&](std::vector<PendingSignIn>& leftover) {
    leftover.push_back(PendingSignIn{"aaaaaaaa-2222-4222-8222-aaaaaaaaaaaa", "", "default", folder, Provider::claude});
  });
  // Any start cleans the finished sign-ins first, even one that is then refused.
  EXPECT_FALSE(begin_login(context_, Provider::codex, "", "default", true).ok());
  EXPECT_FALSE(item_exists());
  EXPECT_TRUE(tables_.leftover.copy().empty());
}

}  // namespace
}  // namespace lanternwick
