#include "core/store/account_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/files/private_storage.h"
#include "core/store/store_events.h"
#include "core/records/store_file.h"
#include "core/store/store_saving.h"
#include "platform/file_lock.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

std::string disk_text(uint32_t version, const std::string& snapshot_json) {
  return "{\"schema_version\":" + std::to_string(version) + ",\"snapshot\":" + snapshot_json + "}";
}

const std::string kEmptySnapshot = R"({"accounts":[],"routes":{},"events":[]})";

std::string open_message(const fs::path& folder) {
  auto store = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
  return store.ok() ? "" : store.message();
}

std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.rfind(".accounts-", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST_F(StoreTest, EmptyFolderOpensWithoutWritingTheStore) {
  open();
  EXPECT_TRUE(current().accounts.empty());
  EXPECT_FALSE(fs::exists(dir_ / "accounts.json"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(StoreTest, MissingDataFolderIsCreatedPrivate) {
  auto folder = dir_ / "nested" / "deeper" / "data";
  auto store = open_account_store(folder, vault_, clock_);
  ASSERT_TRUE(store.ok()) << store.message();
  // The missing parents are made as private as the data folder.
  for (const fs::path& made : {dir_ / "nested", dir_ / "nested" / "deeper", folder}) {
    struct stat st;
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700) << made;
  }
  EXPECT_EQ(open_message("relative/path"), "Account storage path must be absolute");
}

TEST_F(StoreTest, SecondOwnerIsRefusedInThisProcessAndAnotherUntilTheFirstCloses) {
  open();
  EXPECT_EQ(open_message(dir_.path()), std::string(kAnotherOwner));
  // Callers that wait for the store or refuse decide on the word.
  EXPECT_EQ(open_account_store(dir_.path(), vault_, clock_).code(), kAnotherOwnerCode);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(open_message(dir_.path()) == kAnotherOwner ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  store_.reset();
  EXPECT_EQ(open_message(dir_.path()), "");
}

TEST_F(StoreTest, UnsafeStoreFilesAreRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path&);
    const char* message;
  };
  const Case cases[] = {
      {"accounts.json as a symbolic link",
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere.json", d / "accounts.json"); },
       "Private account storage unavailable"},
      {"instance.lock as a symbolic link",
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere.lock", d / "instance.lock"); },
       "Private account storage unavailable"},
      {"accounts.json with a second link",
       [](const fs::path& d) {
         TempDir::read(d);  // no-op, keeps the lambda capture-free
         std::FILE* f = std::fopen((d / "accounts.json").c_str(), "w");
         std::fputs(R"({"schema_version":2,"snapshot":{"accounts":[],"routes":{},"events":[]}})", f);
         std::fclose(f);
         fs::create_hard_link(d / "accounts.json", d / "copy.json");
       },
       "Unsafe account storage file"},
      {"instance.lock with a second link",
       [](const fs::path& d) {
         std::fclose(std::fopen((d / "instance.lock").c_str(), "w"));
         fs::create_hard_link(d / "instance.lock", d / "copy.lock");
       },
       "Unsafe account storage file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    EXPECT_EQ(open_message(dir.path()), c.message) << c.name;
  }
}

TEST_F(StoreTest, FileSizeAndVersionBounds) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string exact = disk_text(2, kEmptySnapshot);
  exact.append(kStoreFileMaxBytes - exact.size(), ' ');
  std::vector<Case> cases = {
      {exact, ""},
      {exact + " ", "Account metadata exceeds size limit"},
      {disk_text(1, kEmptySnapshot), ""},
      {disk_text(18, kEmptySnapshot), ""},
      {disk_text(0, kEmptySnapshot), "Unsupported account metadata version"},
      {disk_text(19, kEmptySnapshot), "Unsupported account metadata version"},
      {"{\"schema_version\":2}", "Account metadata is corrupt; restore a known-good backup"},
      {"not json", "Account metadata is corrupt; restore a known-good backup"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("accounts.json", c.text);
    ::chmod((dir / "accounts.json").c_str(), 0644);
    EXPECT_EQ(open_message(dir.path()), c.message) << c.text.substr(0, 60);
  }
}

TEST_F(StoreTest, CommitSavesEvenAnUnchangedCopyAndPublishes) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  auto before = read_store(*store_).value();
  EXPECT_EQ(before->accounts.size(), 1u);
  fs::remove(dir_ / "accounts.json");
  ASSERT_TRUE(change([](Snapshot&) {}).ok());
  EXPECT_TRUE(fs::exists(dir_ / "accounts.json"));
  EXPECT_EQ(store_->commit_count(), 2u);
  EXPECT_TRUE(leftover_temporaries(dir_.path()).empty());

  store_.reset();
  open();
  ASSERT_EQ(current().accounts.size(), 1u);
  EXPECT_EQ(current().accounts[0], account(1));
}

TEST_F(StoreTest, RefusedCommitLeavesEverythingAsItWas) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  auto text = TempDir::read(dir_ / "accounts.json");
  Status refused = change([](Snapshot& s) { s.accounts.push_back(account(1)); });
  EXPECT_EQ(refused.message(), "Invalid account metadata");
  EXPECT_EQ(current().accounts.size(), 1u);
  EXPECT_EQ(store_->commit_count(), 1u);
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json"), text);
}

TEST_F(StoreTest, SaveRefusesAStoreFileReplacedByALink) {
  open();
  fs::create_symlink(dir_ / "target.json", dir_ / "accounts.json");
  Status refused = change([](Snapshot& s) { s.accounts.push_back(account(1)); });
  EXPECT_EQ(refused.message(), "Unsafe account metadata file");
  EXPECT_TRUE(fs::is_symlink(dir_ / "accounts.json"));
  EXPECT_FALSE(fs::exists(dir_ / "target.json"));
  EXPECT_TRUE(leftover_temporaries(dir_.path()).empty());
}

platform::LockOutcome lock_would_block(int) { return platform::LockOutcome::would_block; }
platform::LockOutcome lock_failed(int) { return platform::LockOutcome::failed; }

TEST_F(StoreTest, AnyLockThatCannotBeTakenMeansAnotherOwner) {
  for (platform::LockHook hook : {&lock_would_block, &lock_failed}) {
    platform::LockHook previous = platform::set_lock_hook_for_testing(hook);
    std::string message = open_message(dir_.path());
    platform::set_lock_hook_for_testing(previous);
    EXPECT_EQ(message, kAnotherOwner);
  }
  EXPECT_EQ(open_message(dir_.path()), "");
}

int failing_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST_F(StoreTest, FailedSaveKeepsTheOldFileWholeAndLeavesNoTemporary) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  const std::string saved = TempDir::read(dir_ / "accounts.json");

  RenameHook previous = set_rename_hook_for_testing(&failing_rename);
  Status failed = change([](Snapshot& s) { s.accounts.push_back(account(2)); });
  set_rename_hook_for_testing(previous);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "Private account storage unavailable");
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json"), saved);
  EXPECT_TRUE(leftover_temporaries(dir_.path()).empty());
  EXPECT_EQ(current().accounts.size(), 1u);
}

