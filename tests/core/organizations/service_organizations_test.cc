// The merge of the online account service's organizations into the store: matching by service id,
// then by name or domain, creation with a disambiguated name, renames, domains and releases.
#include "core/organizations/service_organizations.h"

#include <gtest/gtest.h>

#include "core/organizations/organization_changes.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class ServiceOrganizationsTest : public testing::StoreTest {
 protected:
  ServiceOrganizationsTest() { open(); }

  Organization local(const std::string& name, std::vector<std::string> domains = {},
                     std::optional<std::string> service_id = std::nullopt) {
    Organization added = add_organization(*store_, name, domains).value();
    if (service_id) {
      EXPECT_TRUE(change([&](Snapshot& s) {
                    for (auto& o : s.organizations) if (o.id == added.id) o.kestrelmoor_id = service_id;
                  }).ok());
    }
    return added;
  }
  SyncCounts sync(const std::vector<ServiceOrganization>& list) {
    auto counts = sync_service_organizations(*store_, list);
    EXPECT_TRUE(counts.ok()) << counts.message();
    return counts.ok() ? *counts : SyncCounts{};
  }
  const Organization* named(const std::string& name) {
    snapshot_ = current();
    for (const auto& o : snapshot_.organizations) if (o.name == name) return &o;
    return nullptr;
  }
  Snapshot snapshot_;
};

TEST_F(ServiceOrganizationsTest, LinksByNameInAnyCaseAndKeepsTheLocalOrganization) {
  const Organization acme = local("acme", {"acme.com"});
  const size_t events = current().events.size();
  EXPECT_EQ(sync({{"h1", "ACME", {"Acme.io", "acme.com", "bad domain"}}}), (SyncCounts{0, 1, 0, 0}));
  const Organization* linked = named("ACME");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->id, acme.id);
  EXPECT_EQ(linked->kestrelmoor_id, "h1");
  EXPECT_EQ(linked->domains, (std::vector<std::string>{"acme.com", "acme.io"}));
  EXPECT_EQ(current().events.size(), events + 1);

  // The same list again changes nothing and writes no event.
  EXPECT_EQ(sync({{"h1", "ACME", {"acme.io"}}}), SyncCounts{});
  EXPECT_EQ(current().events.size(), events + 1);
}

TEST_F(ServiceOrganizationsTest, ALinkedOrganizationIsNotMatchedByNameForAnotherId) {
  local("Acme", {}, "h1");
  EXPECT_EQ(sync({{"h1", "Acme", {}}, {"h2-long-id", "acme", {}}}), (SyncCounts{1, 0, 0, 0}));
  const Organization* second = named("acme (h2-long-)");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->kestrelmoor_id, "h2-long-id");
  // Repeating renames neither.
  EXPECT_EQ(sync({{"h1", "Acme", {}}, {"h2-long-id", "acme", {}}}), SyncCounts{});
}

TEST_F(ServiceOrganizationsTest, ReleasesOnlyWhenEveryIdIsUsableAndTheListIsNotEmpty) {
  local("One", {}, "h1");
  local("Two", {}, "h2");
  EXPECT_EQ(sync({}), SyncCounts{});
  EXPECT_EQ(sync({{"h1", "One", {}}, {"", "Bad", {}}}), SyncCounts{});
  EXPECT_EQ(sync({{"h1", "One", {}}}), (SyncCounts{0, 0, 0, 1}));
  EXPECT_FALSE(named("Two")->kestrelmoor_id.has_value());
  EXPECT_EQ(named("One")->kestrelmoor_id, "h1");
}

TEST_F(ServiceOrganizationsTest, NamesComeBackAndDomainsHeldElsewhereStayThere) {
  local("Renamed", {}, "h1");
  local("Other", {"other.com"});
  EXPECT_EQ(sync({{"h1", "Original", {"other.com", "new.com"}}}), (SyncCounts{0, 0, 1, 0}));
  const Organization* back = named("Original");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->domains, (std::vector<std::string>{"new.com"}));
}

TEST_F(ServiceOrganizationsTest, OnlyTheFirst32EntriesAreMergedButAllKeepTheirLinks) {
  local("Late", {}, "late");
  std::vector<ServiceOrganization> list;
  for (int i = 0; i < 32; ++i) list.push_back({"id" + std::to_string(i), "Org " + std::to_string(i), {}});
  list.push_back({"late", "Late", {}});
  const SyncCounts counts = sync(list);
  EXPECT_EQ(counts.added, 31);  // the store holds at most 32 organizations
  EXPECT_EQ(counts.released, 0);
  EXPECT_EQ(named("Late")->kestrelmoor_id, "late");
}

}  // namespace
}  // namespace lanternwick
