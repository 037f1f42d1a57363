#include "platform/tar_gz_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace lanternwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content = {};  // a link's target for AE_IFLNK
  unsigned perm = 0644;
  bool hard_link = false;
};

// A gzip-compressed tar archive of `entries`, written by libarchive's writer.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hard_link) {
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && !e.hard_link) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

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
    std::vector<Entry> entries;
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
  std::vector<Entry> three = {{"a", AE_IFREG, "12345"}, {"b", AE_IFREG, "12345"}, {"c", AE_IFREG, "1"}};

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
