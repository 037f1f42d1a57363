#include "core/files/folder_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// <tmp>/d/data is the data folder; <tmp>/d/data2 its neighbour; <tmp>/into links to the data
// folder; <tmp>/d/data/home a real folder inside it.
class FolderPaths : public ::testing::Test {
 protected:
  FolderPaths() : root_(fs::canonical(dir_.path())) {
    fs::create_directories(root_ / "d/data/home");
    fs::create_directories(root_ / "d/data2");
    fs::create_directory_symlink(root_ / "d/data", root_ / "into");
  }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  TempDir dir_;
  fs::path root_;
};

TEST_F(FolderPaths, PathWithinFolder) {
  struct Case {
    std::string path;
    std::string folder;
    bool within;
  };
  const std::string data = at("d/data");
  const Case cases[] = {
      {data, data, true},
      {data + "/", data, true},
      {at("d//data"), data + "/", true},
      {at("d/data/home"), data, true},
      {at("d/data/./home"), data, true},
      {at("d/data/missing/deeper"), data, true},
      // Not made yet, below a link into the data folder: the link resolves, the names follow.
      {at("into/missing/deeper"), data, true},
      {at("into"), data, true},
      // The folder reached through the link; the path as written.
      {at("d/data/home"), at("into"), true},
      {at("d/data2"), data, false},
      {at("d/data2/x"), data, false},
      {at("d/dat"), data, false},
      {at("d"), data, false},
      // A trailing ".." that does not resolve leaves only the written form, compared as written.
      {at("d/data/missing/.."), data, true},
      {at("d/missing/.."), data, false},
      // A folder that does not exist is compared as written only: no part of it is resolved.
      {at("d/nothing/x"), at("d/nothing"), true},
      {at("d/data/nothing/x"), at("into/nothing"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_within_folder(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

TEST_F(FolderPaths, ConfigFolderFromEnv) {
  std::map<std::string, std::string> vars;
  const platform::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<fs::path> data = root_ / "d/data";
  EXPECT_EQ(config_folder_from_env("CLAUDE_CONFIG_DIR", env, data), std::nullopt);
  vars["CLAUDE_CONFIG_DIR"] = "";
  EXPECT_EQ(config_folder_from_env("CLAUDE_CONFIG_DIR", env, data), std::nullopt);
  vars["CLAUDE_CONFIG_DIR"] = at("into/homes/a1");
  EXPECT_EQ(config_folder_from_env("CLAUDE_CONFIG_DIR", env, data), std::nullopt);
  // Without a known data folder any value is given back, unchanged.
  EXPECT_EQ(config_folder_from_env("CLAUDE_CONFIG_DIR", env, std::nullopt), fs::path(at("into/homes/a1")));
  // Elsewhere, even when missing, and never resolved.
  vars["CODEX_HOME"] = at("d/data2/../codex");
  EXPECT_EQ(config_folder_from_env("CODEX_HOME", env, data), fs::path(at("d/data2/../codex")));
}

}  // namespace
}  // namespace lanternwick
