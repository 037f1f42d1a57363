#include "core/rules/group_table.h"
#include "core/organizations/organization_changes.h"
#include "core/rules/organizations.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

TEST_F(StoreTest, LendingAccountsToGroupsAndBack) {
  open();
  auto a = add("a", "ta");
  auto b = add("b", "tb", "other");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("other", "/o"), group("team", "/t")}; }).ok());
  EXPECT_EQ(apply_group_balancing(*store_, "nope", a->id, true).message(), "Project not found.");
  EXPECT_EQ(apply_group_balancing(*store_, "team", id(99), true).message(), "Account not found");

  ASSERT_TRUE(*apply_group_balancing(*store_, "team", a->id, true));
  EXPECT_EQ(current().projects[1].shared_accounts, std::vector<std::string>{a->id});
  EXPECT_EQ(current().default_lent, std::vector<std::string>{a->id});
  EXPECT_EQ(current().events.back().detail, "lent");
  EXPECT_FALSE(*apply_group_balancing(*store_, "team", a->id, true)) << "lent already";

  ASSERT_TRUE(*apply_group_balancing(*store_, "team", a->id, false));
  EXPECT_TRUE(current().projects[1].shared_accounts.empty());
  EXPECT_TRUE(current().default_lent.empty()) << "no group shares it any more";

  ASSERT_TRUE(*apply_group_balancing(*store_, "default", b->id, true));
  EXPECT_EQ(current().default_shared, std::vector<std::string>{b->id});
  EXPECT_TRUE(current().default_lent.empty());

  auto key = add("key", "sk", "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(*apply_group_balancing(*store_, "team", key->id, true)) << "a pay-per-token key is never lent";
}

TEST_F(StoreTest, OrganizationChoices) {
  open();
  auto a = add("a", "ta");
  ASSERT_TRUE(a.ok());
  Account with_identity = current().accounts[0];
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts[0].external_identity = ExternalIdentity{{}, "org-1", {}};
                s.organizations = {Organization{id(900), "Acme", {}, {"claude:org-1"}, 5, {}},
                                   Organization{id(901), "Beta", {}, {}, 5, {}}};
              }).ok());
  EXPECT_EQ(parse_organization_choice(*store_, a->id, {id(900), "personal"}, false).message(),
            "Name personal first, then the organizations it also works for: an account's personal context can only be "
            "its first.");
  EXPECT_EQ(parse_organization_choice(*store_, a->id, {id(77)}, false).message(), "Organization not found.");

  auto moved = parse_organization_choice(*store_, a->id, {id(901), " ", id(900), id(901)}, true);
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(moved->context.primary, id(901));
  EXPECT_EQ(moved->context.extras, std::vector<std::string>{id(900)});
  EXPECT_EQ(moved->provider_move, OrganizationChoiceResult::ProviderMove::moved);
  Snapshot s = current();
  EXPECT_TRUE(s.organizations[0].provider_organizations.empty());
  EXPECT_EQ(s.organizations[1].provider_organizations, std::vector<std::string>{"claude:org-1"});

  auto listed = parse_organization_choice(*store_, a->id, {"personal", id(900), id(900), id(901)}, false);
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(current().memberships.at(a->id), "personal");
  EXPECT_EQ(current().also_organizations.at(a->id), (std::vector<std::string>{id(900), id(901)}));
  EXPECT_EQ(listed->provider_move, OrganizationChoiceResult::ProviderMove::kept);
  ASSERT_TRUE(parse_organization_choice(*store_, a->id, {"auto", id(900)}, false).ok());
  EXPECT_FALSE(current().memberships.contains(a->id));
  EXPECT_EQ(current().also_organizations.at(a->id), std::vector<std::string>{id(900)});
  ASSERT_TRUE(parse_organization_choice(*store_, a->id, {}, false).ok());
  EXPECT_FALSE(current().memberships.contains(a->id));
  EXPECT_FALSE(current().also_organizations.contains(a->id));

  auto automatic = set_organization_choice(*store_, a->id, std::nullopt, false);
  ASSERT_TRUE(automatic.ok());
  EXPECT_EQ(automatic->context.source, AccountOrganizations::Source::provider);
  EXPECT_TRUE(automatic->context.extras.empty());
}

