#include "runtime/handlers/bundle_groups.h"

#include <gtest/gtest.h>

#include "runtime/handlers/settings_bundle.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

TEST(BundleGroups, GroupsTravelByRemoteAndPlainFolderWithoutThePayPerTokenGroup) {
  testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  testing::GitHome git(home);
  git.repository(home / "src/app", "git@github.com:acme/app.git");
  git.worktree(home / "src/app", home / "src/app-fix", "fix");
  git.repository(home / "src/app2", "https://github.com/acme/app.git", "feature");
  fs::create_directories(home / "notes");
  fs::create_directories(home / "notes-data");

  Snapshot s;
  s.organizations = {Organization{.id = "o-2", .name = "Beta"}};
  Project g;
  g.pool = "g";
  g.name = "G";
  g.folders = {(home / "src/app").string(), (home / "src/app-fix").string(), (home / "src/app2").string(),
               (home / "notes").string(), (home / "notes-data").string()};
  g.organizations = {"o-missing", "o-2"};
  Project tokens;
  tokens.pool = "tokens";
  tokens.tokens = true;
  tokens.folders = {(home / "notes").string()};

  auto entry = bundle_group_entry(s, g);
  ASSERT_TRUE(entry.has_value());
  Bundle bundle;
  bundle.groups = {*entry};
  EXPECT_NE(serialize_settings_bundle(bundle).find(
                R"("groups":[{"name":"G","pool":"g","organization":null,"also_organizations":["Beta"],)"
                R"("repositories":["github.com/acme/app"],"plain_folders":[")" + (home / "notes-data").string() +
                R"(",")" + (home / "notes").string() + R"("],"sources":[]}])"),
            std::string::npos)
      << serialize_settings_bundle(bundle);
  EXPECT_FALSE(bundle_group_entry(s, tokens).has_value());
}

TEST(BundleGroups, CeilingStatuses) {
  Snapshot local;
  Project g;
  g.pool = "g";
  Project bare;
  bare.pool = "bare";
  local.projects = {g, bare};
  local.agent_keys = {AgentKey{.service = "openrouter", .id = "k", .pool = "g"},
                      AgentKey{.service = "zai", .id = "z", .pool = "bare"}};
  const std::vector<BundleGroupEntry> groups = {{.name = "G", .pool = "g"}, {.name = "Bare", .pool = "bare"},
                                                {.name = "Away", .pool = "away"}};
  const std::vector<BundleCeiling> ceilings = {{"g", 500},          {std::nullopt, 1000}, {"g", 0},
                                               {"g", 100001},      {"unknown", 500},     {"bare", 500},
                                               {"away", 500},      {std::nullopt, 100000}};
  auto statuses = [&](std::vector<Ceiling> spend, const BundlePoolMap& pools = {}) {
    std::string out;
    for (const auto& item : ceiling_import_statuses(ceilings, groups, pools, local, spend)) {
      out += item.name.value_or("-") + ":" + item.status + ":" + std::to_string(item.cents) + " ";
    }
    return out;
  };
  EXPECT_EQ(statuses({}), "G:set:500 -:set:1000 Bare:needs_key:500 Away:needs_key:500 -:set:100000 ");
  EXPECT_EQ(statuses({{ChainScope::project("g"), 800}, {ChainScope::machine(), 1000}, {ChainScope::machine(), 1}}),
            "G:lower:500 -:kept:1000 Bare:needs_key:500 Away:needs_key:500 -:kept:100000 ");
  EXPECT_EQ(statuses({{ChainScope::project("g"), 500}, {ChainScope::project("bare"), 900}}).substr(0, 11), "G:kept:500 ");
  // Each is judged on the group it lands on: "away" is recognised here as g, and g's own bundle
  // group is one the import is to make.
  EXPECT_EQ(statuses({}, {{"away", "g"}, {"g", std::nullopt}}),
            "G:needs_key:500 -:set:1000 Bare:needs_key:500 Away:set:500 -:set:100000 ");
}

}  // namespace
}  // namespace lanternwick
