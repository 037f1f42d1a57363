// Placing a moved account in the other machine's organizations: what is made there, what is
// assigned, and the answer when a command does not answer.
#include "core/remote/remote_placement.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

struct Scripted {
  std::vector<std::string> asked;
  std::string org_list = R"({"organizations":[{"id":"x","name":"ACME","isolated":false}]})";
  bool assign_fails = false;
  ToolRunner runner() {
    return [this](const std::vector<std::string>& args) -> Result<std::string> {
      std::string line;
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      asked.push_back(line);
      if (args[2] == "list") return org_list;
      if (args[2] == "assign" && assign_fails) return Error{"refused"};
      return std::string("{}");
    };
  }
};

Snapshot with_organizations() {
  Snapshot s;
  Account a;
  a.id = "a1";
  a.provider = Provider::claude;
  a.kind = AccountKind::oauth;
  a.pool = "default";
  s.accounts.push_back(a);
  s.organizations.push_back(Organization{"o1", "Acme", {"acme.io"}, {}, 1, std::nullopt});
  s.organizations.push_back(Organization{"o2", "Beta", {"beta.io", "b.io"}, {}, 1, std::nullopt});
  return s;
}

TEST(RemotePlacement, MissingOrganizationsAreMadeThereByNameThenTheAccountIsAssigned) {
  Snapshot s = with_organizations();
  Scripted there;
  // Not assigned here: nothing runs.
  EXPECT_TRUE(place_in_remote_organizations(s, s.accounts[0], "r1", there.runner()).is_null());
  EXPECT_TRUE(there.asked.empty());

  s.memberships["a1"] = "o1";
  s.also_organizations["a1"] = {"o2"};
  EXPECT_EQ(json::write_value(place_in_remote_organizations(s, s.accounts[0], "r1", there.runner())),
            R"({"carried":true,"contexts":["Acme","Beta"]})");
  // "ACME" there counts as Acme; Beta is made with its domains in order.
  EXPECT_EQ(there.asked, (std::vector<std::string>{"--json org list", "--json org add Beta --domain beta.io --domain b.io",
                                                   "--json org assign r1 Acme Beta"}));

  there.assign_fails = true;
  const json::Value failed = place_in_remote_organizations(s, s.accounts[0], "r1", there.runner());
  EXPECT_EQ(json::write_value(*failed.find("carried")), "false");
  EXPECT_EQ(failed.find("reason")->as_string(), kPlacementNotDone);
}

}  // namespace
}  // namespace lanternwick
