#include "core/backups/backup_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/files/private_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

class FileKey : public ::testing::Test {
 protected:
  FileKey() { EXPECT_TRUE(write_private_file((dir_ / "vault.json").string(), R"({"kind":"file","since":1})").ok()); }
  std::filesystem::path key_file() const { return dir_ / "vault-files" / "backup-key"; }
  TempDir dir_;
};

TEST_F(FileKey, TheFileVaultKeepsTheKeyInItsFolder) {
  auto holder = open_backup_key_store(dir_.path());
  ASSERT_NE(dynamic_cast<FileBackupKey*>(holder.get()), nullptr);

  // Opening never makes a key.
  EXPECT_EQ(obtain_backup_key(*holder, false).message(), backup_message::kOtherKey);
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  auto made = obtain_backup_key(*holder, true);
  ASSERT_TRUE(made.ok()) << made.message();
  const std::string text = TempDir::read(key_file());
  EXPECT_EQ(text, backup_key_text(made->key));
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(made->id.size(), 16u);
  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(key_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto again = obtain_backup_key(*holder, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, made->id);
}

TEST_F(FileKey, ASecondCreatorFindsTheKeyTakenAndWritesNothing) {
  FileBackupKey holder(key_file());
  auto first = parse_backup_key_text(std::string(64, 'a'));
  auto second = parse_backup_key_text(std::string(64, 'b'));
  EXPECT_TRUE(holder.create_key(*first).value());
  EXPECT_FALSE(holder.create_key(*second).value());
  EXPECT_EQ(TempDir::read(key_file()), std::string(64, 'a'));
}

// The file form is written as every private file is, and takes no lock file: nothing in the
// data folder beside the vault folder stands in the way of making the key.
TEST_F(FileKey, TheKeyFileIsWrittenWithoutALockFile) {
  std::filesystem::create_directory(dir_ / "backup-key.lock");
  auto made = obtain_backup_key(*open_backup_key_store(dir_.path()), true);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(TempDir::read(key_file()), backup_key_text(made->key));
}

TEST_F(FileKey, ADamagedOrExposedKeyFailsAndIsNeverReplaced) {
  const std::string damaged[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"};
  auto holder = open_backup_key_store(dir_.path());
  for (const std::string& text : damaged) {
    ASSERT_TRUE(write_private_file(key_file().string(), text).ok());
    EXPECT_EQ(obtain_backup_key(*holder, true).message(), backup_message::kStorageUnavailable) << text;
    EXPECT_EQ(TempDir::read(key_file()), text);
  }
  ASSERT_TRUE(write_private_file(key_file().string(), std::string(64, 'A')).ok());
  EXPECT_TRUE(obtain_backup_key(*holder, false).ok());  // upper case reads
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  EXPECT_EQ(obtain_backup_key(*holder, false).message(), backup_message::kStorageUnavailable);
}

TEST(BackupKey, WithoutAReadableVaultChoiceTheSecretStoreHoldsIt) {
  TempDir dir;
  EXPECT_NE(dynamic_cast<KeychainBackupKey*>(open_backup_key_store(dir.path()).get()), nullptr);
  ASSERT_TRUE(write_private_file((dir / "vault.json").string(), "not json").ok());
  EXPECT_NE(dynamic_cast<KeychainBackupKey*>(open_backup_key_store(dir.path()).get()), nullptr);
}

TEST(BackupKey, KeyIdIsTheStartOfTheKeysDigest) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(backup_key_id(*parse_backup_key_text(std::string(64, '0'))), "66687aadf862bd77");
}

}  // namespace
}  // namespace lanternwick
