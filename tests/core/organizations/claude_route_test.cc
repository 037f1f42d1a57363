#include "core/organizations/claude_route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "core/credentials/digest_names.h"
#include "core/files/private_storage.h"
#include "platform/files.h"
#include "tests/support/foreign_user.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

json::Value parse(const std::string& text) {
  auto v = json::read_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string env_text(const fs::path& folder, const char* key) {
  json::Value v = parse(TempDir::read(folder / ".claude" / "settings.local.json"));
  const json::Value* env = v.find("env");
  if (env == nullptr || env->find(key) == nullptr) return "";
  return env->find(key)->as_string();
}

class ClaudeRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(repo_ / name);
    return repo_ / name;
  }
  Result<ClaudeRouteReport> run(const std::vector<FolderRoute>& routes, int64_t now = 1'000'000) {
    return write_folder_claude_route(data_, routes, proxy_, now);
  }
  TempDir tmp_;
  fs::path data_, repo_;
  ClaudeRouteProxy proxy_{"127.0.0.1:4100", "token-1", {}, false};
};

TEST_F(ClaudeRoute, WritesBlocksBindingsAndOneExcludeEntryThenLeavesThemAlone) {
  const fs::path a = folder("a/b"), top = repo_;
  auto report = run({{a.string(), "team"}, {top.string(), "team"}});
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->written, 2u);
  EXPECT_EQ(env_text(a, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:4100/claude/team");
  const std::string capability = folder_capability("token-1", "team", {}, a.string());
  EXPECT_EQ(env_text(a, "ANTHROPIC_CUSTOM_HEADERS"), "X-Lanternwick-Capability: " + capability);
  EXPECT_EQ(report->capabilities.at("team").front(), capability);

  auto bindings = load_claude_bindings(data_);
  ASSERT_TRUE(bindings.ok());
  ASSERT_EQ(bindings->size(), 2u);
  EXPECT_EQ((*bindings)[0].token_sha256, sha256_hex(capability));
  EXPECT_TRUE((*bindings)[0].created);
  EXPECT_EQ(TempDir::read(data_ / "claude-bindings.json").find(capability), std::string::npos);

  const std::string exclude_path = (repo_ / ".git" / "info" / "exclude").string();
  const std::string first = TempDir::read(exclude_path);
  EXPECT_NE(first.find("\na/b/.claude/settings.local.json\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\n.claude/settings.local.json\n"), std::string::npos);

  const auto before = fs::last_write_time(a / ".claude" / "settings.local.json");
  auto again = run({{a.string(), "team"}, {top.string(), "team"}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->unchanged, 2u);
  EXPECT_EQ(again->written, 0u);
  EXPECT_EQ(TempDir::read(exclude_path), first);
  EXPECT_EQ(fs::last_write_time(a / ".claude" / "settings.local.json"), before);

  // A new salt changes the capability: the old block is still recognised and rewritten.
  proxy_.salts["team"] = "salt";
  auto rotated = run({{a.string(), "team"}});
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(rotated->written, 1u);
  EXPECT_EQ(env_text(a, "ANTHROPIC_CUSTOM_HEADERS"),
            "X-Lanternwick-Capability: " + folder_capability("token-1", "team", proxy_.salts, a.string()));
  // The top folder left every group: its created file held only the block and is gone.
  EXPECT_FALSE(fs::exists(top / ".claude" / "settings.local.json"));
  EXPECT_EQ(rotated->removed, 1u);
}

// An exclude file with Windows line ends that already names the settings file is left alone.
TEST_F(ClaudeRoute, AnExcludeEntryEndingInACarriageReturnCounts) {
  const fs::path a = folder("a");
  const fs::path exclude = repo_ / ".git" / "info" / "exclude";
  fs::create_directories(exclude.parent_path());
  const std::string text = "# mine\r\na/.claude/settings.local.json\r\n";
  { std::ofstream(exclude, std::ios::binary) << text; }
  ASSERT_TRUE(run({{a.string(), "team"}}).ok());
  EXPECT_EQ(TempDir::read(exclude), text);
}

TEST_F(ClaudeRoute, RefusesOrFailsWhatIsNotItsOwnAndLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"https", R"({"env":{"ANTHROPIC_BASE_URL":"https://example.com/x"}})", true},
      {"two_lines", R"({"env":{"ANTHROPIC_CUSTOM_HEADERS":"X-Lanternwick-Capability: a\nX-Other: b"}})", true},
      {"token_number", R"({"env":{"ANTHROPIC_AUTH_TOKEN":5}})", true},
      {"env_text", R"({"env":"x"})", false},
      {"not_json", "{", false},
      // A repeated key keeps only one of its members in the written file.
      {"env_twice", R"({"env":{"A":"1"},"env":{"B":"2"}})", false},
      {"url_twice", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:4100/claude/team","ANTHROPIC_BASE_URL":"x"}})", false},
  };
  std::vector<FolderRoute> routes;
  for (const Case& c : cases) {
    const fs::path f = folder(c.name);
    fs::create_directories(f / ".claude");
    std::ofstream(f / ".claude" / "settings.local.json") << c.text;
    routes.push_back({f.string(), "team"});
  }
  // A link to a regular file is never read through.
  const fs::path linked = folder("linked");
  fs::create_directories(linked / ".claude");
  std::ofstream(tmp_.path() / "target.json") << "{}";
  fs::create_symlink(tmp_.path() / "target.json", linked / ".claude" / "settings.local.json");
  routes.push_back({linked.string(), "team"});

  auto report = run(routes);
  ASSERT_TRUE(report.ok());
  for (const Case& c : cases) {
    const std::string f = (repo_ / c.name).string();
    const auto& list = c.refused ? report->refused : report->failed;
    EXPECT_NE(std::find(list.begin(), list.end(), f), list.end()) << c.name;
    EXPECT_EQ(TempDir::read(repo_ / c.name / ".claude" / "settings.local.json"), c.text) << c.name;
  }
  EXPECT_NE(std::find(report->failed.begin(), report->failed.end(), linked.string()), report->failed.end());
  EXPECT_TRUE(fs::is_symlink(linked / ".claude" / "settings.local.json"));
  EXPECT_EQ(TempDir::read(tmp_.path() / "target.json"), "{}");
  EXPECT_EQ(report->written, 0u);
}

TEST_F(ClaudeRoute, AForeignOwnedFolderIsReportedUnopenedAndLosesItsBinding) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path mine = folder("mine"), theirs = folder("theirs");
  ASSERT_TRUE(run({{mine.string(), "team"}, {theirs.string(), "team"}}).ok());
  ASSERT_EQ(load_claude_bindings(data_)->size(), 2u);
  const fs::path file = theirs / ".claude" / "settings.local.json";
  ASSERT_EQ(::chown(file.c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
  const std::string before = TempDir::read(file);
  proxy_.salts["team"] = "new";
  auto report = run({{mine.string(), "team"}, {theirs.string(), "team"}});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->foreign_owner, std::vector<std::string>{theirs.string()});
  EXPECT_EQ(TempDir::read(file), before);
  auto bindings = load_claude_bindings(data_);
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].folder, mine.string());
}