TEST(Contexts, SeatsFitOnlyGroupsOfTheirContexts) {
  Snapshot s;
  s.organizations = {Organization{id(900), "A", {}, {}, 5, {}}, Organization{id(901), "B", {}, {}, 5, {}}};
  s.projects = {group("only-a", "/a"), group("a-and-b", "/ab"), group("personal", "/p")};
  s.projects[0].organizations = {id(900)};
  s.projects[1].organizations = {id(900), id(901)};
  Account seat = account(1);
  s.memberships[seat.id] = "personal";
  s.also_organizations[seat.id] = {id(900)};
  EXPECT_FALSE(seat_context_refusal(s, "only-a", seat).has_value());
  EXPECT_FALSE(seat_context_refusal(s, "personal", seat).has_value());
  auto refusal = seat_context_refusal(s, "a-and-b", seat);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code, "outside_context");
  EXPECT_NE(refusal->message.find("the seat belongs to personal, A, the group serves A, B"), std::string::npos);

  Snapshot none;
  EXPECT_FALSE(seat_context_refusal(none, "only-a", seat).has_value());

  s.isolated_organizations = {id(900)};
  Account outsider = account(2);
  auto foreign = seat_context_refusal(s, "only-a", outsider);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->code, "isolated_group_foreign");

  Account labelled = account(3, "only-a");
  labelled.label = "has, a comma";
  auto notices = explain_organization_mismatch(s, labelled);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].find("message")->as_string().substr(0, 36), labelled.id);
}

TEST(Contexts, OrganizationScopesOfFolders) {
  Snapshot s;
  EXPECT_EQ(organization_scope_for_folder(s, {id(900)}, std::nullopt, "/a"), "personal");
  s.organizations = {Organization{id(900), "A", {}, {}, 5, {}}};
  s.projects = {group("team", "/a")};
  s.projects[0].organizations = {id(900)};
  Account a = account(1);
  EXPECT_EQ(account_scope_for_folder(s, a, std::nullopt, "/a/sub"), "org:" + id(900));
  EXPECT_EQ(account_scope_for_folder(s, a, std::string("missing"), "/elsewhere"), "personal");

  std::vector<RedactionEntry> entries;
  add_redaction_entry(entries, "abc", "x");
  add_redaction_entry(entries, " Acme Corp ", "org-1");
  add_redaction_entry(entries, "Acme Corp", "org-2");
  add_redaction_entry(entries, "Longer name", "org-3");
  sort_redaction_entries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "Longer name");
}

TEST(GroupTexts, SourcesModelsAndWorkflows) {
  EXPECT_TRUE(is_valid_source("github.com/owner/repo"));
  EXPECT_FALSE(is_valid_source("github.com"));
  EXPECT_FALSE(is_valid_source("github/owner"));
  EXPECT_FALSE(is_valid_source("github.com//repo"));
  EXPECT_TRUE(is_valid_source("gitlab.com/a/b/c/d/e/f/g")) << "eight parts";
  EXPECT_FALSE(is_valid_source("gitlab.com/a/b/c/d/e/f/g/h")) << "nine parts";
  const std::string long_part(100, 'a');
  const std::string at_bound = "h.io/" + long_part + "/" + long_part + "/" + std::string(93, 'b');
  ASSERT_EQ(at_bound.size(), 300u);
  EXPECT_TRUE(is_valid_source(at_bound));
  EXPECT_FALSE(is_valid_source(at_bound + "b")) << "301 bytes";
  EXPECT_TRUE(is_model_id("vendor/model:free"));
  EXPECT_FALSE(is_model_id("model"));
  EXPECT_FALSE(is_model_id("vendor/ model"));
  EXPECT_TRUE(is_workflow_id("wf_0123456789abcdef"));
  EXPECT_FALSE(is_workflow_id("wf_0123456789ABCDEF"));
  EXPECT_FALSE(is_workflow_id("wf_0123456789abcde"));
  EXPECT_FALSE(is_workflow_id("wf_0123456789abcdef0"));
}

}  // namespace
}  // namespace lanternwick::testing
