#include "core/records/backup_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

const std::string kDamaged(kBackupDamagedMessage);

constexpr const char* kEmptyPayload =
    R"({"accounts":[],"policies":[],"credentials":{},"rules":[],"projects":[],"routes":{},"settings":{},)"
    R"("domain_rule_retired":true})";

Payload full_payload() {
  Payload p;
  Account account;
  account.id = "0b7c9a52-3f1e-4d2a-9c8b-1a2b3c4d5e6f";
  account.label = "Work";
  account.pool = "default";
  account.enabled = true;
  account.created_at = 3;
  account.usage = Usage{{{"five_hour", 32, 9}}, 32, 5, std::nullopt, "claude_oauth"};
  p.accounts = {account};
  p.policies = {RotationPolicy{Provider::claude, "default", "managed", true, 90, 10, 1800, 300, std::nullopt}};
  Credential sign_in;
  sign_in.access_token = "at";
  sign_in.refresh_token = "rt";
  sign_in.expires_at = 100;
  p.credentials = {{account.id, sign_in}};
  p.rules = {ProjectRule{"/w", Provider::claude, account.id, "managed", true, 3, std::nullopt}};
  Project group;
  group.pool = "team";
  group.name = "Team";
  group.folders = {"/w"};
  group.created_at = 4;
  p.projects = {group};
  p.project_sources = {{"team", {"h/o", "h/p"}}};
  p.routes = {{"claude:default", account.id}};
  p.settings = {{"login-item", "on"}, {"spend.json", "{\"a\":1}"}};
  p.agent_keys = {AgentKeyCopy{"zai", "secret", std::nullopt, "team"}};
  p.organizations = {Organization{"org", "Org", {"a.com"}, {}, 3, "hub"}};
  p.memberships = {{account.id, "org"}};
  p.project_organizations = {{"team", "org"}};
  p.project_more_organizations = {{"team", {"org2"}}};
  p.project_shared_accounts = {{"team", {account.id}}};
  p.also_organizations = {{account.id, {"org2"}}};
  p.elsewhere = {{account.id, 7}};
  p.locations = {{account.id, "laptop"}};
  p.assigned_to = {{account.id, "agent"}};
  p.domain_rule_retired = true;
  p.machines = {Machine{"machine_a", "u@a", std::nullopt, {}, 5}};
  p.machine_members = {{account.id, "machine_a"}};
  p.delegated_out = {{account.id, DelegatedOut{"r", 24, "key=", std::nullopt}}};
  return p;
}

TEST(BackupPayload, EmptyPayloadCarriesTheAlwaysWrittenEntries) {
  EXPECT_EQ(write_backup_payload(Payload{}), kEmptyPayload);
  auto back = read_backup_payload(kEmptyPayload);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->domain_rule_retired);
}

TEST(BackupPayload, FullPayloadReadsBackAndWritesTheSameBytes) {
  const Payload payload = full_payload();
  const std::string text = write_backup_payload(payload);
  auto back = read_backup_payload(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, payload);
  EXPECT_EQ(write_backup_payload(*back), text);
  EXPECT_NE(text.find(R"("credentials":{"0b7c9a52-3f1e-4d2a-9c8b-1a2b3c4d5e6f":{"access_token":"at",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("agent_keys":[{"service":"zai","value":"secret","model":null,"pool":"team"}])"),
            std::string::npos);
}

TEST(BackupPayload, ReadsLenientlyAtTheTopAndStrictlyInside) {
  const std::string required = R"("accounts":[],"policies":[],"credentials":{})";
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"unknown top-level key", "{" + required + R"(,"future":{"x":[1,2]}})", true},
      {"no routes or settings", "{" + required + "}", true},
      {"array form of three", R"([[],[],{}])", true},
      {"array form of all 22", R"([[],[],{},[],[],{},{},{},[],[],{},{},{},{},{},{},{},{},true,[],{},{}])", true},
      {"trailing whitespace", "{" + required + "}\n", true},
      {"no credentials", R"({"accounts":[],"policies":[]})", false},
      {"array form of two", R"([[],[]])", false},
      {"array form of 23", R"([[],[],{},[],[],{},{},{},[],[],{},{},{},{},{},{},{},{},true,[],{},{},1])", false},
      {"repeated key", "{" + required + R"(,"routes":{},"routes":{}})", false},
      {"repeated unknown key", "{" + required + R"(,"x":1,"x":2})", false},
      {"unknown key inside a record",
       "{" + required + R"(,"organizations":[{"id":"o","name":"N","created_at":1,"extra":1}]})", false},
      {"repeated key inside an organization",
       "{" + required + R"(,"organizations":[{"id":"o","name":"N","name":"M","created_at":1}]})", false},
      {"unknown key inside a credential", R"({"accounts":[],"policies":[],"credentials":{"a":{"access_token":"t",)"
                                          R"("x":1}}})",
       false},
      {"unknown key inside a key copy", "{" + required + R"(,"agent_keys":[{"service":"zai","value":"v","x":1}]})",
       true},
      {"trailing text", "{" + required + "}x", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + required + "}", false},
      {"too deep", "{" + required + R"(,"future":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
  };
  for (const Case& c : cases) {
    auto r = read_backup_payload(c.text);
    EXPECT_EQ(r.ok(), c.reads) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.message(), kDamaged) << c.what;
    }
  }
}

}  // namespace
}  // namespace lanternwick