TEST_F(ClaudeRoute, KeepsAtMost2048Bindings) {
  std::vector<FolderRoute> routes;
  for (int i = 0; i < 2049; ++i) {
    const fs::path f = tmp_.path() / "many" / std::to_string(i);
    fs::create_directories(f);
    routes.push_back({f.string(), "team"});
  }
  auto report = run(routes);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->written, 2049u);
  EXPECT_EQ(load_claude_bindings(data_)->size(), 2048u);
}

TEST_F(ClaudeRoute, MovedFolderIsReleasedAndItsOldCapabilityServesTheNewGroupForSevenDays) {
  const fs::path f = folder("moved");
  ASSERT_TRUE(run({{f.string(), "alpha"}}, 1000).ok());
  auto moved = run({{f.string(), "beta"}}, 2000);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(env_text(f, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:4100/claude/beta");
  const std::string old_capability = folder_capability("token-1", "alpha", {}, f.string());
  ASSERT_EQ(moved->released.count("alpha"), 1u);
  EXPECT_EQ(moved->released.at("alpha"),
            (std::vector<ReleasedCapability>{{old_capability, "beta"}}));
  EXPECT_NE(TempDir::read(data_ / "released-folders.json").find("\"pool\":\"alpha\",\"at\":2000"), std::string::npos);

  // 604,799 seconds on it still stands; at 604,800 it is dropped.
  EXPECT_EQ(run({{f.string(), "beta"}}, 2000 + 604'799)->released.count("alpha"), 1u);
  auto late = run({{f.string(), "beta"}}, 2000 + 604'800);
  EXPECT_EQ(late->released.count("alpha"), 0u);
  EXPECT_EQ(TempDir::read(data_ / "released-folders.json"), "[]");
}

TEST_F(ClaudeRoute, LaunchRouteTableReleasesTheBlockAndDeletesACreatedFile) {
  const fs::path f = folder("launched");
  ASSERT_TRUE(run({{f.string(), "team"}}).ok());
  ASSERT_TRUE(add_launch_route_folders(data_, {repo_.string()}, false, 5).ok());
  auto report = run({{f.string(), "team"}});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->launch_routed, std::set<std::string>{f.string()});
  EXPECT_FALSE(fs::exists(f / ".claude" / "settings.local.json"));
  EXPECT_TRUE(load_claude_bindings(data_)->empty());
}

// A release that handles a folder writes the bindings back even when none of them was its: a
// bindings file that cannot be written is then reported, not passed over.
TEST_F(ClaudeRoute, AReleaseWritesTheBindingsBackWhenItHandledAFolder) {
  const fs::path bound = folder("bound"), unbound = folder("unbound");
  ASSERT_TRUE(run({{bound.string(), "team"}}).ok());
  const fs::path file = data_ / kClaudeBindingsFile;
  const uint64_t inode = platform::link_status(file.string())->inode;
  auto released = release_folder_routes(data_, LaunchRouteChoice{1, false, {}}, {unbound.string()}, false);
  ASSERT_TRUE(released.ok()) << released.message();
  ASSERT_EQ(released->size(), 1u);
  EXPECT_NE(platform::link_status(file.string())->inode, inode);
  EXPECT_EQ(load_claude_bindings(data_)->size(), 1u) << "the other folder's binding stays";
}

// Every file below `root` with its bytes (a link as the text of its target); of a repository's
// own folder only the local exclude file.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry& entry = *it;
    if (entry.is_directory() && entry.path().filename() == ".git") {
      it.disable_recursion_pending();
      if (fs::exists(entry.path() / "info" / "exclude")) {
        files[(entry.path() / "info" / "exclude").string()] = TempDir::read(entry.path() / "info" / "exclude");
      }
    } else if (entry.is_symlink()) {
      files[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[entry.path().string()] = TempDir::read(entry.path());
    }
  }
  return files;
}

// A bindings file that cannot be read stops every change that reads it first (the capability
// rotation's and the agent-home upkeep's rewrite, the release of moved folders) with the reader's
// message, and nothing is touched: not the file, not a folder's block, no other file.
TEST_F(ClaudeRoute, DamagedBindingsStopEveryChangeAndNothingIsTouched) {
  const fs::path bound = folder("bound"), gone = folder("gone"), joined = folder("joined");
  ASSERT_TRUE(run({{bound.string(), "team"}, {gone.string(), "team"}}).ok());
  const fs::path file = data_ / kClaudeBindingsFile;
  const std::string good = TempDir::read(file);
  std::ofstream(tmp_.path() / "elsewhere.json") << good;
  struct Case {
    const char* name;
    std::string text;  // empty: the file is a link to a readable copy
  };
  const std::vector<Case> cases = {
      {"cut_short", good.substr(0, good.size() - 1)},
      {"extra_key", good.substr(0, good.size() - 2) + R"(,"extra":1}])"},
      {"created_text", R"([{"folder":"/a","pool":"team","base_url":"u","token_sha256":"t","created":"yes"}])"},
      {"not_an_array", R"({"folder":"/a"})"},
      {"link", ""},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.text.empty()) {
      fs::create_symlink(tmp_.path() / "elsewhere.json", file);
    } else {
      ASSERT_TRUE(write_private_file(file.string(), c.text).ok());
    }
    const auto before = tree_bytes(tmp_.path());
    // A rotation: a new salt, so every block would be rewritten; "gone" left its group.
    proxy_.salts["team"] = c.name;
    auto rotated = run({{bound.string(), "team"}, {joined.string(), "team"}});
    EXPECT_EQ(rotated.ok() ? "ok" : rotated.message(), kBindingsUnreadable) << c.name;
    for (const bool dry_run : {false, true}) {
      auto released = release_folder_routes(data_, LaunchRouteChoice{1, true, {}}, {bound.string(), joined.string()},
                                            dry_run);
      EXPECT_EQ(released.ok() ? "ok" : released.message(), kBindingsUnreadable) << c.name;
    }
    EXPECT_EQ(tree_bytes(tmp_.path()), before) << c.name;
  }
}

TEST(LaunchRouteTable, CoversByWholeComponentsAndSavesOrRemovesItsFile) {
  TempDir tmp;
  EXPECT_EQ(json::write_value(launch_route_choice_json(load_launch_routes(tmp.path()))),
            R"({"all":false,"folders":[]})");
  auto added = add_launch_route_folders(tmp.path(), {"/w/app", "/w/app"}, false, 7);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->folders.size(), 1u);
  EXPECT_TRUE(folder_filter_accepts(*added, "/w/app/sub"));
  EXPECT_FALSE(folder_filter_accepts(*added, "/w/apple"));
  EXPECT_EQ(TempDir::read(tmp / "launch-route.json"), R"({"version":1,"all":false,"folders":[{"folder":"/w/app","at":7}]})");
  // An extra key makes the file unreadable as a whole.
  tmp.write("launch-route.json", R"({"version":1,"all":true,"folders":[],"x":1})");
  EXPECT_FALSE(load_launch_routes(tmp.path()).all);
  ASSERT_TRUE(add_launch_route_folders(tmp.path(), {}, true, 8).ok());
  ASSERT_TRUE(remove_launch_route_folders(tmp.path(), {}, true).ok());
  EXPECT_FALSE(fs::exists(tmp / "launch-route.json"));
}

TEST(LaunchRouteTable, RefusesTheFolderPast4096AndKeepsTheFile) {
  TempDir tmp;
  std::vector<std::string> folders;
  for (int i = 0; i < 4096; ++i) folders.push_back("/f/" + std::to_string(i));
  ASSERT_TRUE(add_launch_route_folders(tmp.path(), folders, false, 1).ok());
  const std::string before = TempDir::read(tmp / "launch-route.json");
  auto refused = add_launch_route_folders(tmp.path(), {"/f/new"}, false, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Too many folders for the launch route choice.");
  EXPECT_EQ(TempDir::read(tmp / "launch-route.json"), before);
  EXPECT_TRUE(add_launch_route_folders(tmp.path(), {"/f/0"}, false, 3).ok());
}

TEST(RouteScan, FindsPinsOutsideSkippedFoldersAndTellsTheirKind) {
  TempDir tmp;
  const fs::path root = tmp.path();
  auto pin = [&](const fs::path& folder, const char* file, const std::string& url) {
    fs::create_directories(folder / ".claude");
    std::ofstream(folder / ".claude" / file) << R"({"env":{"ANTHROPIC_BASE_URL":")" + url + R"("}})";
  };
  pin(root / "ours", "settings.local.json", " http://127.0.0.1:4100/claude/team ");
  pin(root / "theirs", "settings.json", "https://user:pw@example.com/x");
  pin(root / "app" / "node_modules" / "dep", "settings.local.json", "http://127.0.0.1:1/claude/x");
  pin(root / "blank", "settings.local.json", "   ");
  pin(root / "lines", "settings.local.json", "\\r\\n \\t");  // line ends and a tab: blank too
  json::Value answer = scan_route_pins(root, 4);
  EXPECT_EQ(json::write_value(*answer.find("pins")),
            "[{\"file\":\".claude/settings.local.json\",\"folder\":\"" + (root / "ours").string() +
                "\",\"kind\":\"lanternwick\",\"route\":\"http://127.0.0.1:4100\"},"
                "{\"file\":\".claude/settings.json\",\"folder\":\"" + (root / "theirs").string() +
                "\",\"kind\":\"other\",\"route\":\"https://example.com\"}]");
  uint64_t ours = 0, other = 0, scanned = 0;
  ASSERT_TRUE(answer.find("lanternwick")->get_u64(ours) && answer.find("other")->get_u64(other) &&
              answer.find("scanned")->get_u64(scanned));
  EXPECT_EQ(ours, 1u);
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(scanned, 6u);  // the root, app, blank, lines, ours, theirs; node_modules not entered

}

TEST(RouteScan, MigratablePinsAreProxyPinsOfTheLocalFile) {
  json::Value answer = parse(R"({"pins":[
    {"kind":"lanternwick","file":".claude/settings.local.json","folder":"/a"},
    {"kind":"lanternwick","file":".claude/settings.json","folder":"/b"},
    {"kind":"other","file":".claude/settings.local.json","folder":"/c"},
    {"kind":"lanternwick","file":".claude/settings.local.json","folder":null},
    "x",
    {"kind":"lanternwick","file":".claude/settings.local.json","folder":"/a"}]})");
  EXPECT_EQ(migratable_pin_folders(answer), (std::vector<std::string>{"/a", "/a"}));
}

TEST(ProxyBaseUrl, AcceptsOnlyTheProxysClaudeRoute) {
  for (const char* yes : {"http://127.0.0.1:1/claude/x", "http://127.0.0.1:65535/claude/team-1"}) {
    EXPECT_TRUE(is_proxy_base_url(yes)) << yes;
  }
  for (const char* no : {"http://127.0.0.1:/claude/x", "http://127.0.0.1:8a/claude/x", "http://127.0.0.1:1/claude/",
                         "http://127.0.0.1:1/claude/x/y", "https://127.0.0.1:1/claude/x", "http://localhost:1/claude/x"}) {
    EXPECT_FALSE(is_proxy_base_url(no)) << no;
  }
}

}  // namespace
}  // namespace lanternwick
