#include "core/files/external_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "base/shell_map.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ExternalFiles, CheckPathComponents) {
  TempDir dir;
  fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "real");
  fs::create_directory_symlink(real / "real", real / "linked");

  EXPECT_TRUE(check_path_components((real / "real/missing/also-missing").string()).ok());
  EXPECT_TRUE(check_path_components((real / "real").string()).ok());
  // A final "." names the linked folder itself, so the link is still seen.
  for (std::string bad : {(real / "linked").string(), (real / "linked/file").string(), (real / "linked/.").string(),
                          std::string("relative/x"), std::string()}) {
    Status status = check_path_components(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.message(), external_file_message::kUnsafe);
  }
}

TEST(ExternalFiles, VerifiedFileMustStayTheSameFile) {
  TempDir dir;
  fs::path lock = fs::canonical(dir.path()) / ".lock";
  dir.write(".lock", "");
  Result<UniqueFd> first = resolve_checked_path(lock.string());
  ASSERT_TRUE(first.ok());
  Result<FileIdentity> identity = stat_opened_file(first->get());
  ASSERT_TRUE(identity.ok());

  EXPECT_TRUE(open_verified_file(lock.string(), *identity).ok());

  fs::remove(lock);
  EXPECT_EQ(open_verified_file(lock.string(), *identity).message(), external_file_message::kLockLost);
  // `first` keeps the old inode alive, so the replacement cannot reuse its number.
  dir.write(".lock", "");
  EXPECT_EQ(open_verified_file(lock.string(), *identity).message(), external_file_message::kLockLost);
}

TEST(ExternalFiles, CanonicalizeExistingPrefix) {
  TempDir dir;
  fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "target");
  fs::create_directory_symlink(real / "target", real / "via");

  EXPECT_EQ(canonicalize_existing_prefix((real / "via/x/new").string()), (real / "target/x/new").string());
  EXPECT_EQ(canonicalize_existing_prefix((real / "via").string()), (real / "target").string());
  EXPECT_EQ(canonicalize_existing_prefix("/no-such-root-folder/a/b"), "/no-such-root-folder/a/b");
  EXPECT_EQ(canonicalize_existing_prefix("no-such-relative/x"), "no-such-relative/x");
  // A special name in the missing tail stops the walk.
  EXPECT_EQ(canonicalize_existing_prefix((real / "missing/..").string()), (real / "missing/..").string());
  EXPECT_EQ(canonicalize_existing_prefix((real / "via/x/new/.").string()), (real / "via/x/new/.").string());
}

TEST(ShellMap, UsableRow) {
  shell_map::Row good{"/home/me/work", "team-1.x_y", "ctx", false, false};
  EXPECT_TRUE(is_usable_shell_map_row(good));

  struct Case {
    const char* why;
    shell_map::Row row;
  } cases[] = {
      {"relative folder", {"home/me", "team", "ctx", {}, {}}},
      {"empty folder", {"", "team", "ctx", {}, {}}},
      {"C1 control in folder", {"/a\xC2\x85" "b", "team", "ctx", {}, {}}},
      {"group begins with full stop", {"/a", ".team", "ctx", {}, {}}},
      {"group holds a space", {"/a", "my team", "ctx", {}, {}}},
      {"group holds a slash", {"/a", "a/b", "ctx", {}, {}}},
      {"empty group", {"/a", "", "ctx", {}, {}}},
      {"long group", {"/a", std::string(257, 'g'), "ctx", {}, {}}},
      {"context with ideographic space", {"/a", "team", "c\xE3\x80\x80x", {}, {}}},
      {"context with no-break space", {"/a", "team", "c\xC2\xA0x", {}, {}}},
      {"empty context", {"/a", "team", "", {}, {}}},
      {"invalid UTF-8 context", {"/a", "team", "\xFF", {}, {}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(is_usable_shell_map_row(c.row)) << c.why;
  EXPECT_TRUE(is_usable_shell_map_row({"/a b", "team", std::string(256, 'c'), {}, {}}));
}

}  // namespace
}  // namespace lanternwick
