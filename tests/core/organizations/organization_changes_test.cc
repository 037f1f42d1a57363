#include "core/organizations/organization_changes.h"

#include <tuple>

#include "core/accounts/account_selection.h"
#include "core/rules/organization_repairs.h"
#include "core/rules/organizations.h"
#include "core/store/store_saving.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

TEST_F(StoreTest, OrganizationsAreAddedEditedAndRemovedCleanly) {
  open();
  EXPECT_EQ(add_organization(*store_, std::string(81, 'a'), {}).message(), "Name the organization in 1 to 80 characters.");
  EXPECT_EQ(add_organization(*store_, "Acme", {"nodot"}).message(), "A domain is a name such as example.com.");
  EXPECT_EQ(add_organization(*store_, "Acme", {"-bad.com"}).message(), "A domain is a name such as example.com.");
  std::vector<std::string> seventeen;
  for (int n = 0; n < 17; ++n) seventeen.push_back("d" + std::to_string(n) + ".com");
  EXPECT_EQ(add_organization(*store_, "Acme", seventeen).message(), "An organization has at most 16 domains.");
  seventeen[16] = "@D0.COM.";
  auto acme = add_organization(*store_, "  Acme  ", seventeen);
  ASSERT_TRUE(acme.ok()) << acme.message();
  EXPECT_EQ(acme->name, "Acme");
  EXPECT_EQ(acme->domains.size(), 16u);
  EXPECT_EQ(add_organization(*store_, "ACME", {}).message(), "Another organization already has this name.");
  EXPECT_EQ(add_organization(*store_, "Other", {"d3.com"}).message(), "Another organization already has this domain.");
  EXPECT_TRUE(edit_organization(*store_, acme->id, "Acme", std::nullopt).ok()) << "its own name is no clash";
  EXPECT_EQ(edit_organization(*store_, id(99), "x", std::nullopt).message(), "Organization not found.");

  auto a = add("a", "ta");
  auto b = add("b", "tb");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.memberships[a->id] = acme->id;
                s.also_organizations[b->id] = {acme->id};
                s.isolated_organizations = {acme->id};
                s.projects = {group("team", "/t")};
                s.projects[0].organizations = {acme->id};
                s.accounts[0].pool = "team";
              }).ok());
  ASSERT_TRUE(remove_organization(*store_, acme->id).ok());
  Snapshot s = current();
  EXPECT_TRUE(s.organizations.empty());
  EXPECT_TRUE(s.memberships.empty());
  EXPECT_TRUE(s.also_organizations.empty());
  EXPECT_TRUE(s.isolated_organizations.empty());
  EXPECT_TRUE(s.projects[0].organizations.empty());
}

// Names count characters, not bytes; a control character inside a name is refused; the 33rd
// organization is refused before its name is compared.
TEST_F(StoreTest, OrganizationNamesAndTheLimitOfThirtyTwo) {
  open();
  std::string eighty, eighty_one;
  for (int n = 0; n < 80; ++n) eighty += "\u00E9";
  eighty_one = eighty + "\u00E9";
  const char* kNameRule = "Name the organization in 1 to 80 characters.";
  EXPECT_EQ(add_organization(*store_, eighty_one, {}).message(), kNameRule);
  EXPECT_EQ(add_organization(*store_, "Ac\tme", {}).message(), kNameRule);
  EXPECT_EQ(add_organization(*store_, " \u3000 ", {}).message(), kNameRule);
  ASSERT_TRUE(add_organization(*store_, eighty, {}).ok());
  for (int n = 1; n < 32; ++n) ASSERT_TRUE(add_organization(*store_, "Org " + std::to_string(n), {}).ok()) << n;
  EXPECT_EQ(add_organization(*store_, "Org 1", {}).message(), "At most 32 organizations.");
  EXPECT_EQ(current().organizations.size(), 32u);
}

