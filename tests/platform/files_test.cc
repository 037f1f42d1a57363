#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <vector>

#include "platform/file_lock.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Files, FailuresKeepTheSystemsErrorNumber) {
  TempDir dir;
  const std::string absent = (dir / "absent").string();
  EXPECT_TRUE(file_status(absent).error().not_found());
  EXPECT_TRUE(link_status(absent).error().not_found());
  EXPECT_TRUE(open_file(absent, {}).error().not_found());
  EXPECT_TRUE(remove_file(absent).error().not_found());
  EXPECT_TRUE(rename_file(absent, (dir / "other").string()).error().not_found());

  const std::string file = dir.write("file", "x").string();
  OsResult<UniqueFd> again = open_file(file, {.access = Access::write, .create = true, .exclusive = true});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_FALSE(again.error().not_found());
  EXPECT_TRUE(make_folder(file, 0700).error().already_exists());
}

TEST(Files, OpenOptions) {
  TempDir dir;
  const std::string file = dir.write("file", "abc").string();
  const std::string link = (dir / "link").string();
  fs::create_symlink(file, link);

  EXPECT_TRUE(open_file(link, {}).ok());
  OsResult<UniqueFd> refused = open_file(link, {.follow_links = false});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().not_found());
  EXPECT_FALSE(open_file(file, {.directory = true}).ok());
  EXPECT_TRUE(open_file(dir.path().string(), {.directory = true}).ok());

  const mode_t umask = ::umask(022);
  OsResult<UniqueFd> fd = open_file((dir / "created").string(), {.access = Access::write, .create = true, .mode = 0640});
  ::umask(umask);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(descriptor_status(fd->get())->permissions(), 0640u);

  OsResult<UniqueFd> appending = open_file(file, {.access = Access::write, .append = true});
  ASSERT_TRUE(appending.ok());
  ASSERT_TRUE(write_all(appending->get(), "def").ok());
  EXPECT_EQ(TempDir::read(file), "abcdef");
}

