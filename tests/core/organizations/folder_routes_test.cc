#include "core/organizations/folder_routes.h"

#include <gtest/gtest.h>

#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using Routes = std::vector<FolderRoute>;

class FolderRoutes : public ::testing::Test {
 protected:
  // A folder that exists, by its canonical text.
  std::string folder(const std::string& name) {
    fs::create_directories(base_ / name);
    return (base_ / name).string();
  }
  static Project group(const std::string& pool, std::vector<std::string> folders, bool off = false,
                       std::vector<std::string> organizations = {}) {
    Project g = testing::group(pool, "");
    g.folders = std::move(folders);
    g.off = off;
    g.organizations = std::move(organizations);
    return g;
  }
  static Account claude(int n, const std::string& pool, bool enabled = true) {
    Account a = testing::account(n, pool);
    a.enabled = enabled;
    return a;
  }

  testing::TempDir dir_;
  fs::path base_ = fs::canonical(dir_.path());
};

TEST_F(FolderRoutes, EachGroupRoutesToItsOwnPoolToDefaultOrNowhere) {
  const std::string f1 = folder("one"), f2 = folder("two");
  Organization org;
  org.id = "o1";
  org.name = "Org";
  struct Case {
    const char* what;
    Snapshot snapshot;
    Routes expected;
  };
  std::vector<Case> cases;
  {
    Snapshot s;  // no accounts at all: only an off group keeps its folders
    s.projects = {group("g1", {f1}), group("g2", {f2}, /*off=*/true)};
    cases.push_back({"no accounts", s, {{f2, "g2"}}});
  }
  Snapshot fallback;
  fallback.projects = {group("g1", {f1, base_.string() + "/missing"})};
  fallback.accounts = {testing::account(1, "g1", Provider::codex), claude(2, "g1", /*enabled=*/false),
                       claude(3, "default")};
  cases.push_back({"falls back to default", fallback, {{f1, "default"}}});
  {
    Snapshot s = fallback;  // a group of an organization never falls back
    s.organizations = {org};
    s.projects[0].organizations = {"o1"};
    cases.push_back({"organization", s, {}});
  }
  {
    Snapshot s;  // "default" itself without a ready Claude account
    s.projects = {group("default", {f1})};
    s.accounts = {testing::account(1, "default", Provider::codex)};
    cases.push_back({"default without claude", s, {}});
  }
  {
    Snapshot s;
    s.projects = {group("g1", {f1}), group("g2", {f2})};
    s.accounts = {claude(1, "g1"), claude(2, "g2")};
    cases.push_back({"own pools", s, {{f1, "g1"}, {f2, "g2"}}});
  }
  {
    Snapshot s;  // the repeat check compares the texts: a trailing separator makes another one
    s.projects = {group("g1", {f1 + "/", f1})};
    s.accounts = {claude(1, "g1")};
    cases.push_back({"trailing separator", s, {{f1 + "/", "g1"}, {f1, "g1"}}});
  }
  for (const auto& c : cases) EXPECT_EQ(scan_folder_route(c.snapshot), c.expected) << c.what;
}

TEST_F(FolderRoutes, TheFirstClaimOfAFolderWinsAndOffGroupsYield) {
  const std::string shared = folder("shared"), parent = folder("parent"), inner = folder("parent/inner"),
                    lone = folder("lone");
  Organization org;
  org.id = "o1";
  org.name = "Org";
  Snapshot s;
  s.organizations = {org};
  // Stored first but of an organization: the group of no organization claims the folder.
  s.projects = {group("g-org", {shared}, false, {"o1"}), group("g-plain", {shared, parent}),
                group("g-off", {inner, lone}, /*off=*/true)};
  s.accounts = {claude(1, "g-org"), claude(2, "g-plain")};
  s.memberships[s.accounts[0].id] = "o1";
  // The off group loses "inner" to the group that is on and keeps the folder no one else claims.
  EXPECT_EQ(scan_folder_route(s), (Routes{{lone, "g-off"}, {parent, "g-plain"}, {shared, "g-plain"}}));
}

TEST_F(FolderRoutes, WorktreesOfAGroupsRepositoryGetTheirOwnRoutes) {
  const std::string repo = folder("repo");
  const std::string absolute = folder("repo/wt-abs"), relative = folder("repo/wt-rel"), outside = folder("loose");
  fs::create_directories(base_ / "repo/.git/worktrees");
  auto worktree = [&](const std::string& entry, const std::string& gitdir) {
    fs::create_directories(base_ / "repo/.git/worktrees" / entry);
    dir_.write("repo/.git/worktrees/" + entry + "/gitdir", gitdir);
  };
  worktree("abs", "  " + absolute + "/.git\n");
  worktree("rel", "../../../wt-rel/.git\n");
  worktree("out", outside + "/.git");
  worktree("gone", base_.string() + "/nowhere/.git");
  fs::create_directories(base_ / "repo/.git/worktrees/empty");

  Snapshot s;
  s.projects = {group("g1", {repo})};
  s.accounts = {claude(1, "g1")};
  EXPECT_EQ(scan_folder_route(s), (Routes{{repo, "g1"}, {absolute, "g1"}, {relative, "g1"}}));
}

TEST_F(FolderRoutes, TheReportListsEveryStoredFolderBesideTheRoutes) {
  const std::string f1 = folder("one"), f2 = folder("two");
  Snapshot s;
  const std::string missing = base_.string() + "/0-missing";
  s.projects = {group("g2", {f2, missing}), group("g1", {f1})};
  s.accounts = {claude(1, "default"), claude(2, "g2")};
  // g1 falls back to "default": listed with both pools; a missing folder is listed as stored.
  EXPECT_EQ(project_folder_report(s), (Routes{{missing, "g2"}, {f1, "default"}, {f1, "g1"}, {f2, "g2"}}));
}

}  // namespace
}  // namespace lanternwick