// The add refuses a name that only differs in ASCII case; one that differs in the case of a
// letter outside ASCII passes it, and the commit refuses it by Unicode lower case.
TEST_F(StoreTest, NamesDifferingInUnicodeCaseAloneAreRefusedAtCommit) {
  const struct {
    const char* first;
    const char* second;
    bool clash;
  } cases[] = {
      {"\u1EA0cme", "\u1EA1cme", true},      // dotted A below
      {"\u0178ves", "\u00FFves", true},      // Y with diaeresis
      {"\u01C4ango", "\u01C6ango", true},    // DZ with caron
      {"\u1EA0cme", "\u00C1cme", false},     // another letter
      {"\u0178ves", "\u0179ves", false},     // Z with acute
  };
  for (const auto& c : cases) {
    folder_ = dir_.path() / ("case-" + std::string(c.second));
    std::filesystem::create_directories(folder_);
    open();
    ASSERT_TRUE(add_organization(*store_, c.first, {}).ok()) << c.first;
    auto second = add_organization(*store_, c.second, {});
    EXPECT_EQ(second.ok() ? "" : second.message(), c.clash ? "Invalid organization metadata" : "") << c.second;
    EXPECT_EQ(current().organizations.size(), c.clash ? 1u : 2u) << c.second;
  }
}

// A store written with such a pair is refused when it opens, and its file stays as it was.
TEST_F(StoreTest, AStoreHoldingNamesOfOneUnicodeCaseIsRefusedAndKept) {
  Snapshot s;
  s.organizations = {Organization{id(900), "\u1EA0cme", {}, {}, 5, {}},
                     Organization{id(901), "\u1EA1cme", {}, {}, 5, {}}};
  ASSERT_TRUE(save_store_file(dir_.path(), s).ok());
  const std::string text = TempDir::read(dir_ / "accounts.json");
  auto opened = open_account_store(dir_.path(), vault_, clock_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "Invalid organization metadata");
  EXPECT_EQ(TempDir::read(dir_ / "accounts.json"), text);
}

TEST_F(StoreTest, OrganizationRestoresAndUnlinks) {
  open();
  auto commits = store_->commit_count();
  ASSERT_TRUE(unlink_service_organizations(*store_).ok());
  EXPECT_EQ(store_->commit_count(), commits) << "nothing linked: nothing written";

  Organization linked{id(900), "Acme", {}, {"claude:org-1"}, 5, "hub-1"};
  ASSERT_TRUE(restore_organization(*store_, linked).ok());
  EXPECT_FALSE(current().organizations[0].kestrelmoor_id.has_value()) << "a restored organization is never linked";
  EXPECT_EQ(restore_organization(*store_, linked).message(), "Organization already here.");
  Organization twin{id(901), "Other", {}, {"claude:org-1", "claude:org-2"}, 5, {}};
  ASSERT_TRUE(restore_organization(*store_, twin).ok());
  EXPECT_EQ(current().organizations[1].provider_organizations, std::vector<std::string>{"claude:org-2"});

  auto a = add("a", "ta");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(restore_organization_membership(*store_, a->id, id(5)).message(), "Nothing to restore.");
  ASSERT_TRUE(restore_organization_membership(*store_, a->id, id(900)).ok());
  EXPECT_EQ(restore_organization_membership(*store_, a->id, "personal").message(), "Nothing to restore.");
  ASSERT_TRUE(restore_also_organizations(*store_, a->id, {id(901), id(77), id(901)}).ok());
  EXPECT_EQ(current().also_organizations.at(a->id), std::vector<std::string>{id(901)});
  EXPECT_EQ(restore_also_organizations(*store_, a->id, {id(900)}).message(), "Nothing to restore.");
  EXPECT_TRUE(*clear_organization_choices(*store_, {a->id}));
  EXPECT_FALSE(*clear_organization_choices(*store_, {a->id}));
}

TEST(OrganizationRules, AccountOrganizationsAndIsolation) {
  Snapshot s;
  s.organizations = {Organization{id(900), "Acme", {"acme.example"}, {"claude:org-1"}, 5, {}},
                     Organization{id(901), "Beta", {}, {}, 5, {}}};
  Account a = account(1);
  a.external_identity = ExternalIdentity{{}, "org-1", {}};
  auto orgs = account_organizations(s, a);
  EXPECT_EQ(orgs.primary, id(900));
  EXPECT_EQ(orgs.source, AccountOrganizations::Source::provider);
  s.memberships[a.id] = "personal";
  orgs = account_organizations(s, a);
  EXPECT_FALSE(orgs.primary.has_value());
  EXPECT_EQ(orgs.source, AccountOrganizations::Source::membership);
  s.memberships[a.id] = id(555);
  EXPECT_EQ(account_organizations(s, a).source, AccountOrganizations::Source::provider) << "a deleted organization";
  s.memberships.clear();
  s.also_organizations[a.id] = {id(900), id(901), id(901), id(555)};
  EXPECT_EQ(account_organizations(s, a).extras, std::vector<std::string>{id(901)});

  s.isolated_organizations = {id(900)};
  s.projects = {group("iso", "/i"), group("mixed", "/m"), group("personal", "/p")};
  s.projects[0].organizations = {id(900)};
  s.projects[1].organizations = {id(900), id(901)};
  EXPECT_FALSE(group_refuses_account(s, "iso", a));
  EXPECT_TRUE(group_refuses_account(s, "mixed", a));
  EXPECT_TRUE(group_refuses_account(s, "personal", a));
  EXPECT_FALSE(group_refuses_account(s, "machine_x", a));
  Account outsider = account(2);
  EXPECT_TRUE(group_refuses_account(s, "iso", outsider));
  EXPECT_FALSE(group_refuses_account(s, "personal", outsider));

  EXPECT_EQ(normalize_domain("@@Example.COM.."), "example.com");
  EXPECT_EQ(normalize_domain("under_score.com"), std::nullopt);
}