// A modification time in nanoseconds as far as they reach, past 2262 (which ext4 and tmpfs keep, and
// tar, copies and touch set) and before 1677 the latest and earliest there are.
TEST(Files, ModificationTimesPastTheNanosecondRangeHoldAtItsEnds) {
  TempDir dir;
  const std::string file = dir.write("file", "x").string();
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t seconds;
    long nanoseconds;
    int64_t modified_ns;
  } cases[] = {
      {7'258'118'400, 5, 7'258'118'400'000'000'005},  // 2200-01-01
      {9'223'372'036, 854'775'807, kMost},             // the last nanosecond there is
      {9'246'182'400, 0, kMost},                       // 2263-01-01
      {13'569'465'600, 0, kMost},                      // 2400-01-01
      {-9'223'372'037, 0, -kMost},                     // 1677
  };
  for (const auto& c : cases) {
    const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_mtim.tv_sec != c.seconds) continue;  // a file system that cannot keep this time
    EXPECT_EQ(file_status(file)->modified_ns, c.modified_ns) << c.seconds;
  }
}

TEST(Files, StatusTellsLinksFromTheirTargets) {
  TempDir dir;
  const std::string file = dir.write("file", "12345").string();
  const std::string link = (dir / "link").string();
  fs::create_symlink(file, link);

  OsResult<FileStatus> target = file_status(link);
  ASSERT_TRUE(target.ok());
  EXPECT_TRUE(target->is_regular());
  EXPECT_EQ(target->size, 5u);
  EXPECT_EQ(target->link_count, 1u);
  OsResult<FileStatus> itself = link_status(link);
  ASSERT_TRUE(itself.ok());
  EXPECT_TRUE(itself->is_symlink());
  EXPECT_FALSE(itself->is_regular());
  EXPECT_TRUE(link_status(dir.path().string())->is_directory());
}

TEST(Files, FolderEntriesGiveEachNameWithItsInode) {
  TempDir dir;
  dir.write("file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "absent", dir / "link");
  OsResult<std::vector<FolderEntry>> entries = folder_entries(dir.path().string());
  ASSERT_TRUE(entries.ok());
  std::map<std::string, uint64_t> inodes;
  for (const FolderEntry& entry : *entries) inodes[entry.name] = entry.inode;
  ASSERT_EQ(inodes.size(), 3u);
  for (const char* name : {"file", "sub", "link"}) {
    EXPECT_EQ(inodes[name], link_status((dir / name).string())->inode) << name;
  }
  EXPECT_TRUE(folder_entries((dir / "absent").string()).error().not_found());
  EXPECT_FALSE(folder_entries((dir / "file").string()).ok());
}

TEST(Files, ReadUpToStopsAtTheLimitFromThePosition) {
  TempDir dir;
  const std::string file = dir.write("file", "0123456789").string();
  OsResult<UniqueFd> fd = open_file(file, {});
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(*read_up_to(fd->get(), 4), "0123");
  ASSERT_TRUE(seek_to(fd->get(), 7).ok());
  EXPECT_EQ(*read_up_to(fd->get(), 100), "789");
  EXPECT_EQ(*read_up_to(fd->get(), 100), "");
}

TEST(Files, ExchangeSwapsTwoTreesInOneStep) {
  TempDir dir;
  fs::create_directories(dir / "copy");
  dir.write("copy/version", "old");
  fs::create_directories(dir / "staging");
  dir.write("staging/version", "new");
  ASSERT_TRUE(exchange_paths((dir / "staging").string(), (dir / "copy").string()).ok());
  EXPECT_EQ(TempDir::read(dir / "copy/version"), "new");
  EXPECT_EQ(TempDir::read(dir / "staging/version"), "old");
  // Unlike a rename, both names must exist.
  EXPECT_TRUE(exchange_paths((dir / "absent").string(), (dir / "copy").string()).error().not_found());
  EXPECT_EQ(TempDir::read(dir / "copy/version"), "new");
}

TEST(FileLock, OnlyALockHeldElsewhereWouldBlock) {
  TempDir dir;
  const std::string file = dir.write("instance.lock", "").string();
  OsResult<UniqueFd> first = open_file(file, {});
  OsResult<UniqueFd> second = open_file(file, {});
  ASSERT_TRUE(first.ok() && second.ok());

  EXPECT_EQ(try_lock_exclusive(first->get()), LockOutcome::taken);
  EXPECT_EQ(try_lock_exclusive(second->get()), LockOutcome::would_block);
  first->reset();
  EXPECT_EQ(try_lock_exclusive(second->get()), LockOutcome::taken);

  // A descriptor that names no open file is a failure, not somebody else's lock.
  EXPECT_EQ(try_lock_exclusive(-1), LockOutcome::failed);
}

// The holder of a lock is read from /proc/locks: here this process, by its id and program name,
// while another open file of it holds the lock; nobody once it lets go.
TEST(FileLock, TheKernelsTableNamesTheHolder) {
  TempDir dir;
  const std::string file = dir.write("held.lock", "").string();
  OsResult<UniqueFd> holder = open_file(file, {});
  OsResult<UniqueFd> asker = open_file(file, {});
  ASSERT_TRUE(holder.ok() && asker.ok());
  ASSERT_EQ(try_lock_exclusive(holder->get()), LockOutcome::taken);
  const std::vector<LockHolder> holders = lock_holders(asker->get());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(holders[0].program, "platform_tests");
  holder->reset();
  EXPECT_TRUE(lock_holders(asker->get()).empty());
}

// Only a holder's line of the very file counts: not a waiter's, another device's or inode's, an
// id of another namespace or a line of another form; each holder once.
TEST(FileLock, AHolderIsReadOnlyFromALineOfTheFile) {
  const LockedFile file{.major = 0xfe, .minor = 0x1, .inode = 4242};
  const struct {
    const char* name;
    std::string table;
    std::vector<uint32_t> holders;
  } cases[] = {
      {"a flock", "1: FLOCK  ADVISORY  WRITE 700 fe:01:4242 0 EOF\n", {700}},
      {"the waiter left out", "1: FLOCK  ADVISORY  WRITE 700 fe:01:4242 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 701 fe:01:4242 0 EOF\n", {700}},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 700 fe:01:4243 0 EOF\n", {}},
      {"another device", "1: POSIX  ADVISORY  WRITE 700 fe:02:4242 0 EOF\n", {}},
      {"an open file lock without an id", "1: OFDLCK ADVISORY  WRITE -1 fe:01:4242 0 EOF\n", {}},
      {"an id of another namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:01:4242 0 EOF\n", {}},
      {"two shared holders and one again", "1: FLOCK  ADVISORY  READ 7 fe:01:4242 0 EOF\n2: FLOCK  ADVISORY  READ 8 fe:01:4242 0 EOF\n3: POSIX  ADVISORY  READ 7 fe:01:4242 0 EOF\n", {7, 8}},
      {"the last line cut after the file", "1: FLOCK  ADVISORY  WRITE 700 fe:01:4242", {700}},
      {"the last line cut in the file", "1: FLOCK  ADVISORY  WRITE 700 fe:01", {}},
      {"a file number not in hexadecimal", "1: FLOCK  ADVISORY  WRITE 700 fe:01:42x2 0 EOF\n", {}},
      {"no line", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_holders_in_table(c.table, file), c.holders) << c.name;
}

}  // namespace
}  // namespace lanternwick::platform
