// claude-swap's backup credential kept in the Secret Service (another program's item, found by
// its service and account attributes) when the backup has no credential file.
#include <filesystem>
#include <gtest/gtest.h>

#include "core/external/claude_swap.h"
#include "core/external/sign_in_locations.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring.h"
#include "tests/support/swap_backup.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kLocked[] =
    "Keychain is locked or does not let Lanternwick read this sign-in without asking. Unlock it and retry, or add the "
    "account with official sign-in.";

TEST(ClaudeSwapKeyring, TheItemOfTheSlotAndEmailIsTheCredential) {
  testing::TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  testing::SwapBackup backup(home);
  backup.index(R"({"3":{"email":"kim@example.com"}})");
  backup.config("3", "kim@example.com", testing::claude_settings("uuid-kim", "kim@example.com", "org-1"));
  EXPECT_EQ(read_claude_swap_backup(home)->failed, 1u);

  auto stored = testing::run_child({"/usr/bin/secret-tool", "store", "--label=claude-swap", "service", "claude-swap",
                                    "account", "account-3-kim@example.com"},
                                   {}, testing::claude_credential("kim", 4102444800000));
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto reading = read_claude_swap_backup(home);
  ASSERT_TRUE(reading.ok()) << reading.message();
  ASSERT_EQ(reading->sign_ins.size(), 1u);
  EXPECT_EQ(reading->sign_ins[0].credential.access_token, "sk-ant-oat01-kim");
  EXPECT_EQ(reading->sign_ins[0].identity.account_id, "uuid-kim");

  testing::lock_keyring();
  EXPECT_EQ(read_swap_item(kSwapItemService, "account-3-kim@example.com").message(),
            kLocked);
}

}  // namespace
}  // namespace lanternwick
