// The native store's item operations where no Secret Service is needed: the name rules, the size
// rules, and the answers without a session bus. The rest runs against a real keyring in
// keychain_storage_keyring_test.cc.
#include "core/credentials/keychain_items.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

TEST(KeychainItems, NamesAndSizesAreCheckedBeforeTheStoreIsReached) {
  // With no session bus, only the checks can answer; each case must fail before the call.
  testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  const std::string fine = "Codex Auth";
  const struct {
    std::string service, account;
  } refused[] = {
      {std::string(257, 's'), fine}, {fine, std::string(257, 'a')}, {"", fine},           {fine, ""},
      {"tab\there", fine},           {fine, "line\nfeed"},          {"c1\xc2\x85", fine}, {"bad\xff", fine},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(check_security_names(c.service, c.account).message(), kKeychainUnavailable) << c.service;
    EXPECT_EQ(security_find_password(c.service, c.account).message(), kKeychainUnavailable) << c.service;
    EXPECT_EQ(security_delete_password(c.service, c.account).message(), kKeychainUnavailable) << c.service;
  }
  EXPECT_TRUE(check_security_names(std::string(256, 's'), "caf\xc3\xa9").ok());

  EXPECT_EQ(security_add_password(fine, fine, "", false).message(), kKeychainUnavailable);
  EXPECT_EQ(security_add_password(fine, fine, std::string(kMaxKeychainItemBytes + 1, 'x'), true).message(),
            kKeychainItemTooLarge);
  // Past the checks, a missing bus is the store's failure.
  EXPECT_EQ(security_add_password(fine, fine, std::string(kMaxKeychainItemBytes, 'x'), true).message(),
            kKeychainUnavailable);
  EXPECT_EQ(security_find_password(fine, fine).message(), kKeychainUnavailable);
  // Another program's item: no Secret Service at all is told apart from a failure of one.
  auto external = read_external_keychain_secret(fine, fine);
  EXPECT_EQ(external.message(), "Keychain unavailable. Unlock it, then retry.");
  EXPECT_EQ(external.error().code, kNoSecretServiceCode);
  const KeychainLookup lookup = keychain_find_item(fine, fine);
  EXPECT_EQ(lookup.outcome, KeychainLookup::Outcome::unavailable);
  EXPECT_TRUE(lookup.no_secret_service);
}

}  // namespace
}  // namespace lanternwick
