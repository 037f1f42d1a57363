#include "core/programs/bundle_install.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tar_gz_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_signing_key.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::tar_gz;
using testing::TempDir;
using testing::UpdateSigningKey;

// A prefix with an installed copy of 0.7.173 in lib/orvane-lanternwick.
struct InstalledCopy {
  TempDir dir;
  fs::path lib = dir / "lib";
  fs::path copy = lib / "orvane-lanternwick";
  InstalledCopy() {
    fs::create_directories(copy);
    dir.write("lib/orvane-lanternwick/orvane-lanternwick", "old app");
    dir.write("lib/orvane-lanternwick/lanternwick", "old tool");
    dir.write("lib/orvane-lanternwick/version", "0.7.173\n");
    fs::permissions(copy, fs::perms(0755));
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(lib)) names.push_back(item.path().filename().string());
    return names;
  }
  void expect_unchanged() const {
    EXPECT_EQ(TempDir::read(copy / "orvane-lanternwick"), "old app");
    EXPECT_EQ(TempDir::read(copy / "lanternwick"), "old tool");
    EXPECT_EQ(bundle_version(copy), "0.7.173");
    EXPECT_EQ(beside(), std::vector<std::string>{"orvane-lanternwick"});
  }
};

std::vector<TarEntry> release_tree(const std::string& version) {
  return {{"orvane-lanternwick-" + version + "/", AE_IFDIR, "", 0700},
          {"orvane-lanternwick-" + version + "/orvane-lanternwick", AE_IFREG, "new app", 0755},
          {"orvane-lanternwick-" + version + "/lanternwick", AE_IFREG, "new tool", 0755},
          {"orvane-lanternwick-" + version + "/version", AE_IFREG, version + "\n"}};
}

UpdateBundle signed_bundle(const UpdateSigningKey& key, const std::string& version, std::string archive) {
  std::string signature = key.sign(version, archive);
  return {version, std::move(archive), std::move(signature)};
}

TEST(BundleInstall, SwapsInTheNewTreeAndKeepsTheOldUntilNextStart) {
  UpdateSigningKey key;
  InstalledCopy installed;
  // A program the running process holds open stays the same file: the copy's name moves, the
  // running file is never written.
  struct stat running {};
  ASSERT_EQ(::stat((installed.copy / "orvane-lanternwick").c_str(), &running), 0);

  Status status = install_update_bundle(installed.copy, signed_bundle(key, "0.7.174", tar_gz(release_tree("0.7.174"))),
                                        key.public_base64());
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(TempDir::read(installed.copy / "orvane-lanternwick"), "new app");
  EXPECT_EQ(TempDir::read(installed.copy / "lanternwick"), "new tool");
  EXPECT_EQ(bundle_version(installed.copy), "0.7.174");
  EXPECT_EQ(fs::status(installed.copy).permissions(), fs::perms(0755));

  std::vector<std::string> beside = installed.beside();
  ASSERT_EQ(beside.size(), 2u);
  const std::string staging = beside[0] == "orvane-lanternwick" ? beside[1] : beside[0];
  EXPECT_EQ(staging.rfind(".orvane-lanternwick-0.7.174-", 0), 0u) << staging;
  const fs::path old_tree = installed.lib / staging / "orvane-lanternwick-0.7.174";
  EXPECT_EQ(TempDir::read(old_tree / "orvane-lanternwick"), "old app");
  struct stat old_app {};
  ASSERT_EQ(::stat((old_tree / "orvane-lanternwick").c_str(), &old_app), 0);
  EXPECT_EQ(old_app.st_ino, running.st_ino);

  remove_replaced_trees(installed.copy);
  EXPECT_EQ(installed.beside(), std::vector<std::string>{"orvane-lanternwick"});
  EXPECT_EQ(TempDir::read(installed.copy / "orvane-lanternwick"), "new app");
}

TEST(BundleInstall, RefusedBundlesLeaveTheCopyByteIdenticalAndNoStaging) {
  UpdateSigningKey key;
  std::string good = tar_gz(release_tree("0.7.174"));
  std::string changed = good;
  changed[changed.size() / 2] ^= 1;

  std::vector<TarEntry> wrong_version = release_tree("0.7.174");
  wrong_version.back().content = "0.7.175\n";
  std::vector<TarEntry> no_tool = release_tree("0.7.174");
  no_tool.erase(no_tool.begin() + 2);
  std::vector<TarEntry> climbing = release_tree("0.7.174");
  climbing.push_back({"../x", AE_IFREG, "evil"});
  std::vector<TarEntry> linked = release_tree("0.7.174");
  linked.push_back({"orvane-lanternwick-0.7.174/share", AE_IFLNK, "/"});
  std::vector<TarEntry> two_folders = release_tree("0.7.174");
  two_folders.push_back({"other/", AE_IFDIR});
  std::vector<TarEntry> tool_a_folder = release_tree("0.7.174");
  tool_a_folder[2] = {"orvane-lanternwick-0.7.174/lanternwick/", AE_IFDIR};

  struct Case {
    const char* what;
    UpdateBundle bundle;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"one byte changed", {"0.7.174", changed, key.sign("0.7.174", good)}, "signature_failed"},
      {"signed as another version", {"0.7.175", good, key.sign("0.7.174", good)}, "signature_failed"},
      {"not an archive", signed_bundle(key, "0.7.174", "plain bytes"), "install_failed"},
      {"version file disagrees", signed_bundle(key, "0.7.174", tar_gz(wrong_version)), "install_failed"},
      {"tool missing", signed_bundle(key, "0.7.174", tar_gz(no_tool)), "install_failed"},
      {"climbing name", signed_bundle(key, "0.7.174", tar_gz(climbing)), "install_failed"},
      {"symbolic link", signed_bundle(key, "0.7.174", tar_gz(linked)), "install_failed"},
      {"two top folders", signed_bundle(key, "0.7.174", tar_gz(two_folders)), "install_failed"},
      {"tool is a folder", signed_bundle(key, "0.7.174", tar_gz(tool_a_folder)), "install_failed"},
      {"version names a path", signed_bundle(key, "../../x", tar_gz(release_tree("0.7.174"))), "install_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstalledCopy installed;
    Status status = install_update_bundle(installed.copy, c.bundle, key.public_base64());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    installed.expect_unchanged();
    EXPECT_FALSE(fs::exists(installed.dir / "x"));
    EXPECT_FALSE(fs::exists(installed.lib / "x"));
  }
}

TEST(BundleInstall, BundleVersionIsTheCopysVersionFile) {
  TempDir dir;
  EXPECT_EQ(bundle_version(dir.path()), std::nullopt);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0.7.174\n", "0.7.174"},
      {"  0.8.0 \t\r\n", "0.8.0"},
      {"\n", std::nullopt},
      {" \t \n", std::nullopt},
      {"0.7.174\nmore\n", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    dir.write("version", text);
    EXPECT_EQ(bundle_version(dir.path()), version) << text;
  }
}

}  // namespace
}  // namespace lanternwick