// The access mode of the descriptor open on `path` in this process, or -1.
int open_access_mode(const std::string& path) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(path, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    if (fs::read_symlink(entry.path(), ec) != wanted || ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) return static_cast<int>(std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE);
    }
  }
  return -1;
}

std::atomic<int> temporary_access{-1};

int rename_noting_access(const char* from, const char* to) {
  temporary_access = open_access_mode(from);
  return ::rename(from, to);
}

TEST_F(StoreTest, TheReplacingFileIsOpenedForWritingOnly) {
  open();
  RenameHook previous = set_rename_hook_for_testing(&rename_noting_access);
  Status saved = change([](Snapshot& s) { s.accounts.push_back(account(1)); });
  set_rename_hook_for_testing(previous);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(temporary_access.load(), O_WRONLY);
}

TEST_F(StoreTest, SaveMakesAnExistingDataFolderPrivateAgain) {
  open();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Publishes a rename of the first account in the deferred form: checked, not yet saved.
void rename_unsaved(AccountStore& store) {
  auto guard = lock_store_writes(store);
  Snapshot copy = clone_snapshot(guard->committed());
  copy.accounts[0].label = "Renamed";
  ASSERT_TRUE(validate_snapshot(*guard, std::move(copy)).ok());
}

TEST_F(StoreTest, DeferredPublishIsWrittenOnceByRewrite) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  rename_unsaved(*store_);
  EXPECT_EQ(current().accounts[0].label, "Renamed");
  EXPECT_EQ(store_->unsaved_since(), 1'700'000'000u);
  clock_.advance(std::chrono::seconds(5));
  {
    auto guard = lock_store_writes(*store_);
    Snapshot copy = clone_snapshot(guard->committed());
    ASSERT_TRUE(validate_snapshot(*guard, std::move(copy)).ok());
  }
  EXPECT_EQ(store_->unsaved_since(), 1'700'000'000u) << "the first mark stays";

  ASSERT_TRUE(rewrite_store(*store_).ok());
  EXPECT_EQ(store_->unsaved_since(), 0u);
  EXPECT_EQ(store_->commit_count(), 2u);
  ASSERT_TRUE(rewrite_store(*store_).ok());
  EXPECT_EQ(store_->commit_count(), 2u);

  store_.reset();
  open();
  EXPECT_EQ(current().accounts[0].label, "Renamed");
}

TEST_F(StoreTest, BoundedRewriteSkipsTheSaveWhileTheLockStaysHeld) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  rename_unsaved(*store_);
  {
    auto held = lock_store_writes(*store_);
    for (auto within : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::milliseconds(20))}) {
      Status busy;
      std::thread([&] { busy = rewrite_store(*store_, within); }).join();
      ASSERT_FALSE(busy.ok());
      EXPECT_EQ(busy.error().code, kStoreBusyCode);
    }
    EXPECT_EQ(store_->commit_count(), 1u);
    EXPECT_NE(store_->unsaved_since(), 0u) << "the change waits for a later save";
  }
  ASSERT_TRUE(rewrite_store(*store_, std::chrono::nanoseconds(0)).ok());
  EXPECT_EQ(store_->unsaved_since(), 0u);
  EXPECT_EQ(store_->commit_count(), 2u);
  store_.reset();
  open();
  EXPECT_EQ(current().accounts[0].label, "Renamed");
}

