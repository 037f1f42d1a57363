// The native sign-in store and the item operations against a real gnome-keyring-daemon on a
// private session bus (each test runs inside scripts/with-keyring).
#include <gtest/gtest.h>

#include <thread>

#include "core/credentials/keychain_items.h"
#include "core/credentials/keychain_storage.h"
#include "platform/secret_service.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::id;
using testing::sign_in;

// What `secret-tool` finds under the service and account, or the empty text.
std::string looked_up(std::string_view service, const std::string& account) {
  return testing::run_child({"/usr/bin/secret-tool", "lookup", "service", std::string(service), "account", account},
                            {})
      .out;
}

TEST(KeychainStorage, KeepsEachSignInUnderTheServiceOfTheBuild) {
  KeychainStorage development(true);
  KeychainStorage shared(false);
  EXPECT_EQ(development.read_secret(id(1)).message(), kCredentialUnavailable);
  EXPECT_EQ(development.read_secret(id(1)).code(), kCredentialUnavailableCode);
  EXPECT_TRUE(development.delete_secret(id(1)).ok());

  ASSERT_TRUE(development.write_secret(id(1), sign_in("first", 1'800'000'000)).ok());
  EXPECT_EQ(*development.read_secret(id(1)), sign_in("first", 1'800'000'000));
  EXPECT_EQ(looked_up(kDevelopmentKeychainService, id(1)), *stored_credential_bytes(sign_in("first", 1'800'000'000)));
  // The builds never see each other's items.
  EXPECT_EQ(shared.read_secret(id(1)).message(), kCredentialUnavailable);

  // Writing again updates the one item.
  ASSERT_TRUE(development.write_secret(id(1), sign_in("second")).ok());
  EXPECT_EQ(development.read_secret(id(1))->access_token, "second");
  auto items = testing::run_child(
      {"/usr/bin/secret-tool", "search", "--all", "service", std::string(kDevelopmentKeychainService)}, {});
  EXPECT_EQ(items.err.find("attribute.account = " + id(1)), items.err.rfind("attribute.account = " + id(1)))
      << items.err;

  EXPECT_EQ(development.read_secret("00000000-0000-4000-8000-00000000000A").message(),
            "Invalid credential identifier");
  ASSERT_TRUE(development.delete_secret(id(1)).ok());
  EXPECT_EQ(development.read_secret(id(1)).message(), kCredentialUnavailable);
  EXPECT_EQ(development.read_secret(id(1)).code(), kCredentialUnavailableCode);
  EXPECT_EQ(looked_up(kDevelopmentKeychainService, id(1)), "");
}

TEST(KeychainStorage, SizeLimitAndDamagedItems) {
  KeychainStorage storage(true);
  ASSERT_TRUE(storage.write_secret(id(1), sign_in("old")).ok());
  const size_t overhead = stored_credential_bytes(sign_in("")).value().size();
  EXPECT_EQ(storage.write_secret(id(1), sign_in(std::string(65537 - overhead, 'a'))).message(),
            "Stored credential is too large");
  EXPECT_EQ(storage.read_secret(id(1))->access_token, "old");
  ASSERT_TRUE(storage.write_secret(id(2), sign_in(std::string(65536 - overhead, 'a'))).ok());
  EXPECT_EQ(storage.read_secret(id(2))->access_token.size(), 65536 - overhead);

  // Items written by others: over the limit, or not one credential.
  for (const std::string& data : {std::string(65537, ' '), std::string("{\"access_token\":\"a\"} {}"),
                                  std::string("not json")}) {
    ASSERT_TRUE(storage.delete_secret(id(3)).ok());
    ASSERT_EQ(platform::secret_add(kDevelopmentKeychainService, id(3), "other program", data),
              platform::SecretOutcome::done);
    EXPECT_EQ(storage.read_secret(id(3)).message(), "Stored credential is invalid") << data.substr(0, 20);
  }
}

// The Secret Service's Unlock calls on the session bus, as a bus monitor sees them. Each count
// first sends a mark of its own and waits for it, so every call made before has been seen.
class UnlockCalls {
 public:
  UnlockCalls()
      : monitor_({"/usr/bin/dbus-monitor", "--session",
                  "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                  "type='signal',interface='ai.kestrelmoor.Test',member='Mark'"},
                 {}) {
    wait_for("member=NameLost");  // the bus made it a monitor
  }
  size_t count() {
    const std::string mark = "string \"" + std::to_string(++marks_) + "\"";
    testing::run_child({"/usr/bin/dbus-send", "--session", "--type=signal", "/ai/kestrelmoor/Test",
                        "ai.kestrelmoor.Test.Mark", "string:" + std::to_string(marks_)},
                       {});
    const std::string seen = wait_for(mark);
    size_t calls = 0;
    for (size_t at = seen.find("member=Unlock"); at != std::string::npos; at = seen.find("member=Unlock", at + 1)) {
      ++calls;
    }
    return calls;
  }

 private:
  // The monitor's output once it holds `text`, or all it wrote when it ended first.
  std::string wait_for(const std::string& text) {
    for (;;) {
      std::string out = monitor_.out_so_far();
      if (out.find(text) != std::string::npos) return out;
      if (monitor_.wait(std::chrono::milliseconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the bus monitor ended without showing " << text << ": " << monitor_.err_so_far();
    return monitor_.out_so_far();
  }

  testing::ChildProcess monitor_;
  int marks_ = 0;
};

// Nothing here asks the Secret Service to unlock a locked collection: each call answers at once
// with the text that asks the person to unlock and retry.
TEST(KeychainStorage, ALockedCollectionGivesTheRefusedTextsWithoutAskingForAnUnlock) {
  KeychainStorage development(true);
  KeychainStorage shared(false);
  ASSERT_TRUE(development.write_secret(id(1), sign_in("a")).ok());
  ASSERT_TRUE(shared.write_secret(id(1), sign_in("b")).ok());
  // Should an unlock be asked for, the keyring's prompter has no display to show on and refuses
  // at once, as when the person dismisses the prompt.
  auto hidden = testing::run_child({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.UpdateActivationEnvironment",
                                    "dict:string:string:DISPLAY,:lanternwick-none,WAYLAND_DISPLAY,lanternwick-none"},
                                   {});
  ASSERT_EQ(hidden.exit_code, 0) << hidden.err;
  UnlockCalls unlocks;
  testing::lock_keyring();
  const std::string locked = "The Linux keyring is locked. Unlock it, then retry.";
  EXPECT_EQ(development.read_secret(id(1)).message(), locked);
  EXPECT_EQ(development.delete_secret(id(1)).message(), locked);
  EXPECT_EQ(shared.read_secret(id(1)).message(), locked);
  EXPECT_EQ(shared.delete_secret(id(1)).message(), locked);
  EXPECT_EQ(shared.write_secret(id(1), sign_in("c")).message(), kNativeStorageUnavailable);

  EXPECT_EQ(security_find_password(kSharedKeychainService, id(1)).message(), kKeychainUnavailable);
  EXPECT_EQ(security_delete_password(kSharedKeychainService, id(1)).message(), kKeychainUnavailable);
  EXPECT_EQ(read_external_keychain_secret(kSharedKeychainService, id(1)).message(),
            "Keychain is locked or does not let Lanternwick read this sign-in without asking. Unlock it and retry, or "
            "add the account with official sign-in.");
  EXPECT_EQ(keychain_find_item(kSharedKeychainService, id(1)).outcome, KeychainLookup::Outcome::refused);
  EXPECT_EQ(unlocks.count(), 0u) << "an unlock of the collection was asked for";
  EXPECT_EQ(platform::secret_find(kSharedKeychainService, id(1)).outcome, platform::SecretOutcome::refused)
      << "a refused delete removed the item";
}

TEST(KeychainItems, FindAddOrUpdateAndDelete) {
  const std::string service = "Codex Auth", account = "say \"hi\" \\ there";
  EXPECT_EQ(*security_find_password(service, account), std::nullopt);
  EXPECT_TRUE(security_delete_password(service, account).ok());

  EXPECT_EQ(*security_add_password(service, account, "abc\n\n", false), false);
  EXPECT_EQ(*security_find_password(service, account), "abc\n\n");
  // Without update an existing item stays; with update its data is replaced.
  EXPECT_EQ(*security_add_password(service, account, "other", false), true);
  EXPECT_EQ(*security_find_password(service, account), "abc\n\n");
  EXPECT_EQ(*security_add_password(service, account, std::string(65536, '\x01'), true), false);
  EXPECT_EQ(*security_find_password(service, account), std::string(65536, '\x01'));

  ASSERT_TRUE(security_delete_password(service, account).ok());
  EXPECT_EQ(*security_find_password(service, account), std::nullopt);
}

TEST(KeychainItems, AnItemOfAnotherProgramIsFoundByItsAttributes) {
  auto stored = testing::run_child({"/usr/bin/secret-tool", "store", "--label=Codex Auth", "service", "Codex Auth",
                                    "account", "me", "xdg:schema", "org.example.Other", "origin", "codex"},
                                   {}, "{\"tokens\":{}}");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(*read_external_keychain_secret("Codex Auth", "me"), "{\"tokens\":{}}");
  EXPECT_EQ(*read_external_keychain_secret("Codex Auth", "someone else"), std::nullopt);

  const KeychainLookup found = keychain_find_item("Codex Auth", "me");
  EXPECT_EQ(found.outcome, KeychainLookup::Outcome::found);
  EXPECT_TRUE(found.tool_may_read);
  // Seconds since 2001: a moment of this century, not of the Unix epoch's count.
  EXPECT_GT(found.created, 700'000'000.0);
  EXPECT_LT(found.created, 1'700'000'000.0);
  EXPECT_GE(found.modified, found.created);
  EXPECT_EQ(keychain_find_item("Codex Auth", "someone else").outcome, KeychainLookup::Outcome::absent);

  // Another program's item is read whole, however large; only our own items have a size limit.
  const std::string large(70'000, 'x');
  ASSERT_EQ(platform::secret_add("Codex Auth", "large", "Codex Auth", large), platform::SecretOutcome::done);
  auto read = read_external_keychain_secret("Codex Auth", "large");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(**read, large);
  EXPECT_EQ(security_find_password("Codex Auth", "large").message(), kKeychainUnavailable);
}

}  // namespace
}  // namespace lanternwick
