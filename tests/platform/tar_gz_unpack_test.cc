#include "platform/tar_gz_unpack.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/tar_gz_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::tar_gz;
using testing::TempDir;

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(item.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TarGzUnpack, WritesFilesAndFoldersWithTheirExecuteBit) {
  TempDir dir;
  fs::create_directory(dir / "into");
  std::string archive = tar_gz({{"orvane-lanternwick-0.7.174/", AE_IFDIR, "", 0755},
                                {"./orvane-lanternwick-0.7.174/lanternwick", AE_IFREG, "tool", 0755},
                                {"orvane-lanternwick-0.7.174/version", AE_IFREG, "0.7.174\n", 0600},
                                {"orvane-lanternwick-0.7.174/share/doc/readme", AE_IFREG, "hi", 0644}});
  Status status = unpack_tar_gz(archive, (dir / "into").string());
  ASSERT_TRUE(status.ok()) << status.message();
  const fs::path top = dir / "into" / "orvane-lanternwick-0.7.174";
  EXPECT_EQ(TempDir::read(top / "lanternwick"), "tool");
  EXPECT_EQ(TempDir::read(top / "version"), "0.7.174\n");
  EXPECT_EQ(TempDir::read(top / "share/doc/readme"), "hi");
  struct stat facts {};
  ASSERT_EQ(::stat((top / "lanternwick").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((top / "version").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0644u);
}

TEST(TarGzUnpack, RefusesEntriesThatCouldReachOutsideOrAreNotPlainFiles) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"climbing name", {{"../x", AE_IFREG, "evil"}}, "archive_entry_refused"},
      {"climbing inside", {{"a/../../x", AE_IFREG, "evil"}}, "archive_entry_refused"},
      {"absolute name", {{"/tmp/x", AE_IFREG, "evil"}}, "archive_entry_refused"},
      {"symbolic link", {{"a", AE_IFDIR}, {"a/link", AE_IFLNK, "/etc"}}, "archive_entry_refused"},
      {"link then write through it", {{"link", AE_IFLNK, ".."}, {"link/x", AE_IFREG, "evil"}}, "archive_entry_refused"},
      {"hard link", {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "a", 0644, true}}, "archive_entry_refused"},
      {"device", {{"dev", AE_IFCHR}}, "archive_entry_refused"},
      {"named twice", {{"a", AE_IFREG, "1"}, {"a", AE_IFREG, "2"}}, "archive_entry_refused"},
      {"file over a folder", {{"a/b", AE_IFREG, "1"}, {"a", AE_IFREG, "2"}}, "archive_entry_refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "into");
    Status status = unpack_tar_gz(tar_gz(c.entries), (dir / "into").string());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    // Nothing lands beside the target folder.
    EXPECT_EQ(tree(dir.path()).front(), "into");
    for (const std::string& name : tree(dir.path())) EXPECT_EQ(name.rfind("into", 0), 0u) << name;
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

TEST(TarGzUnpack, CapsEntriesAndUnpackedBytesAndRefusesOtherBytes) {
  TempDir dir;
  const std::string into = (dir / "into").string();
  std::vector<TarEntry> three = {{"a", AE_IFREG, "12345"}, {"b", AE_IFREG, "12345"}, {"c", AE_IFREG, "1"}};

  fs::create_directory(into);
  EXPECT_EQ(unpack_tar_gz(tar_gz(three), into, {.max_entries = 2}).code(), "archive_too_large");
  fs::remove_all(into);
  fs::create_directory(into);
  EXPECT_EQ(unpack_tar_gz(tar_gz(three), into, {.max_bytes = 10}).code(), "archive_too_large");
  fs::remove_all(into);
  fs::create_directory(into);
  EXPECT_TRUE(unpack_tar_gz(tar_gz(three), into, {.max_entries = 3, .max_bytes = 11}).ok());

  fs::remove_all(into);
  fs::create_directory(into);
  EXPECT_EQ(unpack_tar_gz("not an archive at all", into).code(), "archive_unreadable");
  std::string cut = tar_gz(three);
  cut.resize(cut.size() / 2);
  fs::remove_all(into);
  fs::create_directory(into);
  EXPECT_EQ(unpack_tar_gz(cut, into).code(), "archive_unreadable");
}

}  // namespace
}  // namespace lanternwick::platform