TEST_F(StoreTest, UnsavedChangesAreWrittenWhenTheStoreEnds) {
  open();
  {
    auto guard = lock_store_writes(*store_);
    Snapshot copy = clone_snapshot(guard->committed());
    copy.accounts.push_back(account(4));
    ASSERT_TRUE(validate_snapshot(*guard, std::move(copy)).ok());
  }
  store_.reset();
  open();
  EXPECT_EQ(current().accounts.size(), 1u);
}

TEST_F(StoreTest, UnwindingWhileHoldingTheWriteLockBreaksWritesButNotReads) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) { s.accounts.push_back(account(1)); }).ok());
  try {
    auto guard = lock_store_writes(*store_);
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock_store_writes(*store_).message(), kStoreUnavailable);
  EXPECT_EQ(append_store_event(*store_, "proxy", std::nullopt, "started").message(), kStoreUnavailable);
  ASSERT_TRUE(read_store(*store_).ok());
  EXPECT_EQ(current().accounts.size(), 1u);
}

TEST_F(StoreTest, LockObserverSeesEachAcquisitionAndOnlyTheFirstObserverCounts) {
  open();
  int first = 0, second = 0;
  set_lock_observer(*store_, [&](std::chrono::nanoseconds waited) {
    EXPECT_EQ(waited.count(), 0);
    ++first;
  });
  set_lock_observer(*store_, [&](std::chrono::nanoseconds) { ++second; });
  { auto guard = lock_store_writes(*store_); }
  { auto guard = lock_store_writes(*store_); }
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  // Closing the store takes the write lock once more: close it while the counters still live.
  store_.reset();
}

