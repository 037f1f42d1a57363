// Which account serves a route or a launch, why and since when, told through references only.
#include "core/rules/provenance.h"

#include <gtest/gtest.h>

#include "base/identifiers.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

using json::Value;

Account account(const std::string& id, Provider provider, const std::string& pool) {
  Account a;
  a.id = id;
  a.label = "label-" + id;
  a.provider = provider;
  a.pool = pool;
  a.enabled = true;
  return a;
}

Event event(int64_t at, const std::string& action, const std::string& id, const std::string& detail = "") {
  return Event{at, action, id, detail};
}

// Group "g" with Claude accounts A, B and "elsewhere" (which lives in another group and is not
// shared with "g"), and Codex account X.
Snapshot store() {
  Snapshot s;
  s.accounts = {account("A", Provider::claude, "g"), account("B", Provider::claude, "g"),
                account("elsewhere", Provider::claude, "other"), account("X", Provider::codex, "g")};
  s.accounts[0].external_identity = ExternalIdentity{"ext-a", "org-1", "a@example.com"};
  s.routes = {{"claude:g", "A"}};
  return s;
}

Value answer(const Snapshot& s, std::optional<Provider> provider, std::optional<std::string> pool,
             std::optional<Value> launch = std::nullopt, const std::vector<Value>& evidence = {}) {
  Result<Value> r = run_provenance(s, provider, pool, launch, evidence);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : Value();
}

const Value& at(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = v.find(key);
  return m ? *m : none;
}

