// Codex's sign-in kept in the Secret Service, as Codex writes it (another program's item, found
// by its service and account attributes).
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "core/external/sign_in_locations.h"
#include "core/external/sign_in_stamps.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kLocked[] =
    "Keychain is locked or does not let Lanternwick read this sign-in without asking. Unlock it and retry, or add the "
    "account with official sign-in.";
constexpr char kDocument[] = R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"kr-access","account_id":"acct-k"}})";

class CodexKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path()).string();
    fs::create_directories(home_ + "/.codex");
    auto location = resolve_source_location(
        Provider::codex, std::nullopt, [](const char*) { return std::optional<std::string>(); }, home_, "person");
    ASSERT_TRUE(location.ok());
    location_ = *location;
  }
  void mode(const char* word) {
    std::ofstream(home_ + "/.codex/config.toml", std::ios::trunc) << "cli_auth_credentials_store = \"" << word << "\"\n";
  }
  void store_item() {
    auto stored = testing::run_child({"/usr/bin/secret-tool", "store", "--label=Codex Auth", "service", "Codex Auth",
                                      "account", codex_keyring_account(location_.tool_folder)},
                                     {}, kDocument);
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }

  testing::TempDir dir_;
  std::string home_;
  SourceLocation location_;
};

TEST_F(CodexKeyring, KeyringAndAutoModesReadTheItemCodexWrote) {
  mode("keyring");
  EXPECT_EQ(read_tool_sign_in(Provider::codex, location_).message(), location_message::kNoCodex);
  mode("auto");
  std::ofstream(home_ + "/.codex/auth.json") << R"({"OPENAI_API_KEY":"sk-file-key"})";
  auto from_file = read_tool_sign_in(Provider::codex, location_);
  ASSERT_TRUE(from_file.ok()) << from_file.message();
  EXPECT_EQ(from_file->kind, AccountKind::api_key);

  store_item();
  for (const char* word : {"keyring", "auto"}) {
    mode(word);
    auto read = read_tool_sign_in(Provider::codex, location_);
    ASSERT_TRUE(read.ok()) << word << ": " << read.message();
    EXPECT_EQ(read->credential.access_token, "kr-access") << word;
    EXPECT_EQ(read->identity.account_id, "acct-k") << word;
  }
  testing::lock_keyring();
  EXPECT_EQ(read_tool_sign_in(Provider::codex, location_).message(), kLocked);
}

// The item's dates count from 2001; the stamp's newest change is whole Unix seconds, as the
// files' times are, so a reading started after the item was written keeps its stamp.
TEST_F(CodexKeyring, TheStampTimesTheItemInUnixSeconds) {
  auto before = source_stamp(Provider::codex, location_);
  ASSERT_TRUE(before.stamp);
  ASSERT_FALSE(before.stamp->entries.at(0).present);
  const int64_t written_from = std::time(nullptr);
  store_item();
  const int64_t written_by = std::time(nullptr);
  auto after = source_stamp(Provider::codex, location_);
  ASSERT_TRUE(after.stamp);
  EXPECT_TRUE(after.stamp->entries.at(0).present);
  EXPECT_FALSE(same_stamps(before.stamp->entries, after.stamp->entries));
  EXPECT_GE(after.stamp->newest_change, written_from);
  EXPECT_LE(after.stamp->newest_change, written_by);
  testing::lock_keyring();
  EXPECT_EQ(source_stamp(Provider::codex, location_).failure, StampFailure::locked);
}

}  // namespace
}  // namespace lanternwick
