#include "core/files/private_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `folder` that a write left behind.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.starts_with(".private-")) names.push_back(name);
  }
  return names;
}

TEST(PrivateStorage, WriteCreatesPrivateFoldersAndFile) {
  TempDir dir;
  fs::path target = dir / "a/b/state.json";
  ASSERT_TRUE(write_private_file(target.string(), "{\"v\":1}").ok());
  EXPECT_EQ(TempDir::read(target), "{\"v\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_TRUE(temporaries_in(dir / "a/b").empty());

  ASSERT_TRUE(write_private_file(target.string(), "second").ok());
  EXPECT_EQ(TempDir::read(target), "second");
  EXPECT_TRUE(temporaries_in(dir / "a/b").empty());
}

TEST(PrivateStorage, WriteRefusesUnsafeTargets) {
  TempDir dir;
  fs::path real = dir.write("real.json", "keep");
  ::chmod(real.c_str(), 0600);
  fs::path link = dir / "link.json";
  fs::create_symlink(real, link);
  fs::path twice = dir / "twice.json";
  fs::create_hard_link(real, twice);
  fs::create_directory(dir / "folder.json");

  struct Case {
    fs::path target;
    std::string message;
  } cases[] = {
      {link, storage_message::kUnsafePath},
      {twice, storage_message::kUnsafePath},
      {dir / "folder.json", storage_message::kUnsafeFile},
      {"x.json", storage_message::kPathNotAbsolute},
      {"/", storage_message::kNoParent},
      {"", storage_message::kNoParent},
  };
  for (const Case& c : cases) {
    Status status = write_private_file(c.target.string(), "new");
    ASSERT_FALSE(status.ok()) << c.target;
    EXPECT_EQ(status.message(), c.message) << c.target;
  }
  EXPECT_EQ(TempDir::read(real), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

int failing_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST(PrivateStorage, TargetEndingInDotHasItsOwnFolderAsParent) {
  TempDir dir;
  fs::path outer = dir / "outer";
  fs::create_directory(outer);
  ::chmod(outer.c_str(), 0755);
  Status status = write_private_file((outer / "inner/.").string(), "new");
  // The parent is outer/inner: it is made private, and the target is that folder itself.
  EXPECT_EQ(status.message(), storage_message::kUnsafeFile);
  EXPECT_EQ(mode_of(outer / "inner"), 0700u);
  EXPECT_EQ(mode_of(outer), 0755u);
  EXPECT_TRUE(temporaries_in(outer).empty());
}

TEST(PrivateStorage, FailedRenameKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "state.json";
  ASSERT_TRUE(write_private_file(target.string(), "old content").ok());

  RenameHook previous = set_rename_hook_for_testing(&failing_rename);
  Status status = write_private_file(target.string(), "new content");
  set_rename_hook_for_testing(previous);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), storage_message::kUnavailable);
  EXPECT_EQ(TempDir::read(target), "old content");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());

  // An absent target stays absent.
  set_rename_hook_for_testing(&failing_rename);
  status = write_private_file((dir / "fresh.json").string(), "x");
  set_rename_hook_for_testing(previous);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(fs::exists(dir / "fresh.json"));
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(PrivateStorage, ScriptIsExecutableByItsOwnerAloneWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    const mode_t previous = ::umask(mask);
    const fs::path script = dir / ("open-" + std::to_string(mask) + "/launch.command");
    const Status first = write_private_script(script.string(), "#!/bin/sh\n");
    // A script already there, made wider by someone, is replaced and narrowed again.
    ::chmod(script.c_str(), 0755);
    const Status second = write_private_script(script.string(), "#!/bin/sh\nexit 0\n");
    ::umask(previous);
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(mode_of(script), 0700u) << "umask " << mask;
    EXPECT_EQ(TempDir::read(script), "#!/bin/sh\nexit 0\n");
  }
}

TEST(PrivateStorage, ScriptWriteFailuresKeepTheWritesError) {
  TempDir dir;
  dir.write("plain", "not a folder");
  const std::string inside_a_file = (dir / "plain/launch.command").string();
  Status status = write_private_script(inside_a_file, "#!/bin/sh\n");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), write_private_file(inside_a_file, "#!/bin/sh\n").message());
  EXPECT_EQ(TempDir::read(dir / "plain"), "not a folder");

  // A link at the target is refused by the write; what it points at keeps its mode.
  const fs::path other = dir.write("other", "x");
  ::chmod(other.c_str(), 0600);
  fs::create_symlink(other, dir / "launch.command");
  status = write_private_script((dir / "launch.command").string(), "#!/bin/sh\n");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message(), storage_message::kPermissions);
  EXPECT_EQ(mode_of(other), 0600u);
  EXPECT_EQ(TempDir::read(other), "x");
}

