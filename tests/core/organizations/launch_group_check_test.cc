#include "core/organizations/launch_group_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::account;
using testing::group;
using testing::id;
namespace msg = launch_group_message;

class LaunchGroupCheck : public ::testing::Test {
 protected:
  std::string folder(const std::string& name) {
    fs::create_directories(base_ / name);
    return (base_ / name).string();
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A repository at "repo" with a linked worktree at "worktree" whose git folder is the
  // repository's ".git".
  void make_repository() {
    fs::create_directories(base_ / "repo/.git/worktrees/wt");
    write(base_ / "repo/.git/worktrees/wt/commondir", "../..\n");
    folder("worktree/sub");
    write(base_ / "worktree/.git", "gitdir: " + (base_ / "repo/.git/worktrees/wt").string() + "\n");
  }

  testing::TempDir dir_;
  fs::path base_ = fs::canonical(dir_.path());
};

TEST_F(LaunchGroupCheck, GroupFoldersAndAccountsDecideInRuleOrder) {
  make_repository();
  const std::string repo = folder("repo"), sub = folder("repo/src"), outside = folder("elsewhere");
  const std::string other = folder("other");
  Snapshot s;
  s.projects = {group("g1", repo), group("g2", other)};
  const Account member = account(1, "g1");
  const Account stranger = account(2, "default");
  const Account other_owner = account(3, "g2");
  const Account codex = account(4, "default", Provider::codex);
  Account both = account(5, "g1");
  s.default_shared = {both.id};
  s.accounts = {member, stranger, other_owner, codex, both};

  struct Case {
    const char* what;
    const Account& account;
    std::string folder;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"own group's folder", member, repo, std::nullopt},
      {"subfolder of the group's folder", member, sub, std::nullopt},
      {"worktree of the group's repository", member, (base_ / "worktree/sub").string(), std::nullopt},
      {"outside the group", member, outside, msg::kAccountOutside},
      {"another group's folder", member, other, msg::kAccountOutside},
      {"also serves default, folder of no group", both, outside, std::nullopt},
      {"also serves default, another group's folder", both, other, msg::kAccountOutside},
      {"group with its own Claude account", stranger, other, msg::kFolderForeign},
      {"no Codex account in the group", codex, other, std::nullopt},
      {"default account, folder of no group", stranger, outside, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isolated_organization_check(s, c.account, c.folder), c.expected) << c.what;
  }
}

// A checkout whose git folder is not named ".git" (a submodule's, kept in its parent's modules)
// has its own top as its repository root, compared with the group folder's canonical form too.
TEST_F(LaunchGroupCheck, ACheckoutWithAnotherGitFolderIsItsOwnRoot) {
  fs::create_directories(base_ / "shelf/modules/sub");
  write(base_ / "shelf/sub/.git", "gitdir: " + (base_ / "shelf/modules/sub").string() + "\n");
  const std::string inside = folder("shelf/sub/src");
  fs::create_directory_symlink(base_ / "shelf", base_ / "link");
  Snapshot s;
  s.projects = {group("g1", (base_ / "link").string())};
  const Account member = account(1, "g1");
  s.accounts = {member};
  EXPECT_EQ(isolated_organization_check(s, member, inside), std::nullopt);
  EXPECT_EQ(isolated_organization_check(s, member, folder("elsewhere")), msg::kAccountOutside);
}

TEST_F(LaunchGroupCheck, IsolatedOrganizationsKeepTheirAccountsAndGroupsApart) {
  const std::string iso = folder("iso"), plain = folder("plain"), open = folder("open");
  Snapshot s;
  s.organizations = {Organization{id(900), "Iso", {}, {}, 5, {}}, Organization{id(901), "Other", {}, {}, 5, {}}};
  s.projects = {group("iso", iso), group("other", plain)};
  s.projects[0].organizations = {id(900)};
  s.projects[1].organizations = {id(901)};
  Account insider = account(1, "iso");
  s.memberships[insider.id] = id(900);
  Account outsider = account(2, "default");
  s.memberships[outsider.id] = id(901);
  Account iso_default = account(3, "default");
  s.memberships[iso_default.id] = id(900);
  s.accounts = {insider, outsider, iso_default};

  // Without isolation the outsider only meets the group's own account.
  EXPECT_EQ(isolated_organization_check(s, outsider, iso), msg::kFolderForeign);
  EXPECT_EQ(isolated_organization_check(s, iso_default, open), std::nullopt);
  // The group works for an organization the account does not, and has no own account.
  EXPECT_EQ(isolated_organization_check(s, iso_default, plain), msg::kNoOwnAccount);

  s.isolated_organizations = {id(900)};
  EXPECT_EQ(isolated_organization_check(s, insider, iso), std::nullopt);
  EXPECT_EQ(isolated_organization_check(s, outsider, iso), msg::kIsolatedGroup);
  EXPECT_EQ(isolated_organization_check(s, iso_default, open), msg::kIsolatedAccount);
  EXPECT_EQ(isolated_organization_check(s, iso_default, plain), msg::kIsolatedAccount);
}

TEST(LaunchGroups, AccountGroupsOwnFirstEachOnceAndTheLaunchContext) {
  Snapshot s;
  s.organizations = {Organization{id(900), "Org", {}, {}, 5, {}}};
  s.projects = {group("g1", "/g1"), group("g2", "/g2"), group("default", "/d")};
  s.projects[1].organizations = {id(900)};
  Account a = account(1, "g1");
  s.memberships[a.id] = "personal";
  s.also_organizations[a.id] = {id(900)};
  s.projects[1].shared_accounts = {a.id};
  s.projects[2].shared_accounts = {a.id};
  s.default_shared = {a.id};
  s.accounts = {a};
  EXPECT_EQ(account_groups(s, a), (std::vector<std::string>{"g1", "g2", "default"}));
  EXPECT_EQ(launch_context_text(s, a, "g2", "/g2"), "org:" + id(900));
  EXPECT_EQ(launch_context_text(s, a, "g1", "/g1"), "personal");
}

}  // namespace
}  // namespace lanternwick
