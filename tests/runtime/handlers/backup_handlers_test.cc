#include "runtime/handlers/backup_handlers.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/store_accounts.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t kStart = 1'700'000'000;

class BackupJob : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(add("One", "token-one").ok());
    runtime_ = std::make_shared<RuntimeState>(store_, dir_.path());
    runtime_->set_backup_folder(dir_ / "backups");
    runtime_->set_backup_job_handle(std::make_shared<FileBackupKey>(dir_ / "key" / "backup-key"));
  }
  // "written", "nothing", or the failure.
  std::string run(int64_t now, bool forced = false) {
    auto r = run_automatic_backup(*runtime_, now, forced);
    if (!r.ok()) return r.message();
    return *r ? "written" : "nothing";
  }
  std::shared_ptr<RuntimeState> runtime_;
};

TEST_F(BackupJob, WritesAfterAChangeOnceAMinutePassedAndDailyWithout) {
  struct Step {
    int64_t at;
    bool change_first;
    const char* expected;
  };
  const Step steps[] = {
      {kStart, false, "written"},             // no backup yet
      {kStart + 30, false, "nothing"},        // nothing changed
      {kStart + 40, true, "nothing"},         // changed, but the last attempt is 40 s old
      {kStart + 60, false, "written"},        // 60 s after the last attempt
      {kStart + 60 + 86'399, false, "nothing"},
      {kStart + 60 + 86'400, false, "written"},  // a day without change
      {kStart, false, "written"},             // the clock went back
  };
  for (const Step& step : steps) {
    if (step.change_first) {
      ASSERT_TRUE(add("Another " + std::to_string(step.at), "token-" + std::to_string(step.at)).ok());
    }
    EXPECT_EQ(run(step.at), step.expected) << step.at;
  }
  EXPECT_EQ(runtime_->last_backup_write().last_written_at, kStart);
  EXPECT_EQ(runtime_->last_backup_write().last_message, std::nullopt);
}

// Choosing another account changes the routes the backup carries, so it is a change like any other.
TEST_F(BackupJob, ASelectionIsAChangeThatTheNextBackupCarries) {
  auto two = add("Two", "token-two");
  ASSERT_TRUE(two.ok()) << two.message();
  EXPECT_EQ(run(kStart), "written");
  op::Select select;
  select.provider = Provider::claude;
  select.pool = "default";
  select.id = two->id;
  ASSERT_TRUE(run_select(*store_, select).ok());
  EXPECT_EQ(run(kStart + 60), "written");
}

TEST_F(BackupJob, ForcedRunsAtOnceExceptBesideARunningOneOrWithoutBackups) {
  EXPECT_EQ(run(kStart), "written");
  EXPECT_EQ(run(kStart + 1, true), "written");
  runtime_->with_backup_state([](BackupState& s) { return s.running = true; });
  EXPECT_EQ(run(kStart + 2, true), "nothing");

  RuntimeState bare(store_, dir_.path());
  EXPECT_EQ(run_automatic_backup(bare, kStart, true).message(), backup_message::kWrittenByService);
  EXPECT_TRUE(run_automatic_backup(bare, kStart, false).ok());
}

TEST_F(BackupJob, AccountsLeftOutAreToldWithTheBackups) {
  ASSERT_TRUE(add("Two", "token-two").ok());
  ASSERT_TRUE(add("Three", "token-three").ok());
  for (const Account& a : current().accounts) {
    if (a.label != "One") { ASSERT_TRUE(vault_->MemoryCredentialStorage::write_secret(a.id, sign_in("")).ok()); }
  }
  EXPECT_EQ(run(kStart), "written");
  EXPECT_EQ(runtime_->last_backup_write().last_message,
            "2 of the accounts could not be read and are missing from the latest backup.");
  const json::Value answer = backups_answer(runtime_.get(), dir_.path());
  EXPECT_EQ(answer.find("last_error")->as_string(), *runtime_->last_backup_write().last_message);
  EXPECT_TRUE(answer.find("enabled")->as_bool());
  EXPECT_EQ(answer.find("backups")->items().size(), 1u);
  EXPECT_EQ(answer.find("directory")->as_string(), (dir_ / "backups").string());
}

// A restore inside the service counts as a change of the store and drops the kept
// current_accounts answer, so the restored sign-ins are looked at again; a failed one does neither.
TEST_F(BackupJob, ARestoreIsAChangeThatTheServiceLooksAtAgain) {
  auto written = run_automatic_backup(*runtime_, kStart, /*forced=*/true);
  ASSERT_TRUE(written.ok() && *written) << written.message();
  const auto keep_an_answer = [&] {
    auto cache = runtime_->current_accounts_cache().lock();
    cache->answer = json::Value::object();
    cache->cached_at = kStart;
    return cache->generation;
  };
  const auto kept_answer = [&] { return runtime_->current_accounts_cache().lock()->answer.has_value(); };

  uint64_t generation = keep_an_answer();
  uint64_t changes = store_->change_counter();
  EXPECT_FALSE(run_restore_backup(runtime_.get(), *store_, dir_.path(), "no-such-backup").ok());
  EXPECT_TRUE(kept_answer());
  EXPECT_EQ(store_->change_counter(), changes);

  // Every account is here already, so the restore adds none: the change is the restore itself.
  auto restored = run_restore_backup(runtime_.get(), *store_, dir_.path(), (*written)->file);
  ASSERT_TRUE(restored.ok()) << restored.message();
  uint64_t added = 1;
  ASSERT_TRUE(restored->find("added")->get_u64(added));
  EXPECT_EQ(added, 0u);
  EXPECT_GT(store_->change_counter(), changes);
  EXPECT_FALSE(kept_answer());
  EXPECT_EQ(runtime_->current_accounts_cache().lock()->generation, generation + 1);
}

// A backup folder whose name is not valid text is answered with its bad bytes replaced, so that
// the answer still reads as JSON.
TEST_F(BackupJob, AFolderNameThatIsNotTextIsShownWithItsBadBytesReplaced) {
  runtime_->set_backup_folder(dir_ / "backups-\xff");
  const json::Value answer = backups_answer(runtime_.get(), dir_.path());
  EXPECT_EQ(answer.find("directory")->as_string(), (dir_ / "backups-\xef\xbf\xbd").string());
  EXPECT_TRUE(json::read_strict(json::write_value(answer)).ok());
}

TEST(BackupFolder, OnlyTheDefaultDataFolderHasOne) {
  const auto env = env_with({{"HOME", "/home/me"}, {"LANTERNWICK_BACKUP_DIR", "/backups"}});
  const std::filesystem::path default_dir = "/home/me/.local/share/ai.kestrelmoor.orvane-lanternwick";
  EXPECT_EQ(default_backup_folder(default_dir, env), std::filesystem::path("/backups"));
  EXPECT_EQ(default_backup_folder("/elsewhere", env), std::nullopt);
  EXPECT_EQ(default_backup_folder(default_dir, env_with({{"HOME", "/home/me"}, {"LANTERNWICK_BACKUP_DIR", "rel"}})),
            std::nullopt);
  EXPECT_EQ(default_backup_folder(default_dir, env_with({{"HOME", "/home/me"}})),
            std::filesystem::path("/home/me/.local/share/Orvane Lanternwick Backups"));
  EXPECT_EQ(default_backup_folder(default_dir.string() + "//", env), std::filesystem::path("/backups"));
}

// The default data folder counts as named, part by part: reached through a link it is another
// folder and has no backup folder, even when both exist.
TEST(BackupFolder, TheDefaultDataFolderThroughALinkHasNone) {
  TempDir dir;
  const auto env = env_with({{"HOME", (dir.path() / "home").string()}});
  const std::filesystem::path default_dir = dir.path() / "home/.local/share/ai.kestrelmoor.orvane-lanternwick";
  std::filesystem::create_directories(default_dir);
  std::filesystem::create_directory_symlink(dir.path() / "home", dir.path() / "linked");
  EXPECT_EQ(default_backup_folder(default_dir, env), dir.path() / "home/.local/share/Orvane Lanternwick Backups");
  EXPECT_EQ(default_backup_folder(dir.path() / "linked/.local/share/ai.kestrelmoor.orvane-lanternwick", env),
            std::nullopt);
}

}  // namespace
}  // namespace lanternwick::testing
