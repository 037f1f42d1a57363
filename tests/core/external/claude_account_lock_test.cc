#include "core/external/claude_account_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ClaudeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / ".claude");
    location_.tool_folder = (root_ / ".claude").string();
    location_.settings_path = (root_ / ".claude.json").string();
    timing_.clock = &clock_;
    timing_.sleep = [this](std::chrono::milliseconds ms) {
      ++sleeps_;
      clock_.advance(ms);
    };
  }
  fs::path refresh_lock() const { return root_ / ".claude/.oauth_refresh.lock"; }
  fs::path folder_lock() const { return root_ / ".claude.lock"; }
  fs::path settings_lock() const { return root_ / ".claude.json.lock"; }
  // A lock directory last touched `age` seconds before the test's now.
  void aged(const fs::path& path, int age) {
    fs::create_directory(path);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall_now().time_since_epoch()).count();
    const struct timespec at = {ns / 1'000'000'000 - age, ns % 1'000'000'000};
    struct timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir_;
  fs::path root_;
  SourceLocation location_;
  ManualClock clock_{static_cast<int64_t>(std::time(nullptr))};
  LockTiming timing_;
  int sleeps_ = 0;
};

TEST_F(ClaudeLock, TakesEveryDirectoryAndGivesThemBack) {
  {
    auto lock = claude_account_lock(location_, true, timing_);
    ASSERT_TRUE(lock.ok()) << lock.message();
    EXPECT_TRUE(fs::is_directory(refresh_lock()));
    EXPECT_TRUE(fs::is_directory(folder_lock()));
    EXPECT_TRUE(fs::is_directory(settings_lock()));
    EXPECT_TRUE((*lock)->still_held().ok());
  }
  EXPECT_FALSE(fs::exists(refresh_lock()));
  EXPECT_FALSE(fs::exists(folder_lock()));
  EXPECT_FALSE(fs::exists(settings_lock()));
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(ClaudeLock, StaleDirectoriesAreTakenOverFreshOnesWaitedFor) {
  struct Case {
    const char* name;
    int age;
    bool settings;  // the settings lock (stale after 10 s) instead of the refresh lock (60 s)
    int sleeps;     // waits of 250 ms until it is strictly older than its stale age
  };
  for (const Case c : {Case{"61 s", 61, false, 0}, Case{"59 s", 59, false, 5}, Case{"settings 11 s", 11, true, 0},
                       Case{"settings 9 s", 9, true, 5}}) {
    const fs::path path = c.settings ? settings_lock() : refresh_lock();
    aged(path, c.age);
    sleeps_ = 0;
    Status taken = acquire_lock_directory(path.string(), std::chrono::seconds(c.settings ? 10 : 60), timing_);
    EXPECT_TRUE(taken.ok()) << c.name;
    EXPECT_EQ(sleeps_, c.sleeps) << c.name;
    fs::remove(path);
  }
}

TEST_F(ClaudeLock, AFreshDirectoryOrAFileMakesTheWaitGiveUpAfterNineSeconds) {
  // Another process keeps its directory fresh while it works.
  aged(refresh_lock(), 0);
  timing_.sleep = [this](std::chrono::milliseconds ms) {
    ++sleeps_;
    clock_.advance(ms);
    struct timespec now[2] = {{clock_.unix_now_secs(), 0}, {clock_.unix_now_secs(), 0}};
    ::utimensat(AT_FDCWD, refresh_lock().c_str(), now, 0);
  };
  Status taken = acquire_lock_directory(refresh_lock().string(), std::chrono::seconds(60), timing_);
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(taken.ok() ? "" : taken.message(), lock_message::kBusy);
  EXPECT_EQ(sleeps_, 36);
  // A file where the directory belongs is never stale.
  fs::remove(refresh_lock());
  std::ofstream(refresh_lock()) << "";
  Status file = acquire_lock_directory(refresh_lock().string(), std::chrono::seconds(60), timing_);
  EXPECT_EQ(file.ok() ? "" : file.message(), lock_message::kBusy);
}

TEST_F(ClaudeLock, AStaleDirectoryThatCannotBeRemovedIsWaitedForUntilTheDeadline) {
  // The directory holds a file, so removing it fails every time.
  fs::create_directory(refresh_lock());
  std::ofstream(refresh_lock() / "left") << "";
  aged(refresh_lock(), 120);
  int judged = 0;
  timing_.judged_stale = [&](const std::string&) {
    // A retry without end would judge it stale over and over: let it go after a while.
    if (++judged == 1000) fs::remove(refresh_lock() / "left");
  };
  Status taken = acquire_lock_directory(refresh_lock().string(), std::chrono::seconds(60), timing_);
  EXPECT_EQ(taken.ok() ? "" : taken.message(), lock_message::kBusy);
  EXPECT_EQ(sleeps_, 36);
  EXPECT_EQ(judged, 37) << "judged stale once for each look";
}

TEST_F(ClaudeLock, AStaleDirectoryReplacedByAnotherWaiterIsNotRemoved) {
  aged(refresh_lock(), 120);
  int replaced = 0;
  timing_.judged_stale = [&](const std::string& path) {
    if (replaced++ > 0) return;
    // Another waiter removes the stale directory and makes its own, which is fresh.
    fs::remove(path);
    fs::create_directory(path);
  };
  Status taken = acquire_lock_directory(refresh_lock().string(), std::chrono::seconds(60), timing_);
  EXPECT_EQ(taken.ok() ? "" : taken.message(), lock_message::kBusy);
  EXPECT_TRUE(fs::is_directory(refresh_lock())) << "the other waiter's lock stays";
}

TEST_F(ClaudeLock, AReplacedDirectoryIsLostAndLeftToItsOwner) {
  auto lock = claude_account_lock(location_, false, timing_);
  ASSERT_TRUE(lock.ok());
  // Another process's directory in its place (made while ours still stood, so it is another inode).
  fs::create_directory(root_ / "theirs");
  fs::remove(folder_lock());
  fs::rename(root_ / "theirs", folder_lock());
  Status held = (*lock)->still_held();
  EXPECT_EQ(held.ok() ? "" : held.message(), lock_message::kLost);
  lock->reset();
  EXPECT_TRUE(fs::is_directory(folder_lock()));
  EXPECT_FALSE(fs::exists(refresh_lock()));
}

TEST_F(ClaudeLock, WhenALaterDirectoryIsBusyTheEarlierOnesAreGivenBack) {
  aged(folder_lock(), 0);
  auto lock = claude_account_lock(location_, false, timing_);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.message(), lock_message::kBusy);
  EXPECT_FALSE(fs::exists(refresh_lock()));
  EXPECT_TRUE(fs::exists(folder_lock()));
}

TEST_F(ClaudeLock, TheKeeperKeepsHeldDirectoriesFresh) {
  timing_.keeper_period = std::chrono::milliseconds(5);
  auto lock = claude_account_lock(location_, false, timing_);
  ASSERT_TRUE(lock.ok());
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, refresh_lock().c_str(), old_times, 0), 0);
  bool refreshed = false;
  while (!refreshed) {
    struct stat st {};
    refreshed = ::stat(refresh_lock().c_str(), &st) == 0 && st.st_mtim.tv_sec > 1000;
    if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE((*lock)->still_held().ok());
}

}  // namespace
}  // namespace lanternwick
