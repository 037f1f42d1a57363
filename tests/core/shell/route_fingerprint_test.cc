// The folder routes' fingerprint changes with every input the route readers and the account rules
// read, and with nothing else.
#include "core/shell/route_fingerprint.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::id;

TEST(FolderRouteFingerprint, EveryInputOfWhoServesAGroupChangesIt) {
  Snapshot base;
  base.organizations = {Organization{.id = id(80), .name = "Acme", .created_at = 1}};
  base.projects = {testing::group("team", "/nowhere/team"), testing::group("solo", "/nowhere/solo")};
  base.projects[0].organizations = {id(80)};
  base.accounts = {testing::account(1, "team"), testing::account(2, "team", Provider::codex)};
  const struct {
    const char* what;
    std::function<void(Snapshot&)> edit;
  } cases[] = {
      {"a group's shared accounts", [](Snapshot& s) { s.projects[1].shared_accounts = {id(2)}; }},
      {"the default group's shared accounts", [](Snapshot& s) { s.default_shared = {id(2)}; }},
      {"an isolated organization", [](Snapshot& s) { s.isolated_organizations = {id(80)}; }},
      {"a membership", [](Snapshot& s) { s.memberships[id(2)] = id(80); }},
      {"a further organization", [](Snapshot& s) { s.also_organizations[id(2)] = {id(80)}; }},
      {"an organization's provider ids", [](Snapshot& s) { s.organizations[0].provider_organizations = {"codex:x"}; }},
      {"an identity's account id", [](Snapshot& s) { s.accounts[1].external_identity = ExternalIdentity{"x", {}, {}}; }},
      {"an identity's organization id",
       [](Snapshot& s) { s.accounts[0].external_identity = ExternalIdentity{{}, "x", {}}; }},
      {"a Codex account's group", [](Snapshot& s) { s.accounts[1].pool = "solo"; }},
      {"a Codex account's switch", [](Snapshot& s) { s.accounts[1].enabled = false; }},
      {"an account's provider", [](Snapshot& s) { s.accounts[0].provider = Provider::codex; }},
      {"an account's id", [](Snapshot& s) { s.accounts[1].id = id(3); }},
  };
  FolderGitCache cache;
  const uint64_t before = folder_route_fingerprint(base, "127.0.0.1:4100", cache);
  EXPECT_EQ(folder_route_fingerprint(base, "127.0.0.1:4100", cache), before);
  for (const auto& c : cases) {
    Snapshot changed = base;
    c.edit(changed);
    EXPECT_NE(folder_route_fingerprint(changed, "127.0.0.1:4100", cache), before) << c.what;
  }
  Snapshot labelled = base;
  labelled.accounts[0].label = "another label";
  EXPECT_EQ(folder_route_fingerprint(labelled, "127.0.0.1:4100", cache), before) << "a label routes nothing";
}

}  // namespace
}  // namespace lanternwick