TEST(PrivateStorage, RenamePrivateFileReplacesTheTarget) {
  TempDir dir;
  const fs::path from = dir.write("from", "new");
  const fs::path to = dir.write("to", "old");
  ASSERT_TRUE(rename_private_file(from.string(), to.string()).ok());
  EXPECT_EQ(TempDir::read(to), "new");
  EXPECT_FALSE(fs::exists(from));
  const Status missing = rename_private_file(from.string(), to.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), storage_message::kUnavailable);
  EXPECT_EQ(TempDir::read(to), "new");
}

TEST(PrivateStorage, EnsurePrivateDirResetsOnlyItsOwnMode) {
  TempDir dir;
  fs::path parent = dir / "parent";
  fs::path folder = parent / "data";
  fs::create_directories(folder);
  ::chmod(parent.c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(folder.string()).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(parent), 0755u);

  EXPECT_EQ(ensure_private_dir("relative/data").message(), storage_message::kPathNotAbsolute);
  fs::path file = dir.write("plain", "x");
  EXPECT_EQ(ensure_private_dir(file.string()).message(), storage_message::kUnsafeDirectory);
  fs::create_directory_symlink(folder, dir / "linked");
  EXPECT_EQ(ensure_private_dir((dir / "linked").string()).message(), storage_message::kUnsafePath);
}

TEST(PrivateStorage, ReadRepairsModeButCapabilityReadRefuses) {
  TempDir dir;
  fs::path file = dir.write("control.json", "token");
  ::chmod(file.c_str(), 0644);

  Result<std::string> capability = open_capability_file(file.string(), 4096);
  ASSERT_FALSE(capability.ok());
  EXPECT_EQ(capability.message(), storage_message::kCapabilityExposed);
  EXPECT_EQ(mode_of(file), 0644u);

  Result<std::string> plain = read_private_file(file.string(), 4096);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "token");
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0400);
  Result<std::string> owner_only = open_capability_file(file.string(), 4096);
  ASSERT_TRUE(owner_only.ok());
  EXPECT_EQ(*owner_only, "token");
}

TEST(PrivateStorage, ReadHonoursSizeLimit) {
  TempDir dir;
  fs::path file = dir.write("f", std::string(64, 'x'));
  EXPECT_EQ(read_private_file(file.string(), 64)->size(), 64u);
  EXPECT_EQ(read_private_file(file.string(), 63).message(), storage_message::kTooLarge);
  EXPECT_EQ(open_capability_file(file.string(), 63).message(), storage_message::kTooLarge);
  EXPECT_EQ(read_private_file(dir.write("empty", "").string(), 0)->size(), 0u);
}

TEST(PrivateStorage, ReadRefusesLinksSecondNamesPipesAndMissingFiles) {
  TempDir dir;
  fs::path real = dir.write("real", "x");
  fs::create_symlink(real, dir / "link");
  fs::path twice = dir.write("one", "y");
  fs::create_hard_link(twice, dir / "two");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir / "link", storage_message::kUnavailable},
      {dir / "missing", storage_message::kUnavailable},
      {dir / "one", storage_message::kUnsafeFile},
      {dir / "pipe", storage_message::kUnsafeFile},
      {dir.path(), storage_message::kUnsafeFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_private_file(c.path.string(), 100).message(), c.message) << c.path;
    EXPECT_EQ(open_capability_file(c.path.string(), 100).message(), c.message) << c.path;
  }
}

TEST(PrivateStorage, ForeignOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  fs::path file = dir.write("foreign", "x");
  ::chmod(file.c_str(), 0600);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_private_file(file.string(), 10).message(), storage_message::kUnsafeFile);
  EXPECT_EQ(write_private_file(file.string(), "y").message(), storage_message::kUnsafePath);
  EXPECT_EQ(TempDir::read(file), "x");
}

TEST(PrivateStorage, OpenPrivateNewIsExclusive) {
  TempDir dir;
  fs::path marker = dir / "pending";
  Result<UniqueFd> first = open_private_new(marker.string());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(open_private_new(marker.string()).message(), storage_message::kUnavailable);
}

TEST(PrivateStorage, OpenPrivateRegularReportsStatus) {
  TempDir dir;
  fs::path file = dir.write("f", "12345");
  Result<OpenedFile> opened = open_private_regular(file.string());
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->status.is_regular());
  EXPECT_EQ(opened->status.size, 5u);
  EXPECT_EQ(opened->status.link_count, 1u);
  EXPECT_EQ(opened->status.owner, ::geteuid());
}

}  // namespace
}  // namespace lanternwick