TEST_F(StoreTest, OrganizationsMatchedByDomainOnceAtOpening) {
  open();
  Organization org;
  org.id = id(900);
  org.name = "Acme";
  org.domains = {"acme.example"};
  org.created_at = 1;
  Account a = account(1);
  a.external_identity = ExternalIdentity{std::nullopt, std::nullopt, "ann@acme.example"};
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts.push_back(a);
                s.organizations.push_back(org);
              }).ok());
  // A store written before the rule retired: the flag is false on disk.
  Snapshot old = current();
  old.domain_rule_retired = false;
  store_.reset();
  ASSERT_TRUE(save_store_file(dir_.path(), old).ok());

  open();
  EXPECT_TRUE(current().domain_rule_retired);
  EXPECT_EQ(current().memberships.at(id(1)), id(900));
  EXPECT_EQ(current().events.back().action, "organization");
  auto written = fs::last_write_time(dir_ / "accounts.json");
  auto text = TempDir::read(dir_ / "accounts.json");

  store_.reset();
  open();
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json"), text);
  EXPECT_EQ(fs::last_write_time(dir_ / "accounts.json"), written);
}

// A default account listed as lent though no group shares it any longer: opening drops the
// stale entry from what the store holds without writing the file; the next commit writes it out.
TEST_F(StoreTest, AStaleLentEntryIsDroppedAtOpeningAndWrittenByTheNextCommit) {
  Snapshot s;
  s.accounts = {account(1)};
  s.default_lent = {id(1)};
  ASSERT_TRUE(save_store_file(dir_.path(), s).ok());
  const std::string text = TempDir::read(dir_ / "accounts.json");

  open();
  EXPECT_TRUE(current().default_lent.empty());
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json"), text);

  ASSERT_TRUE(change([](Snapshot& copy) { copy.accounts.front().label = "Renamed"; }).ok());
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json").find("default_lent"), std::string::npos);
}

TEST_F(StoreTest, ARepairThatFailsTheChecksKeepsTheFileAsRead) {
  // The domain match records an event at the clock's second; a clock before 1970 gives it the
  // time 0, which the checks refuse, so the snapshot stays as read and nothing is written.
  Organization org;
  org.id = id(900);
  org.name = "Acme";
  org.domains = {"acme.example"};
  org.created_at = 1;
  Snapshot s;
  Account a = account(1);
  a.label = "ann@acme.example";
  s.accounts = {a};
  s.organizations = {org};
  ASSERT_TRUE(save_store_file(dir_.path(), s).ok());
  auto text = TempDir::read(dir_ / "accounts.json");
  clock_.set_unix_secs(-50);
  open();
  EXPECT_EQ(current(), s);
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json"), text);
}

}  // namespace
}  // namespace lanternwick::testing

namespace lanternwick::testing {
namespace {

TEST(TransactionTimerTest, LogsOnlyStepsHeldLongerThanFourMilliseconds) {
  TempDir dir;
  ManualClock clock;
  EventLog log(clock);
  ASSERT_TRUE(log.install(LogSettings{.folder = dir.path()}));
  {
    TransactionTimer quick("quick", clock, log);
    clock.advance(std::chrono::milliseconds(4));
  }
  EXPECT_EQ(TempDir::read(dir / "lanternwick.log"), "");
  {
    TransactionTimer slow("select", clock, log);
    clock.advance(std::chrono::milliseconds(3));
    slow.mark("lock");
    clock.advance(std::chrono::milliseconds(2));
  }
  const std::string line = TempDir::read(dir / "lanternwick.log");
  EXPECT_NE(line.find("\"transaction_held\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"millis\":5"), std::string::npos) << line;
  EXPECT_NE(line.find("\"lock\":3"), std::string::npos) << line;
  EXPECT_NE(line.find("\"rest\":2"), std::string::npos) << line;
}

}  // namespace
}  // namespace lanternwick::testing
