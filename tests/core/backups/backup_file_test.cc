#include "core/backups/backup_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files/private_storage.h"
#include "tests/support/failing_system_calls.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr char kHex32[] = "0123456789abcdef0123456789ABCDEF";

Envelope envelope(int64_t created_at, uint64_t accounts, uint64_t missing, std::string store) {
  return Envelope{std::string(kBackupFormat), 1, created_at, accounts, missing, std::move(store),
                  "0011223344556677", "AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA=="};
}

std::string name_at(int64_t created_at) { return "lanternwick-backup-" + std::to_string(created_at) + ".json"; }

TEST(BackupFile, NamesOfTheBackupForm) {
  const std::pair<std::string, bool> cases[] = {
      {"lanternwick-backup-17.json", true},
      {std::string("lanternwick-backup-17-") + kHex32 + ".json", true},
      {"lanternwick-backup-.json", false},
      {"lanternwick-backup-17-abc.json", false},
      {"lanternwick-backup-a17.json", false},
      {"lanternwick-backup-17.json.tmp", false},
      {"../lanternwick-backup-17.json", false},
      {"dir/lanternwick-backup-17.json", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_backup_file_name(name), valid) << name;
  auto made = backup_file_name(1700000000);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(is_backup_file_name(*made)) << *made;
  EXPECT_TRUE(made->starts_with("lanternwick-backup-1700000000-")) << *made;
}

TEST(BackupFile, EnvelopeIsWrittenInItsFixedFormAndReadStrictly) {
  const Envelope e = envelope(-5, 2, 1, "store-id");
  const std::string text = write_envelope(e);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"orvane-lanternwick-backup\",\n  \"version\": 1,\n")) << text;
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;
  EXPECT_EQ(parse_envelope(text).value(), e);
  EXPECT_EQ(backup_aad(-5, "store-id", 2, 1), "orvane-lanternwick-backup:v1:-5:store-id:2:1");

  const std::string refused[] = {
      R"({"format":"f","version":1,"created_at":1,"accounts":1,"missing":0,"store":"s","key":"k","nonce":"n","data":"d","extra":1})",
      R"({"format":"f","version":1,"created_at":1,"accounts":1,"missing":0,"store":"s","key":"k","data":"d"})",
      R"({"format":"f","version":1,"created_at":1,"accounts":-1,"missing":0,"store":"s","key":"k","nonce":"n","data":"d"})",
      R"({"format":"f","version":1,"created_at":1,"accounts":1,"accounts":1,"missing":0,"store":"s","key":"k","nonce":"n","data":"d"})",
      R"(["f",1,1,1,0,"s","k","n","d"])",
      text + " x",
  };
  for (const std::string& t : refused) EXPECT_FALSE(parse_envelope(t).ok()) << t;
  Envelope v2 = e;
  v2.version = 2;
  EXPECT_FALSE(is_backup_envelope(parse_envelope(write_envelope(v2)).value()));
}

TEST(BackupFile, BackupIdIsKeptWhenCanonicalAndReplacedOtherwise) {
  TempDir dir;
  auto first = backup_id(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(TempDir::read(dir / "backup-id"), *first);
  EXPECT_EQ(backup_id(dir.path()).value(), *first);

  std::string upper = *first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(write_private_file((dir / "backup-id").string(), upper).ok());
  auto replaced = backup_id(dir.path());
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(*replaced, *first);
  EXPECT_NE(*replaced, upper);
}

// The first identity of a data folder is made once, whoever asks at the same moment: a listing
// beside the monitor's first backup must not leave that backup another folder's.
TEST(BackupFile, FirstCallersAtOnceAllAnswerTheOneIdentityMade) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    const std::filesystem::path data = dir / std::to_string(round);
    std::filesystem::create_directories(data);
    std::vector<std::string> ids(6);
    {
      std::vector<std::jthread> callers;
      for (std::string& id : ids) {
        callers.emplace_back([&data, &id] {
          auto made = backup_id(data);
          id = made.ok() ? *made : "error: " + made.message();
        });
      }
    }
    const std::string kept = TempDir::read(data / "backup-id");
    for (const std::string& id : ids) EXPECT_EQ(id, kept) << round;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(data)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"backup-id"}) << round;
  }
}

// A file system that does not take the no-replace rename (NFS, some FUSE mounts) still gets its
// first identity, moved into place with the plain rename while nothing is there.
TEST(BackupFile, TheFirstIdentityIsMadeWhereTheNoReplaceRenameIsRefused) {
  TempDir dir;
  Result<std::string> first = Error{"not run"};
  Result<std::string> again = Error{"not run"};
  const bool filtered = testing::run_with_failing_calls({SYS_renameat2}, EINVAL, [&] {
    first = backup_id(dir.path());
    again = backup_id(dir.path());
  });
  if (!filtered) GTEST_SKIP() << "the kernel refused the system call filter";
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(TempDir::read(dir / "backup-id"), *first);
  EXPECT_EQ(again.ok() ? *again : again.message(), *first);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"backup-id"});
}

// Twelve backups of this store, the best of them old, and others beside them.
TEST(BackupFile, PruningKeepsTheTenNewestAndTheBestOfThisStoreOnly) {
  TempDir dir;
  const auto folder = dir / "backups";
  for (int i = 1; i <= 12; ++i) {
    // The second oldest holds the most accounts.
    ASSERT_TRUE(create_backup_file(folder, name_at(i), write_envelope(envelope(i, i == 2 ? 9 : 1, 0, "mine"))).ok());
  }
  ASSERT_TRUE(create_backup_file(folder, name_at(0), write_envelope(envelope(0, 1, 0, "theirs"))).ok());
  ASSERT_TRUE(write_private_file((folder / name_at(99)).string(), R"({"other":"json"})").ok());

  prune_backups(folder, "mine");

  std::vector<std::string> listed;
  for (const ListedBackup& b : list_backups(folder)) listed.push_back(b.file);
  std::vector<std::string> expected;
  for (int i = 12; i >= 3; --i) expected.push_back(name_at(i));
  expected.push_back(name_at(2));
  expected.push_back(name_at(0));
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(std::filesystem::exists(folder / name_at(1)));
  EXPECT_TRUE(std::filesystem::exists(folder / name_at(99)));  // not a backup: neither listed nor deleted
}

TEST(BackupFile, OfTwoEquallyCompleteOldBackupsTheNewerSurvives) {
  TempDir dir;
  const auto folder = dir / "backups";
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(create_backup_file(folder, name_at(i), write_envelope(envelope(i, i <= 2 ? 5 : 1, 0, "mine"))).ok());
  }
  prune_backups(folder, "mine");
  EXPECT_FALSE(std::filesystem::exists(folder / name_at(1)));
  EXPECT_TRUE(std::filesystem::exists(folder / name_at(2)));
}

TEST(BackupFile, ANewFileNeverReplacesOneOfTheSameNameAndTheFolderIsPrivate) {
  TempDir dir;
  const auto folder = dir / "backups";
  EXPECT_TRUE(list_backups(folder).empty());
  ASSERT_TRUE(create_backup_file(folder, name_at(1), "first").ok());
  EXPECT_FALSE(create_backup_file(folder, name_at(1), "second").ok());
  EXPECT_EQ(TempDir::read(folder / name_at(1)), "first");
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace lanternwick
