// claude-swap's backup, process and fingerprint as this program reads them, on real files in a
// temporary home; the Secret Service item is a stand-in reader here (the real one is in
// claude_swap_keyring_test).
#include "core/external/claude_swap.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "tests/support/swap_backup.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::claude_credential;
using testing::claude_settings;

constexpr int64_t kExpiry = 4102444800000;

class SwapBackupTest : public ::testing::Test {
 protected:
  SwapBackupTest() : home_(fs::canonical(dir_.path())), backup_(home_) {}

  // An OAuth account in `slot` whose credential and settings the backup holds.
  void oauth(const std::string& slot, const std::string& email, const std::string& uuid,
             int64_t expires_ms = kExpiry) {
    backup_.credential(slot, email, claude_credential(email, expires_ms));
    backup_.config(slot, email, claude_settings(uuid, email, "org-1"));
  }
  Result<SwapBackupReading> read() { return read_claude_swap_backup(home_.string(), item_reader()); }
  SwapItemReader item_reader() {
    return [this](std::string_view service, std::string_view account) -> Result<std::optional<std::string>> {
      ++item_reads_;
      if (on_item_read_) on_item_read_();
      auto it = items_.find(std::string(service) + "/" + std::string(account));
      if (it == items_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }

  testing::TempDir dir_;
  fs::path home_;
  testing::SwapBackup backup_;
  std::map<std::string, std::string> items_;
  std::function<void()> on_item_read_;
  int item_reads_ = 0;
};

TEST_F(SwapBackupTest, TakesAnApiKeyAndAClaudeCodeAccountInSlotOrder) {
  backup_.index(R"({"2":{"email":"ann@example.com","alias":"Ann's work","organizationUuid":"org-1"},
                    "10":{"email":"key@example.com","kind":"api_key"}})");
  oauth("2", "ann@example.com", "uuid-ann");
  backup_.credential("10", "key@example.com", "sk-ant-api03-secret");

  auto reading = read();
  ASSERT_TRUE(reading.ok()) << reading.message();
  EXPECT_EQ(reading->failed, 0u);
  ASSERT_EQ(reading->sign_ins.size(), 2u);
  // "10" comes before "2" in byte order.
  const ExternalSignIn& key = reading->sign_ins[0];
  EXPECT_EQ(key.kind, AccountKind::api_key);
  EXPECT_EQ(key.credential.access_token, "sk-ant-api03-secret");
  EXPECT_EQ(key.label, "key@example.com");
  EXPECT_FALSE(key.identity.account_id);
  const ExternalSignIn& ann = reading->sign_ins[1];
  EXPECT_EQ(ann.kind, AccountKind::oauth);
  EXPECT_EQ(ann.label, "Ann's work");
  EXPECT_EQ(ann.credential.access_token, "sk-ant-oat01-ann@example.com");
  EXPECT_EQ(ann.identity.account_id, "uuid-ann");
  EXPECT_EQ(ann.identity.organization_id, "org-1");
  EXPECT_EQ(item_reads_, 0);
}

TEST_F(SwapBackupTest, AnEntryThatCannotBeTakenCountsAsFailedAndTheOthersGoOn) {
  const std::string long_alias(81, 'a');
  backup_.index(R"({"1a":{"email":"slot@example.com"},
                    "123456789":{"email":"long@example.com"},
                    "x":{"alias":"no email"},
                    "3":{"email":"a/b"},
                    "4":{"email":"broken@example.com"},
                    "5":{"email":"noconfig@example.com"},
                    "6":{"email":"org@example.com","organizationUuid":"org-other"},
                    "7":{"email":"other@example.com"},
                    "8":{"email":"keyish@example.com","kind":"oauth"},
                    "9":{"email":"alias@example.com","alias":")" +
                long_alias + R"("}})");
  for (const char* slot : {"1a", "123456789"}) oauth(slot, slot == std::string("1a") ? "slot@example.com" : "long@example.com", "u");
  testing::SwapBackup::write(backup_.credential_path("4", "broken@example.com"), "not base64 !!\n");
  backup_.credential("5", "noconfig@example.com", claude_credential("n", kExpiry));
  oauth("6", "org@example.com", "uuid-org");
  // Settings that name another e-mail than the entry.
  backup_.credential("7", "other@example.com", claude_credential("o", kExpiry));
  backup_.config("7", "other@example.com", claude_settings("uuid-o", "someone@example.com", "org-1"));
  backup_.credential("8", "keyish@example.com", "sk-ant-api03-oauth-said");
  oauth("9", "alias@example.com", "uuid-alias");