TEST(FolderGroups, ResolveByPathComponents) {
  Snapshot s;
  s.projects = {group("team", "/work/team"), group("off", "/work/off")};
  s.projects[1].off = true;
  EXPECT_EQ(resolve_group_for_folder(s, "/work/team")->pool, "team");
  EXPECT_EQ(resolve_group_for_folder(s, "/work/team/sub//dir/")->pool, "team");
  EXPECT_EQ(resolve_group_for_folder(s, "/work/teammate"), nullptr);
  EXPECT_EQ(resolve_group_for_folder(s, "/work/off/x"), nullptr) << "a switched-off group is never the answer";
  EXPECT_EQ(resolve_group_for_folder(s, "/elsewhere"), nullptr);
}

// Two groups over one folder: the group without organization is preferred, unless only the
// organization's group has an enabled account of its own.
TEST(FolderGroups, AGroupWithoutOrganizationWinsASharedFolder) {
  Snapshot s;
  s.organizations = {Organization{id(900), "Acme", {}, {}, 5, {}}};
  s.projects = {group("named", "/same"), group("bare", "/same")};
  s.projects[0].organizations = {id(900)};
  s.accounts = {account(1, "named"), account(2, "bare")};
  EXPECT_EQ(resolve_group_for_folder(s, "/same/x")->pool, "bare");
  s.accounts[1].enabled = false;
  EXPECT_EQ(resolve_group_for_folder(s, "/same/x")->pool, "named");
}

// The domain repair sets the membership when every group the account serves takes the
// organization, adds it as a further one when only some do, and leaves the account alone when
// none does or when a membership entry already decides.
TEST(OrganizationRules, DomainRepairWeighsTheGroupsAnAccountServes) {
  Snapshot s;
  s.organizations = {Organization{id(900), "Acme", {"acme.example"}, {}, 5, {}}};
  s.projects = {group("named", "/n"), group("plain", "/p")};
  s.projects[0].organizations = {id(900)};
  s.projects[0].shared_accounts = {id(2)};
  for (int n : {1, 2, 3, 4, 5}) {
    Account a = account(n, n == 1 ? "named" : n == 4 || n == 5 ? "default" : "plain");
    a.label = "user" + std::to_string(n) + "@acme.example";
    s.accounts.push_back(a);
  }
  s.memberships[id(5)] = "personal";
  std::vector<std::tuple<std::string, std::string, bool>> repairs;
  for (const OrganizationRepair& r : collect_organization_repairs(s)) {
    repairs.emplace_back(r.account_id, r.organization_id, r.also);
  }
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {id(1), id(900), false},  // serves only the organization's group
      {id(2), id(900), true},   // serves a group without organization and the organization's group
      {id(4), id(900), false},  // serves no saved group
  };
  EXPECT_EQ(repairs, expected);
  EXPECT_EQ(domain_organization_suggestion(s, s.accounts[4]), nullptr);
}

TEST_F(StoreTest, SubscriptionsOnlyIsAnExactLookup) {
  open();
  ASSERT_TRUE(change([](Snapshot& s) {
                s.projects = {group("team", "/t")};
                s.subscriptions_only = {"team"};
              }).ok());
  EXPECT_TRUE(*is_subscriptions_only(*store_, "team"));
  EXPECT_FALSE(*is_subscriptions_only(*store_, "Team"));
  EXPECT_FALSE(*is_subscriptions_only(*store_, "default"));
}

}  // namespace
}  // namespace lanternwick::testing
