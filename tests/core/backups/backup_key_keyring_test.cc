// Creating the backup key in the secret store from several processes at once, and duplicates of
// the key there (each test runs inside scripts/with-keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "core/backups/backup_key.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::ChildProcess;
using testing::TempDir;

constexpr char kCreatorDir[] = "LANTERNWICK_TEST_KEY_CREATOR";
constexpr char kCreatorGo[] = "LANTERNWICK_TEST_KEY_GO";
constexpr int kCreators = 6;

// Not a test of its own: the body of each racing creator, started by the tests below.
TEST(BackupKeyCreator, CreatesTheKeyOnceTold) {
  const char* dir = std::getenv(kCreatorDir);
  const char* go = std::getenv(kCreatorGo);
  if (!dir || !go) GTEST_SKIP() << "runs only as a creator process";
  // All creators start together once the parent gives the sign.
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto key = obtain_backup_key(*open_backup_key_store(dir), true);
  ASSERT_TRUE(key.ok()) << key.message();
  std::cout << "KEY_ID=" << key->id << "\n";
}

// Starts the creators, lets them race and gives the key ids they ended with.
std::set<std::string> race_creators(const std::filesystem::path& data_dir, const std::filesystem::path& go) {
  std::vector<std::unique_ptr<ChildProcess>> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=BackupKeyCreator.*"},
        std::map<std::string, std::string>{{kCreatorDir, data_dir.string()},
                                           {kCreatorGo, go.string()},
                                           {"GTEST_TOTAL_SHARDS", "1"},
                                           {"GTEST_SHARD_INDEX", "0"}}));
  }
  std::ofstream(go).put('\n');
  std::set<std::string> ids;
  for (auto& creator : creators) {
    const testing::ChildResult result = creator->wait();
    EXPECT_EQ(result.exit_code, 0) << result.out + result.err;
    const size_t at = result.out.find("KEY_ID=");
    EXPECT_NE(at, std::string::npos) << result.out;
    if (at != std::string::npos) ids.insert(result.out.substr(at + 7, 16));
  }
  return ids;
}

size_t key_items() {
  auto found = testing::run_child({"/usr/bin/secret-tool", "search", "--all", "service", kBackupKeyService}, {});
  size_t items = 0;
  for (size_t at = found.out.find("\n[/"); at != std::string::npos; at = found.out.find("\n[/", at + 1)) ++items;
  if (found.out.starts_with("[/")) ++items;
  return items;
}

TEST(BackupKeyRace, ProcessesCreatingTheSecretStoreKeyEndWithOne) {
  TempDir dir;
  const std::set<std::string> ids = race_creators(dir.path(), dir / "go");
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(key_items(), 1u);
}

TEST(BackupKeyDuplicates, TheOldestItemIsUsedAndNoOtherIsMade) {
  TempDir dir;
  auto holder = open_backup_key_store(dir.path());
  auto first = obtain_backup_key(*holder, true);
  ASSERT_TRUE(first.ok()) << first.message();
  // Another program adds later items that the search finds too, each with another key.
  for (const char* copy : {"b", "c", "d"}) {
    auto stored = testing::run_child({"/usr/bin/secret-tool", "store", "--label=copy", "service", kBackupKeyService,
                                      "account", kBackupKeyAccount, "copy", copy},
                                     {}, std::string(64, copy[0]));
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }
  ASSERT_EQ(key_items(), 4u);
  for (int i = 0; i < 3; ++i) {
    auto again = obtain_backup_key(*holder, true);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again->id, first->id);
  }
  EXPECT_EQ(key_items(), 4u);
}

}  // namespace
}  // namespace lanternwick
