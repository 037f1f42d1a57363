#include "core/external/tool_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "tests/support/foreign_user.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ToolFiles, GuardedReadRefusesUnsafeFilesWithTheirReason) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real");
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::optional<std::string> reason;  // none: read
  };
  const std::vector<Case> cases = {
      {"plain", [&] { return dir.write("real/plain.json", "{}"); }, std::nullopt},
      {"exactly the limit", [&] { return dir.write("real/full", std::string(65536, 'x')); }, std::nullopt},
      {"one byte more", [&] { return dir.write("real/over", std::string(65537, 'x')); }, "too_large"},
      {"symbolic link", [&] {
         fs::create_symlink(root / "real/plain.json", root / "real/link.json");
         return root / "real/link.json";
       }, "path"},
      {"in a linked folder", [&] {
         fs::create_directory_symlink(root / "real", root / "linked");
         return root / "linked/plain.json";
       }, "path"},
      {"hard link", [&] {
         dir.write("real/one", "{}");
         fs::create_hard_link(root / "real/one", root / "real/two");
         return root / "real/two";
       }, "links"},
      {"a folder", [&] { return root / "real"; }, "not_file"},
  };
  for (const Case& c : cases) {
    const fs::path path = c.make();
    Result<std::optional<std::string>> read = read_tool_file(path.string(), 65536);
    if (!c.reason) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.message();
      EXPECT_TRUE(read->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.message(), tool_file_message::kUnsafe) << c.name;
    EXPECT_TRUE(tool_file_refusal_logged(*c.reason)) << c.name;
  }
  Result<std::optional<std::string>> missing = read_tool_file((root / "real/missing").string(), 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(ToolFiles, GuardedReadRefusesAnotherOwnersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const fs::path file = dir.write("theirs.json", "{}");
  ASSERT_EQ(::chown(file.c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
  Result<std::optional<std::string>> read = read_tool_file(fs::canonical(file).string(), 100);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(tool_file_refusal_logged("owner"));
}

TEST(ToolFiles, ExternalWriteReplacesPrivatelyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path target = dir.write("tool.json", "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_external_file(target.string(), std::string("new")).ok());
  EXPECT_EQ(TempDir::read(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"tool.json"});

  // Through a linked folder nothing is written, and no temporary file stays behind.
  fs::create_directory_symlink(root, root / "linked");
  Status refused = write_external_file((root / "linked/tool.json").string(), std::string("other"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(TempDir::read(target), "new");
  // A target that cannot be replaced (a folder) keeps its place, without a temporary file.
  fs::create_directory(root / "folder");
  EXPECT_FALSE(write_external_file((root / "folder").string(), std::string("x")).ok());
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"folder", "linked", "tool.json"}));

  ASSERT_TRUE(write_external_file(target.string(), std::nullopt).ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(write_external_file(target.string(), std::nullopt).ok()) << "a missing file is already removed";
}

}  // namespace
}  // namespace lanternwick