TEST(Provenance, NeedsAProviderFromTheRequestOrTheLaunch) {
  const Snapshot s = store();
  Result<Value> r = run_provenance(s, std::nullopt, "g", std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Name a provider (claude or codex) or a launch id.");
  // A launch record without a readable provider and no provider asked for.
  r = run_provenance(s, std::nullopt, std::nullopt, Value::object({{"pool", Value::string("g")}}), {});
  ASSERT_FALSE(r.ok());
}

TEST(Provenance, LatestSelectionIsCurrentAndTheOneBeforeIsReplaced) {
  Snapshot s = store();
  s.events = {event(100, "account_selected", "A"), event(200, "account_selected", "B"),
              event(250, "account_selected", "elsewhere"), event(260, "account_selected", "X"),
              event(300, "account_selected", "A")};
  const std::vector<Value> evidence = {
      Value::object({{"account_id", Value::string("A")}, {"kind", Value::string("session")}}),
      Value::object({{"account_id", Value::string("B")}, {"kind", Value::string("weekly")},
                     {"resets_at", Value::signed_integer(900)}})};
  const Value v = answer(s, Provider::claude, "g", std::nullopt, evidence);
  EXPECT_EQ(at(v, "account_ref"), Value::string(uuid_from_text("A")));
  EXPECT_EQ(at(v, "cause"), Value::string("manual"));
  EXPECT_EQ(at(v, "changed_at"), Value::signed_integer(300));
  EXPECT_EQ(at(v, "mode"), Value::string("managed"));
  EXPECT_TRUE(at(v, "session").is_null());
  // The other provider's and the other group's selections are passed over: B was replaced.
  EXPECT_EQ(at(v, "replaced"),
            Value::object({{"account_ref", Value::string(uuid_from_text("B"))},
                           {"limit", Value::object({{"confidence", Value()},
                                                    {"kind", Value::string("weekly")},
                                                    {"resets_at", Value::signed_integer(900)}})}}));
  // No stored id, label or e-mail address anywhere in the answer.
  const std::string text = json::write_value(v);
  for (const char* secret : {"\"A\"", "\"B\"", "label-", "example.com", "ext-a", "org-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(text.substr(0, 15), "{\"account_ref\":");
}

TEST(Provenance, CauseComesFromTheFirstRotationOfTheAccountAfterItsSelection) {
  struct Case {
    std::vector<Event> after;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {{}, "manual"},
      {{event(310, "rotation", "A", "failed"), event(320, "rotation", "A", "switched_on_limit")}, "limit"},
      {{event(310, "rotation", "B", "failover"), event(320, "rotation", "A", "unusable")}, "failover"},
      {{event(310, "rotation", "A", "failover_outside")}, "failover"},
      {{event(310, "rotation", "A", "failover"), event(320, "rotation", "A", "switched_on_limit")}, "failover"},
      {{event(310, "rotation", "A", "scheduled")}, "rotation"},
      {{event(310, "rotation", "B", "switched_on_limit")}, "manual"},
  };
  for (const Case& c : cases) {
    Snapshot s = store();
    s.events = {event(50, "rotation", "A", "switched_on_limit"), event(300, "account_selected", "A")};
    s.events.insert(s.events.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(at(answer(s, Provider::claude, "g"), "cause"), Value::string(c.cause)) << c.cause;
  }
}

TEST(Provenance, RouteWithoutASelectionOrWithOneAccountOnly) {
  Snapshot s = store();
  Value v = answer(s, Provider::claude, "g");
  EXPECT_EQ(at(v, "cause"), Value::string("unknown"));
  EXPECT_TRUE(at(v, "changed_at").is_null());
  EXPECT_TRUE(at(v, "replaced").is_null());
  EXPECT_EQ(at(v, "account_ref"), Value::string(uuid_from_text("A")));

  s.events = {event(100, "account_selected", "A"), event(200, "account_selected", "A")};
  v = answer(s, Provider::claude, "g");
  EXPECT_EQ(at(v, "changed_at"), Value::signed_integer(200));
  EXPECT_TRUE(at(v, "replaced").is_null());

  // A group without a route: nothing known, the group's name still given.
  v = answer(s, Provider::codex, "nowhere");
  EXPECT_TRUE(at(v, "account_ref").is_null());
  EXPECT_EQ(at(v, "pool"), Value::string("nowhere"));
  EXPECT_EQ(at(v, "provider"), Value::string("codex"));
}

TEST(Provenance, IdentityRevisionDependsOnlyOnTheIdentity) {
  Snapshot s = store();
  s.accounts[1].external_identity = s.accounts[0].external_identity;
  const Value a = answer(s, Provider::claude, "g");
  s.routes["claude:g"] = "B";
  const Value b = answer(s, Provider::claude, "g");
  ASSERT_TRUE(at(a, "identity_revision").is_string());
  EXPECT_EQ(at(a, "identity_revision").as_string().size(), 16u);
  EXPECT_EQ(at(a, "identity_revision"), at(b, "identity_revision"));
  s.accounts[1].external_identity->email = std::nullopt;
  EXPECT_NE(at(answer(s, Provider::claude, "g"), "identity_revision"), at(a, "identity_revision"));
  s.accounts[1].external_identity = std::nullopt;
  EXPECT_TRUE(at(answer(s, Provider::claude, "g"), "identity_revision").is_null());
}

TEST(Provenance, LaunchRecordDecidesProviderGroupAndAccount) {
  Snapshot s = store();
  s.events = {event(100, "account_selected", "X")};
  struct Case {
    Value provider;             // the record's "provider", null for none
    std::optional<Provider> asked;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Value::string("codex"), Provider::claude, "codex"},
      {Value(), Provider::claude, "claude"},
      {Value::object({{"claude", Value()}}), std::nullopt, "claude"},
      {Value::object({{"claude", Value()}, {"codex", Value()}}), Provider::codex, "codex"},
  };
  for (const Case& c : cases) {
    Value record = Value::object({{"launch_id", Value::string("L1")}, {"account_id", Value::string("X")}});
    if (!c.provider.is_null()) json::put_member(record, "provider", c.provider);
    const Value v = answer(s, c.asked, "g", record);
    EXPECT_EQ(at(v, "provider"), Value::string(c.expected)) << json::write_value(record);
    // The record has no "pool": "default", whatever the request named.
    EXPECT_EQ(at(v, "pool"), Value::string("default"));
    EXPECT_TRUE(at(v, "mode").is_null());
  }

  const Value dispatched = Value::object(
      {{"provider", Value::string("codex")}, {"pool", Value::string("g")}, {"account_id", Value::string("X")},
       {"launch_id", Value::string("L2")}, {"continues", Value::string("L1")},
       {"launched_by", Value::object({{"dispatch", Value::object({{"id", Value::string("D7")}})}})}});
  const Value v = answer(s, std::nullopt, "ignored", dispatched);
  EXPECT_EQ(at(v, "pool"), Value::string("g"));
  EXPECT_EQ(at(v, "changed_at"), Value::signed_integer(100));
  EXPECT_EQ(at(v, "session"), Value::object({{"dispatch_id", Value::string("D7")},
                                              {"launch_id", Value::string("L2")},
                                              {"workflow", Value::string("L1")}}));
  // A null record still counts as a launch record.
  const Value bare = answer(s, Provider::claude, "g", Value());
  EXPECT_TRUE(at(bare, "mode").is_null());
  EXPECT_EQ(at(bare, "session"),
            Value::object({{"dispatch_id", Value()}, {"launch_id", Value()}, {"workflow", Value()}}));
  EXPECT_TRUE(at(bare, "account_ref").is_null());
}

}  // namespace
}  // namespace lanternwick