  auto reading = read();
  ASSERT_TRUE(reading.ok()) << reading.message();
  EXPECT_EQ(reading->failed, 8u);
  ASSERT_EQ(reading->sign_ins.size(), 2u);
  EXPECT_EQ(reading->sign_ins[0].kind, AccountKind::api_key);
  EXPECT_EQ(reading->sign_ins[0].credential.access_token, "sk-ant-api03-oauth-said");
  EXPECT_EQ(reading->sign_ins[1].label, "alias@example.com");
  // The failed entries that named a usable e-mail, lower-cased.
  EXPECT_EQ(reading->failed_emails,
            (std::vector<std::string>{"long@example.com", "slot@example.com", "broken@example.com",
                                      "noconfig@example.com", "org@example.com", "other@example.com"}));
}

TEST_F(SwapBackupTest, TheIndexDecidesTheWholeReading) {
  EXPECT_EQ(read_claude_swap_backup(std::nullopt, item_reader()).message(), "User home unavailable.");
  EXPECT_EQ(read().message(), swap_message::kNoProfiles);
  backup_.index("{}");
  auto empty = read();
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_TRUE(empty->sign_ins.empty());
  EXPECT_EQ(empty->failed, 0u);
  std::string many = "{";
  for (int i = 1; i <= 257; ++i) many += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\":{}");
  backup_.index(many + "}");
  EXPECT_EQ(read().message(), swap_message::kIndexInvalid);
  backup_.index("[]");
  EXPECT_EQ(read().message(), swap_message::kIndexInvalid);
}

TEST_F(SwapBackupTest, ALiveProfileThatExpiresLaterReplacesTheBackupCredential) {
  backup_.index(R"({"2":{"email":"ann@example.com"}})");
  oauth("2", "ann@example.com", "uuid-ann", kExpiry);
  backup_.profile("2-ann", claude_settings("uuid-ann", "ann@example.com", "org-1"),
                  claude_credential("live", kExpiry));
  auto equal = read();
  ASSERT_TRUE(equal.ok()) << equal.message();
  ASSERT_EQ(equal->sign_ins.size(), 1u);
  EXPECT_EQ(equal->sign_ins[0].credential.access_token, "sk-ant-oat01-ann@example.com");

  backup_.profile("2-ann", claude_settings("uuid-ann", "ann@example.com", "org-1"),
                  claude_credential("live", kExpiry + 1000));
  auto later = read();
  ASSERT_TRUE(later.ok()) << later.message();
  ASSERT_EQ(later->sign_ins.size(), 1u);
  EXPECT_EQ(later->sign_ins[0].credential.access_token, "sk-ant-oat01-live");
}

TEST_F(SwapBackupTest, WithoutACredentialFileTheSecretServiceItemIsTakenAsItIs) {
  backup_.index(R"({"3":{"email":"kim@example.com"}})");
  backup_.config("3", "kim@example.com", claude_settings("uuid-kim", "kim@example.com", "org-1"));
  auto missing = read();
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->failed, 1u);

  items_["claude-swap/account-3-kim@example.com"] = claude_credential("kim", kExpiry);
  auto taken = read();
  ASSERT_TRUE(taken.ok()) << taken.message();
  ASSERT_EQ(taken->sign_ins.size(), 1u);
  EXPECT_EQ(taken->sign_ins[0].credential.access_token, "sk-ant-oat01-kim");

  // The item changes between the reading and its re-check.
  on_item_read_ = [this] {
    if (item_reads_ == 2) items_["claude-swap/account-3-kim@example.com"] = claude_credential("new", kExpiry);
  };
  item_reads_ = 0;
  auto changed = read();
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->sign_ins.empty());
  EXPECT_EQ(changed->failed, 1u);
}

TEST_F(SwapBackupTest, AnIndexWrittenDuringTheReadingFailsTheWholeReading) {
  backup_.index(R"({"3":{"email":"kim@example.com"}})");
  backup_.config("3", "kim@example.com", claude_settings("uuid-kim", "kim@example.com", "org-1"));
  items_["claude-swap/account-3-kim@example.com"] = claude_credential("kim", kExpiry);
  on_item_read_ = [this] { backup_.index(R"({"3":{"email":"kim@example.com"},"4":{"email":"new@example.com"}})"); };
  EXPECT_EQ(read().message(), swap_message::kProfilesChanged);
}

