// The organizations and groups the terminal folder map reaches, and those it cannot reach.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/rules/shell_hook_groups.h"

namespace lanternwick {
namespace {

Project group(const std::string& pool, const std::string& name, std::vector<std::string> folders,
              std::vector<std::string> organizations) {
  Project g;
  g.pool = pool;
  g.name = name;
  g.folders = std::move(folders);
  g.organizations = std::move(organizations);
  return g;
}

Organization organization(const std::string& id, const std::string& name) {
  Organization o;
  o.id = id;
  o.name = name;
  return o;
}

Snapshot store() {
  Snapshot s;
  s.organizations = {organization("o1", "Zeta"), organization("o2", "Acme")};
  s.projects = {group("a", "Alpha", {"/w/a"}, {"ghost", "o1"}), group("b", "Beta", {"/w/b"}, {"o1", "o2"}),
                group("c", "Gamma", {}, {"o2"}), group("d", "Delta", {"/w/d"}, {"ghost"})};
  return s;
}

TEST(ShellHookGroups, OrganizationsOfTheMapsGroups) {
  const Snapshot s = store();
  EXPECT_EQ(hook_organization_names(s, {"a", "b", "nobody"}), (std::vector<std::string>{"Acme", "Zeta"}));
  EXPECT_TRUE(hook_organization_names(s, {"d"}).empty());
  // An id no organization has is passed over for the next one of the group.
  EXPECT_EQ(first_organization_group(s, {"nobody", "d", "a", "b"}), (OrganizationGroup{"Zeta", "Alpha"}));
  EXPECT_EQ(first_organization_group(s, {"d"}), std::nullopt);
}

TEST(ShellHookGroups, GroupsNoTerminalFolderReaches) {
  Snapshot s = store();
  // Beta's only folder lies inside Alpha's second folder, which the store gives to Alpha.
  s.projects[0].folders = {"/w/a-gone", "/w/b"};
  s.projects[1].folders = {"/w/b/inner"};
  s.projects.push_back(group("e", "Epsilon", {"/w/e-gone", "/w/e"}, {"o2"}));
  const std::set<std::string> existing = {"/w/b", "/w/b/inner", "/w/e"};
  const auto exists = [&](std::string_view folder) { return existing.count(std::string(folder)) > 0; };

  const std::vector<UnmappedGroup> unmapped = unmapped_groups(s, exists);
  ASSERT_EQ(unmapped.size(), 2u);
  EXPECT_EQ(unmapped[0], (UnmappedGroup{"Acme", "Gamma", std::nullopt, UnmappedReason::no_folder}));
  EXPECT_EQ(unmapped[1], (UnmappedGroup{"Zeta", "Beta", "Alpha", UnmappedReason::held}));

  s.projects[0].folders = {"/w/a-gone"};
  s.projects[1].folders = {"/w/b-gone"};
  const std::vector<UnmappedGroup> missing = unmapped_groups(s, exists);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[1], (UnmappedGroup{"Zeta", "Alpha", std::nullopt, UnmappedReason::missing}));
  EXPECT_EQ(missing[2], (UnmappedGroup{"Zeta", "Beta", std::nullopt, UnmappedReason::missing}));
}

}  // namespace
}  // namespace lanternwick