TEST(SwapProfiles, AProfileFolderIsNamedByTheSlotAndAHyphen) {
  testing::TempDir dir;
  testing::SwapBackup backup(fs::canonical(dir.path()));
  const std::string folder = backup.folder().string();
  for (const char* name : {"2", "22-x", "2-a:b"}) {
    backup.profile(name, claude_settings("uuid", "e@example.com", "o"), claude_credential(name, kExpiry));
  }
  EXPECT_EQ(find_swap_profile_credential(folder, "2", "uuid"), std::nullopt);
  backup.profile("2-x", claude_settings("uuid", "e@example.com", "o"), claude_credential("2-x", kExpiry));
  EXPECT_EQ(find_swap_profile_credential(folder, "2", "uuid"), claude_credential("2-x", kExpiry));
  EXPECT_EQ(find_swap_profile_credential(folder, "2", "other"), std::nullopt);
  // The slot and its hyphen alone name a profile too.
  EXPECT_EQ(find_swap_profile_credential(folder, "3", "uuid"), std::nullopt);
  backup.profile("3-", claude_settings("uuid", "e@example.com", "o"), claude_credential("3-", kExpiry));
  EXPECT_EQ(find_swap_profile_credential(folder, "3", "uuid"), claude_credential("3-", kExpiry));
}

TEST(SwapProfiles, OnlyAStrictlyLaterExpiryKeepsTheEarlierCopy) {
  const std::string sooner = claude_credential("a", 1000);
  const std::string later = claude_credential("b", 2000);
  EXPECT_EQ(keep_fresher_credential(later, sooner), later);
  EXPECT_EQ(keep_fresher_credential(sooner, later), std::nullopt);
  EXPECT_EQ(keep_fresher_credential(later, later), std::nullopt);
  EXPECT_EQ(keep_fresher_credential(std::nullopt, later), std::nullopt);
  EXPECT_EQ(credential_expiry("not json"), 0);
  EXPECT_EQ(credential_expiry(R"({"claudeAiOauth":{"expiresAt":1.5}})"), 0);
  EXPECT_EQ(credential_expiry(R"({"claudeAiOauth":{"expiresAt":-5}})"), -5);
}

TEST(SwapProfiles, SafeNames) {
  for (const char* name : {"a@example.com", "2-profile", "é"}) EXPECT_TRUE(is_safe_name(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "a:b", "a\\b", "a\nb"}) EXPECT_FALSE(is_safe_name(name)) << name;
  EXPECT_TRUE(is_safe_name(std::string(256, 'a')));
  EXPECT_FALSE(is_safe_name(std::string(257, 'a')));
}

TEST(SwapStatusTest, CommandLinesThatNameClaudeSwap) {
  testing::TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  testing::SwapBackup backup(home);
  backup.menubar(true);
  struct Case {
    const char* line;
    bool running;
    bool auto_switching;
  };
  for (const Case& c : {Case{"cswap auto", true, true},
                        Case{"python3 -m claude_swap menubar ", true, true},
                        Case{"/usr/bin/python3 /opt/x/claude_swap/__main__.py --debug menubar", true, true},
                        Case{"/bin/sh /home/p/bin/cswap auto", true, true},
                        Case{"claude-swap list", true, false},
                        Case{"python3 -X dev -m claude_swap auto", false, false},
                        Case{"vim cswap.txt", false, false}}) {
    const SwapStatus status = claude_swap_status(home, {c.line});
    EXPECT_EQ(status.running, c.running) << c.line;
    EXPECT_EQ(status.auto_switching, c.auto_switching) << c.line;
  }
  backup.menubar(false);
  EXPECT_FALSE(claude_swap_status(home, {"cswap menubar"}).auto_switching);
  EXPECT_FALSE(claude_swap_status(std::nullopt, {"cswap menubar"}).auto_switching);
}

TEST(SwapFingerprintTest, CountsTheBackupFilesAndMovesWithThem) {
  testing::TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  EXPECT_FALSE(claude_swap_backup_fingerprint(std::nullopt));
  EXPECT_FALSE(claude_swap_backup_fingerprint(home));
  testing::SwapBackup backup(home);
  backup.index("{}");
  backup.credential("1", "a@example.com", "abc");
  backup.config("1", "a@example.com", "{}");
  backup.profile("1-a", "{}", "{}");
  backup.menubar(true);  // not part of the backup's accounts
  auto first = claude_swap_backup_fingerprint(home);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->files, 5u);
  EXPECT_EQ(first->bytes, fs::file_size(backup.folder() / "sequence.json") +
                              fs::file_size(backup.credential_path("1", "a@example.com")) + 2 + 2 + 2);
  EXPECT_GT(first->newest, 0);
  backup.config("1", "a@example.com", "{ }");
  EXPECT_EQ(claude_swap_backup_fingerprint(home)->bytes, first->bytes + 1);
}

}  // namespace
}  // namespace lanternwick
